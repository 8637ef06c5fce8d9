/*
 * Runs the storage server: it listens on TCP, hands each accepted connection to a detached session
 * thread, and funnels log lines and session ends through one queue that the main thread drains.
 * Start checks the settings, binds, writes the banner, attaches logging to the queue and clears
 * leftover partial uploads, and only then launches the accept thread. Sessions are tracked in
 * sessions_ as shared SessionEntry objects. The session thread posts SessionEnded, and the main
 * thread removes the entry unless shutdown has marked it stopping and taken it over. Shutdown
 * wakes the accept loop through the pipe, tells every session to stop, waits within one deadline
 * and flushes the log.
 */
#include "depot/server/DepotServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "core/DurableFile.h"
#include "core/FileUtil.h"
#include "core/System.h"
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
// How long the shutdown waits for all sessions together once they have been told to stop.
constexpr int64_t kStopWaitMs = 5000;
// How often the log is brought up to date meanwhile.
constexpr int64_t kStopPollMs = 20;

// The current date and time in the regional short date and long time formats.
std::string RegionalNow() {
#ifdef QUENDEL_DEPOT_QT_DATES
    QLocale locale = QLocale::system();
    QDateTime now = QDateTime::currentDateTime();
    return (locale.toString(now.date(), QLocale::ShortFormat) + " " +
            locale.toString(now.time(), QLocale::LongFormat))
        .toStdString();
#else
    // Without Qt dates the program's own FormatDateTime text of Now is used instead.
    return FormatDateTime(Now());
#endif
}

// Removes, in the directory open at dirFd and below it (links are not followed), the temporary
// files of uploads whose session ended without finishing them: no writer holds their lock and
// the process named in them is gone or is this one (which has no session yet). Each removal
// is logged with its path.
void RemovePartialUploadsIn(int dirFd, const std::string& shown, int depth) {
    // kMaxDepth bounds the recursion, and with it the directory descriptors open at once; deeper
    // directories are not scanned.
    constexpr int kMaxDepth = 32;
    // "." is opened again so that fdopendir gets a descriptor of its own: closedir closes that
    // one, while dirFd stays the caller's to close.
    int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (listing == nullptr) {
        if (listFd >= 0) ::close(listFd);
        return;
    }
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        // AT_SYMLINK_NOFOLLOW makes a link describe itself, so a link to a directory is neither
        // entered nor removed, since it is not a regular file.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth) continue;
            // O_NOFOLLOW refuses a directory that has been replaced by a link between fstatat and
            // openat.
            int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            RemovePartialUploadsIn(sub, shown + name + "/", depth + 1);
            ::close(sub);
            continue;
        }
        if (!S_ISREG(st.st_mode) || !IsDurableTemporaryName(name)) continue;
        // Reads the number between the two last dots. Example: "a.1234.part" has size 11; the
        // search starts at index 5 and finds the dot at 1, so atol reads 1234 and stops at
        // ".part".
        const size_t end = name.rfind('.', name.size() - 6);  // before ".part"
        const long pid = std::atol(name.c_str() + end + 1);
        // Files are kept when their pid is another process for which ProcessMayRun holds.
        if (pid != static_cast<long>(::getpid()) && ProcessMayRun(pid)) continue;
        int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // The non-blocking exclusive flock fails while a writer holds the file, and the unlink
        // happens while the lock is held, so a locked file stays.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(dirFd, name.c_str(), 0) == 0) {
            LogMessage("Removed %s%s (%lld bytes): the partial upload of a session that ended "
                       "without finishing it",
                       shown.c_str(), name.c_str(), static_cast<long long>(st.st_size));
        }
        ::close(fd);
    }
    ::closedir(listing);
}

}  // namespace

void DepotServer::RemovePartialUploads() {
    int rootFd = ::open(settings_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A root that cannot be opened is not scanned.
    if (rootFd < 0) return;
    RemovePartialUploadsIn(rootFd, settings_.root, 0);
    ::close(rootFd);
}

int AcquireSingleInstance(const std::string& dataDir) {
    char resolved[PATH_MAX];
    // realpath makes two spellings of one directory give the same name; when it fails, the text as
    // given is used.
    std::string dir = realpath(dataDir.c_str(), resolved) ? std::string(resolved) : dataDir;
    char name[64];
    // The instance lock is an abstract Unix socket named after Crc32 of the directory. A second
    // server on the same directory fails at bind, and the name disappears with the process,
    // leaving no file behind. The caller must keep the returned descriptor open; -1 means another
    // holder or a socket failure.
    std::snprintf(name, sizeof name, "HarnmoorFileRpcServer-%08x", Crc32(dir));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(name);
    std::memcpy(addr.sun_path + 1, name, len);  // sun_path[0] = 0: the abstract namespace
    // The length counts the leading zero byte and the name, with no terminator, because an
    // abstract name is an exact byte string.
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
        // The flag is set under the lock and notified afterwards, so a waiter that checks the
        // predicate cannot miss it.
        ended = true;
    }
    cv.notify_all();
}

