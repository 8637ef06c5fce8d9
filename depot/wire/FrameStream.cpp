#include "depot/wire/FrameStream.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/System.h"

namespace quendel {

StopSignal::StopSignal() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

StopSignal::~StopSignal() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

void StopSignal::Raise() {
    if (raised_.exchange(true)) return;
    // Never read: the pipe stays readable, so every later poll sees it too.
    if (fds_[1] >= 0) (void)!::write(fds_[1], "x", 1);
}

bool StopSignal::Sleep(int64_t ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (Raised()) return false;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return true;
        pollfd p{fds_[0], POLLIN, 0};
        // Without a pipe the flag is looked at every 100 ms.
        if (fds_[0] < 0) p.fd = -1;
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, fds_[0] < 0 ? 100 : left)));
    }
}

FrameStream::FrameStream(int fd, int timeoutSeconds) : fd_(fd), timeoutMs_(timeoutSeconds * 1000) {}

FrameStream::~FrameStream() { CloseStream(); }

void FrameStream::CloseStream() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    up_ = false;
}

// Polls the socket for p->events and, when the stream watches a stop signal, that signal too;
// p->revents tells about the socket alone.
int FrameStream::PollWatching(pollfd* p, int waitMs) {
    if (!stop_ || stop_->Fd() < 0) return ::poll(p, 1, waitMs);
    pollfd both[2] = {*p, {stop_->Fd(), POLLIN, 0}};
    int r = ::poll(both, 2, waitMs);
    p->revents = both[0].revents;
    return r;
}

// Reads up to n bytes. Waits without limit while the peer stays silent (each quiet wait lasts
// the timeout), returns a partial count as soon as a wait brings nothing more, and fails (-3)
// on a socket error or when the peer has closed (16 quick empty events in a row).
int FrameStream::ReadSome(void* dest, int n) {
    char* out = static_cast<char*>(dest);
    // The bytes that are not filled read as zero (cleared on the way out, not up front).
    struct ZeroRest {
        char*& at;
        int& left;
        ~ZeroRest() {
            if (left > 0) std::memset(at, 0, static_cast<size_t>(left));
        }
    } zeroRest{out, n};
    int sum = 0;
    int fastCount = 0;
    uint32_t lastEmpty = 0;
    const uint32_t quietSince = TickCount();
    while (Connected() && n > 0) {
        if (Stopped()) return -3;
        // Try the read first; only wait when nothing is there.
        ssize_t got = ::recv(fd_, out, static_cast<size_t>(std::min(n, kMaxPayload)), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            int waitMs = timeoutMs_;
            if (idleLimitMs_ > 0 && sum == 0) {
                const int64_t left = idleLimitMs_ - static_cast<int64_t>(TickCount() - quietSince);
                if (left <= 0) {
                    idleTimedOut_ = true;
                    return -3;
                }
                waitMs = static_cast<int>(std::min<int64_t>(waitMs, left));
            }
            pollfd p{fd_, POLLIN, 0};
            int r = PollWatching(&p, waitMs);
            if (r < 0 && errno != EINTR) return -3;
            if (Stopped()) return -3;
            if (r > 0) {
                if (p.revents & (POLLERR | POLLNVAL)) return -3;
                got = ::recv(fd_, out, static_cast<size_t>(std::min(n, kMaxPayload)), MSG_DONTWAIT);
                if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -3;
            } else {
                got = 0;
            }
        } else if (got < 0) {
            return -3;
        }
        if (got > 0) {
            out += got;
            sum += static_cast<int>(got);
            n -= static_cast<int>(got);
            continue;
        }
        if (sum > 0) return sum;
        uint32_t now = TickCount();
        if (lastEmpty != 0 && now - lastEmpty < 100) {
            if (++fastCount > 15) return -3;
        } else {
            fastCount = 0;
        }
        lastEmpty = now == 0 ? 1 : now;
    }
    return Connected() ? sum : -3;
}

// Writes n bytes in pieces of at most 102400. A write that moves nothing after some bytes went
// returns the partial sum; the seventh empty write in a row without any progress fails (-3).
int FrameStream::WriteAll(const void* src, int n) {
    const char* in = static_cast<const char*>(src);
    int sum = 0;
    int emptyCount = 0;
    while (Connected() && n > 0) {
        if (Stopped()) return -3;
        ssize_t put = ::send(fd_, in, static_cast<size_t>(std::min(n, kMaxPayload)),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            int r = PollWatching(&p, timeoutMs_);
            if (r < 0 && errno != EINTR) return -3;
            if (Stopped()) return -3;
            put = 0;
            if (r > 0) {
                if (p.revents & (POLLERR | POLLNVAL | POLLHUP)) return -3;
                put = ::send(fd_, in, static_cast<size_t>(std::min(n, kMaxPayload)),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
                if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -3;
                if (put < 0) put = 0;
                // Ready but nothing went: count it, without spinning.
            }
        } else if (put < 0) {
            return -3;
        }
        if (put > 0) {
            in += put;
            sum += static_cast<int>(put);
            n -= static_cast<int>(put);
            emptyCount = 0;
            continue;
        }
        if (sum > 0) return sum;
        if (++emptyCount > writeRetryLimit_) return -3;
    }
    return sum;
}

int FrameStream::SendFrame(const void* data, int len) {
    uint32_t word = htonl(static_cast<uint32_t>(len));
    if (len <= 0 || !Connected()) {
        if (WriteAll(&word, 4) != 4) return -3;
        return len < 0 ? -3 : 0;
    }
    // Length word and payload leave in one call when the socket takes them; what is left goes
    // through WriteAll as two separate writes would.
    iovec parts[2] = {{&word, 4}, {const_cast<void*>(data), static_cast<size_t>(std::min(len, kMaxPayload))}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    ssize_t put = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -3;
        put = 0;
    }
    if (put < 4) {
        if (WriteAll(reinterpret_cast<char*>(&word) + put, 4 - static_cast<int>(put)) != 4 - put) return -3;
        put = 4;
    }
    int sent = static_cast<int>(put) - 4;
    if (sent < len && WriteAll(static_cast<const char*>(data) + sent, len - sent) != len - sent) return -3;
    return len;
}

int FrameStream::SendSignal(int value) {
    uint32_t word = htonl(static_cast<uint32_t>(value));
    return WriteAll(&word, 4);
}

int FrameStream::SendText(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return -3;
    n = std::min<int>(n, sizeof text - 1);
    return SendFrame(text, n);
}

int FrameStream::SendReply(bool ok, const char* text) { return SendText("%d%s", ok ? 1 : 0, text); }

int FrameStream::ReceiveFrame() {
    lastLength_ = -3;
    uint32_t word = 0;
    int got = ReadSome(&word, 4);
    if (got <= 0) return -2;
    if (got < 4) return -3;
    int len = static_cast<int>(ntohl(word));
    if (len > kMaxPayload) return -3;
    if (len < 0) {
        lastLength_ = len;
        return -1;
    }
    if (static_cast<size_t>(len) >= buffer_.size()) buffer_.resize(static_cast<size_t>(len) + 100);
    // Everything after the payload is zero; the payload part is filled (or zeroed) by ReadSome.
    std::fill(buffer_.begin() + len, buffer_.end(), 0);
    int pos = 0;
    while (pos < len) {
        int r = ReadSome(buffer_.data() + pos, std::min(len - pos, kMaxPayload));
        if (r < 0) return -3;
        pos += r;
    }
    lastLength_ = len;
    return len;
}

}  // namespace quendel
