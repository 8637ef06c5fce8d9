/*
 * Opens the byte stream that a backup writes to or a restore reads from, for three device kinds: a
 * disk path, a named pipe, and a virtual device reached through a Unix socket. OpenBackupSink and
 * OpenRestoreSource choose the implementation by kind. A disk backup goes to a scratch file that
 * Finish renames over the target, pipes pass through pipes::Pipe, and virtual devices exchange
 * command headers and completions in transferSize blocks. A thread-local interrupt flag, installed
 * by StatementInterruptScope, is read when the sink or source is opened; when a flag is set, the
 * result is wrapped so that reads and writes stop once the flag turns true. Callers write or read,
 * then call Finish on success or Abort on failure.
 */
#include "standins/sqlserver/Transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "core/Io.h"
#include "sqlclient/Pipe.h"
#include "sqlclient/Vdi.h"
#include "sqlclient/VdiWire.h"

namespace quendel::standin {
namespace {

// Relative names resolve under settings.dataDir, and lexical normalisation collapses "." and ".."
// without touching the filesystem: "x/../b.bak" with dataDir "/data" gives "/data/b.bak".
std::string DiskPath(const std::string& name, const TransportSettings& settings) {
    std::filesystem::path p(name);
    if (p.is_relative()) p = std::filesystem::path(settings.dataDir) / p;
    return p.lexically_normal().string();
}

// Open failures report error 3201, naming the device as the statement gave it, with errno
// converted by msg::WindowsError.
Message OpenError(const std::string& device, int err) {
    return {3201, msg::CannotOpenDevice(device, msg::WindowsError(err))};
}

// ---------------------------------------------------------------- DISK
class DiskSink : public BackupSink {
public:
    // An empty temp means the target (a FIFO or device) is written directly. Otherwise path is the
    // final name and temp the scratch file beside it.
    DiskSink(int fd, std::string device, std::string path, std::string temp)
        : fd_(fd), device_(std::move(device)), path_(std::move(path)), temp_(std::move(temp)) {}
    ~DiskSink() override { Abort(); }
    bool Write(const uint8_t* data, size_t n, Message* error) override {
        if (pipes::WriteAll(fd_, data, n)) return true;
        *error = {3202, msg::WriteFailed(device_, msg::WindowsError(errno))};
        return false;
    }
    // errno is saved right after fsync because close may overwrite it. close is still attempted
    // when fsync failed, and fd_ becomes -1 so Abort does not close it twice.
    bool Finish(Message* error) override {
        bool ok = true;
        // Only a scratch file is synced, so the rename below publishes data that has reached the
        // disk.
        if (!temp_.empty()) ok = fsync(fd_) == 0;
        int err = errno;
        ok = close(fd_) == 0 && ok;
        fd_ = -1;
        if (ok && !temp_.empty()) {
            ok = rename(temp_.c_str(), path_.c_str()) == 0;
            err = errno;
            // Clearing temp after the rename leaves nothing for the destructor's Abort to unlink.
            // On failure temp is kept, so Abort removes the scratch file.
            if (ok) temp_.clear();
        }
        if (!ok) *error = {3202, msg::WriteFailed(device_, msg::WindowsError(err))};
        return ok;
    }
    // Can be called repeatedly. The destructor calls it, so a sink dropped without a successful
    // Finish discards its scratch file.
    void Abort() override {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (!temp_.empty()) unlink(temp_.c_str());
        temp_.clear();
    }
    // Empty once the scratch file is renamed or removed, and for devices written directly.
    std::string ScratchPath() const override { return temp_; }

private:
    int fd_;
    std::string device_, path_, temp_;
};

// Reads a disk file or device descriptor. Finish ignores its argument and only closes.
class FdSource : public RestoreSource {
public:
    FdSource(int fd, std::string device) : fd_(fd), device_(std::move(device)) {}
    ~FdSource() override { Finish(false); }
    ssize_t Read(uint8_t* buf, size_t n, Message* error) override {
        ssize_t r = pipes::ReadSome(fd_, buf, n);
        // A negative result becomes error 3203. Any other count is passed through unchanged.
        if (r < 0) *error = {3203, msg::ReadFailed(device_, msg::WindowsError(errno))};
        return r;
    }
    void Finish(bool) override {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    std::string device_;
};

// ---------------------------------------------------------------- PIPE
class PipeSink : public BackupSink {
public:
    PipeSink(pipes::Pipe pipe, std::string device) : pipe_(std::move(pipe)), device_(std::move(device)) {}
    bool Write(const uint8_t* data, size_t n, Message* error) override {
        if (pipe_.Write(data, n)) return true;
        return Failed(error);
    }
    // Mapped pages go into the pipe by reference (vmsplice): the reader copies them straight out
    // of the page cache, and nobody copies them into the pipe first.
    bool WriteShared(const uint8_t* data, size_t n, Message* error) override {
        // Pages are spliced until vmsplice refuses. EINTR retries, and EPIPE means the reader has
        // gone. Any other failure or a zero result clears splice_ for the rest of this sink's
        // life, so this call's remainder and all later calls are copied through Write.
        while (n > 0 && splice_) {
            iovec piece{const_cast<uint8_t*>(data), n};
            ssize_t w = vmsplice(pipe_.fd(), &piece, 1, 0);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EPIPE) return Failed(error);
            if (w <= 0) {
                splice_ = false;  // not a pipe after all: copy
                break;
            }
            // Records that the pipe now holds references to caller pages, which Settle waits on.
            shared_ = true;
            data += w;
            n -= static_cast<size_t>(w);
        }
        // n is zero when everything was spliced. Otherwise the unspliced tail is copied.
        return n == 0 || Write(data, n, error);
    }
    // The pipe holds references to the mapped pages until they are read: wait until it is empty
    // once (everything written before that moment has been read) or the reader has gone.
    void Settle() override {
        // Waits only if pages were spliced since the last Settle, and resets the flag first.
        // Unlike Taken, this loop does not look at the interrupt flag.
        if (!shared_) return;
        shared_ = false;
        for (;;) {
            int queued = 0;
            // FIONREAD gives the bytes still queued in the pipe. Zero, or an ioctl failure, ends
            // the wait.
            if (ioctl(pipe_.fd(), FIONREAD, &queued) != 0 || queued <= 0) return;
            pollfd reader{pipe_.fd(), 0, 0};
            // A zero-timeout poll with no requested events still reports POLLERR or POLLNVAL.
            // Either one means waiting would never end.
            if (poll(&reader, 1, 0) > 0 && (reader.revents & (POLLERR | POLLNVAL))) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // The pipe empties as the reader takes the data; a reader that goes away leaves it full.
    bool Taken(Message* error) override {
        for (;;) {
            int queued = 0;
            if (ioctl(pipe_.fd(), FIONREAD, &queued) != 0) return Failed(error);
            if (queued <= 0) return true;
            pollfd reader{pipe_.fd(), 0, 0};
            // A vanished reader is reported as EPIPE, which Failed maps to 232.
            if (poll(&reader, 1, 0) > 0 && (reader.revents & (POLLERR | POLLNVAL))) {
                errno = EPIPE;
                return Failed(error);
            }
            // Checked only when WatchInterrupt supplied a flag.
            if (interrupt_ && *interrupt_) return *error = {3204, "The backup or restore was aborted."}, false;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    // Only closes the pipe and does not wait for the reader. Taken is the call that waits for the
    // data to be consumed.
    bool Finish(Message*) override {
        pipe_.Close();
        return true;
    }
    void Abort() override { pipe_.Close(); }
    void WatchInterrupt(const std::atomic<bool>* interrupt) { interrupt_ = interrupt; }

private:
    // Relies on errno still holding the failing call's value. EPIPE becomes 232, and any other
    // errno goes through msg::WindowsError.
    bool Failed(Message* error) {
        *error = {3202, msg::WriteFailed(device_, errno == EPIPE ? 232 : msg::WindowsError(errno))};
        return false;
    }

    pipes::Pipe pipe_;
    std::string device_;
    bool splice_ = true;
    bool shared_ = false;
    const std::atomic<bool>* interrupt_ = nullptr;
};

class PipeSource : public RestoreSource {
public:
    PipeSource(pipes::Pipe pipe, std::string device) : pipe_(std::move(pipe)), device_(std::move(device)) {}
    ssize_t Read(uint8_t* buf, size_t n, Message* error) override {
        ssize_t r = pipe_.Read(buf, n);
        if (r < 0) *error = {3203, msg::ReadFailed(device_, msg::WindowsError(errno))};
        return r;
    }
    void Finish(bool) override { pipe_.Close(); }

private:
    pipes::Pipe pipe_;
    std::string device_;
};

// ---------------------------------------------------------------- VIRTUAL_DEVICE
int ConnectDevice(const std::string& name, const TransportSettings& settings, Message* error) {
    // A name with no socket path is reported as EINVAL.
    std::string path;
    if (!vdi::ClientVirtualDeviceSet::SocketPath(name, &path).ok()) {
        *error = OpenError(name, EINVAL);
        return -1;
    }
    // lstat does not follow a symlink. The path must be a socket owned by this effective user or
    // by root; anything else is reported as ENOENT, as if it did not exist.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        (st.st_uid != geteuid() && st.st_uid != 0)) {
        *error = OpenError(name, ENOENT);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the path with its terminating NUL.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket failure is caught here together with connect. ECONNREFUSED, a socket file with no
    // listener, is reported as ENOENT.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        if (fd >= 0) close(fd);
        *error = OpenError(name, err == ECONNREFUSED ? ENOENT : err);
        return -1;
    }
    // The hello must precede any command and carries settings.transferSize. No reply is read here.
    vdi::VdiHello hello{vdi::kVdiMagic, vdi::kVdiVersion, settings.transferSize, 65536};
    if (!pipes::WriteAll(fd, &hello, sizeof(hello))) {
        close(fd);
        *error = OpenError(name, EPIPE);
        return -1;
    }
    return fd;
}

// Runs one command at a time over the socket. position_ is the running byte offset sent in each
// header, advanced by the bytes each read or write completed.
class DeviceConnection {
public:
    DeviceConnection(int fd, std::string device) : fd_(fd), device_(std::move(device)) {}
    ~DeviceConnection() {
        if (fd_ >= 0) close(fd_);
    }
    // Sends a command and waits for its completion; read data lands in `in`.
    bool Command(uint32_t code, const uint8_t* data, uint32_t size, std::vector<uint8_t>* in,
                 vdi::VdiCompletion* done) {
        vdi::VdiCommandHeader header{code, size, position_};
        if (!pipes::WriteAll(fd_, &header, sizeof(header))) return false;
        // Only a write carries a payload after its header.
        if (code == vdi::VDC_Write && size > 0 && !pipes::WriteAll(fd_, data, size)) return false;
        // The close command gets no completion, so nothing is read back.
        if (code == vdi::kVdiCloseCode) return true;
        if (!ReadExactly(fd_, done, sizeof(*done))) return false;
        if (code == vdi::VDC_Read) {
            // A completion claiming more bytes than were requested is rejected rather than read
            // into `in`.
            if (done->bytes > size) return false;
            in->resize(done->bytes);
            if (done->bytes > 0 && !ReadExactly(fd_, in->data(), done->bytes)) return false;
        }
        if (code == vdi::VDC_Write || code == vdi::VDC_Read) position_ += done->bytes;
        return true;
    }
    // The close command is sent only after success. Otherwise the socket is just shut down, so the
    // peer sees the stream end without it. fd_ = -1 makes repeat calls do nothing.
    void Close(bool ok) {
        if (fd_ < 0) return;
        if (ok) {
            vdi::VdiCompletion unused{};
            Command(vdi::kVdiCloseCode, nullptr, 0, nullptr, &unused);
        }
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        fd_ = -1;
    }
    const std::string& device() const { return device_; }

private:
    int fd_;
    std::string device_;
    uint64_t position_ = 0;
};

// Collects writes into transfer_-byte blocks, one VDC_Write per full block. With transfer 65536, a
// 100000-byte Write sends 65536 bytes and keeps 34464 bytes buffered until a later Write or
// Finish.
class DeviceSink : public BackupSink {
public:
    DeviceSink(int fd, std::string device, uint32_t transfer) : conn_(fd, std::move(device)), transfer_(transfer) {
        buffer_.reserve(transfer);
    }
    bool Write(const uint8_t* data, size_t n, Message* error) override {
        while (n > 0) {
            size_t take = std::min<size_t>(n, transfer_ - buffer_.size());
            buffer_.insert(buffer_.end(), data, data + take);
            data += take;
            n -= take;
            if (buffer_.size() == transfer_ && !Send(error)) return false;
        }
        return true;
    }
    // Order: the partial last block, then VDC_Flush, then the close command. A broken connection
    // is reported with code 995.
    bool Finish(Message* error) override {
        if (!buffer_.empty() && !Send(error)) return false;
        vdi::VdiCompletion done{};
        if (!conn_.Command(vdi::VDC_Flush, nullptr, 0, nullptr, &done)) {
            *error = {3202, msg::WriteFailed(conn_.device(), 995)};
            return false;
        }
        conn_.Close(true);
        return true;
    }
    void Abort() override { conn_.Close(false); }

private:
    bool Send(Message* error) {
        vdi::VdiCompletion done{};
        if (!conn_.Command(vdi::VDC_Write, buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                           nullptr, &done)) {
            *error = {3202, msg::WriteFailed(conn_.device(), 995)};
            return false;
        }
        // A nonzero peer completion code becomes the error code. The buffer stays unsent.
        if (done.completionCode != 0) {
            *error = {3202, msg::WriteFailed(conn_.device(), static_cast<int>(done.completionCode))};
            return false;
        }
        buffer_.clear();
        return true;
    }
    DeviceConnection conn_;
    uint32_t transfer_;
    std::vector<uint8_t> buffer_;
};

// Refills data_ with one VDC_Read of up to transfer_ bytes whenever the caller has consumed it,
// then serves reads from that buffer. With transfer 65536 and 4096-byte reads, one command serves
// 16 calls.
class DeviceSource : public RestoreSource {
public:
    DeviceSource(int fd, std::string device, uint32_t transfer) : conn_(fd, std::move(device)), transfer_(transfer) {}
    ssize_t Read(uint8_t* buf, size_t n, Message* error) override {
        if (pos_ == data_.size()) {
            if (ended_) return 0;
            vdi::VdiCompletion done{};
            if (!conn_.Command(vdi::VDC_Read, nullptr, transfer_, &data_, &done)) {
                *error = {3203, msg::ReadFailed(conn_.device(), 995)};
                return -1;
            }
            pos_ = 0;
            // An end-of-file code or a zero-byte completion ends the stream. Bytes delivered with
            // the end are still served, and later calls return 0 without another command.
            if (done.completionCode == vdi::ERROR_HANDLE_EOF || done.bytes == 0) ended_ = true;
            else if (done.completionCode != 0) {
                *error = {3203, msg::ReadFailed(conn_.device(), static_cast<int>(done.completionCode))};
                return -1;
            }
            if (data_.empty()) return 0;
        }
        size_t take = std::min(n, data_.size() - pos_);
        std::memcpy(buf, data_.data() + pos_, take);
        pos_ += take;
        return static_cast<ssize_t>(take);
    }
    // The close command is sent only when ok.
    void Finish(bool ok) override { conn_.Close(ok); }

private:
    DeviceConnection conn_;
    uint32_t transfer_;
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
    bool ended_ = false;
};

// Combined with the pid, this makes scratch names differ between concurrent backups in this
// process.
std::atomic<unsigned> tempCounter{0};

// A FIFO named as a DISK path: wait for its reader as a pipe would.
int OpenFifoForWriting(const std::string& path, int64_t waitMs) {
    pipes::IgnoreSigpipe();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // A non-blocking open of a FIFO for writing fails with ENXIO while it has no reader. The
        // open is retried every 5 ms until waitMs has passed, and ENXIO then becomes ETIMEDOUT.
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Blocking mode is restored so writes wait for the reader instead of failing short.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            pipes::WidenPipe(fd);
            return fd;
        }
        if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline) {
            if (errno == ENXIO) errno = ETIMEDOUT;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// kind is ignored, and the name is returned as given.
std::string DeviceDisplayName(DeviceKind kind, const std::string& name) {
    (void)kind;
    return name;
}

namespace {

// The flag of the statement running on this thread, or null outside any StatementInterruptScope.
thread_local const std::atomic<bool>* statementInterrupt = nullptr;

// "The backup or restore was aborted." once the statement is interrupted (the client cancelled
// or went away): the transfer stops at its next read or write.
Message Aborted() { return {3204, "The backup or restore was aborted."}; }

// Checks the flag before each 1 MiB piece of a write, and before Taken and Finish. A 3.5 MiB write
// becomes four inner calls, with the flag checked before each one.
class InterruptibleSink : public BackupSink {
public:
    InterruptibleSink(std::unique_ptr<BackupSink> inner, const std::atomic<bool>* interrupt)
        : inner_(std::move(inner)), interrupt_(interrupt) {}
    // Long writes go in pieces, so that an interrupt stops one within a piece.
    bool Write(const uint8_t* data, size_t n, Message* error) override {
        return Pieces(data, n, error, [&](const uint8_t* p, size_t k) { return inner_->Write(p, k, error); });
    }
    bool WriteShared(const uint8_t* data, size_t n, Message* error) override {
        return Pieces(data, n, error, [&](const uint8_t* p, size_t k) { return inner_->WriteShared(p, k, error); });
    }
    void Settle() override { inner_->Settle(); }
    bool Taken(Message* error) override {
        if (*interrupt_) return *error = Aborted(), false;
        return inner_->Taken(error);
    }
    bool Finish(Message* error) override {
        if (*interrupt_) return *error = Aborted(), false;
        return inner_->Finish(error);
    }
    // Not gated on the flag, so an interrupted backup still gets its cleanup.
    void Abort() override { inner_->Abort(); }
    std::string ScratchPath() const override { return inner_->ScratchPath(); }

private:
    static constexpr size_t kPiece = 1u << 20;
    template <typename WritePiece>
    bool Pieces(const uint8_t* data, size_t n, Message* error, WritePiece write) {
        // The do-while passes even a zero-length write to the inner sink once, as a call with k =
        // 0.
        do {
            if (*interrupt_) return *error = Aborted(), false;
            size_t k = std::min(n, kPiece);
            if (!write(data, k)) return false;
            data += k;
            n -= k;
        } while (n > 0);
        return true;
    }
    std::unique_ptr<BackupSink> inner_;
    const std::atomic<bool>* interrupt_;
};

class InterruptibleSource : public RestoreSource {
public:
    InterruptibleSource(std::unique_ptr<RestoreSource> inner, const std::atomic<bool>* interrupt)
        : inner_(std::move(inner)), interrupt_(interrupt) {}
    ssize_t Read(uint8_t* buf, size_t n, Message* error) override {
        // Checked once per call, so an inner read that is already blocked runs to its end.
        if (*interrupt_) return *error = Aborted(), -1;
        return inner_->Read(buf, n, error);
    }
    // An interrupt downgrades ok, so a virtual device then gets no close command.
    void Finish(bool ok) override { inner_->Finish(ok && !*interrupt_); }

private:
    std::unique_ptr<RestoreSource> inner_;
    const std::atomic<bool>* interrupt_;
};

std::unique_ptr<BackupSink> OpenDeviceSink(DeviceKind kind, const std::string& name,
                                           const TransportSettings& settings,
                                           const std::function<void(const std::string&)>& recordScratch,
                                           Message* error) {
    // A path that exists and is not a regular file, such as a FIFO or device, is written directly.
    // A missing or regular file gets a scratch file, so an existing regular target is replaced
    // only by the rename.
    if (kind == DeviceKind::Disk) {
        std::string path = DiskPath(name, settings);
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            // A FIFO or a device: written straight through.
            int fd = S_ISFIFO(st.st_mode) ? OpenFifoForWriting(path, settings.pipeWaitMs)
                                          : open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                *error = OpenError(name, errno);
                return nullptr;
            }
            return std::make_unique<DiskSink>(fd, name, path, "");
        }
        // A new file is written beside the target and moved into place when complete, so a
        // failed backup never destroys an earlier one.
        std::string temp = path + ".tmp-" + std::to_string(getpid()) + "-" +
                           std::to_string(tempCounter++);
        // The scratch name is handed to recordScratch before the file is created.
        recordScratch(temp);
        // O_EXCL refuses an existing file of the same name instead of reusing it. Mode 0600
        // restricts the file to its owner.
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = OpenError(name, errno);
            return nullptr;
        }
        return std::make_unique<DiskSink>(fd, name, path, temp);
    }
    if (kind == DeviceKind::Pipe) {
        pipes::Pipe pipe;
        Status opened = pipe.CreateAndOpen(name, pipes::PipeAccess::Write, settings.pipeWaitMs);
        if (!opened.ok()) {
            const std::string& reason = opened.message();
            *error = OpenError(name, errno == ENXIO || errno == 0 ? ETIMEDOUT : errno);
            if (reason.find("no reader") != std::string::npos) *error = OpenError(name, ETIMEDOUT);
            return nullptr;
        }
        auto sink = std::make_unique<PipeSink>(std::move(pipe), name);
        // Passes the thread's flag, possibly null, so Taken can stop waiting on an interrupt.
        sink->WatchInterrupt(statementInterrupt);
        return sink;
    }
    int fd = ConnectDevice(name, settings, error);
    if (fd < 0) return nullptr;
    return std::make_unique<DeviceSink>(fd, name, settings.transferSize);
}

std::unique_ptr<RestoreSource> OpenDeviceSource(DeviceKind kind, const std::string& name,
                                                const TransportSettings& settings, Message* error) {
    if (kind == DeviceKind::Disk) {
        std::string path = DiskPath(name, settings);
        // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. It is
        // cleared at once so reads block.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            *error = OpenError(name, errno);
            return nullptr;
        }
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        struct stat st {};
        // A directory opens read-only but is rejected with EACCES.
        if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            close(fd);
            *error = OpenError(name, EACCES);
            return nullptr;
        }
        return std::make_unique<FdSource>(fd, name);
    }
    if (kind == DeviceKind::Pipe) {
        pipes::Pipe pipe;
        Status opened = pipe.CreateAndOpen(name, pipes::PipeAccess::Read, settings.pipeWaitMs);
        if (!opened.ok()) {
            const std::string& reason = opened.message();
            *error = OpenError(name, reason.find("no writer") != std::string::npos ? ETIMEDOUT
                                                                                     : EINVAL);
            return nullptr;
        }
        return std::make_unique<PipeSource>(std::move(pipe), name);
    }
    int fd = ConnectDevice(name, settings, error);
    if (fd < 0) return nullptr;
    return std::make_unique<DeviceSource>(fd, name, settings.transferSize);
}

}  // namespace

