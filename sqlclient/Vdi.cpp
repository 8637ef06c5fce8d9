/*
 * Implements the client end of a virtual backup device over a Unix stream socket. CreateEx binds a
 * listening socket at a per-user path, GetConfiguration accepts one peer owned by this user or
 * root and reads its hello, and the device then alternates GetCommand and CompleteCommand on that
 * connection. All shared state sits under the set's mutex. Blocking waits copy the descriptors out
 * and wait outside the lock, so SignalAbort or Close can write to the self-pipe and wake them.
 * Calls go in the order CreateEx, GetConfiguration, OpenDevice, then one command at a time.
 */
#include "sqlclient/Vdi.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/Io.h"
#include "sqlclient/Pipe.h"
#include "sqlclient/VdiWire.h"

namespace quendel::vdi {
namespace {

// Puts errno in the low 16 bits under the 0x8007 prefix, so ENOENT (2) becomes 0x80070002.
HRESULT FromErrno(int err) {
    return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(err) & 0xFFFFu));
}

// Uses the steady clock so that changes to the wall clock do not move deadlines.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits until fd is readable, the wake pipe fires, or the timeout passes.
// 1 readable, 0 timeout, -1 woken/aborted or error.
int WaitReadable(int fd, int wakeFd, uint32_t timeoutMs) {
    // INFINITE becomes deadline -1, which makes poll wait without a limit. Otherwise the remaining
    // time is recomputed on each pass, so a restart after EINTR does not stretch the total wait.
    int64_t deadline = timeoutMs == INFINITE ? -1 : NowMs() + timeoutMs;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int wait = -1;
        if (deadline >= 0) wait = static_cast<int>(std::max<int64_t>(0, deadline - NowMs()));
        // The wake pipe is only polled when it exists.
        int r = poll(fds, wakeFd >= 0 ? 2 : 1, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) return 0;
        // The wake pipe wins even when data is also ready. Nothing reads its byte, so after one
        // wake every later wait on that pipe also returns -1.
        if (wakeFd >= 0 && fds[1].revents) return -1;
        // A hang-up or error on fd also counts as readable here; the read that follows then
        // reports the failure.
        return 1;
    }
}

// Keeps the name a single path component inside the vdi directory, so no separators and no dot
// entries are allowed, and caps its length.
bool ValidName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 100) return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

}  // namespace

