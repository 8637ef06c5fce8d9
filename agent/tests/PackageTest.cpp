// The installed tree: `cmake --install` and the Debian package made with CPack put the programs in
// bin, the run-time libraries in lib/quendel, the help pages in share/quendel/help and the systemd
// units in lib/systemd/system. The programs of an unpacked copy of the package (dpkg -x) find
// their libraries from their own path and keep their data where QUENDEL_HOME says; without it an
// installed tree's data directory is /var/lib/quendel.
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "agent/tests/AgentFixture.h"
#include "core/IniFile.h"

namespace quendel::agent::testing {
namespace {

// Made once for the suite: the package, its unpacked copy and a cmake --install prefix.
struct Installed {
    std::string dir;      // scratch directory of the suite
    std::string deb;      // the package file
    std::string root;     // dpkg -x of it
    std::string prefix;   // cmake --install --prefix
    std::string failure;  // why they could not be made
};
Installed* g_installed = nullptr;

std::string Exec(const std::vector<std::string>& argv, int* code,
                 const std::map<std::string, std::string>& env = {}) {
    // The tools are found on the PATH.
    std::vector<std::string> command = {"/usr/bin/env"};
    command.insert(command.end(), argv.begin(), argv.end());
    std::string output;
    *code = RunProgram(command, env, &output, 900000);
    return output;
}

// The lines of text, each without its line end.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class PackageTest : public AgentFixture {
protected:
    static void SetUpTestSuite() {
        g_installed = new Installed;
        Installed& i = *g_installed;
        i.dir = MakeTempDir("package");
        int code = 0;
        const std::string build = QUENDEL_TEST_BUILD_DIR;
        std::string out = Exec({"cpack", "-G", "DEB", "-B", i.dir + "deb", "--config",
                               build + "/CPackConfig.cmake"},
                              &code);
        for (const std::string& name : ListDir(i.dir + "deb")) {
            if (name.size() > 4 && name.substr(name.size() - 4) == ".deb") i.deb = i.dir + "deb/" + name;
        }
        if (code != 0 || i.deb.empty()) {
            i.failure = "cpack failed:\n" + out;
            return;
        }
        i.root = i.dir + "root/";
        out = Exec({"dpkg", "-x", i.deb, i.root}, &code);
        if (code != 0) {
            i.failure = "dpkg -x failed:\n" + out;
            return;
        }
        i.prefix = i.dir + "prefix/";
        out = Exec({"cmake", "--install", build, "--prefix", i.prefix}, &code);
        if (code != 0) i.failure = "cmake --install failed:\n" + out;
    }
    static void TearDownTestSuite() {
        RemoveTree(g_installed->dir);
        delete g_installed;
        g_installed = nullptr;
    }
    void SetUp() override {
        AgentFixture::SetUp();
        ASSERT_EQ(g_installed->failure, "");
    }
    const Installed& installed() const { return *g_installed; }
};

TEST_F(PackageTest, HoldsTheProgramsLibrariesHelpUnitsAndMaintainerScripts) {
    int code = 0;
    const std::string contents = Exec({"dpkg-deb", "--contents", installed().deb}, &code);
    ASSERT_EQ(code, 0) << contents;
    // "mode owner/group size date time ./path" per line; the path by its mode.
    std::map<std::string, std::string> modes;
    for (const std::string& line : Lines(contents)) {
        const size_t path = line.find(" ./");
        if (path == std::string::npos) continue;
        std::string name = line.substr(path + 1);
        if (name.size() > 1 && name.back() == '/') name.pop_back();
        modes[name] = line.substr(0, 10);
    }
    const struct {
        const char* path;
        const char* mode;
    } expected[] = {
        {"./usr/bin/Agent", "-rwxr-xr-x"},
        {"./usr/bin/agentjob", "-rwxr-xr-x"},
        {"./usr/bin/Depot", "-rwxr-xr-x"},
        {"./usr/bin/taskrun", "-rwxr-xr-x"},
        {"./usr/bin/bkset", "-rwxr-xr-x"},
        {"./usr/bin/sqlquery", "-rwxr-xr-x"},
        {"./usr/bin/Quendel", "-rwxr-xr-x"},
        {"./usr/bin/Roster", "-rwxr-xr-x"},
        {"./usr/lib/quendel/libdbpump.so", "-rw"},
        {"./usr/lib/quendel/libdepotlink.so", "-rw"},
        {"./usr/lib/quendel/libtaskplan.so", "-rw"},
        {"./usr/share/quendel/help", "drwxr-xr-x"},
        {"./usr/share/quendel/quendel-alerts.yml", "-rw-r--r--"},
        {"./usr/share/quendel/translations/quendel_en.qm", "-rw-r--r--"},
        {"./usr/lib/systemd/system/quendel-depot.service", "-rw-r--r--"},
        {"./usr/lib/systemd/system/quendel-taskrun.service", "-rw-r--r--"},
    };
    for (const auto& e : expected) {
        ASSERT_TRUE(modes.count(e.path)) << e.path << " is missing:\n" << contents;
        EXPECT_EQ(modes[e.path].substr(0, std::string(e.mode).size()), e.mode) << e.path;
    }
    size_t helpPages = 0;
    for (const auto& [path, mode] : modes) {
        // Nothing outside /usr (the data directory is made by the maintainer script), no
        // library among the programs, and the SQL Server stand-in stays in the build tree.
        EXPECT_TRUE(path == "." || path == "./usr" || path.rfind("./usr/bin", 0) == 0 ||
                    path.rfind("./usr/lib", 0) == 0 || path.rfind("./usr/share", 0) == 0)
            << path;
        EXPECT_FALSE(path.rfind("./usr/bin/", 0) == 0 && path.find(".so") != std::string::npos)
            << path;
        EXPECT_EQ(path.find("sqlstandin"), std::string::npos) << path;
        if (path.rfind("./usr/share/quendel/help/", 0) == 0 && path.find(".html") != std::string::npos)
            ++helpPages;
    }
    EXPECT_GE(helpPages, 1u);

    // The control part: dependencies (adduser for the user, the shared libraries the programs
    // link) and the maintainer scripts that make the user and the data directory.
    const std::string depends = Exec({"dpkg-deb", "--field", installed().deb, "Depends"}, &code);
    EXPECT_NE(depends.find("adduser"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libsqlite3"), std::string::npos) << depends;
    const std::string control = installed().dir + "control/";
    ASSERT_EQ(Exec({"dpkg-deb", "--control", installed().deb, control}, &code), "");
    ASSERT_EQ(code, 0);
    const std::string postinst = ReadFile(control + "postinst");
    for (const char* text : {"adduser --system", "--home \"$datadir\"", "/usr/sbin/nologin",
                             "install -d -o quendel -g quendel -m 0750 \"$datadir\""}) {
        EXPECT_NE(postinst.find(text), std::string::npos) << text << "\n" << postinst;
    }
    EXPECT_NE(postinst.find("datadir=/var/lib/quendel"), std::string::npos);
    EXPECT_TRUE(test::ReadFile(control + "prerm").find("systemctl stop") != std::string::npos);
    EXPECT_FALSE(ReadFile(control + "postrm").empty());
    // The scripts are valid shell.
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        std::string out = Exec({"sh", "-n", control + script}, &code);
        EXPECT_EQ(code, 0) << script << ": " << out;
    }
}

TEST_F(PackageTest, ServiceUnitsAreHardenedAndPassSystemdAnalyzeVerify) {
    // The units of cmake --install name the programs of its prefix; the package's, /usr/bin.
    const struct {
        std::string dir;
        std::string bin;
    } trees[] = {
        {installed().prefix, installed().prefix + "bin/"},
        {installed().root + "usr/", "/usr/bin/"},
    };
    for (const auto& tree : trees) {
        for (const char* unit : {"quendel-depot.service", "quendel-taskrun.service"}) {
            const std::string text = ReadFile(tree.dir + "lib/systemd/system/" + unit);
            ASSERT_FALSE(text.empty()) << tree.dir << unit;
            const std::string exec = std::string(unit) == "quendel-depot.service"
                                         ? "ExecStart=" + tree.bin + "Depot --headless\n"
                                         : "ExecStart=" + tree.bin + "taskrun --daemon\n";
            for (const std::string& line :
                 {exec, std::string("User=quendel\n"), std::string("ProtectSystem=strict\n"),
                  std::string("ReadWritePaths=/var/lib/quendel "), std::string("NoNewPrivileges=yes\n"),
                  std::string("PrivateTmp=yes\n"), std::string("Environment=QUENDEL_HOME=/var/lib/quendel\n")}) {
                EXPECT_NE(text.find(line), std::string::npos) << unit << " lacks " << line;
            }
        }
    }
    // systemd's own check, on the units whose programs exist here.
    const std::string units = installed().prefix + "lib/systemd/system/";
    int code = 0;
    const std::string out = Exec({"systemd-analyze", "verify", "--man=no", units + "quendel-depot.service",
                                 units + "quendel-taskrun.service"},
                                &code, {{"SYSTEMD_LOG_LEVEL", "notice"}});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "") << out;
}

TEST_F(PackageTest, ProgramsOfAnUnpackedCopyRunOnADataDirectoryOfTheirOwn) {
    const std::string bin = installed().root + "usr/bin/";
    const std::string lib = installed().root + "usr/lib/quendel/";
    // The libraries are not beside the programs: what loads them found them from the program's
    // own path.
    for (const std::string& name : ListDir(bin)) EXPECT_EQ(name.find(".so"), std::string::npos) << name;

    // Without QUENDEL_HOME an installed tree keeps its data in /var/lib/quendel, a build tree
    // beside its programs.
    AgentRun help = RunTool(bin + "agentjob", {"--help"}, {{"QUENDEL_HOME", ""}});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("the data directory, here /var/lib/quendel/ "), std::string::npos)
        << help.output;
    help = RunTool(BinDir() + "agentjob", {"--help"}, {{"QUENDEL_HOME", ""}});
    EXPECT_NE(help.output.find("the data directory, here " + BinDir() + " "), std::string::npos)
        << help.output;
    for (const char* program : {"Agent", "Depot"}) {
        help = RunTool(bin + program, {"--help"}, {{"QUENDEL_HOME", ""}});
        EXPECT_EQ(help.exitCode, 0) << program;
        EXPECT_NE(help.output.find("/var/lib/quendel/"), std::string::npos) << program << help.output;
    }

