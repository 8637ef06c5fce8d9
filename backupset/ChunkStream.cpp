/*
 * Runs set chunks through a worker pool in both directions while keeping their order. ChunkWriter
 * gathers plain bytes into an open slot through Space and Commit and hands each full slot to a
 * worker that calls SealChunk. It writes the stored chunks to the sink oldest first, and Finish
 * seals the remaining bytes as the final chunk. ChunkReader cuts incoming bytes into chunks by
 * their parsed heads, has workers call OpenChunk, and writes the plain results in order. Both keep
 * a FIFO of in-flight slots bounded by maxInFlight_ and reuse finished slots through a spare list.
 */
#include "backupset/ChunkStream.h"

#include <chrono>
#include <cstring>

#include "backupset/SetFormat2.h"

namespace quendel {

using namespace setformat2;

namespace {

constexpr size_t kChunksPerWorker = 2;

// Without blocking: has the task finished?
bool Ready(const std::future<void>& done) {
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

template <typename Slot>
std::unique_ptr<Slot> TakeSpare(std::vector<std::unique_ptr<Slot>>& spare) {
    // A reused slot keeps its buffers from earlier chunks; a new slot is made only when none is
    // spare.
    if (spare.empty()) return std::make_unique<Slot>();
    std::unique_ptr<Slot> slot = std::move(spare.back());
    spare.pop_back();
    return slot;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writer

struct ChunkWriter::Slot {
    uint32_t index = 0;
    bool final = false;
    ByteBuffer plain;  // the chunk size; the first length bytes hold the chunk
    size_t length = 0;
    ByteBuffer stored;
    Status result = Status::Ok();  // the worker's
    std::future<void> done;
};

ChunkWriter::ChunkWriter(const ChunkCodecSettings& settings, unsigned threads,
                         ByteSink* sink)
    : settings_(settings), sink_(sink), workers_(threads) {
    // With 4 threads up to 9 chunks are in flight, two per worker plus one; at that count Drain
    // blocks on the oldest instead of returning.
    maxInFlight_ = kChunksPerWorker * workers_.Threads() + 1;
    open_ = std::make_unique<Slot>();
    open_->plain.resize(settings_.chunkSize);
}

ChunkWriter::~ChunkWriter() = default;

bool ChunkWriter::Fail(std::string text) {
    failed_ = true;
    error_ = std::move(text);
    return false;
}

uint8_t* ChunkWriter::Space(size_t* room) {
    *room = failed_ ? 0 : settings_.chunkSize - fill_;
    return failed_ ? nullptr : open_->plain.data() + fill_;
}

bool ChunkWriter::Commit(size_t count) {
    if (failed_) return false;
    if (count > settings_.chunkSize - fill_)
        return Fail("More data was handed on than there was room for.");
    // With a chunk size of 1 MiB, a Commit that brings fill_ to exactly 1 MiB seals a non-final
    // chunk at once, so 2 MiB of data followed by Finish gives two full chunks and an empty final
    // one.
    fill_ += count;
    // A full chunk is never the final one: the set ends with a shorter chunk.
    return fill_ < settings_.chunkSize || Submit(false);
}

bool ChunkWriter::Finish() {
    if (failed_) return false;
    // Seals whatever is open as the final chunk, even with no bytes, then waits until every chunk
    // is in the sink.
    return Submit(true) && Drain(true);
}

bool ChunkWriter::Submit(bool final) {
    Slot* slot = open_.get();
    slot->index = nextIndex_++;
    slot->final = final;
    slot->length = fill_;
    const ChunkCodecSettings* settings = &settings_;
    // The lambda holds the slot by pointer; the slot stays owned by inFlight_ until Drain has
    // waited on its future.
    slot->done = workers_.Run([slot, settings] {
        slot->result = SealChunk(*settings, slot->index, slot->final, slot->plain.data(),
                                 slot->length, &slot->stored);
    });
    inFlight_.push_back(std::move(open_));
    // A spare or new slot becomes the open one at once, so Space always has a buffer to offer.
    open_ = TakeSpare(spare_);
    open_->plain.resize(settings_.chunkSize);
    fill_ = 0;
    return Drain(false);
}

bool ChunkWriter::Drain(bool all) {
    while (!inFlight_.empty()) {
        Slot& front = *inFlight_.front();
        // Without all, finished chunks at the front are written and the loop stops at the first
        // unfinished one, unless the in-flight limit is reached, in which case it waits for that
        // chunk; with all, it waits for every chunk.
        if (!all && inFlight_.size() < maxInFlight_ && !Ready(front.done)) break;
        front.done.get();
        if (!front.result.ok()) return Fail(front.result.message());
        if (Status status = sink_->Append(front.stored.data(), front.stored.size()); !status.ok())
            return Fail(SinkRefusal(status));
        spare_.push_back(std::move(inFlight_.front()));
        inFlight_.pop_front();
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reader

struct ChunkReader::Slot {
    ChunkHead head;
    ByteBuffer stored;
    ByteBuffer plain;
    Status result = Status::Ok();  // the worker's
    std::future<void> done;
};

ChunkReader::ChunkReader(const ChunkCodecSettings& settings, unsigned threads,
                         ByteSink* sink)
    : settings_(settings), sink_(sink), workers_(threads) {
    maxInFlight_ = kChunksPerWorker * workers_.Threads() + 1;
    open_ = std::make_unique<Slot>();
    // Only the header is read at first, because the chunk's stored size is known only once its
    // head is parsed.
    open_->stored.resize(kChunkHeaderSize);
}

ChunkReader::~ChunkReader() = default;

Status ChunkReader::Fail(std::string text) {
    failed_ = true;
    error_ = std::move(text);
    return Status::Error(error_);
}

Status ChunkReader::Feed(const uint8_t* data, size_t count) {
    if (failed_) return Status::Error(error_);
    while (count > 0) {
        if (sawFinal_) return Fail("Data follows the last chunk of the set.");
        // Until the header is complete the target is the header size; after that it is the whole
        // stored chunk, as sized by the parse below.
        size_t want = fill_ < kChunkHeaderSize ? kChunkHeaderSize : open_->stored.size();
        size_t take = std::min(want - fill_, count);
        std::memcpy(open_->stored.data() + fill_, data, take);
        fill_ += take;
        data += take;
        count -= take;
        if (fill_ == kChunkHeaderSize && want == kChunkHeaderSize) {
            // The head is checked against nextIndex_, the position this chunk must hold in the
            // set.
            if (Status parsed =
                    ParseChunkHead(settings_, open_->stored.data(), nextIndex_, &open_->head);
                !parsed.ok())
                return Fail(parsed.message());
            // With a storedLength of 0 the chunk is complete at once and is submitted just below.
            open_->stored.resize(kChunkHeaderSize + open_->head.storedLength);
        }
        if (fill_ == open_->stored.size() && fill_ >= kChunkHeaderSize) {
            if (Status submitted = Submit(); !submitted.ok()) return submitted;
        }
    }
    return Status::Ok();
}

Status ChunkReader::Submit() {
    Slot* slot = open_.get();
    // Once the final chunk is seen, any further byte makes Feed fail.
    sawFinal_ = slot->head.Final();
    ++nextIndex_;
    const ChunkCodecSettings* settings = &settings_;
    slot->done = workers_.Run([slot, settings] {
        slot->result = OpenChunk(*settings, slot->head, slot->stored.data(), &slot->plain);
    });
    inFlight_.push_back(std::move(open_));
    open_ = TakeSpare(spare_);
    open_->stored.resize(kChunkHeaderSize);
    fill_ = 0;
    return Drain(false);
}

Status ChunkReader::Drain(bool all) {
    while (!inFlight_.empty()) {
        Slot& front = *inFlight_.front();
        if (!all && inFlight_.size() < maxInFlight_ && !Ready(front.done)) break;
        front.done.get();
        if (!front.result.ok()) return Fail(front.result.message());
        // An empty plain result writes nothing but still counts as delivered.
        if (!front.plain.empty()) {
            if (Status status = sink_->Append(front.plain.data(), front.plain.size());
                !status.ok())
                return Fail(SinkRefusal(status));
        }
        ++delivered_;
        spare_.push_back(std::move(inFlight_.front()));
        inFlight_.pop_front();
    }
    return Status::Ok();
}

Status ChunkReader::Finish() {
    if (failed_) return Status::Error(error_);
    // Bytes left in the open slot mean the last chunk was cut short.
    if (fill_ > 0)
        return Fail("The set ends inside chunk " + std::to_string(nextIndex_) +
                    ": it is incomplete.");
    if (Status drained = Drain(true); !drained.ok()) return drained;
    // Every chunk was drained, but none was final: the set stops at a chunk boundary.
    if (!sawFinal_)
        return Fail("The set ends after chunk " + std::to_string(nextIndex_) +
                    " without its final chunk: it is incomplete.");
    return Status::Ok();
}

}  // namespace quendel
