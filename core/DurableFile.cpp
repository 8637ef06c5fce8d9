#include "core/DurableFile.h"
#include "core/Io.h"
#include "core/RingWriter.h"
#include "core/System.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <mutex>

namespace quendel {

namespace {

constexpr char kSuffix[] = ".part";

std::string ParentDirectoryOf(const std::string& path) {
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";
    return path.substr(0, cut);
}

std::string LeafNameOf(const std::string& path) {
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The pid inside ".<name>.<pid>.part", or 0.
pid_t PidOfTemporary(const std::string& name) {
    const size_t suffix = sizeof kSuffix - 1;
    if (name.size() < suffix + 4 || name[0] != '.' ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
        return 0;
    }
    std::string stem = name.substr(0, name.size() - suffix);
    size_t dot = stem.find_last_of('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= stem.size()) return 0;
    char* end = nullptr;
    long pid = std::strtol(stem.c_str() + dot + 1, &end, 10);
    if (*end != '\0' || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

// Direct I/O pays on the file systems of local disks. Network file systems would turn every
// buffer into a synchronous round trip, and memory file systems gain nothing.
bool OnLocalDisk(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53UL:      // ext2, ext3, ext4
        case 0x58465342UL:  // xfs
        case 0x9123683EUL:  // btrfs
        case 0xF2F52010UL:  // f2fs
            return true;
        default:
            return false;
    }
}

}  // namespace

bool IsDurableTemporaryName(const std::string& name) {
    return PidOfTemporary(name) != 0;
}

void RemoveStaleTemporariesIn(int dirFd) {
    int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* listing = ::fdopendir(listFd);
    if (listing == nullptr) {
        ::close(listFd);
        return;
    }
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        pid_t pid = PidOfTemporary(name);
        if (pid == 0) continue;
        // A run still going holds its lock; a pid that runs may be a writer between its create
        // and its lock.
        if (ProcessMayRun(pid)) continue;
        int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlinkat(dirFd, name.c_str(), 0);
        }
        ::close(fd);
    }
    ::closedir(listing);
}

void RemoveStaleTemporaries(const std::string& dir) {
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    RemoveStaleTemporariesIn(dirFd);
    ::close(dirFd);
}

// The unbuffered write path. The caller fills a ring of buffers, two threads write them at their
// own offsets, so two writes are with the disk at a time; every buffer but the last is full, so
// its size and offset are multiples of kAlign. The file is extended ahead of the writes
// (fallocate), which lets the file system take both writes at once instead of one extending write
// after the other; Finish cuts it to the bytes written. The last buffer's aligned part goes out
// directly as well and its tail through the page cache (direct I/O cannot write a partial block).
// Should the file system refuse a direct write (EINVAL: alignment it does not accept), the rest of
// the file is written through the page cache.
class DurableFile::DirectWriter {
public:
    static constexpr size_t kAlign = 4096;
    static constexpr size_t kBufferBytes = 2 << 20;
    static constexpr int kBuffers = 4;
    static constexpr int kWriters = 2;
    static constexpr off_t kExtendStep = 64 << 20;

    explicit DirectWriter(int fd)
        : fd_(fd), ring_(RingOptions(), [this](const RingWriter::Piece& p) { return Put(p); }) {}
    bool Ready() const { return ring_.Ready(); }
    // True once the file system refused a direct write (the rest went through the cache).
    bool Refused() const { return refused_.load(); }