    // agentjob defines and lists jobs in a data directory of the test's own.
    StartStandIn();
    CreateSampleDatabase("sales", 200);
    WriteSettings(2);
    const std::string sets = work_ + "sets/";
    ASSERT_EQ(mkdir(sets.c_str(), 0700), 0);
    AgentRun run = RunTool(bin + "agentjob", {"backup", "Nightly", "sales", sets});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = RunTool(bin + "agentjob", {"list"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("Nightly"), std::string::npos) << run.output;

    // An installed tree keeps its scheduled tasks in the data directory, where the service's
    // taskrun finds them.
    run = RunTool(bin + "agentjob", {"schedule", "add", "Nightly", "--daily", "--at", "01:30"},
                  {{"QUENDEL_TASKS_DIR", ""}});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> tasks = ListDir(home_ + "tasks");
    EXPECT_NE(std::find(tasks.begin(), tasks.end(), "sales_full_backup.job"), tasks.end())
        << ::testing::PrintToString(tasks);
    run = RunTool(bin + "taskrun", {"--list"}, {{"QUENDEL_TASKS_DIR", ""}});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.rfind("sales_full_backup\tready", 0), 0u) << run.output;

    // Agent backs the database up through the pipe route (libdbpump.so) into a folder ...
    run = RunAgent({"backup", "Nightly"}, bin);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::string> made = StoredSets(sets);
    ASSERT_EQ(made.size(), 1u) << ::testing::PrintToString(ListDir(sets));
    run = RunTool(bin + "bkset", {"verify", sets + made[0]});
    EXPECT_EQ(run.exitCode, 0) << run.output;

