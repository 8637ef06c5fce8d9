#pragma once
// The pipe layer: Windows named pipes met by FIFOs in one private directory.
//
// Pipe directory: $QUENDEL_PIPE_DIR, else $XDG_RUNTIME_DIR/quendel-pipe, else
// /tmp/quendel-pipe-<uid>. It is created mode 0700 and refused when it belongs to another user
// (or is a symbolic link), so nobody else can plant or read our pipes.
//
// Names: "\\.\pipe\NAME" and "//./pipe/NAME" (any letter case of the prefix, either slash kind)
// both mean <pipe dir>/NAME. NAME must be one path component (no '/', '\', "." or "..").
//
// Roles: the side the design says creates a pipe calls CreatePipe (mkfifo 0600) and RemovePipe
// when done; the other side opens the existing FIFO with OpenPipe / OpenPipeWithRetry.
// A FIFO is one-way: every open names the direction (Windows "read and write" opens become the one
// direction the caller actually uses, so the end of data is seen when the writer closes).
//
// Writes never raise SIGPIPE: the first use of this layer sets SIGPIPE to ignored when it still has
// its default action, and a write to a pipe without reader fails with EPIPE.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "core/Status.h"

namespace quendel::pipes {

// The pipe directory as configured (not created), without a trailing '/'.
std::string PipeDirectory();
// Creates the pipe directory when missing (mode 0700) and checks that it is a real directory
// owned by this user; fills *dir (may be null). An error with the reason otherwise.
Status EnsurePipeDirectory(std::string* dir);

// True when the text starts with "\\.\pipe\" or "//./pipe/" (any case, either slash kind).
bool IsPipeName(const std::string& text);
// Maps a Windows pipe name to its FIFO path (the pipe directory is created/checked). A bare NAME
// (no prefix) is accepted too. An error with the reason for a malformed or unsafe name.
Status MapPipeName(const std::string& pipeName, std::string* path);

// Creates the FIFO of a pipe name (mode 0600). A stale FIFO of the same name left by this user is
// replaced; any other existing file is refused.
Status CreatePipe(const std::string& pipeName, std::string* path);
// Removes a FIFO made by CreatePipe (by its path); missing is fine.
void RemovePipe(const std::string& path);

enum class PipeAccess { Read, Write };

// Opens a FIFO (by pipe name or by a path inside the pipe directory) for one direction and waits
// up to waitMs (taken as given, not scaled) for the peer:
//  - Write: until a reader has the FIFO open;
//  - Read: until a writer has connected (data available or the writer came and went).
// The FIFO must exist, be a FIFO and belong to this user. Fills *fd with the blocking descriptor
// (-1 on failure, with the reason in the error). waitMs 0 = a single attempt.
Status OpenPipe(const std::string& pipeNameOrPath, PipeAccess access, int64_t waitMs, int* fd);

// The designed client loop: up to `attempts` tries, each waiting up to the designed delay (scaled
// through QUENDEL_TIME_SCALE) for the pipe to appear and its peer to be there; ends early as soon
// as it opens. `stop` (may be empty) is asked before each attempt; true abandons the loop
// ("stopped"). *fd as for OpenPipe.
Status OpenPipeWithRetry(const std::string& pipeNameOrPath, PipeAccess access, int attempts,
                         int64_t designedDelayMs, const std::function<bool()>& stop, int* fd);

// Opens the read end of an existing pipe of this user at once, without waiting for a writer.
// Until a writer has opened the other end, reads answer end of data: the caller learns by other
// means that its peer is there. *fd -1 and the reason when the pipe cannot be opened.
Status OpenPipeReadEnd(const std::string& pipeNameOrPath, int* fd);

// Reads up to n bytes: >0 count, 0 end of data (writer closed), -1 error (errno set). EINTR is
// retried.
ssize_t ReadSome(int fd, void* buf, size_t n);
// Writes all n bytes (retrying partial writes); false on error (EPIPE: the reader has gone).
bool WriteAll(int fd, const void* data, size_t n);
// Asks for a larger kernel buffer on a pipe (1 MiB, the usual unprivileged limit), so bulk
// transfers cross it in fewer hand-overs; other descriptors and refusals are ignored.
void WidenPipe(int fd);
// Closes a descriptor (ignoring EINTR); -1 is ignored.
void ClosePipe(int fd);

// Makes SIGPIPE ignored unless the program installed its own handler. Called by this layer and
// by the client libraries before writing to pipes or sockets.
void IgnoreSigpipe();

// RAII holder of a pipe end; removes the FIFO on close when it created it.
class Pipe {
public:
    Pipe() = default;
    ~Pipe() { Close(); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    Pipe(Pipe&& other) noexcept;
    Pipe& operator=(Pipe&& other) noexcept;

    // Server side: creates the FIFO, then opens it for `access`, waiting up to waitMs for the peer.
    Status CreateAndOpen(const std::string& pipeName, PipeAccess access, int64_t waitMs);
    // Client side: opens an existing FIFO (see OpenPipe).
    Status Open(const std::string& pipeNameOrPath, PipeAccess access, int64_t waitMs);

    ssize_t Read(void* buf, size_t n) { return ReadSome(fd_, buf, n); }
    bool Write(const void* data, size_t n) { return WriteAll(fd_, data, n); }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    bool isOpen() const { return fd_ >= 0; }
    // Closes the end; removes the FIFO when this object created it.
    void Close();

private:
    int fd_ = -1;
    std::string path_;
    bool owner_ = false;
};

}  // namespace quendel::pipes