// Works for 16-bit and 32-bit wchar_t. A high surrogate is only combined when a low one follows; a
// lone surrogate is encoded as three bytes.
std::string WideToUtf8(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    for (; *text; ++text) {
        uint32_t c = static_cast<uint32_t>(*text);
        if (c >= 0xD800 && c <= 0xDBFF && text[1]) {  // UTF-16 surrogate pair
            uint32_t low = static_cast<uint32_t>(text[1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Example: 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
                // which is written below as F0 9F 98 80.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++text;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

Status ClientVirtualDeviceSet::SocketPath(const std::string& deviceName, std::string* path) {
    if (!ValidName(deviceName)) {
        return Status::Error("invalid device name: " + deviceName);
    }
    std::string dir;
    Status status = pipes::EnsurePipeDirectory(&dir);
    if (!status.ok()) return status;
    std::string vdiDir = dir + "/vdi";
    if (mkdir(vdiDir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Status::Error("cannot create " + vdiDir + ": " + std::strerror(errno));
    }
    struct stat st {};
    // lstat rather than stat, so a symlink or a directory owned by another user is refused.
    if (lstat(vdiDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        return Status::Error(vdiDir + " is not a directory owned by this user");
    }
    *path = vdiDir + "/" + deviceName;
    // sun_path must also hold the terminating NUL, hence >=.
    if (path->size() >= sizeof(sockaddr_un{}.sun_path)) {
        return Status::Error("device path too long: " + *path);
    }
    return Status::Ok();
}

ClientVirtualDeviceSet* ClientVirtualDeviceSet::CreateInstance() {
    return new ClientVirtualDeviceSet();
}

ClientVirtualDeviceSet::ClientVirtualDeviceSet() { pipes::IgnoreSigpipe(); }

ClientVirtualDeviceSet::~ClientVirtualDeviceSet() { Close(); }

// Only valid for objects made by CreateInstance, since it deletes this.
void ClientVirtualDeviceSet::Release() {
    Close();
    delete this;
}

HRESULT ClientVirtualDeviceSet::CreateEx(const wchar_t* instanceName, const wchar_t* deviceName,
                                         const VDConfig* config) {
    std::string instance = WideToUtf8(instanceName);
    std::string name = WideToUtf8(deviceName);
    return CreateEx(instance.c_str(), name.c_str(), config);
}

HRESULT ClientVirtualDeviceSet::CreateEx(const char* instanceName, const char* deviceName,
                                         const VDConfig* config) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A set that is already listening cannot be created again until Close.
    if (listenFd_ >= 0) return VD_E_PROTOCOL;
    if (instanceName && *instanceName) return VD_E_NOTSUPPORTED;  // only the default instance
    if (!deviceName || !config || config->deviceCount != 1) return VD_E_INVALID;
    std::string path;
    // The Status text is dropped; any bad name or unusable directory becomes VD_E_INVALID.
    if (!SocketPath(deviceName, &path).ok()) return VD_E_INVALID;

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return FromErrno(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket file left by a crashed client of the same name is ours to replace.
    struct stat st {};
    // Only a stale socket is removed. Any other file with that name fails with the EEXIST HRESULT.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            close(fd);
            return FromErrno(EEXIST);
        }
        unlink(path.c_str());
    }
    // Backlog 1, because one server connection is expected per set.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 1) != 0) {
        int err = errno;
        close(fd);
        return FromErrno(err);
    }
    // Narrows the socket to its owner; the enclosing directory is already 0700.
    chmod(path.c_str(), 0600);
    // If the wake pipe cannot be made, the socket and its file are undone so the set stays
    // unlisted.
    if (pipe2(wakeFds_, O_CLOEXEC) != 0) {
        int err = errno;
        close(fd);
        unlink(path.c_str());
        return FromErrno(err);
    }
    listenFd_ = fd;
    name_ = deviceName;
    socketPath_ = path;
    // Resets the flags so that a set reused after Close starts fresh.
    configured_ = false;
    aborted_ = false;
    return VD_NOERROR;
}

HRESULT ClientVirtualDeviceSet::GetConfiguration(uint32_t timeoutMs, VDConfig* config) {
    int listenFd, wakeFd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (listenFd_ < 0 || aborted_) return VD_E_PROTOCOL;
        // Repeated calls return the cached configuration without waiting again.
        if (configured_) {
            if (config) *config = serverConfig_;
            return VD_NOERROR;
        }
        listenFd = listenFd_;
        wakeFd = wakeFds_[0];
    }
    int64_t deadline = timeoutMs == INFINITE ? -1 : NowMs() + timeoutMs;
    int conn = -1;
    for (;;) {
        uint32_t left = INFINITE;
        // One deadline covers the whole accept loop, including peers that are rejected.
        if (deadline >= 0) left = static_cast<uint32_t>(std::max<int64_t>(0, deadline - NowMs()));
        int r = WaitReadable(listenFd, wakeFd, left);
        if (r == 0) return VD_E_TIMEOUT;
        if (r < 0) return VD_E_ABORT;
        conn = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            // Transient accept errors retry within the same deadline.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return FromErrno(errno);
        }
        // Only this user's server (or root) may drive our device.
        ucred cred{};
        socklen_t len = sizeof(cred);
        // A peer of another user is closed and the wait continues for the next one.
        if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != geteuid() && cred.uid != 0)) {
            close(conn);
            continue;
        }
        break;
    }
    uint32_t left = INFINITE;
    // The hello gets at least 1000 ms even when the accept used up nearly all of the deadline.
    if (deadline >= 0) left = static_cast<uint32_t>(std::max<int64_t>(1000, deadline - NowMs()));
    VdiHello hello{};
    // Bounding maxTransferSize to 1 through kVdiMaxTransfer also bounds the buffer that GetCommand
    // allocates.
    if (WaitReadable(conn, wakeFd, left) != 1 || !ReadExactly(conn, &hello, sizeof(hello)) ||
        hello.magic != kVdiMagic || hello.version != kVdiVersion || hello.maxTransferSize == 0 ||
        hello.maxTransferSize > kVdiMaxTransfer) {
        close(conn);
        return VD_E_PROTOCOL;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connFd_ = conn;
    serverConfig_ = VDConfig{};
    serverConfig_.deviceCount = 1;
    serverConfig_.maxTransferSize = hello.maxTransferSize;
    serverConfig_.blockSize = hello.blockSize;
    // Alignment 1 and I/O depth 1: one command is in flight at a time, with a buffer of exactly
    // one transfer.
    serverConfig_.alignment = 1;
    serverConfig_.maxIODepth = 1;
    serverConfig_.bufferAreaSize = hello.maxTransferSize;
    configured_ = true;
    if (config) *config = serverConfig_;
    return VD_NOERROR;
}

HRESULT ClientVirtualDeviceSet::OpenDevice(const wchar_t* deviceName, ClientVirtualDevice** device) {
    std::string name = WideToUtf8(deviceName);
    return OpenDevice(name.c_str(), device);
}

HRESULT ClientVirtualDeviceSet::OpenDevice(const char* deviceName, ClientVirtualDevice** device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!device) return VD_E_INVALID;
    *device = nullptr;
    if (!configured_ || connFd_ < 0) return VD_E_PROTOCOL;
    if (!deviceName || name_ != deviceName) return VD_E_INVALID;
    // Created once and reused, so every call returns the same pointer, owned by the set.
    if (!device_) device_.reset(new ClientVirtualDevice(this));
    *device = device_.get();
    return VD_NOERROR;
}