    // ... and onto the package's Depot (libdepotlink.so).
    const std::string depotHome = work_ + "depothome/";
    ASSERT_EQ(mkdir(depotHome.c_str(), 0700), 0);
    test::DepotProcess depot(depotHome);
    depot.SetProgramDir(bin);
    depot.WriteConf({{"backup", depotPassword_}}, "peruserdirs=1\nidletimeout=0\n");
    ASSERT_TRUE(depot.Start()) << depot.Output();
    WriteFile(work_ + "depotpw.txt", depotPassword_ + "\n", 0600);
    run = RunTool(bin + "agentjob", {"backup", "ToDepot", "sales", "/sets/", "--depot", "127.0.0.1", std::to_string(depot.Port()),
                                  "backup", "--storage-password-file", work_ + "depotpw.txt"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = RunAgent({"backup", "ToDepot"}, bin);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(StoredSets(depot.Root() + "backup/sets/").size(), 1u) << run.output;
    EXPECT_EQ(depot.Stop(), 0);

    // The manager's scheduling library loads from its place with what it links.
    if (test::ReadFile(lib + "libtaskplan.so").empty()) GTEST_SKIP() << "built without the Qt programs";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitized library loads only into a program with the sanitizer's run time";
#endif
    int code = 0;
    std::string out = Exec({"python3", "-c",
                           "import ctypes, sys; ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_LOCAL).openscheduler",
                           lib + "libtaskplan.so"},
                          &code, {{"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_EQ(code, 0) << out;
}

}  // namespace
}  // namespace quendel::agent::testing
