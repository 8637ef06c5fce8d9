#pragma once
// Whole reads and writes on file descriptors: interrupted calls (EINTR) are retried and short
// transfers continued. Failures answer false or -1 with errno set, as the system calls do.
#include <cstddef>
#include <sys/types.h>

namespace quendel {

// Writes all size bytes. False with errno set when a write fails; a write that takes nothing
// fails with ENOSPC. *written, when given, is the count written, also before a failure.
bool WriteAll(int fd, const void* data, size_t size, size_t* written = nullptr);
// The same with pwrite, from offset on (the file position stays where it was).
bool WriteAllAt(int fd, const void* data, size_t size, off_t offset, size_t* written = nullptr);
// The same with send and MSG_NOSIGNAL, for sockets: a peer that has gone answers EPIPE instead
// of raising SIGPIPE.
bool SendAll(int fd, const void* data, size_t size);

// Reads until size bytes are in or the data ends. The count read (less than size only at the
// end of the data), or -1 with errno set on an error; *got, when given, is the count read
// before the error too.
ssize_t ReadFull(int fd, void* data, size_t size, size_t* got = nullptr);
// Reads exactly size bytes: false with errno set on an error, with errno 0 when the data ends
// first.
bool ReadExactly(int fd, void* data, size_t size);
// The same with pread, from offset on.
bool ReadExactlyAt(int fd, void* data, size_t size, off_t offset);

}  // namespace quendel