// WaitEnded scales a designed time. WaitEndedFor takes milliseconds already scaled, as the short
// polls of Shutdown need.
bool SessionEntry::WaitEnded(int64_t designedMs) { return WaitEndedFor(ScaledMs(designedMs)); }

bool SessionEntry::WaitEndedFor(int64_t ms) {
    std::unique_lock<std::mutex> guard(lock);
    return cv.wait_for(guard, std::chrono::milliseconds(ms), [&] { return ended; });
}

DepotServer::DepotServer(DepotOptions options)
    : options_(std::move(options)),
      wroteDefaultConf_(WriteDefaultServerConf(options_.dataDir)),
      settings_(LoadDepotSettings(options_.dataDir)),
      view_(settings_.dataDir) {
    // Command-line options override the file after it is read; a negative port keeps the file's
    // port.
    if (options_.port >= 0) settings_.port = options_.port;
    if (options_.address) settings_.address = *options_.address;
    if (options_.root) settings_.root = WithTrailingSlash(*options_.root);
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
    // A value that cannot be meant as written stops the start before anything is made.
    if (!settings_.error.empty()) {
        error_ = settings_.error;
        return false;
    }
    // The file's port is already range-checked, so this guards a port that came from the options.
    if (settings_.port < 0 || settings_.port > 65535) {
        error_ = "Invalid port " + std::to_string(settings_.port);
        return false;
    }
    in_addr listenAddress{htonl(INADDR_ANY)};
    // The address is parsed again because an address from the options skips the file's check.
    if (!settings_.address.empty() &&
        inet_pton(AF_INET, settings_.address.c_str(), &listenAddress) != 1) {
        error_ = "Invalid listen address " + settings_.address;
        return false;
    }
    LogStart();
    // The root ends in '/', so dropping the last character names the directory itself.
    MakeDirectories(settings_.root.substr(0, settings_.root.size() - 1), 0700);

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(settings_.port));
    addr.sin_addr = listenAddress;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        error_ = std::string("Cannot listen on port ") + std::to_string(settings_.port) + ": " +
                 std::strerror(errno);
        return false;
    }
    // With port 0 the kernel picks the port, and getsockname reads the real one for port_ and the
    // banner.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The wake pipe is the only way Shutdown and the destructor can end the accept thread's
    // blocking poll.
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
    // From here on LogMessage lines travel through queue_ to the main thread, so the banner
    // written directly above stays at the top.
    LogAttach(&queue_);
    if (wroteDefaultConf_)
        LogMessage("Wrote a new %s: accounts keep their sets apart ([server] %s=1)",
                   settings_.confPath.c_str(), kPerUserDirsKey);
    if (settings_.perUserDirs) {
        LogMessage("Each account keeps its sets in a directory of its own under %s",
                   settings_.root.c_str());
    } else {
        LogMessage("Warning: all accounts share the storage root %s: every account can read, "
                   "replace and delete the sets of every other. Set [server] %s=1 in %s to keep "
                   "them apart (each account's sets then live in <root>/<account>/)",
                   settings_.root.c_str(), kPerUserDirsKey, settings_.confPath.c_str());
    }
    // This runs before the accept thread exists, so no session of this process can own a temporary
    // file yet; that is why a file naming this pid may go.
    RemovePartialUploads();

    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void DepotServer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // Waits with no timeout; only a connection, the wake pipe or an error ends the wait.
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the pipe, hang-up included, ends the loop, even when a connection is also
        // ready.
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
                    // acceptStalled_ keeps a shortage to one log line until the next successful
                    // accept clears it.
                    acceptStalled_ = true;
                }
                pollfd wake{wakePipe_[0], POLLIN, 0};
                // Waiting on the pipe rather than sleeping lets shutdown end the loop even during
                // the back-off.
                if (::poll(&wake, 1, kAcceptBackOffMs) > 0) return;
            }
            continue;
        }
        acceptStalled_ = false;
        // Once closing_ is set, connections still queued are closed without a session.
        if (closing_.load()) {
            ::close(fd);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        // The count includes sessions that have ended but whose SessionEnded event the main thread
        // has not handled yet.
        if (SessionCount() >= static_cast<size_t>(settings_.maxSessions)) {
            ::close(fd);
            LogMessage("Connection from %s closed: %d sessions are running (maxsessions)", address,
                       settings_.maxSessions);
            continue;
        }
        char host[NI_MAXHOST] = {};
        // NI_NAMEREQD makes a missing reverse name fail rather than give the numeric address; host
        // is then empty, and the log line starts with a blank.
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, nullptr, 0,
                          NI_NAMEREQD) != 0)
            host[0] = 0;
        StartSession(fd, host, address);
    }
}

