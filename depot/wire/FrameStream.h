#pragma once
// The framed stream of one storage connection: every exchange is a 4-byte big-endian signed
// length word followed by that many payload bytes; a negative length is a signal with nothing
// after it. Used by the server (one per session) and by the client library.
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace quendel {

// Raised once to end the waits of everything that watches it (a server stopping): the reads and
// writes of a watching stream fail (-3) at once instead of waiting for the peer, and Sleep ends.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void Raise();
    bool Raised() const { return raised_.load(); }
    // Readable once raised (to poll beside a socket).
    int Fd() const { return fds_[0]; }
    // Sleeps for ms; false when the signal was raised before or meanwhile.
    bool Sleep(int64_t ms) const;

private:
    std::atomic<bool> raised_{false};
    int fds_[2] = {-1, -1};
};

class FrameStream {
public:
    static constexpr int kMaxPayload = 102400;
    static constexpr int kEndSignal = -1;
    // In the data phase of "createset": the next data frame replaces the first bytes of the file
    // (the set's header, complete only once the backup ended).
    static constexpr int kHeadSignal = -4;

    // Takes over the connected socket fd (closed by CloseStream or the destructor).
    FrameStream(int fd, int timeoutSeconds);
    ~FrameStream();
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;

    // Sends one data frame: L on success, -3 on failure. L = 0 sends the length word alone.
    int SendFrame(const void* data, int len);
    // Sends a negative length word alone.
    int SendSignal(int value);
    // printf-formats into a 2048-byte buffer and sends the text (no zero byte).
    int SendText(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // "%d%s" with 1 or 0.
    int SendReply(bool ok, const char* text);

    // Receives one frame: >0 payload length; 0 empty frame; -1 signal (value in LastLength());
    // -2 the length word could not be read; -3 the frame failed after that.
    int ReceiveFrame();
    // The payload of the last frame followed by zero bytes, read as a zero-terminated string.
    const char* Text() const { return buffer_.empty() ? "" : buffer_.data(); }
    const char* Data() const { return buffer_.data(); }
    int LastLength() const { return lastLength_; }

    // The low-level read and write: see the .cpp for the exact results.
    int ReadSome(void* dest, int n);
    int WriteAll(const void* src, int n);

    // A read that sees nothing for limitMs fails (-3) and marks the stream idle; 0 (the
    // default) waits without limit.
    void SetIdleLimit(int64_t limitMs) { idleLimitMs_ = limitMs; }
    int64_t IdleLimit() const { return idleLimitMs_; }
    bool IdleTimedOut() const { return idleTimedOut_; }

    // Ends every read and write of this stream once stop is raised (borrowed; may be null).
    void Watch(const StopSignal* stop) { stop_ = stop; }
    const StopSignal* Watched() const { return stop_; }

    void CloseStream();
    bool Connected() const { return fd_ >= 0 && up_; }
    int Fd() const { return fd_; }

private:
    bool Stopped() const { return stop_ != nullptr && stop_->Raised(); }
    int PollWatching(pollfd* p, int waitMs);

    int fd_;
    bool up_ = true;
    int timeoutMs_;
    int lastLength_ = 0;
    int writeRetryLimit_ = 6;
    int64_t idleLimitMs_ = 0;
    bool idleTimedOut_ = false;
    const StopSignal* stop_ = nullptr;
    std::vector<char> buffer_;
};

}  // namespace quendel
