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
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace quendel {

class DurableFile {
public:
    DurableFile() = default;
    ~DurableFile() { Abort(); }
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    // Creates the temporary file (exclusively, mode). Stale temporaries of killed runs in the
    // same directory are removed first.
    bool Create(const std::string& finalPath, mode_t mode = 0600);
    // The same in the directory open at dirFd (borrowed; the object keeps a duplicate), for
    // callers that reached the directory safely themselves. shownPath names the file in errors.
    bool CreateIn(int dirFd, const std::string& name, const std::string& shownPath,
                  mode_t mode = 0600);
    bool Write(const void* data, size_t count);
    // fsync, rename, fsync of the directory. replace false: fails when the final name exists
    // (two runs never end up writing one file); true: replaces an existing file atomically.
    bool Commit(bool replace);
    // Removes the temporary file; nothing happens when there is none.
    void Abort();

    int Fd() const { return fd_; }
    const std::string& TemporaryPath() const { return tempPath_; }
    const std::string& Error() const { return error_; }

private:
    bool Fail(const std::string& what, const std::string& path);

    static constexpr size_t kWriteBehindBytes = 8 << 20;

    int fd_ = -1;
    int dirFd_ = -1;
    size_t unsynced_ = 0;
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
