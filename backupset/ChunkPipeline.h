#pragma once
// Runs a byte stream through worker threads chunk by chunk and hands the result to a sink in
// order: one ordinary zlib stream (see ChunkDeflate.h) when compressing, the prepared chunks
// themselves otherwise.
//
//   caller:   Fill() -> copy data into the chunk -> Submit(length, last)    (repeat)
//   workers:  prepare(chunk) (e.g. frame and encipher it) -> deflate it with the 32 KiB before
//             it as dictionary -> Adler-32 of the prepared bytes
//   caller:   finished chunks, in order, go to the sink from inside Fill() and Submit()
//
// The sink is only ever called on the caller's thread, inside Fill() and Submit(), so writing
// one chunk overlaps with compressing the next ones. Memory is fixed when the pipeline is made:
// a few chunk buffers per worker, nothing grows with the length of the stream. The output bytes
// depend only on the data and the chunk boundaries the caller chooses, never on the number of
// workers.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backupset/ByteBuffer.h"
#include "backupset/StreamStages.h"

namespace quendel {

class ChunkDeflater;

class ChunkPipeline {
public:
    struct Options {
        bool compress = true;   // false: prepared chunks go to the sink as they are
        int level = 6;          // 0-9 when compressing
        int threads = 1;        // worker threads, at least 1
        size_t chunkCapacity = 0;
    };
    // Runs on a worker thread (worker counts from 0 to threads - 1; calls with the same worker
    // number never overlap) before the chunk is compressed. May rewrite the chunk in place and
    // change *length (at most the capacity). A failure (with its reason) stops the pipeline.
    using Prepare =
        std::function<Status(int worker, uint64_t index, uint8_t* data, size_t* length, bool last)>;

    // prepare may be empty. sink must outlive the pipeline; the pipeline only appends to it.
    ChunkPipeline(const Options& options, Prepare prepare, ByteSink* sink);
    // Stops the workers; chunks not yet written are dropped.
    ~ChunkPipeline();
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;

    // Starts the workers. False with Error() when a compressor cannot be set up.
    bool Start();
    // The buffer (chunkCapacity bytes) for the next chunk; writes finished chunks meanwhile and
    // waits while every buffer is in use. Null after a failure.
    uint8_t* Fill();
    // Hands on the chunk Fill() gave, holding length bytes. Non-last chunks shorter than the
    // 32 KiB window give later chunks a shorter dictionary (still a valid stream). last: the
    // stream ends with this chunk; the call returns once everything is in the sink. False after
    // any failure (a worker's, the compressor's or the sink's).
    bool Submit(size_t length, bool last);

    const std::string& Error() const { return error_; }
    bool Failed() const { return failed_; }
    // Stored bytes handed to the sink so far, and the chunks among them.
    uint64_t BytesOut() const { return bytesOut_; }
    uint64_t ChunksOut() const { return chunksOut_; }

private:
    enum class State { kFree, kFilling, kQueued, kWorking, kDone };
    struct Slot {
        State state = State::kFree;
        uint64_t index = 0;
        bool last = false;
        bool prepared = false;       // prepare ran: the data is final (dictionary may be read)
        bool dictionaryUsed = false;  // the next chunk has taken its dictionary from here
        bool written = false;
        ByteBuffer data;
        size_t length = 0;
        ByteBuffer out;
        uint32_t adler = 1;
    };

    void Work(int worker);
    Slot* SlotOf(uint64_t index);
    // Writes finished chunks in order; with wait, waits for the next one first. Called
    // without the lock.
    bool Drain(bool wait);
    bool FailLocked(const std::string& text);
    void Release(Slot& slot);

    Options options_;
    Prepare prepare_;
    ByteSink* sink_;
    std::vector<std::unique_ptr<ChunkDeflater>> deflaters_;
    std::vector<Slot> slots_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool failed_ = false;
    std::string error_;

    // Caller's side.
    Slot* filling_ = nullptr;
    uint64_t nextIndex_ = 0;    // index of the next chunk to fill
    uint64_t nextQueued_ = 0;   // next chunk a worker takes
    uint64_t nextWrite_ = 0;    // next chunk to write to the sink
    bool headerWritten_ = false;
    bool ended_ = false;
    uint32_t adler_ = 1;
    uint64_t bytesOut_ = 0;
    uint64_t chunksOut_ = 0;
};

}  // namespace quendel
