/*
 * This file finds the program's own directory from /proc/self/exe and derives the library,
 * shared-file, help and data directories from it. A directory ending in /bin/ next to lib/quendel
 * counts as an installed prefix. Nothing is cached, so each call reads the file system and
 * environment again. The rest answer small questions about the host, the user, the arguments and
 * other processes.
 */
#include "core/System.h"

#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace quendel {

std::string WithTrailingSlash(std::string dir) {
    // An empty text stays empty rather than becoming "/".
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir;
}

// "/a/b/y.bk" gives "/a/b/", and "y.bk" gives "".
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileNameOf(const std::string& path) {
    // This also splits at a backslash, unlike DirectoryOf, so "C:\\dir\\x.bk" gives "x.bk".
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ProgramDir() {
    char buf[PATH_MAX];
    // readlink does not add a terminator; the returned length bounds the string. On failure the
    // current directory is used.
    ssize_t len = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (len <= 0) return "./";
    return DirectoryOf(std::string(buf, static_cast<size_t>(len)));
}

namespace {

// "<prefix>/" when dir is "<prefix>/bin/" and <prefix>/lib/quendel is a directory; else empty.
std::string InstalledPrefixOf(const std::string& dir) {
    constexpr std::string_view kBin = "/bin/";
    if (dir.size() < kBin.size() || dir.compare(dir.size() - kBin.size(), kBin.size(), kBin) != 0)
        return std::string();
    // For "/usr/bin/" the length is 9 - 5 + 1 = 5, so the prefix is "/usr/", keeping the slash
    // before bin.
    const std::string prefix = dir.substr(0, dir.size() - kBin.size() + 1);
    struct stat st{};
    if (::stat((prefix + "lib/quendel").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::string();
    return prefix;
}

}  // namespace

bool InstalledTree() { return !InstalledPrefixOf(ProgramDir()).empty(); }

std::string DataDir() {
    const char* home = std::getenv("QUENDEL_HOME");
    if (home && *home) return WithTrailingSlash(home);
    return InstalledTree() ? std::string(kInstalledDataDir) : ProgramDir();
}

std::string LibraryDir() {
    const std::string program = ProgramDir();
    const std::string prefix = InstalledPrefixOf(program);
    return prefix.empty() ? program : prefix + "lib/quendel/";
}

std::string SharedFilesDir() {
    const std::string program = ProgramDir();
    const std::string prefix = InstalledPrefixOf(program);
    return prefix.empty() ? program : prefix + "share/quendel/";
}

std::string HelpDir() { return SharedFilesDir() + "help/"; }

uint32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The 32-bit cut wraps after 2^32 ms, about 49.7 days.
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

std::string ComputerName() {
    char buf[256] = {};
    // The zeroed buffer and the size minus one keep a terminator even when the name is truncated.
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    std::string name(buf);
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    if (name.size() > 15) name.resize(15);
    return name;
}

std::string UserName() {
    passwd pw{};
    passwd* result = nullptr;
    char buf[4096];
    // Falls back to $USER, then to an empty name.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result) return pw.pw_name;
    const char* user = std::getenv("USER");
    return user ? user : "";
}

bool AskedForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

bool ProcessMayRun(long pid) {
    if (pid <= 0) return false;
    // kill with signal 0 only probes. EPERM means the process exists under another user. pid <= 0
    // is rejected first, since kill treats those values as process groups.
    return pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace quendel
