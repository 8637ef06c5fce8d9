/*
 * Runs a test program as a forked child whose standard output and standard error share one pipe,
 * and buffers what it writes so a test can pull lines, wait for a marker text or collect
 * everything. Fill is the only reader: it appends pipe chunks to output_. ReadLine, WaitForLine
 * and Wait all drive Fill against a steady-clock deadline. ReadLine moves consumed_ forward
 * without erasing output_, so Output still returns the whole text. Wait and Stop reap the child
 * and record its status, and the destructor calls Stop.
 */
#include "testsupport/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quendel::test {

namespace {
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

ChildProcess::~ChildProcess() {
    Stop();
}

bool ChildProcess::Start(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program; the dup2 copies on 1 and 2 do not
    // inherit the flag, so only those survive exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        for (const auto& [key, value] : env) {
            // An empty value always unsets, so a variable cannot be set to the empty string.
            if (value.empty()) {
                unsetenv(key.c_str());
            } else {
                setenv(key.c_str(), value.c_str(), 1);
            }
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write end, or read would never return 0 after the child exits.
    close(fds[1]);
    fd_ = fds[0];
    return true;
}

bool ChildProcess::Fill(int timeoutMs) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    // Both end of output (0) and a read error close the descriptor, so every later Fill returns
    // false at once.
    if (n <= 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    output_.append(buffer, static_cast<size_t>(n));
    return true;
}

bool ChildProcess::ReadLine(std::string* line, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        size_t end = output_.find('\n', consumed_);
        if (end != std::string::npos) {
            *line = output_.substr(consumed_, end - consumed_);
            consumed_ = end + 1;
            return true;
        }
        int64_t left = deadline - NowMs();
        // With a 1000 ms timeout and 300 ms already spent, Fill polls for at most 700 ms.
        if (left <= 0 || !Fill(static_cast<int>(left))) return false;
    }
}

bool ChildProcess::WaitForLine(const std::string& text, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    std::string line;
    while (NowMs() < deadline) {
        if (!ReadLine(&line, static_cast<int>(deadline - NowMs()))) return false;
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

int ChildProcess::Wait(int timeoutMs) {
    if (pid_ < 0) return status_;
    const int64_t deadline = NowMs() + timeoutMs;
    while (fd_ >= 0 && NowMs() < deadline) Fill(static_cast<int>(deadline - NowMs()));
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // A child killed by SIGTERM (15) reports 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (NowMs() >= deadline) return -1;
        usleep(10000);
    }
}

void ChildProcess::Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
}

void ChildProcess::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (Wait(5000) == -1 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

int RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::string* output, int timeoutMs) {
    ChildProcess process;
    if (!process.Start(argv, env)) return -1;
    int status = process.Wait(timeoutMs);
    if (output) *output = process.Output();
    return status;
}

}  // namespace quendel::test
