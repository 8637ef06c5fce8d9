#include "depot/server/DepotServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <deque>

#include "core/Crc32.h"
#include "core/DateTime.h"
#include "core/FileUtil.h"
#include "core/Wait.h"
#include "depot/server/Session.h"

#ifdef QUENDEL_DEPOT_QT_DATES
#include <QDateTime>
#include <QLocale>
#endif

namespace quendel {

namespace {

// How long the accept loop waits when it runs out of descriptors.
constexpr int kAcceptBackOffMs = 100;

// The current date and time in the regional short date and long time formats.
std::string RegionalNow() {
#ifdef QUENDEL_DEPOT_QT_DATES
    QLocale locale = QLocale::system();
    QDateTime now = QDateTime::currentDateTime();
    return (locale.toString(now.date(), QLocale::ShortFormat) + " " +
            locale.toString(now.time(), QLocale::LongFormat))
        .toStdString();
#else
    return FormatDateTime(Now());
#endif
}

}  // namespace

int AcquireSingleInstance(const std::string& dataDir) {
    char resolved[PATH_MAX];
    std::string dir = realpath(dataDir.c_str(), resolved) ? std::string(resolved) : dataDir;
    char name[64];
    std::snprintf(name, sizeof name, "HarnmoorFileRpcServer-%08x", Crc32(dir));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(name);
    std::memcpy(addr.sun_path + 1, name, len);  // sun_path[0] = 0: the abstract namespace
    socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void SessionEntry::SetEnded() {
    {
        std::lock_guard<std::mutex> guard(lock);
        ended = true;
    }
    cv.notify_all();
}

bool SessionEntry::WaitEnded(int64_t designedMs) {
    std::unique_lock<std::mutex> guard(lock);
    return cv.wait_for(guard, std::chrono::milliseconds(ScaledMs(designedMs)), [&] { return ended; });
}

DepotServer::DepotServer(DepotOptions options)
    : options_(std::move(options)),
      settings_(LoadDepotSettings(options_.dataDir)),
      view_(settings_.dataDir) {
    if (options_.port >= 0) settings_.port = options_.port;
    if (options_.echoToStdout)
        view_.SetEcho([](const std::string& line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        });
}

DepotServer::~DepotServer() {
    if (acceptThread_.joinable()) {
        closing_.store(true);
        if (wakePipe_[1] >= 0) (void)!::write(wakePipe_[1], "x", 1);
        acceptThread_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : wakePipe_)
        if (fd >= 0) ::close(fd);
}

bool DepotServer::Start() {
    LogStart();
    MakeDirectories(settings_.root.substr(0, settings_.root.size() - 1), 0700);

    if (settings_.port < 0 || settings_.port > 65535) {
        error_ = "Invalid port " + std::to_string(settings_.port);
        return false;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(settings_.port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!settings_.address.empty() && inet_pton(AF_INET, settings_.address.c_str(), &addr.sin_addr) != 1) {
        error_ = "Invalid listen address " + settings_.address;
        return false;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        error_ = std::string("Cannot listen on port ") + std::to_string(settings_.port) + ": " +
                 std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        error_ = "Cannot create a pipe";
        return false;
    }

    // The banner, straight into the log.
    const std::string stars(88, '*');
    view_.AddDirect(stars);
    view_.AddDirect("       Remote Storage Server ------ Quendel ");
    view_.AddDirect("       Keeps the backup sets of Quendel agents; storage root " + settings_.root);
    view_.AddDirect("       Listening on port " + std::to_string(port_));
    view_.AddDirect(stars);
    view_.AddDirect("Start Time : " + RegionalNow());
    view_.AddDirect("Status : Ready.");
    view_.AddDirect("");
    LogAttach(&queue_);

    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void DepotServer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays queued; waiting instead of polling again at once keeps
                // the loop from spinning until a session ends and frees a descriptor.
                if (!acceptStalled_) {
                    LogMessage("Cannot accept connections: %s; waiting for sessions to end",
                               std::strerror(errno));
                    acceptStalled_ = true;
                }
                pollfd wake{wakePipe_[0], POLLIN, 0};
                if (::poll(&wake, 1, kAcceptBackOffMs) > 0) return;
            }
            continue;
        }
        acceptStalled_ = false;
        if (closing_.load()) {
            ::close(fd);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        if (SessionCount() >= static_cast<size_t>(settings_.maxSessions)) {
            ::close(fd);
            LogMessage("Connection from %s closed: %d sessions are running (maxsessions)", address,
                       settings_.maxSessions);
            continue;
        }
        char host[NI_MAXHOST] = {};
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, nullptr, 0,
                          NI_NAMEREQD) != 0)
            host[0] = 0;
        StartSession(fd, host, address);
    }
}

