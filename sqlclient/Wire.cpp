/*
 * Encodes and decodes the client protocol and moves its frames over a socket. WireWriter appends
 * big-endian integers and length-prefixed strings to its own buffer. WireReader walks a borrowed
 * buffer with a cursor and returns false rather than read past the end. Frames are a 4-byte
 * big-endian length and then the payload. ReadFrameEx is the core reader: ReadFrame wraps it, and
 * DiscardBytes lets a caller skip the unread payload of a frame reported TooLarge so the next
 * header is read in step. Socket reads go through RecvAll, which polls before each recv when a
 * deadline is set.
 */
#include "sqlclient/Wire.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Io.h"
#include "sqlclient/Pipe.h"

namespace quendel::sql {

// Most significant byte first, so 0x00000105 appends 00 00 01 05; WireReader::U32 reads back in
// exactly this order.
void WireWriter::U32(uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    data_.append(b, 4);
}

// A string is its byte length as a U32 followed by its raw bytes, with no terminator.
void WireWriter::Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    data_ += s;
}

bool WireReader::U8(uint8_t* v) {
    if (pos_ + 1 > data_.size()) return false;
    *v = static_cast<uint8_t>(data_[pos_++]);
    return true;
}

bool WireReader::U32(uint32_t* v) {
    if (pos_ + 4 > data_.size()) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(data_.data() + pos_);
    *v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    pos_ += 4;
    return true;
}

bool WireReader::I32(int32_t* v) {
    uint32_t u;
    if (!U32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
}

bool WireReader::Str(std::string* s) {
    uint32_t n;
    // Comparing with the bytes left instead of computing pos_ + n cannot overflow; on a too-long
    // length the cursor stays just after the length field.
    if (!U32(&n) || n > data_.size() - pos_) return false;
    s->assign(data_, pos_, n);
    pos_ += n;
    return true;
}

namespace {

// deadlineMs is an absolute steady-clock time in milliseconds, or negative for no limit; poll
// waits only for the time still left before each recv, so the whole transfer shares one budget. A
// peer close (recv returns 0), an error or the deadline all give false, and how much was read
// before is not reported.
bool RecvAll(int fd, char* p, size_t n, int64_t deadlineMs) {
    while (n > 0) {
        if (deadlineMs >= 0) {
            int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
            if (now >= deadlineMs) return false;
            pollfd pfd{fd, POLLIN, 0};
            int r = poll(&pfd, 1, static_cast<int>(deadlineMs - now));
            // A signal interrupting poll retries with the remaining time computed again.
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
        }
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

bool WriteFrame(int fd, const std::string& payload) {
    uint32_t n = static_cast<uint32_t>(payload.size());
    char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return SendAll(fd, head, 4) && SendAll(fd, payload.data(), payload.size());
}

bool ReadFrame(int fd, std::string* payload, uint32_t maxFrame, int timeoutMs) {
    uint32_t length = 0;
    return ReadFrameEx(fd, payload, maxFrame, timeoutMs, &length) == FrameStatus::Ok;
}

bool DiscardBytes(int fd, uint64_t n) {
    char buf[65536];
    while (n > 0) {
        size_t step = n < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf);
        // No deadline here: skipping waits as long as the peer takes to send.
        if (!RecvAll(fd, buf, step, -1)) return false;
        n -= step;
    }
    return true;
}

FrameStatus ReadFrameEx(int fd, std::string* payload, uint32_t maxFrame, int timeoutMs,
                        uint32_t* length) {
    // The deadline is fixed once, so timeoutMs bounds header and payload together: with 1000 ms, a
    // header that took 900 ms leaves 100 ms for the payload.
    int64_t deadline = -1;
    if (timeoutMs >= 0)
        deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count() +
                   timeoutMs;
    uint8_t head[4];
    if (!RecvAll(fd, reinterpret_cast<char*>(head), 4, deadline)) return FrameStatus::Closed;
    uint32_t n = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) |
                 head[3];
    *length = n;
    // The length is stored before the size check so a TooLarge caller knows how many bytes
    // DiscardBytes must skip; a timeout is reported as Closed.
    if (n > maxFrame) return FrameStatus::TooLarge;
    payload->resize(n);
    if (n > 0 && !RecvAll(fd, payload->data(), n, deadline)) return FrameStatus::Closed;
    return FrameStatus::Ok;
}

}  // namespace quendel::sql
