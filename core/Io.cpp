#include "core/Io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quendel {

namespace {

// Calls transfer(pointer, count, done) until size bytes are through (done: the count so far);
// the transfer answers what its system call does. stopAtEnd: a call that moves nothing is the
// end of the data, not a failure.
template <typename Pointer, typename Transfer>
ssize_t Repeat(Pointer data, size_t size, bool stopAtEnd, size_t* got, Transfer transfer) {
    size_t done = 0;
    ssize_t result = 0;
    while (done < size) {
        const ssize_t n = transfer(data + done, size - done, done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && stopAtEnd) break;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            result = -1;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (got) *got = done;
    return result < 0 ? -1 : static_cast<ssize_t>(done);
}

// True when a read brought size bytes; an early end leaves errno 0.
bool Exactly(ssize_t count, size_t size) {
    if (count >= 0 && static_cast<size_t>(count) < size) errno = 0;
    return count >= 0 && static_cast<size_t>(count) == size;
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t size, size_t* written) {
    return Repeat(static_cast<const uint8_t*>(data), size, false, written,
                  [fd](const uint8_t* p, size_t n, size_t) { return ::write(fd, p, n); }) >= 0;
}

bool WriteAllAt(int fd, const void* data, size_t size, off_t offset, size_t* written) {
    return Repeat(static_cast<const uint8_t*>(data), size, false, written,
                  [fd, offset](const uint8_t* p, size_t n, size_t done) {
                      return ::pwrite(fd, p, n, offset + static_cast<off_t>(done));
                  }) >= 0;
}

bool SendAll(int fd, const void* data, size_t size) {
    return Repeat(static_cast<const uint8_t*>(data), size, false, nullptr,
                  [fd](const uint8_t* p, size_t n, size_t) {
                      return ::send(fd, p, n, MSG_NOSIGNAL);
                  }) >= 0;
}

ssize_t ReadFull(int fd, void* data, size_t size, size_t* got) {
    return Repeat(static_cast<uint8_t*>(data), size, true, got,
                  [fd](uint8_t* p, size_t n, size_t) { return ::read(fd, p, n); });
}

bool ReadExactly(int fd, void* data, size_t size) {
    return Exactly(ReadFull(fd, data, size), size);
}

bool ReadExactlyAt(int fd, void* data, size_t size, off_t offset) {
    const ssize_t count = Repeat(static_cast<uint8_t*>(data), size, true, nullptr,
                                 [fd, offset](uint8_t* p, size_t n, size_t done) {
                                     return ::pread(fd, p, n, offset + static_cast<off_t>(done));
                                 });
    return Exactly(count, size);
}

}  // namespace quendel
