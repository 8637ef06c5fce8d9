#include "standins/sqlserver/Server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/FileUtil.h"
#include "core/LeakCheck.h"
#include "core/Wait.h"
#include "sqlclient/ConnectionString.h"
#include "sqlclient/Pipe.h"
#include "sqlclient/Wire.h"
#include "standins/sqlserver/Clock.h"
#include "standins/sqlserver/Engines.h"
#include "standins/sqlserver/ConnectionWatch.h"
#include "standins/sqlserver/Session.h"
#include "standins/sqlserver/Tds.h"

#include <openssl/ssl.h>

namespace quendel::standin {
namespace {

// A failure is encoded as 'E', a count, then a number and text per error. Success is encoded as
// 'R', the column names, the row count, then each cell as a flag (0 present, 1 NULL) followed by
// its text if present. Types, informational messages and affected-row counts are not sent.
std::string EncodeOutcome(const Outcome& o) {
    sql::WireWriter w;
    if (!o.ok) {
        w.U8('E');
        w.U32(static_cast<uint32_t>(o.messages.size()));
        for (const auto& m : o.messages) {
            w.I32(m.number);
            w.Str(m.text);
        }
        return w.data();
    }
    w.U8('R');
    w.U32(static_cast<uint32_t>(o.columns.size()));
    for (const auto& c : o.columns) w.Str(c);
    w.U32(static_cast<uint32_t>(o.rows.size()));
    for (const auto& row : o.rows)
        for (const auto& v : row) {
            w.U8(v ? 0 : 1);
            if (v) w.Str(*v);
        }
    return w.data();
}

// If the uid has no password entry, the uid is returned as text: uid 1000 with no entry gives
// "1000".
std::string UserNameOf(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof(buf), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

// StandinMain sets this before installing the handlers. The handler only calls Stop, which only
// writes one byte to a pipe.
Server* signalServer = nullptr;
void OnSignal(int) {
    if (signalServer) signalServer->Stop();
}

}  // namespace

// Start clears socketPath_ when the path belongs to another server or is not a socket, so this
// never unlinks a path it did not bind.
Server::~Server() {
    for (int fd : {unixFd_, tcpFd_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
    if (!socketPath_.empty()) unlink(socketPath_.c_str());
    if (tls_) SSL_CTX_free(tls_);
}

bool Server::Start(const ServerOptions& options, std::string* error) {
    pipes::IgnoreSigpipe();
    if (!MakeDirectories(options.dataDir, 0700)) {
        *error = "cannot create the data directory " + options.dataDir;
        return false;
    }
    if (!instance_.catalog.Open(options.dataDir, error)) return false;
    instance_.transport.dataDir = instance_.catalog.dataDir();
    instance_.transport.transferSize = options.transferSize;
    // A pipe waits the designed 60 s for its peer (scaled), never less than 5 s.
    instance_.transport.pipeWaitMs =
        options.pipeWaitMs >= 0 ? options.pipeWaitMs : std::max<int64_t>(ScaledMs(60000), 5000);

    // Temporaries of a backup or restore that died with an earlier run of the server.
    for (const auto& path : instance_.catalog.TakeScratch()) {
        // Only regular files whose names contain ".restoring-" or ".tmp-" are removed. lstat keeps
        // symbolic links from being followed.
        std::string name = path.substr(path.rfind('/') + 1);
        struct stat st {};
        if ((name.find(".restoring-") != std::string::npos || name.find(".tmp-") != std::string::npos) &&
            lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            unlink(path.c_str());
    }

    // tempdb starts empty at every start.
    if (auto temp = instance_.catalog.Find("tempdb")) {
        // Each file and its "-journal" companion are removed, then the first two files are
        // recreated. Failures are ignored.
        for (const auto& f : temp->files) {
            unlink(f.path.c_str());
            unlink((f.path + "-journal").c_str());
        }
        int osError = 0;
        CreateDatabaseFiles(temp->files[0].path, temp->files[1].path, "tempdb", &osError);
    }
    if (auto master = instance_.catalog.Find("master")) {
        // A missing master log is created as one 8192-byte zero page that begins with a 16-byte
        // marker.
        const std::string& log = master->files[1].path;
        if (!FileExists(log)) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            std::string page(8192, '\0');
            page.replace(0, 16, "QSQLLOG1\nmaster\n");
            if (fd >= 0) {
                pipes::WriteAll(fd, page.data(), page.size());
                close(fd);
            }
        }
    }

    // Local socket.
    socketPath_ = options.socketPath.empty() ? sql::DefaultSocketPath() : options.socketPath;
    // The pipe directory is prepared only for the default path, and only when the environment
    // gives no socket.
    if (options.socketPath.empty() && !std::getenv("QUENDEL_SQL_SOCKET")) {
        Status made = pipes::EnsurePipeDirectory(nullptr);
        if (!made.ok()) {
            if (error) *error = made.message();
            return false;
        }
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating NUL.
    if (socketPath_.size() >= sizeof(addr.sun_path)) {
        *error = "socket path too long: " + socketPath_;
        socketPath_.clear();
        return false;
    }
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    struct stat st {};
    // An existing path is probed. A live listener or a non-socket is refused; a stale socket is
    // removed.
    if (lstat(socketPath_.c_str(), &st) == 0) {
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool alive = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(probe);
        if (alive || !S_ISSOCK(st.st_mode)) {
            *error = alive ? "another server listens on " + socketPath_
                           : socketPath_ + " exists and is not a socket";
            socketPath_.clear();
            return false;
        }
        unlink(socketPath_.c_str());
    }
    unixFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The umask is 077 while bind creates the socket file, so the file gets no group or other
    // permissions.
    mode_t old = umask(077);
    int rc = bind(unixFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    umask(old);
    if (rc != 0 || listen(unixFd_, 64) != 0) {
        *error = "cannot listen on " + socketPath_ + ": " + std::strerror(errno);
        socketPath_.clear();
        return false;
    }

    // TCP on the loopback address.
    if (options.port >= 0) {
        tcpFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(static_cast<uint16_t>(options.port));
        socklen_t len = sizeof(in);
        if (bind(tcpFd_, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 ||
            listen(tcpFd_, 64) != 0 ||
            getsockname(tcpFd_, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
            *error = "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " +
                     std::strerror(errno);
            return false;
        }
        port_ = ntohs(in.sin_port);
        std::string tlsError;
        // Without a TLS context the server still runs; only clients that require encryption are
        // refused.
        tls_ = MakeTlsContext(instance_.catalog.dataDir(), &tlsError);
        if (!tls_) std::cerr << "sqlstandin: " << tlsError << "; clients that require encryption are refused\n";
        if (!options.portFile.empty() &&
            !AtomicWriteFile(options.portFile, std::to_string(port_) + "\n", 0644)) {
            *error = "cannot write " + options.portFile;
            return false;
        }
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        *error = "cannot create the wake pipe";
        return false;
    }
    return true;
}

void Server::Stop() {
    if (wake_[1] >= 0) {
        char c = 1;
        ssize_t ignored = write(wake_[1], &c, 1);
        (void)ignored;
    }
}

void Server::Run() {
    for (;;) {
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {unixFd_, POLLIN, 0}, {tcpFd_, POLLIN, 0}};
        // The wait has no timeout. The TCP slot is polled only when that listener is open.
        int n = poll(fds, tcpFd_ >= 0 ? 3 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event on the wake pipe ends the accept loop.
        if (fds[0].revents) break;
        for (int i = 1; i < 3; ++i) {
            if (i == 2 && tcpFd_ < 0) continue;
            if (!(fds[i].revents & POLLIN)) continue;
            int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            bool local = i == 1;
            if (!local) {
                int one = 1;
                // TCP_NODELAY sends small TDS packets without delay.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            }
            // The count rises before the thread starts, so the wait after the loop sees this
            // session.
            ++sessions_;
            std::thread([this, fd, local] {
                Serve(fd, local);
                close(fd);
                --sessions_;
            }).detach();
        }
    }
    // Give running sessions a moment; statements already running are not cut mid-file.
    WaitFor(2000, [this] { return sessions_.load() == 0; });
}

void Server::Serve(int fd, bool local) {
    if (!local) {
        ServeTds(fd, instance_, tls_);
        return;
    }
    std::string frame;
    // The login frame is limited to 64 KiB.
    if (!sql::ReadFrame(fd, &frame, 64 * 1024, 30000)) return;
    sql::WireReader in(frame);
    uint8_t kind = 0, integrated = 0;
    std::string user, password, database;
    // The login frame holds 'L', an integrated flag, then user, password and database. A malformed
    // frame closes the connection without an answer.
    if (!in.U8(&kind) || kind != 'L' || !in.U8(&integrated) || !in.Str(&user) ||
        !in.Str(&password) || !in.Str(&database))
        return;
    Login login;
    Outcome refused;
    // An integrated login trusts the socket peer's credentials. Only the server's effective uid or
    // root is accepted, and the login becomes sysadmin.
    if (integrated) {
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (!local) {
            refused.Add(18452, msg::UntrustedLogin());
        } else if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                   (cred.uid != geteuid() && cred.uid != 0)) {
            refused.Add(18456, msg::LoginFailed(UserNameOf(cred.uid)));
        } else {
            login.name = UserNameOf(cred.uid);
            login.sysadmin = true;
        }
    } else if (!instance_.catalog.CheckLogin(user, password, &login.sysadmin)) {
        refused.Add(18456, msg::LoginFailed(user));
    } else {
        login.name = user;
    }
    if (!refused.ok) {
        sql::WriteFrame(fd, EncodeOutcome(refused));
        return;
    }
    Session session(instance_, login);
    // If the requested database cannot be opened, the login fails with both 4060 and 18456.
    if (!database.empty()) {
        Outcome use = session.UseDatabase(database);
        if (!use.ok) {
            Outcome failed;
            failed.Add(4060, msg::CannotOpenRequested(database));
            failed.Add(18456, msg::LoginFailed(login.name));
            sql::WriteFrame(fd, EncodeOutcome(failed));
            return;
        }
    }
    // 'O' followed by the server name accepts the login.
    sql::WireWriter ok;
    ok.U8('O');
    ok.Str("sqlstandin");
    if (!sql::WriteFrame(fd, ok.data())) return;

    for (;;) {
        uint32_t length = 0;
        // The wait for the next statement has no timeout. When a frame is too large, length holds
        // its declared size.
        sql::FrameStatus status = sql::ReadFrameEx(fd, &frame, sql::kMaxRequestFrame, -1, &length);
        if (status == sql::FrameStatus::Closed) return;
        Outcome result;
        if (status == sql::FrameStatus::TooLarge) {
            // The oversized body is read and discarded so the next frame starts in place. The
            // client gets an error rather than a closed connection.
            if (!sql::DiscardBytes(fd, length)) return;
            result = Outcome::Fail(50000, "The statement is too long: " + std::to_string(length) +
                                              " bytes, at most " +
                                              std::to_string(sql::kMaxStatementLength) + ".");
        } else {
            sql::WireReader q(frame);
            std::string statement;
            // Any frame that is not a well-formed 'Q' ends the session.
            if (!q.U8(&kind) || kind != 'Q' || !q.Str(&statement)) return;
            // The client sends nothing while it waits: anything arriving means it went away,
            // and the statement is interrupted.
            session.ClearInterrupt();
            // The watch lasts only while the statement executes.
            ConnectionWatch watch(fd, session);
            result = session.Execute(statement);
        }
        // An interrupted session means the client went away, so no answer is written.
        if (session.Interrupted()) return;
        if (!sql::WriteFrame(fd, EncodeOutcome(result))) return;
    }
}

namespace {

void Usage(std::ostream& to = std::cerr) {
    to << "usage: sqlstandin --data DIR [--socket PATH] [--port N|0|-1] [--port-file PATH]\n"
                 "                  [--transfer-size BYTES] [--pipe-timeout MS] [--clock-file PATH]\n"
                 "       sqlstandin --data DIR --add-login NAME [--access DB,DB...]  "
                 "(password on standard input)\n";
}

}  // namespace

int StandinMain(int argc, char** argv) {
    ServerOptions options;
    std::string addLogin, access;
    bool hasAccess = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // value takes the next argument. An option given without one falls through to the usage
        // error.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            Usage(std::cout);
            return 0;
        }
        if (a == "--data" && value(&v)) options.dataDir = v;
        else if (a == "--socket" && value(&v)) options.socketPath = v;
        else if (a == "--port" && value(&v)) options.port = std::atoi(v.c_str());
        else if (a == "--port-file" && value(&v)) options.portFile = v;
        else if (a == "--transfer-size" && value(&v)) options.transferSize = static_cast<uint32_t>(std::atol(v.c_str()));
        else if (a == "--pipe-timeout" && value(&v)) options.pipeWaitMs = std::atoll(v.c_str());
        else if (a == "--clock-file" && value(&v)) SetClockFile(v);
        else if (a == "--add-login" && value(&v)) addLogin = v;
        else if (a == "--access" && value(&v)) {
            access = v;
            hasAccess = true;
        } else {
            Usage();
            return 2;
        }
    }
    // The transfer size must lie between 512 bytes and 4 MiB.
    if (options.dataDir.empty() || options.transferSize < 512 || options.transferSize > (4u << 20)) {
        Usage();
        return 2;
    }
    // This mode adds a login and exits without starting the server. The password is one line from
    // standard input, with a trailing CR removed.
    if (!addLogin.empty()) {
        std::string password;
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
        Catalog catalog;
        std::string error;
        if (!MakeDirectories(options.dataDir, 0700) || !catalog.Open(options.dataDir, &error)) {
            std::cerr << "sqlstandin: " << error << "\n";
            return 1;
        }
        std::vector<std::string> databases;
        size_t start = 0;
        // The access list is split on commas and empty names are skipped: "a,,b" gives a and b.
        // Whether --access was given at all is passed on separately.
        while (hasAccess && start <= access.size()) {
            size_t comma = access.find(',', start);
            std::string d = access.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!d.empty()) databases.push_back(d);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (!catalog.AddLogin(addLogin, password, !hasAccess, databases, &error)) {
            std::cerr << "sqlstandin: " << error << "\n";
            return 1;
        }
        std::cout << "login " << addLogin << " added\n";
        return 0;
    }
    Server server;
    std::string error;
    if (!server.Start(options, &error)) {
        std::cerr << "sqlstandin: " << error << "\n";
        return 1;
    }
    // The pointer is set before the handlers are installed, so a signal always finds a server to
    // stop.
    signalServer = &server;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::cout << "sqlstandin ready; socket " << server.socketPath();
    if (server.port() >= 0) std::cout << "; port " << server.port();
    std::cout << std::endl;
    server.Run();
    std::cout << "sqlstandin stopped" << std::endl;
    // Sessions still inside a long statement are not waited for further.
    std::fflush(nullptr);
    // _exit skips stdio flushing and destructors, so output is flushed first, and detached
    // sessions are not joined.
    CheckLeaksBeforeQuickExit();
    _exit(0);
}

}  // namespace quendel::standin