HRESULT ClientVirtualDeviceSet::SignalAbort() {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    // Shutting down the connection makes the server see the device fail. The pipe byte wakes any
    // local wait, and aborted_ makes later calls return an error.
    if (connFd_ >= 0) shutdown(connFd_, SHUT_RDWR);
    if (wakeFds_[1] >= 0) {
        char c = 1;
        ssize_t ignored = write(wakeFds_[1], &c, 1);
        (void)ignored;
    }
    return VD_NOERROR;
}

HRESULT ClientVirtualDeviceSet::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes waiters before their descriptors are closed, so a blocked GetConfiguration or
    // GetCommand returns VD_E_ABORT.
    if (wakeFds_[1] >= 0) {
        char c = 1;
        ssize_t ignored = write(wakeFds_[1], &c, 1);
        (void)ignored;
    }
    if (connFd_ >= 0) close(connFd_);
    connFd_ = -1;
    if (listenFd_ >= 0) {
        close(listenFd_);
        // socketPath_ is only meaningful while listening, so the file is only removed then.
        unlink(socketPath_.c_str());
    }
    listenFd_ = -1;
    for (int& fd : wakeFds_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    configured_ = false;
    // The device object stays allocated; its next GetCommand returns VD_E_CLOSE.
    if (device_) device_->closed_ = true;
    return VD_NOERROR;
}

HRESULT ClientVirtualDevice::GetCommand(uint32_t timeoutMs, VDC_Command** command) {
    if (!command) return VD_E_INVALID;
    *command = nullptr;
    int fd, wakeFd;
    uint32_t maxTransfer;
    {
        std::lock_guard<std::mutex> lock(set_->mutex_);
        if (closed_) return VD_E_CLOSE;
        if (set_->aborted_ || set_->connFd_ < 0) return VD_E_ABORT;
        // A command must be completed before the next one is read.
        if (pending_) return VD_E_PROTOCOL;
        fd = set_->connFd_;
        wakeFd = set_->wakeFds_[0];
        maxTransfer = set_->serverConfig_.maxTransferSize;
    }
    int r = WaitReadable(fd, wakeFd, timeoutMs);
    if (r == 0) return VD_E_TIMEOUT;
    if (r < 0) return VD_E_ABORT;
    VdiCommandHeader header{};
    if (!ReadExactly(fd, &header, sizeof(header))) return VD_E_ABORT;
    // The close code carries no size or data; from then on the device answers VD_E_CLOSE.
    if (header.code == kVdiCloseCode) {
        closed_ = true;
        return VD_E_CLOSE;
    }
    // Rejected before any copy, so a size never exceeds the buffer.
    if (header.size > maxTransfer) return VD_E_PROTOCOL;
    // Grown to one full transfer once and reused for every command.
    if (buffer_.size() < maxTransfer) buffer_.resize(maxTransfer);
    command_ = VDC_Command{};
    command_.commandCode = header.code;
    command_.size = header.size;
    command_.position = header.position;
    command_.buffer = buffer_.data();
    // Only writes carry a payload. For a read, the caller fills the buffer up to size.
    if (header.code == VDC_Write && header.size > 0 && !ReadExactly(fd, buffer_.data(), header.size))
        return VD_E_ABORT;
    pending_ = true;
    *command = &command_;
    return VD_NOERROR;
}

HRESULT ClientVirtualDevice::CompleteCommand(VDC_Command* command, uint32_t completionCode,
                                             uint32_t bytesTransferred, uint64_t /*position*/) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(set_->mutex_);
        // Only the pointer handed out by GetCommand is accepted.
        if (!pending_ || command != &command_) return VD_E_PROTOCOL;
        if (set_->aborted_ || set_->connFd_ < 0) return VD_E_ABORT;
        fd = set_->connFd_;
    }
    pending_ = false;
    uint32_t dataBytes = 0;
    // Only a read's answer carries data. Example: a read of size 65536 completed with 4096 sends
    // the completion and then the first 4096 buffer bytes. A write just reports its count.
    if (command_.commandCode == VDC_Read) {
        if (bytesTransferred > command_.size) return VD_E_INVALID;
        dataBytes = bytesTransferred;
    }
    VdiCompletion completion{completionCode, bytesTransferred};
    if (!pipes::WriteAll(fd, &completion, sizeof(completion)) ||
        (dataBytes > 0 && !pipes::WriteAll(fd, command_.buffer, dataBytes)))
        return VD_E_ABORT;
    return VD_NOERROR;
}

}  // namespace quendel::vdi