// Saves the previous flag and restores it on destruction, so nested scopes unwind in order.
StatementInterruptScope::StatementInterruptScope(const std::atomic<bool>* interrupt)
    : previous_(statementInterrupt) {
    statementInterrupt = interrupt;
}

StatementInterruptScope::~StatementInterruptScope() { statementInterrupt = previous_; }

std::unique_ptr<BackupSink> OpenBackupSink(DeviceKind kind, const std::string& name,
                                           const TransportSettings& settings,
                                           const std::function<void(const std::string&)>& recordScratch,
                                           Message* error) {
    // The flag is read before opening. A wrapper is added only when a scope is active on this
    // thread and the open succeeded.
    const std::atomic<bool>* interrupt = statementInterrupt;
    auto sink = OpenDeviceSink(kind, name, settings, recordScratch, error);
    if (!sink || !interrupt) return sink;
    return std::make_unique<InterruptibleSink>(std::move(sink), interrupt);
}

std::unique_ptr<RestoreSource> OpenRestoreSource(DeviceKind kind, const std::string& name,
                                                 const TransportSettings& settings,
                                                 Message* error) {
    // As for backups: the wrapper is added only when this thread has an active flag.
    const std::atomic<bool>* interrupt = statementInterrupt;
    auto source = OpenDeviceSource(kind, name, settings, error);
    if (!source || !interrupt) return source;
    return std::make_unique<InterruptibleSource>(std::move(source), interrupt);
}

}  // namespace quendel::standin
