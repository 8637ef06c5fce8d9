#pragma once
// A ring of buffers in front of writer threads: the producer fills one buffer while the threads
// hand the filled ones to a sink (a pipe, a file, a device), so making the data and writing it
// go on at the same time. The producer waits only while every buffer is filled or being written.
//
// A failed write is sticky: from then on the sink is not called again, what is queued is dropped
// and the producer's calls answer false; the sink keeps why it failed. Cancel drops what is
// queued without a failure. An optional inspect stage sees every piece in stream order on a
// thread of its own before it is written (a running digest), so looking and writing overlap.
//
// The producer's calls (Write, Reserve, Commit, Submit, SubmitWith, Pending, TakeBack, Drain,
// Finish, Cancel) come from one thread; Failed may be asked from any.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quendel {

class RingWriter {
public:
    // One piece as the sink gets it: bytes of a buffer of the ring, followed in the stream by
    // caller memory handed over with SubmitWith (external, nullptr when there is none).
    struct Piece {
        const uint8_t* data = nullptr;
        size_t size = 0;
        uint64_t offset = 0;  // where data starts in the stream
        const uint8_t* external = nullptr;
        size_t externalSize = 0;
    };
    // Writes one piece; false when the write failed. Runs on a writer thread.
    using Sink = std::function<bool(const Piece&)>;

    struct Options {
        explicit Options(size_t bufferBytes = 1 << 20, int buffers = 4)
            : bufferBytes(bufferBytes), buffers(buffers) {}

        size_t bufferBytes;
        int buffers;
        // The buffers' memory aligned to this and offered huge pages (direct I/O pins fewer
        // pages then); 0: ordinary memory.
        size_t alignment = 0;
        // Threads that run the sink. With more than one, pieces may be written out of order
        // and at once: for a sink that writes each at its offset.
        int writers = 1;
        // Sees each piece in stream order before the sink does, on a thread of its own.
        std::function<void(const Piece&)> inspect;
        // Called on the producer's thread before a piece is queued, with the stream offset its
        // end reaches (to make room ahead of the writes).
        std::function<void(uint64_t end)> beforeQueue;
    };

    RingWriter(Options options, Sink sink);
    // Drops what is queued (as Cancel) and ends the threads.
    ~RingWriter();
    RingWriter(const RingWriter&) = delete;
    RingWriter& operator=(const RingWriter&) = delete;

    // False when not one buffer could be had (the object is then of no use).
    bool Ready() const { return !buffers_.empty(); }

    // Copies the bytes in; full buffers go to the writers. False (the bytes dropped) once a
    // write failed.
    bool Write(const void* data, size_t count);
    // Room for count (at most bufferBytes) contiguous bytes in the buffer being filled, which
    // is handed on first when it has less room left; fill them, then Commit.
    uint8_t* Reserve(size_t count);
    void Commit(size_t count);
    // Hands the buffer being filled to the writers now (nothing when it is empty).
    void Submit();
    // Hands the buffer being filled on together with caller memory that follows it in the
    // stream; the memory must stay as it is until Drain or Finish. Each such piece holds its
    // buffer until it is written, so at most `buffers` of them wait at a time.
    void SubmitWith(const uint8_t* external, size_t size);
    // Bytes in the buffer being filled.
    size_t Pending() const { return used_; }
    // Moves the last count pending bytes out into out, as if they had not been given.
    void TakeBack(void* out, size_t count);
    // Bytes given so far (external memory included, bytes taken back not).
    uint64_t Given() const { return offset_ + used_; }

    // Waits until everything handed on is written (or dropped); false once a write failed.
    bool Drain();
    // Hands on the buffer being filled, waits for every write and ends the threads; false
    // when a write failed.
    bool Finish();
    // Drops what is queued and what is being filled, and ends the threads.
    void Cancel();
    bool Failed();

private:
    struct Job {
        int buffer;
        Piece piece;
    };

    bool TakeBuffer();
    void Queue(const uint8_t* external, size_t size);
    void Stop();
    void Inspect();
    void Run();

    const Options options_;
    const Sink sink_;
    std::vector<uint8_t*> buffers_;
    int current_ = -1;     // the buffer being filled (producer only)
    size_t used_ = 0;      // producer only
    uint64_t offset_ = 0;  // where the buffer being filled goes in the stream (producer only)

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int> free_;
    std::deque<Job> toInspect_;
    std::deque<Job> toWrite_;
    int inFlight_ = 0;  // pieces handed on and not yet written or dropped
    bool stopping_ = false;
    bool inspected_ = false;  // the inspect stage has ended
    bool cancelled_ = false;
    bool failed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quendel
