/*
 * Maps Windows-style pipe names onto FIFOs in one per-user directory and opens them one direction
 * at a time. Names and in-directory paths go through ResolvePath, which uses MapPipeName and
 * EnsurePipeDirectory, so every create or open first checks that the directory exists, belongs to
 * this user and has mode 0700. OpenPipe retries OpenOnce until its deadline; each attempt checks
 * that the path is a FIFO of this user before it waits for a peer, and opened descriptors are made
 * blocking and widened. Pipe holds one descriptor and, when CreateAndOpen made the FIFO, unlinks
 * it on Close. The open, create and write entry points call IgnoreSigpipe first.
 */
#include "sqlclient/Pipe.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/Io.h"
#include "core/Wait.h"

namespace quendel::pipes {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// The prefix is compared without regard to case, and '\\' and '/' count as equal on both sides, so
// "//./PIPE/x" matches the prefix "\\\\.\\pipe\\".
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char a = text[i], b = prefix[i];
        if (a == '\\') a = '/';
        if (b == '\\') b = '/';
        if (std::tolower(static_cast<unsigned char>(a)) != std::tolower(static_cast<unsigned char>(b)))
            return false;
    }
    return true;
}

// Accepts one path component of 1 to 200 bytes. Refusing '/', '\\', NUL, "." and ".." keeps the
// mapped path directly inside the pipe directory.
bool ValidComponent(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

// Resolves a pipe name or a path inside the pipe directory to a FIFO path.
Status ResolvePath(const std::string& nameOrPath, std::string* path) {
    // An absolute path that is not a pipe name must be the pipe directory plus one valid
    // component: "<dir>/abc" passes, while "<dir>/a/b" and "<dir>/.." fail. Anything else,
    // including a bare NAME, goes through MapPipeName.
    if (!nameOrPath.empty() && nameOrPath[0] == '/' && !IsPipeName(nameOrPath)) {
        std::string dir;
        Status status = EnsurePipeDirectory(&dir);
        if (!status.ok()) return status;
        std::string prefix = dir + "/";
        if (nameOrPath.compare(0, prefix.size(), prefix) != 0 ||
            !ValidComponent(nameOrPath.substr(prefix.size()))) {
            return Status::Error("not a pipe of the pipe directory: " + nameOrPath);
        }
        *path = nameOrPath;
        return Status::Ok();
    }
    return MapPipeName(nameOrPath, path);
}

// Uses the steady clock, so deadlines do not move when the wall clock is changed.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Clears O_NONBLOCK, which the opens need only so that open itself does not block. Later reads and
// writes then block.
bool SetBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// One open attempt bounded by waitMs; distinguishes "try again" from hard failures.
Status OpenOnce(const std::string& path, PipeAccess access, int64_t waitMs, bool* retryable,
                int* fdOut) {
    *retryable = false;
    // lstat rather than stat, so a symbolic link at the path is refused below instead of being
    // followed. Only ENOENT (the FIFO is not created yet) counts as retryable.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        *retryable = (errno == ENOENT);
        return Status::Error("cannot open pipe " + path + ": " + ErrnoText(errno));
    }
    if (!S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        return Status::Error("not a pipe of this user: " + path);
    }
    int64_t deadline = NowMs() + waitMs;
    if (access == PipeAccess::Write) {
        for (;;) {
            // A non-blocking write open of a FIFO fails with ENXIO while no reader has it open, so
            // the loop retries every 5 ms until a reader comes or the deadline passes. O_NOFOLLOW
            // refuses a link again at open time.
            int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                SetBlocking(fd);
                *fdOut = fd;
                return Status::Ok();
            }
            int err = errno;
            if (err != ENXIO && err != EINTR) {
                *retryable = (err == ENOENT);
                return Status::Error("cannot open pipe " + path + ": " + ErrnoText(err));
            }
            if (NowMs() >= deadline) {
                *retryable = true;
                return Status::Error("no reader on pipe " + path);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // A non-blocking read open succeeds at once even without a writer, so the wait for the writer
    // is done with poll below.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *retryable = (errno == ENOENT);
        return Status::Error("cannot open pipe " + path + ": " + ErrnoText(errno));
    }
    // Linux reports nothing on a FIFO reader until a writer has connected once; then data
    // (POLLIN) or the writer's departure (POLLHUP).
    for (;;) {
        int64_t left = deadline - NowMs();
        if (left < 0) left = 0;
        pollfd p{fd, POLLIN, 0};
        // Polls in slices of at most 1000 ms. For example, waitMs 2500 gives polls of about 1000,
        // 1000 and 500 ms. Once the deadline has passed, left is 0, so the poll only checks and
        // the deadline test then ends the loop.
        int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
        if (r > 0) {
            SetBlocking(fd);
            *fdOut = fd;
            return Status::Ok();
        }
        // EINTR falls through to the deadline check and polls again.
        if (r < 0 && errno != EINTR) {
            int err = errno;
            close(fd);
            return Status::Error("cannot wait on pipe " + path + ": " + ErrnoText(err));
        }
        if (NowMs() >= deadline) {
            close(fd);
            *retryable = true;
            return Status::Error("no writer on pipe " + path);
        }
    }
}

}  // namespace

