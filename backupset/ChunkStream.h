#pragma once
// The chunk sequence of a format-2 set, as stream stages. Workers seal or open the chunks; the
// caller's thread hands the results on in chunk order, so the consumer sees one ordered stream
// and is only ever called on that thread.
//
//   writer:  plain bytes ──> ChunkWriter (cut, deflate + seal on workers) ──> stored chunks
//   reader:  stored bytes ──> ChunkReader (frame, open + inflate on workers) ──> plain bytes
//
// At most a few chunks per worker are in flight; a full pipeline makes Commit/Feed wait for the
// oldest chunk. After a failure the stage stays failed. Not thread-safe itself.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backupset/ChunkCodec.h"
#include "backupset/ChunkWorkers.h"
#include "backupset/StreamStages.h"

namespace quendel {

class ChunkWriter {
public:
    // settings.key (when set) and sink outlive the writer, which only appends to the sink.
    // threads 0: one per core.
    ChunkWriter(const ChunkCodecSettings& settings, unsigned threads, ByteSink* sink);
    ~ChunkWriter();

    // Room in the chunk being filled (*room bytes, at least one), to be written in place and
    // handed on with Commit(count <= *room). Null after a failure.
    uint8_t* Space(size_t* room);
    bool Commit(size_t count);
    // Seals the last (shorter, possibly empty) chunk with the final mark and hands on the rest.
    bool Finish();
    const std::string& Error() const { return error_; }
    uint64_t Chunks() const { return nextIndex_; }

private:
    struct Slot;
    bool Submit(bool final);
    bool Drain(bool all);
    bool Fail(std::string text);

    ChunkCodecSettings settings_;
    ByteSink* sink_;
    size_t maxInFlight_;
    std::unique_ptr<Slot> open_;  // the chunk being filled
    size_t fill_ = 0;             // plain bytes in it
    std::deque<std::unique_ptr<Slot>> inFlight_;
    std::vector<std::unique_ptr<Slot>> spare_;
    uint32_t nextIndex_ = 0;
    bool failed_ = false;
    std::string error_;
    ChunkWorkers workers_;  // last: joined before the slots go
};

class ChunkReader {
public:
    ChunkReader(const ChunkCodecSettings& settings, unsigned threads, ByteSink* sink);
    ~ChunkReader();

    // Fails with why (and stays failed) on damaged chunks or a refusing sink.
    Status Feed(const uint8_t* data, size_t count);
    // The stored bytes are over: fails unless the final chunk came and everything opened.
    Status Finish();
    uint64_t Chunks() const { return delivered_; }

private:
    struct Slot;
    Status Submit();
    Status Drain(bool all);
    Status Fail(std::string text);

    ChunkCodecSettings settings_;
    ByteSink* sink_;
    size_t maxInFlight_;
    std::unique_ptr<Slot> open_;  // the chunk being collected
    size_t fill_ = 0;
    std::deque<std::unique_ptr<Slot>> inFlight_;
    std::vector<std::unique_ptr<Slot>> spare_;
    uint32_t nextIndex_ = 0;
    uint64_t delivered_ = 0;
    bool sawFinal_ = false;
    bool failed_ = false;
    std::string error_;
    ChunkWorkers workers_;  // last: joined before the slots go
};

}  // namespace quendel