void DepotServer::StartSession(int fd, const std::string& peerHost,
                               const std::string& peerAddress) {
    // The entry is listed before the thread starts, so SessionCount and Shutdown see it from the
    // first moment.
    auto entry = std::make_shared<SessionEntry>();
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        sessions_.push_back(entry);
    }
    LogMessage("%s session begin", peerHost.c_str());
    MainQueue* queue = &queue_;
    // The settings are copied and the stop signal shared, so the thread refers to this object only
    // through the queue pointer.
    const DepotSettings settings = settings_;
    std::shared_ptr<StopSignal> stop = stop_;
    std::thread([fd, entry, settings, queue, peerAddress, stop] {
        RunSession(fd, settings, entry->terminate, stop.get(), peerAddress);
        entry->SetEnded();
        // The session-end handler runs on the main loop; once shutdown owns the entry nobody
        // is waiting there.
        if (!entry->stopping.load()) queue->Post(MainEvent{MainEvent::SessionEnded, 0, 0, {}, entry});
    }).detach();
}

size_t DepotServer::SessionCount() {
    std::lock_guard<std::mutex> guard(sessionsLock_);
    return sessions_.size();
}

void DepotServer::HandleEvent(const MainEvent& event) {
    switch (event.kind) {
        case MainEvent::Log:
            view_.AddLogLine(event.text);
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
    // An entry that shutdown is stopping is left to Shutdown, which waits for it and clears the
    // list itself.
    if (entry->stopping.load()) return;
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        auto it = std::find(sessions_.begin(), sessions_.end(), entry);
        // An entry no longer in the list, for example one already handled, is ignored.
        if (it == sessions_.end()) return;
        sessions_.erase(it);
    }
    // WaitEnded scales the 30000 ms; beep_, when set, sounds only if that wait runs out.
    if (!entry->WaitEnded(30000) && beep_) beep_();
    // The short pause lets the ending session's last log lines reach the queue, so
    // ProcessPendingLogs shows them before the end marker.
    Wait(30);
    LogMessage("******************************Session End");
    ProcessPendingLogs();
    view_.AddDirect(" ");
}

void DepotServer::ProcessPendingLogs() {
    // Handles only the log lines now queued, and posts every other event again in its order behind
    // them. This lets a handler flush the log without running SessionEnded or Exit out of turn.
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
        // The 100 ms wait makes the loop recheck exitRequested_ even when no event comes.
        if (queue_.Take(&event, 100)) HandleEvent(event);
    }
    Shutdown();
}

// For a caller with its own loop: handles what is queued without blocking and reports whether an
// exit was asked for, but does not shut down.
bool DepotServer::PumpEvents() {
    MainEvent event;
    while (!exitRequested_.load() && queue_.TryTake(&event)) HandleEvent(event);
    return exitRequested_.load();
}

void DepotServer::Shutdown() {
    // shutDown_ turns a second call, such as from Run after an earlier explicit call, into a
    // no-op.
    if (shutDown_) return;
    shutDown_ = true;
    closing_.store(true);
    (void)!::write(wakePipe_[1], "x", 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    // Every session is told at once, and every wait it is in ends (an idle read, the pause of a
    // failed log-in, a transfer): the sessions end side by side, not one after the other.
    std::list<std::shared_ptr<SessionEntry>> stopping;
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        for (const auto& entry : sessions_) {
            entry->stopping.store(true);
            entry->terminate.store(true);
        }
        // The list is copied so that the waits below run without holding sessionsLock_.
        stopping = sessions_;
    }
    // The stop signal is raised after every terminate flag is set under the lock.
    stop_->Raise();
    // What came before is shown first, then the stop, then what the ending sessions say.
    ProcessPendingLogs();
    if (!stopping.empty())
        view_.AddLogLine("Stopping " + std::to_string(stopping.size()) + " session(s)");
    // One bound for all of them; a session stuck where no signal reaches (a standby restore in
    // SQL Server, a hung disk) is abandoned and ends with the process.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(kStopWaitMs));
    size_t abandoned = 0;
    for (const auto& entry : stopping) {
        while (!entry->WaitEndedFor(kStopPollMs)) {
            ProcessPendingLogs();
            if (std::chrono::steady_clock::now() >= deadline) break;
        }
        // A zero wait only checks the flag, so a session that ended in the meantime is not
        // counted.
        if (!entry->WaitEndedFor(0)) ++abandoned;
    }
    ProcessPendingLogs();
    if (abandoned > 0) {
        if (beep_) beep_();
        view_.AddLogLine(std::to_string(abandoned) +
                         " session(s) did not end in time and are left to end with the program");
    }
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        // Abandoned entries stay alive through the shared pointers their threads hold.
        sessions_.clear();
    }
    // Lines already queued are still shown and saved.
    ProcessPendingLogs();
    // The loop after LogDetach handles only log lines; any other event left in the queue is
    // dropped.
    LogDetach();
    MainEvent event;
    while (queue_.TryTake(&event))
        if (event.kind == MainEvent::Log) HandleEvent(event);
    LogShutdown();
    // Saving comes last, so the saved log holds every line shown above.
    view_.Save();
}

}  // namespace quendel
