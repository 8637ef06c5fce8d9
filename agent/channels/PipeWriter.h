#pragma once
// Writes a byte stream to a pipe on a thread of its own, so that making the data (reading the
// set, inflating, deciphering) and copying it into the pipe go on at the same time.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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
    uint64_t Written();

private:
    static constexpr size_t kBufferSize = 1 << 20;
    static constexpr int kBuffers = 4;

    void Submit();
    void Run();

    int fd_;
    std::vector<uint8_t> buffers_[kBuffers];
    int current_ = -1;
    size_t used_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int> free_;
    std::deque<std::pair<int, size_t>> queued_;
    bool busy_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    uint64_t written_ = 0;
    std::thread thread_;
};

}  // namespace quendel::agent