// call_once runs the check-and-set a single time per process, even with concurrent callers.
// SIGPIPE is ignored only while its action is still the default, so a handler the program
// installed is kept.
void IgnoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            !(current.sa_flags & SA_SIGINFO)) {
            signal(SIGPIPE, SIG_IGN);
        }
    });
}

// Trailing slashes are removed but a lone "/" is kept; "/run/x//" becomes "/run/x".
std::string PipeDirectory() {
    const char* dir = std::getenv("QUENDEL_PIPE_DIR");
    std::string result;
    if (dir && *dir) {
        result = dir;
    } else {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime && *runtime)
            result = std::string(runtime) + "/quendel-pipe";
        else
            result = "/tmp/quendel-pipe-" + std::to_string(geteuid());
    }
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

// EEXIST from mkdir is accepted, and lstat then examines the existing entry, so a symbolic link or
// another user's directory is refused. Any group or other permission bits are cleared with chmod.
Status EnsurePipeDirectory(std::string* dirOut) {
    std::string dir = PipeDirectory();
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Status::Error("cannot create pipe directory " + dir + ": " + ErrnoText(errno));
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        return Status::Error("cannot examine pipe directory " + dir + ": " + ErrnoText(errno));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        return Status::Error("pipe directory " + dir + " is not a directory owned by this user");
    }
    if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        return Status::Error("cannot protect pipe directory " + dir + ": " + ErrnoText(errno));
    }
    if (dirOut) *dirOut = dir;
    return Status::Ok();
}

bool IsPipeName(const std::string& text) {
    return StartsWithNoCase(text, "\\\\.\\pipe\\");
}

Status MapPipeName(const std::string& pipeName, std::string* path) {
    std::string name = pipeName;
    // 9 is the length of the "\\.\pipe\" prefix in either slash kind, as checked by IsPipeName.
    if (IsPipeName(pipeName)) name = pipeName.substr(9);
    if (!ValidComponent(name)) {
        return Status::Error("invalid pipe name: " + pipeName);
    }
    std::string dir;
    Status status = EnsurePipeDirectory(&dir);
    if (!status.ok()) return status;
    *path = dir + "/" + name;
    return Status::Ok();
}