    // False with errno set once a write failed.
    bool Write(const uint8_t* data, size_t count) {
        if (ring_.Write(data, count)) return true;
        errno = FirstError();
        return false;
    }
    // Writes what is left, waits for the threads and gives the file its exact size; false with
    // errno set when a write failed.
    bool Finish() {
        uint8_t tail[kAlign];
        const size_t tailSize = ring_.Pending() % kAlign;
        ring_.TakeBack(tail, tailSize);
        const off_t tailAt = static_cast<off_t>(ring_.Given());
        int error = ring_.Finish() ? 0 : FirstError();
        if (error == 0 && tailSize > 0 &&
            (!UseBuffered() || !WriteAt(tail, tailSize, tailAt, &error))) {
            if (error == 0) error = errno;
        }
        const off_t size = tailAt + static_cast<off_t>(tailSize);
        if (error == 0 && extendedTo_ > size && ::ftruncate(fd_, size) != 0) error = errno;
        if (error != 0) errno = error;
        return error == 0;
    }

private:
    RingWriter::Options RingOptions() {
        RingWriter::Options options(kBufferBytes, kBuffers);
        // Huge pages where the system gives them: a direct write then pins one page of the
        // buffer instead of 512.
        options.alignment = kBufferBytes;
        options.writers = kWriters;
        options.beforeQueue = [this](uint64_t end) { Extend(static_cast<off_t>(end)); };
        return options;
    }
    // Space for the writes up to end, allocated a step ahead. Where that cannot be had (no
    // support, or a disk nearly full) the writes extend the file themselves and say why they fail.
    void Extend(off_t end) {
        if (!extending_ || end <= extendedTo_) return;
        const off_t target = end + kExtendStep;
        if (::fallocate(fd_, 0, extendedTo_, target - extendedTo_) == 0) {
            extendedTo_ = target;
        } else {
            extending_ = false;
        }
    }
    // The ring's sink: one full buffer (or the aligned part of the last) at its offset.
    bool Put(const RingWriter::Piece& piece) {
        int error = 0;
        if (WriteAt(piece.data, piece.size, static_cast<off_t>(piece.offset), &error)) return true;
        std::lock_guard<std::mutex> lock(errorMutex_);
        if (error_ == 0) error_ = error;
        return false;
    }
    int FirstError() {
        std::lock_guard<std::mutex> lock(errorMutex_);
        return error_;
    }
    // False with *error set when the write failed. A direct write the file system refuses
    // (EINVAL: an alignment it does not accept, or the unaligned rest after a short write) is
    // made again through the page cache, and so is the rest of the file.
    bool WriteAt(const uint8_t* data, size_t size, off_t offset, int* error) {
        size_t written = 0;
        bool ok = WriteAllAt(fd_, data, size, offset, &written);
        if (!ok && errno == EINVAL) {
            // A refusal, unless it was the unaligned rest after a short direct write.
            if (direct_.load() && written % kAlign == 0) refused_.store(true);
            if (UseBuffered()) ok = WriteAllAt(fd_, data, size, offset);
        }
        if (!ok) *error = errno;
        return ok;
    }
    bool UseBuffered() {
        std::lock_guard<std::mutex> lock(flagsMutex_);
        if (!direct_.load()) return true;
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return false;
        direct_.store(false);
        return true;
    }

