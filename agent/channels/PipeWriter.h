#pragma once
// Writes a byte stream to a pipe on a thread of its own, so that making the data (reading the
// set, inflating, deciphering) and copying it into the pipe go on at the same time.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/RingWriter.h"

namespace quendel::agent {

class PipeWriter {
public:
    // fd stays the caller's: it is written to, never closed.
    explicit PipeWriter(int fd);
    // Writes what is still queued, then ends the thread.
    ~PipeWriter();
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

    // Queues a copy of the bytes; waits only while every buffer is queued. After a failed
    // write the bytes are dropped.
    void Write(const uint8_t* data, size_t count);
    // Waits until everything queued is written. False when a write failed (the reader went
    // away); what came after it was dropped.
    bool Finish();
    // Bytes the pipe took so far.
    uint64_t Written() const { return written_.load(); }

private:
    static constexpr size_t kBufferSize = 1 << 20;
    static constexpr int kBuffers = 4;

    bool Put(const RingWriter::Piece& piece);

    const int fd_;
    std::atomic<uint64_t> written_{0};
    RingWriter ring_;  // last: its thread uses the members above
};

}  // namespace quendel::agent
