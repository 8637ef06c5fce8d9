#pragma once
// Test helpers: a private data directory, a real Depot process on 127.0.0.1 with a port of the
// kernel's choosing, and a raw protocol client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/FileUtil.h"
#include "core/Md5.h"
#include "depot/wire/Digest.h"
#include "depot/wire/FrameStream.h"

namespace depottest {

inline std::string MakeTempDir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/quendel-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return {};
    return std::string(buf.data()) + "/";
}

inline std::string BinDir() {
    const char* bin = std::getenv("QUENDEL_BIN");
    return std::string(bin && *bin ? bin : QUENDEL_TEST_BIN_DIR) + "/";
}

inline std::string ReadFile(const std::string& path) {
    std::string text;
    quendel::ReadWholeFile(path, &text);
    return text;
}

inline bool WaitUntil(const std::function<bool()>& ready, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// A Depot process with its own data directory.
class DepotProcess {
public:
    explicit DepotProcess(std::string dir) : dir_(std::move(dir)) {}
    ~DepotProcess() { Stop(); }

    const std::string& Dir() const { return dir_; }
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
        quendel::AtomicWriteFile(dir_ + "server.conf", out.str(), 0600);
    }

    // Starts Depot and waits for the port line; false when it did not come.
    bool Start(const std::vector<std::string>& extraArgs = {}) {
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
        std::string exe = BinDir() + "Depot";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("QUENDEL_HOME", dir_.c_str(), 1);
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
    pid_t pid_ = 0;
    int port_ = 0;
};

inline int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A client speaking the protocol frame by frame.
class RawClient {
public:
    explicit RawClient(int port) : stream_(ConnectLoopback(port), 5) {}
    quendel::FrameStream& S() { return stream_; }

    int Send(const std::string& text) {
        return stream_.SendFrame(text.data(), static_cast<int>(text.size()));
    }
    // The next frame's text ("" for a signal or failure; the result in *r).
    std::string Receive(int* r = nullptr) {
        int got = stream_.ReceiveFrame();
        if (r) *r = got;
        return got > 0 ? std::string(stream_.Data(), static_cast<size_t>(got)) : std::string();
    }

    // The whole log-in; true on "1000 OK:".
    bool Login(const std::string& user, const std::string& password) {
        Send("Hello " + user + " calling\n");
        std::string challenge = Receive();
        if (challenge.compare(0, 14, "auth cram-md5 ") != 0) return false;
        challenge = challenge.substr(14, challenge.size() - 15);
        std::string key = quendel::Md5Hex(password);
        Send(quendel::ChallengeResponse(key, challenge));
        if (Receive() != "1000 OK auth\n") return false;
        std::string mine = "<1.2@test>";
        Send("auth cram-md5 " + mine + "\n");
        std::string answer = Receive();
        if (answer != quendel::ChallengeResponse(key, mine) + std::string(1, '\0')) return false;
        Send("1000 OK auth\n");
        return Receive() == "1000 OK:";
    }

    // Waits until the server closes the connection; true when it did within ms.
    bool WaitClosed(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char c[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{stream_.Fd(), POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            if (recv(stream_.Fd(), c, sizeof c, 0) <= 0) return true;
        }
    }

private:
    quendel::FrameStream stream_;
};

}  // namespace depottest
