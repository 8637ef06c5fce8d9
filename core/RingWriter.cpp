/*
 * A producer thread fills buffers from a fixed ring while writer threads hand the filled ones to
 * the sink, optionally after a separate inspect thread has seen them. Buffers move between the
 * free_ deque, the current_ slot, and jobs in toInspect_ and toWrite_, always as indices into
 * buffers_. One mutex and one condition variable guard every queue and flag, and every change
 * wakes all waiters. Stop sets stopping_ and joins the threads. The inspect thread leaves only
 * when its queue is empty, and the writers leave only when toWrite_ is empty and inspection has
 * ended, so every job queued before Stop still reaches a writer.
 */
#include "core/RingWriter.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quendel {

RingWriter::RingWriter(Options options, Sink sink)
    : options_(std::move(options)), sink_(std::move(sink)) {
    // A failed allocation ends the loop, leaving fewer buffers than asked for; with none at all,
    // Ready is false and no thread is started.
    for (int i = 0; i < options_.buffers; ++i) {
        void* memory = nullptr;
        if (options_.alignment > 0) {
            // The madvise result is not checked, since huge pages are only offered.
            if (::posix_memalign(&memory, options_.alignment, options_.bufferBytes) != 0) break;
            ::madvise(memory, options_.bufferBytes, MADV_HUGEPAGE);
        } else {
            memory = std::malloc(options_.bufferBytes);
            if (memory == nullptr) break;
        }
        buffers_.push_back(static_cast<uint8_t*>(memory));
        free_.push_back(i);
    }
    if (buffers_.empty()) return;
    if (options_.inspect) {
        threads_.emplace_back([this] { Inspect(); });
    } else {
        // Without an inspect stage there is nothing to wait for, so the writers' exit test depends
        // only on stopping_.
        inspected_ = true;
    }
    // At least one writer runs, even when writers is 0 or negative.
    for (int i = 0; i < std::max(1, options_.writers); ++i) threads_.emplace_back([this] { Run(); });
}

RingWriter::~RingWriter() {
    Cancel();
    for (uint8_t* buffer : buffers_) std::free(buffer);
}

// The bytes are copied in chunks. With a 1 MiB buffer (1048576 bytes) holding 1000000 and count
// 100000, the first take is 48576, which fills the buffer and queues it, and the next pass takes a
// fresh buffer for the remaining 51424. A failure noticed after copying still makes the call
// answer false.
bool RingWriter::Write(const void* data, size_t count) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (count > 0) {
        if (current_ < 0 && !TakeBuffer()) return false;
        const size_t take = std::min(count, options_.bufferBytes - used_);
        std::memcpy(buffers_[current_] + used_, bytes, take);
        used_ += take;
        bytes += take;
        count -= take;
        if (used_ == options_.bufferBytes) Submit();
    }
    return !Failed();
}

uint8_t* RingWriter::Reserve(size_t count) {
    // With count 0 this never submits; it only makes sure a buffer is current, which is what
    // SubmitWith relies on.
    if (current_ >= 0 && used_ + count > options_.bufferBytes) Submit();
    if (current_ < 0) {
        // Even after a failure: the caller fills what it asked for (the bytes are dropped).
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !free_.empty(); });
        current_ = free_.front();
        free_.pop_front();
        used_ = 0;
    }
    return buffers_[current_] + used_;
}

// count must not exceed the room Reserve returned; nothing here checks it.
void RingWriter::Commit(size_t count) { used_ += count; }

// An empty buffer goes straight back to free_ without a job, so the sink never gets an empty ring
// piece from Submit.
void RingWriter::Submit() {
    if (current_ < 0) return;
    if (used_ > 0) {
        Queue(nullptr, 0);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(current_);
    current_ = -1;
}

// Reserve(0) makes sure a buffer is current (waiting for one if needed), so the job always has a
// buffer index to free; the ring part of the piece may be empty, with only external bytes.
void RingWriter::SubmitWith(const uint8_t* external, size_t size) {
    Reserve(0);
    Queue(external, size);
}

// Requires a current buffer and count no larger than used_; Given() shrinks by count.
void RingWriter::TakeBack(void* out, size_t count) {
    if (count == 0) return;
    used_ -= count;
    std::memcpy(out, buffers_[current_] + used_, count);
}

// inFlight_ falls only in Run, after the sink returned or the job was skipped.
bool RingWriter::Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return inFlight_ == 0; });
    return !failed_;
}

bool RingWriter::Finish() {
    Submit();
    Stop();
    return !Failed();
}

// cancelled_ makes both stages skip the remaining jobs while still recycling their buffers and
// counting them down, so Drain and Stop still end.
void RingWriter::Cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        if (current_ >= 0) free_.push_back(current_);
    }
    current_ = -1;
    used_ = 0;
    Stop();
}

bool RingWriter::Failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
}

// Unlike Reserve, this wait also ends on a failure, so Write can answer false instead of blocking.
bool RingWriter::TakeBuffer() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty() || failed_; });
    if (failed_) return false;
    current_ = free_.front();
    free_.pop_front();
    used_ = 0;
    return true;
}

// Hands the buffer being filled (and external memory after it) to the threads.
void RingWriter::Queue(const uint8_t* external, size_t size) {
    // The piece takes offset_ before it advances. With offset_ 0, used_ 4096 and size 512, the
    // piece starts at 0, offset_ becomes 4608 and beforeQueue gets 4608.
    Job job{current_, {buffers_[current_], used_, offset_, external, size}};
    offset_ += used_ + size;
    if (options_.beforeQueue) options_.beforeQueue(offset_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        (options_.inspect ? toInspect_ : toWrite_).push_back(job);
        // Counted once per piece here and counted down once in Run, whatever path the job takes.
        ++inFlight_;
    }
    changed_.notify_all();
    // The buffer now belongs to the job; the next write needs another from free_.
    current_ = -1;
    used_ = 0;
}

// Joining only joinable threads lets a second call, such as the destructor's after Finish, do
// nothing.
void RingWriter::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void RingWriter::Inspect() {
    for (;;) {
        Job job{};
        bool skip;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !toInspect_.empty() || stopping_; });
            // This exits only on an empty queue, so jobs queued before stopping_ are still passed
            // on.
            if (toInspect_.empty()) {
                inspected_ = true;
                changed_.notify_all();
                return;
            }
            job = toInspect_.front();
            toInspect_.pop_front();
            // A skipped job is still forwarded to toWrite_, so a writer frees its buffer and
            // counts it down.
            skip = failed_ || cancelled_;
        }
        if (!skip) options_.inspect(job.piece);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            toWrite_.push_back(job);
        }
        changed_.notify_all();
    }
}

void RingWriter::Run() {
    for (;;) {
        Job job{};
        bool skip;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Writers also wait for inspected_, since the inspect thread may still push jobs after
            // stopping_ is set.
            changed_.wait(lock, [this] { return !toWrite_.empty() || (stopping_ && inspected_); });
            if (toWrite_.empty()) return;
            job = toWrite_.front();
            toWrite_.pop_front();
            skip = failed_ || cancelled_;
        }
        // A skipped job counts as written, so the sink is not called and failed_ is not set.
        const bool ok = skip || sink_(job.piece);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!ok) failed_ = true;
            // The buffer returns to free_ even after a failed write.
            free_.push_back(job.buffer);
            --inFlight_;
        }
        changed_.notify_all();
    }
}

}  // namespace quendel
