// Restore drills end to end: agentjob drill defines the drill job and runs it through the job
// thread against the stand-in; each case of the table ends with its verdict and exit status, a
// run record, the run state, agentjob info's account and the run log, and leaves no scratch
// database and no scratch file behind. A drill killed midway leaves its scratch database to the
// next drill, which drops it.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "agent/tests/AgentFixture.h"
#include "backupset/SetManifest.h"
#include "core/DateTime.h"
#include "core/IniFile.h"
#include "testsupport/S3Server.h"
#include "testsupport/SmtpSink.h"

namespace quendel::agent::testing {
namespace {

using Json = nlohmann::json;

class DrillTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        sets_ = work_ + "sets/";
        ASSERT_EQ(mkdir(sets_.c_str(), 0700), 0);
    }

    void TearDown() override {
        if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
        AgentFixture::TearDown();
    }

    // The stand-in with database sales (rows of padBytes each) and backup jobs Full, Diff and
    // Log of it into the set folder.
    void Prepare(int rows, int padBytes = 64, int edition = 2) {
        StartStandIn();
        CreateSampleDatabase("sales", rows, padBytes);
        Sql("create table notes (id integer primary key, text nvarchar(40))", "sales");
        Sql("insert into notes values (1, 'one'), (2, 'two')", "sales");
        WriteSettings(edition);
        for (const char* level : {"full", "diff", "log"}) {
            std::string job = level;
            job[0] = static_cast<char>(job[0] - 'a' + 'A');
            const AgentRun defined =
                RunTool(BinDir() + "agentjob", {"backup", job, "sales", sets_, "--level", level});
            ASSERT_EQ(defined.exitCode, 0) << defined.output;
        }
    }

    void Backup(const std::string& job) {
        test::WaitForTheNextSecond();  // each set's name carries its second
        const AgentRun run = RunAgent({"backup", job});
        ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
    }

    // The set files of the folder whose name holds the word ("full", "log").
    std::vector<std::string> Sets(const std::string& word) {
        std::vector<std::string> out;
        for (const std::string& name : ListDir(sets_))
            if (name.find("_[" + word + "]_") != std::string::npos && !IsManifestName(name))
                out.push_back(sets_ + name);
        std::sort(out.begin(), out.end());
        return out;
    }

    AgentRun Drill(const std::vector<std::string>& options, const std::string& job = "Full") {
        std::vector<std::string> args = {"drill", job};
        args.insert(args.end(), options.begin(), options.end());
        return RunTool(BinDir() + "agentjob", args);
    }

    std::vector<std::string> ScratchDatabases() {
        const sql::SqlResult r =
            Sql("select name from master..sysdatabases where name like 'quendel_drill_%'");
        std::vector<std::string> names;
        for (size_t i = 0; i < r.rows.size(); ++i) names.push_back(r.Text(i, "name"));
        return names;
    }

    // The drill job's object in agentjob info --json.
    Json InfoOf(const std::string& drillJob) {
        const AgentRun info = RunTool(BinDir() + "agentjob", {"info", drillJob, "--json"});
        EXPECT_EQ(info.exitCode, 0) << info.output;
        const Json all = Json::parse(info.output, nullptr, false);
        if (all.is_discarded() || all["jobs"].empty()) return Json();
        return all["jobs"][0];
    }

    std::string DrillState(const std::string& drillJob, const std::string& key) {
        return IniFile(home_ + "runstate/" + std::to_string(JobIdOfName(drillJob)) + ".ini")
            .ReadString("drill", key, "");
    }

    // What every drill leaves: its verdict in the run record, the run state, info and the run
    // log; no scratch database and no scratch file.
    void ExpectRecorded(const std::string& drillJob, const std::string& verdict,
                        const std::string& step, bool restored, const std::string& scratchDir) {
        EXPECT_EQ(DrillState(drillJob, "verdict"), verdict);
        EXPECT_EQ(DrillState(drillJob, "step"), step);
        EXPECT_EQ(DrillState(drillJob, "scratch"), "");
        const Json info = InfoOf(drillJob);
        ASSERT_TRUE(info.is_object());
        EXPECT_EQ(info["type"], "drill");
        ASSERT_FALSE(info["runs"].empty());
        const Json& record = info["runs"].back()["drill"];
        EXPECT_EQ(record["verdict"], verdict) << info.dump(1);
        EXPECT_EQ(record["step"], step);
        const Json& last = info["drill"]["last_drill"];
        EXPECT_EQ(last["verdict"], verdict);
        EXPECT_EQ(last["restore_seconds"].is_number(), restored) << info.dump(1);
        EXPECT_EQ(record["restore_seconds"].is_number(), restored);
        const std::string log = RunLogOf(drillJob);
        EXPECT_NE(log.find("Drill result : " + verdict), std::string::npos) << log;
        EXPECT_EQ(log.find("Restore time : ") != std::string::npos, restored) << log;
        EXPECT_TRUE(ScratchDatabases().empty());
        EXPECT_TRUE(ListDir(scratchDir).empty()) << scratchDir;
    }

