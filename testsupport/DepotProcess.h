#pragma once
// A real Depot process for a test: its own data directory, server.conf written by the test,
// 127.0.0.1 and a port of the kernel's choosing (read back from the "Listening on port N" line).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/FileUtil.h"
#include "testsupport/TempDir.h"

namespace quendel::test {

// A Depot process with its own data directory.
class DepotProcess {
public:
    explicit DepotProcess(std::string dir) : dir_(std::move(dir)) {}
    ~DepotProcess() { Stop(); }

    const std::string& Dir() const { return dir_; }
    // Makes the disk look full to the next Depot started: no file of it may grow past bytes
    // (RLIMIT_FSIZE; writes past it fail with EFBIG instead of raising SIGXFSZ).
    void LimitFileSize(rlim_t bytes) { fileSizeLimit_ = bytes; }
    // At most that many open descriptors for the next Depot started (RLIMIT_NOFILE).
    void LimitOpenFiles(rlim_t count) { openFilesLimit_ = count; }
    // An environment variable for the next Depot started (for example QUENDEL_TIME_SCALE=1 where
    // the designed waits themselves are under test).
    void SetEnv(const std::string& name, const std::string& value) { env_.emplace_back(name, value); }
    // Runs the Depot of another directory (an installed tree) instead of the build's.
    void SetProgramDir(std::string dir) { programDir_ = std::move(dir); }
    std::string Root() const { return dir_ + "depot/"; }
    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    std::string Output() const { return ReadFile(dir_ + "out.txt"); }

    void WriteConf(const std::vector<std::pair<std::string, std::string>>& users,
                   const std::string& extraServer = "") {
        std::ostringstream out;
        out << "[server]\nport=0\naddress=127.0.0.1\n" << extraServer << "[users]\n";
        for (size_t i = 0; i < users.size(); ++i)
            out << "user" << i << "=" << users[i].first << "\nprivate" << i << "=" << users[i].second
                << "\n";
        AtomicWriteFile(dir_ + "server.conf", out.str(), 0600);
    }

    // Starts Depot and waits for the port line; false when it did not come.
    bool Start(const std::vector<std::string>& extraArgs = {}) {
        // A restart must not read the port of the run before.
        std::remove((dir_ + "out.txt").c_str());
        pid_ = Spawn(extraArgs, dir_ + "out.txt");
        if (pid_ <= 0) return false;
        return WaitUntil([&] {
            std::string out = Output();
            size_t at = out.find("Listening on port ");
            if (at == std::string::npos) return false;
            port_ = std::atoi(out.c_str() + at + 18);
            return port_ > 0;
        });
    }

    // Starts another Depot on the same data directory; returns its pid.
    pid_t Spawn(const std::vector<std::string>& extraArgs, const std::string& outFile) {
        std::string exe = (programDir_.empty() ? BinDir() : programDir_) + "Depot";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("QUENDEL_HOME", dir_.c_str(), 1);
            for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
            if (fileSizeLimit_ != 0) {
                signal(SIGXFSZ, SIG_IGN);
                rlimit limit{fileSizeLimit_, fileSizeLimit_};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (openFilesLimit_ != 0) {
                rlimit limit{openFilesLimit_, openFilesLimit_};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            FILE* out = std::freopen(outFile.c_str(), "w", stdout);
            (void)out;
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(exe.c_str()));
            argv.push_back(const_cast<char*>("--headless"));
            for (auto& a : extraArgs) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        return pid;
    }

    // Waits for a log text to appear in the output; true when it did.
    bool WaitForLog(const std::string& text, int ms = 10000) const {
        return WaitUntil([&] { return Output().find(text) != std::string::npos; }, ms);
    }
    size_t CountInLog(const std::string& text) const {
        std::string out = Output();
        size_t count = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
        return count;
    }

    // SIGKILL (a crash or a kill -9): nothing of the exit path runs.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    // SIGTERM and wait; returns the exit status (-1 when it had to be killed).
    int Stop() {
        if (pid_ <= 0) return 0;
        kill(pid_, SIGTERM);
        int status = 0;
        bool done = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20000);
        if (!done) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = 0;
        return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string dir_;
    std::string programDir_;
    pid_t pid_ = 0;
    int port_ = 0;
    rlim_t fileSizeLimit_ = 0;
    rlim_t openFilesLimit_ = 0;
    std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace quendel::test