void DepotServer::StartSession(int fd, const std::string& peerHost,
                               const std::string& peerAddress) {
    auto entry = std::make_shared<SessionEntry>();
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        sessions_.push_back(entry);
    }
    LogMessage("%s session begin", peerHost.c_str());
    MainQueue* queue = &queue_;
    const DepotSettings settings = settings_;
    std::thread([fd, entry, settings, queue, peerAddress] {
        RunSession(fd, settings, entry->terminate, peerAddress);
        entry->SetEnded();
        // The session-end handler runs on the main loop; once shutdown owns the entry nobody
        // is waiting there.
        if (!entry->stopping.load()) queue->Post(MainEvent{MainEvent::SessionEnded, 0, 0, entry});
    }).detach();
}

size_t DepotServer::SessionCount() {
    std::lock_guard<std::mutex> guard(sessionsLock_);
    return sessions_.size();
}

void DepotServer::HandleEvent(const MainEvent& event) {
    switch (event.kind) {
        case MainEvent::Log:
            view_.AddLogLine(LogReadSlot(event.slot));
            break;
        case MainEvent::SessionEnded:
            SessionEnded(std::static_pointer_cast<SessionEntry>(event.entry));
            break;
        case MainEvent::Exit:
            exitRequested_.store(true);
            break;
    }
}

void DepotServer::SessionEnded(const std::shared_ptr<SessionEntry>& entry) {
    if (entry->stopping.load()) return;
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        auto it = std::find(sessions_.begin(), sessions_.end(), entry);
        if (it == sessions_.end()) return;
        sessions_.erase(it);
    }
    if (!entry->WaitEnded(30000) && beep_) beep_();
    Wait(30);
    LogMessage("******************************Session End");
    ProcessPendingLogs();
    view_.AddDirect(" ");
}

void DepotServer::ProcessPendingLogs() {
    std::deque<MainEvent> others;
    MainEvent event;
    while (queue_.TryTake(&event)) {
        if (event.kind == MainEvent::Log)
            HandleEvent(event);
        else
            others.push_back(std::move(event));
    }
    for (auto& e : others) queue_.Post(std::move(e));
}

void DepotServer::Run() {
    while (!exitRequested_.load()) {
        MainEvent event;
        if (queue_.Take(&event, 100)) HandleEvent(event);
    }
    Shutdown();
}

bool DepotServer::PumpEvents() {
    MainEvent event;
    while (!exitRequested_.load() && queue_.TryTake(&event)) HandleEvent(event);
    return exitRequested_.load();
}

void DepotServer::Shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    closing_.store(true);
    (void)!::write(wakePipe_[1], "x", 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    for (;;) {
        std::shared_ptr<SessionEntry> entry;
        {
            std::lock_guard<std::mutex> guard(sessionsLock_);
            if (sessions_.empty()) break;
            entry = sessions_.front();
        }
        entry->stopping.store(true);
        entry->terminate.store(true);
        // A session still waiting for its next command is abandoned.
        if (!entry->WaitEnded(30000) && beep_) beep_();
        Wait(1000);
        std::lock_guard<std::mutex> guard(sessionsLock_);
        sessions_.remove(entry);
    }
    // Lines already queued are still shown and saved.
    ProcessPendingLogs();
    LogDetach();
    MainEvent event;
    while (queue_.TryTake(&event))
        if (event.kind == MainEvent::Log) HandleEvent(event);
    LogShutdown();
    view_.Save();
}

}  // namespace quendel