    std::string sets_;
    std::string mounted_;
};

// The drill cases: what is done to the sets or the server before the drill, and the verdict.
struct DrillCase {
    const char* name;
    int rows, padBytes;
    std::vector<std::string> backups;  // jobs run in order, each after a change of the data
    std::vector<std::string> options;  // of agentjob drill
    const char* damage;  // "", "source gone", "page", "flip", "missing log", "name taken", "no space"
    const char* verdict;
    const char* step;
    int exitCode;
    bool restored;
};

std::ostream& operator<<(std::ostream& os, const DrillCase& c) { return os << c.name; }

class DrillCases : public DrillTest, public ::testing::WithParamInterface<DrillCase> {};

TEST_P(DrillCases, EndsWithItsVerdictAndLeavesNothing) {
    const DrillCase& c = GetParam();
    if (std::string(c.damage) == "no space" && geteuid() != 0)
        GTEST_SKIP() << "a small tmpfs for the scratch directory needs root";
    Prepare(c.rows, c.padBytes);
    if (HasFatalFailure()) return;
    const std::string damage = c.damage;
    if (damage == "page") {
        // A data page of t overwritten in the source, the way DBAs damage a page to try a check:
        // the backups carry it, the restore takes it, the check finds it.
        const sql::SqlResult pages = Sql("DBCC IND ('sales', 't', -1)");
        std::vector<std::string> data;
        for (size_t i = 0; i < pages.rows.size(); ++i)
            if (pages.Text(i, "IndexLevel") == "0" && pages.Text(i, "PageType") == "1")
                data.push_back(pages.Text(i, "PagePID"));
        ASSERT_GT(data.size(), 2u);
        Sql("DBCC WRITEPAGE ('sales', 1, " + data[2] + ", 0, 8, 0x4242424242424242, 1)");
    }
    int change = 0;
    for (const std::string& job : c.backups) {
        Sql("insert into notes values (" + std::to_string(100 + change++) + ", 'change')", "sales");
        Backup(job);
        if (HasFatalFailure()) return;
    }
    std::vector<std::string> options = c.options;
    std::string scratchDir = home_ + "drill";
    if (damage == "source gone") {
        // The files to move come from the set header, the size from the sets.
        Sql("DROP DATABASE [sales]");
    } else if (damage == "flip") {
        // One byte in the middle of the full set.
        const std::string full = Sets("full").front();
        std::fstream file(full, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(0, std::ios::end);
        const std::streamoff middle = file.tellg() / 2;
        file.seekg(middle);
        const char byte = static_cast<char>(file.get());
        file.seekp(middle);
        file.put(static_cast<char>(byte ^ 0x40));
    } else if (damage == "missing log") {
        const std::vector<std::string> logs = Sets("log");
        ASSERT_EQ(logs.size(), 2u);
        ASSERT_EQ(::unlink(logs.front().c_str()), 0);
    } else if (damage == "no space") {
        scratchDir = work_ + "tiny";
        ASSERT_EQ(mkdir(scratchDir.c_str(), 0700), 0);
        ASSERT_EQ(::mount("tmpfs", scratchDir.c_str(), "tmpfs", 0, "size=64k"), 0)
            << std::strerror(errno);
        mounted_ = scratchDir;
        options.insert(options.end(), {"--scratch", scratchDir});
    }
    size_t taken = 0;  // scratch databases made beforehand
    if (damage == "name taken") {
        // Every name a drill started in the next 20 seconds (more on a busy machine) may choose
        // (the drill cannot know): made until they reach that far past the moment it starts.
        const double ahead = static_cast<double>(LoadScaledBound(20).count()) / 86400.0;
        TDateTime next = Now();
        while (next < Now() + ahead) {
            const DateTimeFields f = DecodeDateTime(next);
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", f.year, f.month, f.day,
                          f.hour, f.minute, f.second);
            const std::string name = std::string("quendel_drill_sales_") + stamp;
            Sql("CREATE DATABASE [" + name + "]");
            Sql("create table mine (id integer primary key)", name);
            Sql("insert into mine values (7)", name);
            next += 1 / 86400.0;
            ++taken;
        }
    }
    const AgentRun run = Drill(options);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(std::string("Drill result : ") + c.verdict +
                              (std::string(c.step).empty() ? "" : std::string(" (") + c.step)),
              std::string::npos)
        << run.output;
    if (damage == "name taken") {
        // Untouched, and left for the test to see.
        std::vector<std::string> names = ScratchDatabases();
        EXPECT_EQ(names.size(), taken);
        for (const std::string& name : names) {
            EXPECT_EQ(Sql("select id from mine", name).Text(0, "id"), "7") << name;
            Sql("DROP DATABASE [" + name + "]");
        }
    }
    ExpectRecorded("Full-drill", c.verdict, c.step, c.restored, scratchDir);
    const Json record = InfoOf("Full-drill")["runs"].back()["drill"];
    EXPECT_EQ(record["check_errors"].empty(), damage != "page") << record.dump(1);
    if (std::string(c.verdict) == "PASS") {
        const Json last = InfoOf("Full-drill")["drill"]["last_drill"];
        EXPECT_EQ(last["tables"]["dbo.t"], c.rows) << last.dump(1);
        const bool random = std::find(c.options.begin(), c.options.end(), "random") != c.options.end();
        if (random) {
            // A point from the full set's end to the last log's: the notes of that moment.
            EXPECT_NE(last["point"].get<std::string>().find("(random)"), std::string::npos);
            EXPECT_GE(last["tables"]["dbo.notes"].get<int>(), 3) << last.dump(1);
            EXPECT_LE(last["tables"]["dbo.notes"].get<int>(), 2 + change) << last.dump(1);
        } else {
            EXPECT_EQ(last["tables"]["dbo.notes"], 2 + change) << last.dump(1);
        }
        EXPECT_NE(DrillState("Full-drill", "lastpass"), "");
    } else {
        EXPECT_EQ(DrillState("Full-drill", "lastpass"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DrillCases,
    ::testing::Values(
        DrillCase{"SoundFullSet", 50, 64, {"Full"}, {}, "", "PASS", "", 0, true},
        DrillCase{"LogChainLatest", 50, 64, {"Full", "Log", "Diff", "Log"}, {}, "", "PASS", "", 0, true},
        DrillCase{"LogChainRandomPoint", 50, 64, {"Full", "Log", "Log"}, {"--to", "random"}, "", "PASS", "", 0,
                  true},
        DrillCase{"SourceDatabaseGone", 50, 64, {"Full", "Diff"}, {}, "source gone", "PASS", "", 0, true},
        DrillCase{"FlippedByte", 400, 200, {"Full"}, {}, "flip", "FAIL", "set damaged", 1, false},
        DrillCase{"MissingLog", 50, 64, {"Full", "Log", "Log"}, {}, "missing log", "FAIL", "set missing", 1,
                  false},
        DrillCase{"DamagedPage", 400, 200, {"Full", "Log"}, {}, "page", "FAIL", "check failed", 1, true},
        DrillCase{"ScratchNameTaken", 50, 64, {"Full"}, {}, "name taken", "SKIPPED", "scratch name taken", 0,
                  false},
        DrillCase{"NoScratchSpace", 400, 1000, {"Full"}, {}, "no space", "SKIPPED", "scratch space", 0, false},
        DrillCase{"OverTheSizeLimit", 1500, 1000, {"Full"}, {"--max-size", "1"}, "", "SKIPPED", "size limit",
                  0, false},
        DrillCase{"OverTheSizeLimitRequiringAPass", 1500, 1000, {"Full"}, {"--max-size", "1", "--require-pass"},
                  "", "SKIPPED", "size limit", 1, false}),
    [](const ::testing::TestParamInfo<DrillCase>& info) { return std::string(info.param.name); });

// A skipped drill is never a success: the job store says Skipped (or Failed when the drill
// requires a pass), and the stored job keeps --require-pass for its scheduled runs.
TEST_F(DrillTest, ASkippedDrillIsNoSuccessAndTheJobKeepsRequirePass) {
    Prepare(1500, 1000);
    Backup("Full");
    AgentRun run = Drill({"--max-size", "1", "--define"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("Drill result"), std::string::npos) << run.output;
    run = RunAgent({"drill", "Full-drill"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Job Status : [Skipped]"), std::string::npos) << run.output;
    Json info = InfoOf("Full-drill");
    EXPECT_EQ(info["last_result"], "Skipped");
    EXPECT_TRUE(info["last_success"].is_null()) << info.dump(1);

    run = Drill({"--max-size", "1", "--require-pass", "--define"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = RunAgent({"drill", "Full-drill"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("Job Status : *****Failed!!!"), std::string::npos) << run.output;
    info = InfoOf("Full-drill");
    EXPECT_EQ(info["last_result"], "Failed");
    EXPECT_EQ(info["drill"]["require_pass"], true);
    EXPECT_EQ(info["drill"]["last_drill"]["verdict"], "SKIPPED");
    // list and show know the drill job.
    const AgentRun list = RunTool(BinDir() + "agentjob", {"list"});
    EXPECT_TRUE(std::regex_search(list.output, std::regex("drill +Full-drill +sales .* Failed +drills Full")))
        << list.output;
    const AgentRun show = RunTool(BinDir() + "agentjob", {"show", "Full-drill"});
    for (const char* line : {"type:            drill", "drilled job:     Full", "max size:        1 MiB",
                             "require pass:    yes"})
        EXPECT_NE(show.output.find(line), std::string::npos) << line << "\n" << show.output;
}

// An instance with a SQL login: its password comes from a file (never the command line), is kept
// as its key text and not in the clear, and the drill logs in with it and passes.
TEST_F(DrillTest, TheInstancesPasswordComesFromAFileAndIsNotStoredInTheClear) {
    Prepare(10);
    Backup("Full");
    ASSERT_TRUE(standIn_->AddLogin("driller", "Inst-Secret-42")) << standIn_->error();
    std::string instance = standIn_->TcpConnection("driller", "Inst-Secret-42");
    AgentRun run = Drill({"--instance", instance, "--define"});
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("--instance-password-file"), std::string::npos) << run.output;
    instance.erase(instance.find(";Password="));
    WriteFile(work_ + "instpw.txt", "Inst-Secret-42\n", 0600);
    run = Drill({"--instance", instance, "--instance-password-file", work_ + "instpw.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Drill result : PASS"), std::string::npos) << run.output;
    const std::string store = ReadFile(home_ + "coredata.dl_");
    EXPECT_EQ(store.find("Inst-Secret-42"), std::string::npos);
    EXPECT_NE(store.find("password key text="), std::string::npos);
    EXPECT_EQ(RunLogOf("Full-drill").find("Inst-Secret-42"), std::string::npos);
    ExpectRecorded("Full-drill", "PASS", "", true, home_ + "drill");
}

// kill -9 of the agent while the scratch database exists: the next drill drops it (it was
// recorded before it was made) and passes; nothing is left.
TEST_F(DrillTest, AKilledDrillsScratchDatabaseIsDroppedByTheNext) {
    // The virtual device's designed pause between two sets keeps the restoring database there
    // while the agent is killed.
    Prepare(200, 64, 3);
    Backup("Full");
    Sql("insert into notes values (100, 'change')", "sales");
    Backup("Log");
    ASSERT_EQ(Drill({"--define"}).exitCode, 0);

    ChildProcess agent;
    ASSERT_TRUE(agent.Start({BinDir() + "Agent", "drill", "Full-drill"},
                            {{"QUENDEL_HOME", home_},
                             {"QUENDEL_PIPE_DIR", pipeDir_},
                             {"QUENDEL_HEADLESS", "1"},
                             {"QUENDEL_TIME_SCALE", "1"}}));
    ASSERT_TRUE(agent.WaitForLine("Restoring the log set", 120000)) << agent.Output();
    const std::vector<std::string> during = ScratchDatabases();
    ASSERT_EQ(during.size(), 1u) << agent.Output();
    agent.Signal(SIGKILL);
    agent.Wait(30000);
    ASSERT_EQ(DrillState("Full-drill", "scratch"), during.front());
    EXPECT_EQ(ScratchDatabases(), during);

    const AgentRun next = Drill({});
    EXPECT_EQ(next.exitCode, 0) << next.output;
    EXPECT_NE(next.output.find("The scratch database " + during.front() +
                               " left by an interrupted drill was dropped."),
              std::string::npos)
        << next.output;
    ExpectRecorded("Full-drill", "PASS", "", true, home_ + "drill");
}

// An instance that does not answer skips the drill; the mail report's subject and body say so.
TEST_F(DrillTest, AnUnreachableInstanceSkipsAndTheMailSaysSo) {
    Prepare(20);
    Backup("Full");
    const std::string mailDir = work_ + "mail/";
    ASSERT_EQ(mkdir(mailDir.c_str(), 0700), 0);
    test::SmtpSink smtp;
    std::string error;
    ASSERT_TRUE(smtp.Start(mailDir, &error, {"--user", "mailer", "--password", "Mail-pw-3"})) << error;
    WriteFile(work_ + "mailpw.txt", "Mail-pw-3\n", 0600);
    const AgentRun run = RunTool(
        BinDir() + "agentjob",
        {"drill", "Full", "--instance", "Provider=SQLOLEDB.1;Data Source=127.0.0.1,9;User ID=sa",
         "--mail-server", "127.0.0.1", "--mail-port", std::to_string(smtp.Port()),
         "--mail-sender", "agent@example.org", "--mail-to", "dba@example.org", "--mail-account",
         "mailer", "--mail-password-file", work_ + "mailpw.txt", "--mail-subject", "<default>"},
        {{"SSL_CERT_FILE", smtp.CertFile()}});
    smtp.Stop();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Drill result : SKIPPED (instance unreachable: "), std::string::npos)
        << run.output;
    ExpectRecorded("Full-drill", "SKIPPED", "instance unreachable", false, home_ + "drill");
    const std::string mail = ReadFile(mailDir + "1.eml");
    EXPECT_NE(mail.find(", Skipped)"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Drill result : SKIPPED (instance unreachable: "), std::string::npos) << mail;
    EXPECT_NE(mail.find("Job Status : [Skipped]"), std::string::npos) << mail;
}

// The drilled job's password changed after its sets were made: the reader refuses the key, and
// the drill fails as "set damaged" without leaving anything.
TEST_F(DrillTest, AWrongKeyFailsAsSetDamaged) {
    Prepare(30);
    WriteFile(work_ + "pw1.txt", "First-pw-1\n", 0600);
    WriteFile(work_ + "pw2.txt", "Second-pw-2\n", 0600);
    ASSERT_EQ(RunTool(BinDir() + "agentjob", {"edit", "Full", "--encrypt", "aes256", "--password-file",
                                              work_ + "pw1.txt"})
                  .exitCode,
              0);
    Backup("Full");
    ASSERT_EQ(RunTool(BinDir() + "agentjob", {"edit", "Full", "--password-file", work_ + "pw2.txt"}).exitCode,
              0);
    const AgentRun run = Drill({});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("Drill result : FAIL (set damaged: "), std::string::npos) << run.output;
    ExpectRecorded("Full-drill", "FAIL", "set damaged", false, home_ + "drill");
}

// A scratch "directory" that is a file is no room for the files: skipped before anything is made.
TEST_F(DrillTest, AScratchPathThatIsNoDirectorySkips) {
    Prepare(10);
    Backup("Full");
    WriteFile(work_ + "afile", "x");
    const AgentRun run = Drill({"--scratch", work_ + "afile"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Drill result : SKIPPED (scratch space: " + work_ + "afile is not a directory)"),
              std::string::npos)
        << run.output;
    ExpectRecorded("Full-drill", "SKIPPED", "scratch space", false, home_ + "drill");
}

// The drilled job's sets on Depot and in S3, encrypted: the drill lists them there, reads them
// through the job's storage with the job's own key, and passes.
class DrillPlaces : public DrillTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(DrillPlaces, ASoundEncryptedChainThereRestoresAndPasses) {
    const std::string storage = GetParam();
    if (storage == "s3" && !test::S3rverProcess::Available()) GTEST_SKIP() << "s3rver is not installed";
    StartStandIn();
    CreateSampleDatabase("sales", 60);
    WriteSettings(2);
    std::string place;
    std::vector<std::string> storageOptions;
    std::unique_ptr<test::S3rverProcess> s3;
    PrepareRemotePlace(storage, "drill", &s3, &place, &storageOptions);
    if (HasFatalFailure()) return;
    WriteFile(work_ + "pw.txt", "Drill-pw-5\n", 0600);
    for (const char* level : {"full", "log"}) {
        std::vector<std::string> args = {"backup", std::string(level) == "full" ? "Full" : "Log",
                                         "sales", place, "--level", level, "--encrypt", "aes256",
                                         "--password-file", work_ + "pw.txt"};
        args.insert(args.end(), storageOptions.begin(), storageOptions.end());
        const AgentRun defined = RunTool(BinDir() + "agentjob", args);
        ASSERT_EQ(defined.exitCode, 0) << defined.output;
    }
    Backup("Full");
    Sql("insert into t values (1001, 'after the full set', x'01')", "sales");
    Backup("Log");
    const AgentRun run = Drill({});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Drill result : PASS"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("_[log]_["), std::string::npos) << run.output;
    ExpectRecorded("Full-drill", "PASS", "", true, home_ + "drill");
    const Json last = InfoOf("Full-drill")["drill"]["last_drill"];
    EXPECT_EQ(last["tables"]["dbo.t"], 61) << last.dump(1);
    EXPECT_EQ(last["sets"].size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Storage, DrillPlaces, ::testing::Values("depot", "s3"));

// The metrics after each drill: the last verdict as a labelled gauge, the last pass and the
// restore time; a failed drill keeps the last pass it had. promtool accepts the file.
TEST_F(DrillTest, TheMetricsCarryTheLastVerdictAndTheLastPass) {
    Prepare(30);
    Backup("Full");
    const std::string textfile = work_ + "textfile/";
    ASSERT_EQ(mkdir(textfile.c_str(), 0755), 0);
    ASSERT_EQ(RunTool(BinDir() + "agentjob", {"setting", "metrics", "dir", textfile}).exitCode, 0);
    const std::string labels = "{drill_job=\"Full-drill\",backup_job=\"Full\",database=\"sales\"";
    auto sample = [&](const std::string& text, const std::string& series) {
        const size_t at = text.find("\n" + series + " ");
        if (at == std::string::npos) return std::string();
        const size_t start = at + series.size() + 2;
        return text.substr(start, text.find('\n', start) - start);
    };
    AgentRun run = Drill({});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::string text = ReadFile(textfile + "quendel.prom");
    EXPECT_EQ(sample(text, "quendel_drill_last_verdict" + labels + ",verdict=\"pass\"}"), "1") << text;
    EXPECT_EQ(sample(text, "quendel_drill_last_verdict" + labels + ",verdict=\"fail\"}"), "0");
    const std::string pass = sample(text, "quendel_drill_last_pass_timestamp_seconds" + labels + "}");
    EXPECT_GT(std::atoll(pass.c_str()), 1700000000) << text;
    EXPECT_NE(sample(text, "quendel_drill_restore_seconds" + labels + "}"), "") << text;
    std::string out;
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "promtool check metrics < \"$0\"", textfile + "quendel.prom"}, {},
                         &out),
              0)
        << out;

    AgentRun check = RunTool(BinDir() + "agentjob", {"check", "Full-drill"});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_NE(check.output.find("PASS  drilled sets: 1 set(s) restore sales to "), std::string::npos)
        << check.output;

    // The full set goes: check says so, the next drill fails, and the last pass stays.
    for (const std::string& set : Sets("full")) ASSERT_EQ(::unlink(set.c_str()), 0);
    check = RunTool(BinDir() + "agentjob", {"check", "Full-drill"});
    EXPECT_EQ(check.exitCode, 1) << check.output;
    EXPECT_NE(check.output.find("FAIL  drilled sets: No full backup set of database sales"),
              std::string::npos)
        << check.output;
    run = Drill({});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    text = ReadFile(textfile + "quendel.prom");
    EXPECT_EQ(sample(text, "quendel_drill_last_verdict" + labels + ",verdict=\"fail\"}"), "1") << text;
    EXPECT_EQ(sample(text, "quendel_drill_last_verdict" + labels + ",verdict=\"pass\"}"), "0");
    EXPECT_EQ(sample(text, "quendel_drill_last_pass_timestamp_seconds" + labels + "}"), pass);
}

// --keep leaves the scratch database and its files, and the next drill does not drop it.
TEST_F(DrillTest, KeepLeavesTheScratchDatabase) {
    Prepare(20);
    Backup("Full");
    const AgentRun run = Drill({"--keep"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> kept = ScratchDatabases();
    ASSERT_EQ(kept.size(), 1u) << run.output;
    EXPECT_EQ(Rows(kept.front()), Rows("sales"));
    EXPECT_FALSE(ListDir(home_ + "drill").empty());
    EXPECT_EQ(DrillState("Full-drill", "scratch"), "");
    test::WaitForTheNextSecond();
    const AgentRun again = Drill({"--keep"});
    EXPECT_EQ(again.exitCode, 0) << again.output;
    const std::vector<std::string> both = ScratchDatabases();
    EXPECT_EQ(both.size(), 2u);
    for (const std::string& name : both) Sql("DROP DATABASE [" + name + "]");
}

}  // namespace
}  // namespace quendel::agent::testing
