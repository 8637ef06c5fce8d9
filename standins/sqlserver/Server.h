#pragma once
// The sqlstandin server: listeners (local Unix socket, TCP on 127.0.0.1), login, one thread per
// connection running its statements in order.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "standins/sqlserver/Instance.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace quendel::standin {

struct ServerOptions {
    std::string dataDir;
    std::string socketPath;     // empty: the default (QUENDEL_SQL_SOCKET or <pipe dir>/sqlserver.sock)
    int port = 1433;            // 0: the kernel chooses; -1: no TCP
    std::string portFile;       // the chosen port is written here (and printed)
    uint32_t transferSize = 65536;
    int64_t pipeWaitMs = -1;    // -1: the designed 60 s, scaled
};

class Server {
public:
    Server() = default;
    ~Server();
    // Opens the catalog and the listeners. False with a reason.
    bool Start(const ServerOptions& options, std::string* error);
    // Serves until Stop() (or a signal when the program set that up).
    void Run();
    // Safe from a signal handler.
    void Stop();
    int port() const { return port_; }
    const std::string& socketPath() const { return socketPath_; }
    Instance& instance() { return instance_; }

private:
    void Serve(int fd, bool local);
    Instance instance_;
    int unixFd_ = -1, tcpFd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = -1;
    SSL_CTX* tls_ = nullptr;  // TLS for TDS clients; null when no certificate could be had
    std::string socketPath_;
    std::atomic<int> sessions_{0};
};

// Program entry: parses the command line (see the usage text), runs the server or --add-login.
int StandinMain(int argc, char** argv);

}  // namespace quendel::standin
