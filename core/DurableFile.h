#pragma once
// A file that others will trust appears only when it is complete and on disk: the bytes go to a
// temporary file beside the final name (".<name>.<pid>.part", same directory, so the rename
// stays within one file system), Commit fsyncs it, renames it to the final name and fsyncs the
// directory. Abort, or destroying an uncommitted object, removes the temporary file; the final
// name (and an earlier file under it) is never touched before Commit.
//
// The owner holds an flock on its temporary file for the object's life, so
// RemoveStaleTemporaries can tell a file left by a killed run from one still being written.
// Failures answer false with Error() saying what failed, where and why (errno text).
// Not thread-safe; one object writes one file.
//
// SetUnbuffered(true) before Create: on a local disk whose file system allows direct I/O (ext4,
// xfs, btrfs, f2fs; network and memory file systems are written as usual), the bytes bypass
// the page cache. Write copies them into a few aligned buffers and a writer thread of the object
// writes full buffers while the caller goes on, so a large set costs neither the copy into the
// page cache nor its write-back, and does not push the database's pages out of memory. A write
// error then shows at a later Write or at Commit. Elsewhere (or if the first direct write is
// refused) the file is written through the page cache as without the setting.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace quendel {

class DurableFile {
public:
    DurableFile();
    ~DurableFile();
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    // Creates the temporary file (exclusively, mode). Stale temporaries of killed runs in the
    // same directory are removed first.
    bool Create(const std::string& finalPath, mode_t mode = 0600);
    // The same in the directory open at dirFd (borrowed; the object keeps a duplicate), for
    // callers that reached the directory safely themselves. shownPath names the file in errors.
    bool CreateIn(int dirFd, const std::string& name, const std::string& shownPath,
                  mode_t mode = 0600);
    void SetUnbuffered(bool on) { unbuffered_ = on; }
    bool Write(const void* data, size_t count);
    // Writes count bytes at offset of the temporary file, over bytes written before (which the
    // unbuffered writer hands to the file first; the file is written through the page cache
    // from then on). Before Commit.
    bool WriteAt(uint64_t offset, const void* data, size_t count);
    // fsync, rename, fsync of the directory. replace false: fails when the final name exists
    // (two runs never end up writing one file); true: replaces an existing file atomically.
    bool Commit(bool replace);
    // Removes the temporary file; nothing happens when there is none.
    void Abort();

    // Not for writing while the object writes unbuffered.
    int Fd() const { return fd_; }
    // True when the open file is written around the page cache.
    bool Unbuffered() const { return direct_ != nullptr; }
    // How the bytes of the file last created went: through the page cache, or around it (all
    // but a tail shorter than a block); DirectRefused: around it until the file system refused a
    // direct write, through the cache from then on. Known from Create on, kept after Commit.
    enum class WritePath { Cache, Direct, DirectRefused };
    WritePath Path() const;
    const std::string& TemporaryPath() const { return tempPath_; }
    const std::string& Error() const { return error_; }

private:
    class DirectWriter;

    bool Fail(const std::string& what, const std::string& path);
    bool FinishDirect();
    // Ends the direct writer, keeping what it learnt about the path.
    void DropDirect();

    static constexpr size_t kWriteBehindBytes = 8 << 20;

    int fd_ = -1;
    int dirFd_ = -1;
    size_t unsynced_ = 0;
    bool unbuffered_ = false;
    std::unique_ptr<DirectWriter> direct_;
    WritePath path_ = WritePath::Cache;
    std::string name_;       // final name in the directory
    std::string tempName_;   // temporary name in the directory
    std::string finalPath_;  // as shown in errors
    std::string tempPath_;
    std::string error_;
};

// True when the file name has the form of a DurableFile temporary.
bool IsDurableTemporaryName(const std::string& name);
// Removes the temporaries in dir whose writer is gone (no flock held, owner pid not running).
void RemoveStaleTemporaries(const std::string& dir);
void RemoveStaleTemporariesIn(int dirFd);

}  // namespace quendel