Status CreatePipe(const std::string& pipeName, std::string* path) {
    IgnoreSigpipe();
    std::string target;
    Status status = ResolvePath(pipeName, &target);
    if (!status.ok()) return status;
    // On EEXIST, an existing FIFO of this user is unlinked and made anew. A process still holding
    // the old FIFO stays on the unlinked one and is not connected to the new path. Any other kind
    // of file stays in place and the call fails.
    if (mkfifo(target.c_str(), 0600) != 0) {
        if (errno != EEXIST) {
            return Status::Error("cannot create pipe " + target + ": " + ErrnoText(errno));
        }
        struct stat st {};
        if (lstat(target.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
            return Status::Error("cannot create pipe " + target + ": a file of that name exists");
        }
        unlink(target.c_str());
        if (mkfifo(target.c_str(), 0600) != 0) {
            return Status::Error("cannot create pipe " + target + ": " + ErrnoText(errno));
        }
    }
    *path = target;
    return Status::Ok();
}

void RemovePipe(const std::string& path) {
    if (!path.empty()) unlink(path.c_str());
}

Status OpenPipe(const std::string& pipeNameOrPath, PipeAccess access, int64_t waitMs, int* fd) {
    IgnoreSigpipe();
    *fd = -1;
    std::string path;
    Status status = ResolvePath(pipeNameOrPath, &path);
    if (!status.ok()) return status;
    // Each OpenOnce call gets only what is left of the overall deadline. A retryable failure (FIFO
    // missing, or no peer yet) is retried after 5 ms until the deadline; any other failure returns
    // at once. With waitMs 0, a single attempt is made with zero wait.
    int64_t deadline = NowMs() + waitMs;
    for (;;) {
        bool retryable = false;
        int64_t left = std::max<int64_t>(0, deadline - NowMs());
        status = OpenOnce(path, access, left, &retryable, fd);
        // Widening only on success, since *fd is -1 after a failure.
        if (status.ok()) WidenPipe(*fd);
        if (status.ok() || !retryable || NowMs() >= deadline) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Status OpenPipeWithRetry(const std::string& pipeNameOrPath, PipeAccess access, int attempts,
                         int64_t designedDelayMs, const std::function<bool()>& stop, int* fd) {
    *fd = -1;
    Status status = Status::Error("");
    // Each attempt is a full OpenPipe with the scaled delay, so the total wait can reach attempts
    // times that delay. The status of the last attempt is returned.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (stop && stop()) return Status::Error("stopped");
        status = OpenPipe(pipeNameOrPath, access, ScaledMs(designedDelayMs), fd);
        if (status.ok()) break;
    }
    return status;
}

Status OpenPipeReadEnd(const std::string& pipeNameOrPath, int* fdOut) {
    IgnoreSigpipe();
    *fdOut = -1;
    std::string path;
    Status status = ResolvePath(pipeNameOrPath, &path);
    if (!status.ok()) return status;
    struct stat st {};
    // Same FIFO and ownership checks as OpenOnce, but no wait follows: the non-blocking open of a
    // read end succeeds without any writer.
    if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        return Status::Error("not a pipe of this user: " + path);
    }
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return Status::Error("cannot open pipe " + path + ": " + ErrnoText(errno));
    }
    SetBlocking(fd);
    WidenPipe(fd);
    *fdOut = fd;
    return Status::Ok();
}

ssize_t ReadSome(int fd, void* buf, size_t n) {
    for (;;) {
        // Only EINTR is retried; a count, 0 or any other error is returned as is.
        ssize_t r = read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

bool WriteAll(int fd, const void* data, size_t n) {
    IgnoreSigpipe();
    return quendel::WriteAll(fd, data, n);
}

void WidenPipe(int fd) {
    constexpr int kWanted = 1 << 20;
    // F_GETPIPE_SZ fails on a descriptor that is not a pipe, so current is then negative and
    // nothing changes. A refused F_SETPIPE_SZ leaves the buffer at its old size. kWanted is
    // 1048576 bytes.
    int current = fcntl(fd, F_GETPIPE_SZ);
    if (current > 0 && current < kWanted) fcntl(fd, F_SETPIPE_SZ, kWanted);
}

void ClosePipe(int fd) {
    if (fd >= 0) close(fd);
}

Pipe::Pipe(Pipe&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)), owner_(other.owner_) {
    // The moved-from object gets fd -1 and owner false, so its destructor neither closes the
    // descriptor nor removes the FIFO.
    other.fd_ = -1;
    other.owner_ = false;
}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
    if (this != &other) {
        // Closes this object's own end first, which unlinks the FIFO if this object created it.
        Close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        owner_ = other.owner_;
        other.fd_ = -1;
        other.owner_ = false;
    }
    return *this;
}

Status Pipe::CreateAndOpen(const std::string& pipeName, PipeAccess access, int64_t waitMs) {
    Close();
    Status status = CreatePipe(pipeName, &path_);
    if (!status.ok()) return status;
    // owner_ is set before opening, so the Close after a failed open still removes the FIFO just
    // created.
    owner_ = true;
    status = OpenPipe(path_, access, waitMs, &fd_);
    if (!status.ok()) Close();
    return status;
}

Status Pipe::Open(const std::string& pipeNameOrPath, PipeAccess access, int64_t waitMs) {
    Close();
    Status status = OpenPipe(pipeNameOrPath, access, waitMs, &fd_);
    // path_ is filled only after a successful open. owner_ stays false, so Close never removes a
    // FIFO opened this way.
    if (status.ok()) (void)ResolvePath(pipeNameOrPath, &path_);
    return status;
}

void Pipe::Close() {
    // A second Close does nothing more: fd_ is -1, owner_ is false and path_ is empty.
    ClosePipe(fd_);
    fd_ = -1;
    if (owner_) RemovePipe(path_);
    owner_ = false;
    path_.clear();
}

}  // namespace quendel::pipes
