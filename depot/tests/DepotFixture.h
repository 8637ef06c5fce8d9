#pragma once
// Depot test helpers: a raw protocol client; the Depot process and temporary directories come from
// testsupport.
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
#include "testsupport/DepotProcess.h"
#include "testsupport/TempDir.h"

namespace depottest {

using quendel::test::BinDir;
using quendel::test::DepotProcess;
using quendel::test::MakeTempDir;
using quendel::test::ReadFile;
using quendel::test::WaitUntil;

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