    const int fd_;
    off_t extendedTo_ = 0;   // caller only
    bool extending_ = true;  // caller only
    std::atomic<bool> direct_{true};
    std::atomic<bool> refused_{false};
    std::mutex flagsMutex_;
    std::mutex errorMutex_;
    int error_ = 0;  // the first write error
    RingWriter ring_;  // last: its threads use the members above
};

DurableFile::DurableFile() = default;

DurableFile::~DurableFile() { Abort(); }

bool DurableFile::Fail(const std::string& what, const std::string& path) {
    error_ = what + " " + path + ": " + std::strerror(errno);
    return false;
}

bool DurableFile::Create(const std::string& finalPath, mode_t mode) {
    Abort();
    error_.clear();
    finalPath_ = finalPath;
    const std::string dir = ParentDirectoryOf(finalPath);
    const std::string name = LeafNameOf(finalPath);
    if (name.empty()) {
        errno = EISDIR;
        return Fail("cannot create", finalPath);
    }
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return Fail("cannot create", (dir == "/" ? "" : dir) + "/." + name + ".part");
    bool ok = CreateIn(dirFd, name, finalPath, mode);
    ::close(dirFd);
    return ok;
}

bool DurableFile::CreateIn(int dirFd, const std::string& name, const std::string& shownPath,
                           mode_t mode) {
    Abort();
    error_.clear();
    path_ = WritePath::Cache;
    finalPath_ = shownPath;
    name_ = name;
    const std::string shownDir = ParentDirectoryOf(shownPath);
    if (name.empty() || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return Fail("cannot create", shownPath);
    }
    dirFd_ = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dirFd_ < 0) return Fail("cannot create", shownPath);
    RemoveStaleTemporariesIn(dirFd_);
    const std::string temp = "." + name + "." + std::to_string(::getpid()) + kSuffix;
    const std::string tempShown = (shownDir == "/" ? "" : shownDir) + "/" + temp;
    int fd = ::openat(dirFd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
    if (fd < 0) {
        Fail("cannot create", tempShown);
        ::close(dirFd_);
        dirFd_ = -1;
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Fail("cannot lock", tempShown);
        ::close(fd);
        ::unlinkat(dirFd_, temp.c_str(), 0);
        ::close(dirFd_);
        dirFd_ = -1;
        return false;
    }
    fd_ = fd;
    tempName_ = temp;
    tempPath_ = tempShown;
    unsynced_ = 0;
    if (unbuffered_ && OnLocalDisk(fd_)) {
        // File systems without direct I/O refuse the flag; they are written as usual.
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0) {
            direct_ = std::make_unique<DirectWriter>(fd_);
            if (direct_->Ready()) {
                path_ = WritePath::Direct;
            } else {
                direct_.reset();
                ::fcntl(fd_, F_SETFL, flags);
            }
        }
    }
    return true;
}

bool DurableFile::Write(const void* data, size_t count) {
    if (fd_ < 0) {
        errno = EBADF;
        return Fail("cannot write", finalPath_);
    }
    if (direct_) {
        if (!direct_->Write(static_cast<const uint8_t*>(data), count)) {
            return Fail("cannot write", tempPath_);
        }
        return true;
    }
    if (!WriteAll(fd_, data, count)) return Fail("cannot write", tempPath_);
    // Start writing back as the data comes, so the fsync of Commit has little left to do (errors
    // of the write-back show there).
    unsynced_ += count;
    if (unsynced_ >= kWriteBehindBytes) {
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        unsynced_ = 0;
    }
    return true;
}

bool DurableFile::WriteAt(uint64_t offset, const void* data, size_t count) {
    if (fd_ < 0) {
        errno = EBADF;
        return Fail("cannot write", finalPath_);
    }
    if (direct_ && !FinishDirect()) return false;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ((flags & O_DIRECT) != 0 && ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0))
        return Fail("cannot write", tempPath_);
    if (!WriteAllAt(fd_, data, count, static_cast<off_t>(offset)))
        return Fail("cannot write", tempPath_);
    return true;
}

bool DurableFile::Commit(bool replace) {
    if (fd_ < 0) {
        errno = EBADF;
        return Fail("cannot finish", finalPath_);
    }
    if (direct_ && !FinishDirect()) return false;
    if (::fsync(fd_) != 0) return Fail("cannot flush", tempPath_);
    int rc;
    if (replace) {
        rc = ::renameat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str());
    } else {
        rc = ::renameat2(dirFd_, tempName_.c_str(), dirFd_, name_.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // File systems without the flag: a hard link fails on an existing name as well.
            rc = ::linkat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str(), 0);
            if (rc == 0) ::unlinkat(dirFd_, tempName_.c_str(), 0);
        }
    }
    if (rc != 0) return Fail("cannot rename to", finalPath_);
    tempName_.clear();
    tempPath_.clear();
    bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!closed) return Fail("cannot close", finalPath_);
    bool synced = ::fsync(dirFd_) == 0 || errno == EINVAL;
    ::close(dirFd_);
    dirFd_ = -1;
    if (!synced) return Fail("cannot flush the directory of", finalPath_);
    return true;
}

DurableFile::WritePath DurableFile::Path() const {
    return direct_ && direct_->Refused() ? WritePath::DirectRefused : path_;
}

void DurableFile::DropDirect() {
    if (direct_ && direct_->Refused()) path_ = WritePath::DirectRefused;
    direct_.reset();
}

bool DurableFile::FinishDirect() {
    bool ok = direct_->Finish();
    int error = errno;
    DropDirect();
    errno = error;
    return ok || Fail("cannot write", tempPath_);
}

void DurableFile::Abort() {
    DropDirect();
    if (!tempName_.empty() && dirFd_ >= 0) ::unlinkat(dirFd_, tempName_.c_str(), 0);
    tempName_.clear();
    tempPath_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (dirFd_ >= 0) ::close(dirFd_);
    dirFd_ = -1;
}

}  // namespace quendel
