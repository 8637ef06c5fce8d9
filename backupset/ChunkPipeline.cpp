/*
 * Coordinates one caller thread and a fixed set of workers over a ring of chunk slots guarded by
 * one mutex and one condition variable. A slot goes from free to filling (Fill), queued (Submit)
 * and working, where a worker prepares it and, when compressing, deflates it. It then becomes
 * done, and returns to free once Drain has written it and, when compressing, the next chunk has
 * read its tail as dictionary. Three counters keep order: nextIndex_ numbers chunks as they are
 * filled, nextQueued_ makes workers take them in index order, and nextWrite_ makes Drain write
 * them in index order. Start must run before Fill, and a failure sets failed_ once and wakes every
 * waiter.
 */
#include "backupset/ChunkPipeline.h"

#include <algorithm>

#include "backupset/ChunkDeflate.h"

namespace quendel {

ChunkPipeline::ChunkPipeline(const Options& options, Prepare prepare, ByteSink* sink)
    : options_(options), prepare_(std::move(prepare)), sink_(sink) {
    // Counts of 0 or less become 1, so a started pipeline always has a worker to take chunks.
    options_.threads = std::max(1, options_.threads);
}

ChunkPipeline::~ChunkPipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so no worker can test the flag and then begin waiting after the
        // notification below; every wait predicate tests stopping_ first.
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

bool ChunkPipeline::Start() {
    if (options_.chunkCapacity == 0) {
        error_ = "The chunk size must not be 0.";
        failed_ = true;
        return false;
    }
    if (options_.compress) {
        for (int i = 0; i < options_.threads; ++i) {
            deflaters_.push_back(std::make_unique<ChunkDeflater>(options_.level));
            // One deflater per worker, found by worker number in Work; if any cannot start, the
            // pipeline fails before a thread exists.
            if (!deflaters_.back()->Ready()) {
                error_ = deflaters_.back()->Error();
                failed_ = true;
                return false;
            }
        }
    }
    // Two chunks per worker keep every worker busy while the caller fills and writes; two more
    // cover the chunk being filled and one that still lends its tail as the next dictionary, and
    // two more let the workers run on while a busy machine keeps the caller waiting.
    slots_.resize(static_cast<size_t>(options_.threads) * 2 + 4);
    // Buffers are sized once here and slots_ never resizes afterwards, so Slot pointers held by
    // workers and by filling_ stay valid without the lock.
    for (Slot& slot : slots_) slot.data.resize(options_.chunkCapacity);
    for (int i = 0; i < options_.threads; ++i) workers_.emplace_back([this, i] { Work(i); });
    return true;
}

ChunkPipeline::Slot* ChunkPipeline::SlotOf(uint64_t index) {
    for (Slot& slot : slots_) {
        // Free slots keep stale indexes, so only slots in use are matched.
        if (slot.state != State::kFree && slot.index == index) return &slot;
    }
    return nullptr;
}

bool ChunkPipeline::FailLocked(const std::string& text) {
    // Only the first failure's text is kept; later failures just wake the waiters again.
    if (!failed_) {
        failed_ = true;
        error_ = text;
    }
    changed_.notify_all();
    return false;
}

void ChunkPipeline::Release(Slot& slot) {
    // A chunk's buffer stays until it is written and the next chunk no longer needs its tail.
    bool tailNeeded = options_.compress && !slot.last && !slot.dictionaryUsed;
    // Without compression, or for the last chunk, no tail is needed, so being written is enough to
    // free the slot.
    if (slot.state == State::kDone && slot.written && !tailNeeded) {
        slot.state = State::kFree;
        changed_.notify_all();
    }
}

void ChunkPipeline::Work(int worker) {
    ChunkDeflater* deflater = options_.compress ? deflaters_[worker].get() : nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Slot* slot = nullptr;
        changed_.wait(lock, [&] {
            if (stopping_ || failed_) return true;
            // Workers take chunks strictly in index order, so when chunk n is taken, chunk n - 1
            // already belongs to a worker and the dictionary wait below ends once that worker
            // prepares it.
            slot = SlotOf(nextQueued_);
            return slot != nullptr && slot->state == State::kQueued;
        });
        if (stopping_ || failed_) return;
        ++nextQueued_;
        slot->state = State::kWorking;
        const uint64_t index = slot->index;
        const bool last = slot->last;
        size_t length = slot->length;
        // Prepare runs without the lock: the slot is in kWorking, a state only this worker
        // changes, so its buffer belongs to this worker meanwhile.
        lock.unlock();

        Status prepared =
            prepare_ ? prepare_(worker, index, slot->data.data(), &length, last) : Status::Ok();
        // prepare may grow the chunk in place, but not past its buffer, or later reads would run
        // beyond it.
        if (prepared.ok() && length > options_.chunkCapacity)
            prepared = Status::Error("A prepared chunk outgrew its buffer.");
        lock.lock();
        if (!prepared.ok()) {
            FailLocked(prepared.message().empty() ? "Preparing the data failed." : prepared.message());
            return;
        }
        slot->length = length;
        slot->prepared = true;
        // Wakes the worker of the following chunk, which may be waiting for this one to be
        // prepared.
        changed_.notify_all();

        if (deflater != nullptr) {
            Slot* previous = nullptr;
            if (index > 0) {
                // Chunk index - 1 cannot have been freed meanwhile, because Release keeps it until
                // dictionaryUsed is set below.
                changed_.wait(lock, [&] {
                    if (stopping_ || failed_) return true;
                    previous = SlotOf(index - 1);
                    return previous != nullptr && previous->prepared;
                });
                if (stopping_ || failed_) return;
            }
            lock.unlock();
            const uint8_t* dictionary = nullptr;
            size_t dictionaryLength = 0;
            if (previous != nullptr) {
                // The last 32 KiB of the previous prepared chunk, or all of it when shorter. A
                // 100000-byte chunk gives 32768 bytes from offset 67232, and a 1000-byte chunk
                // gives all 1000.
                dictionaryLength = std::min(previous->length, kDeflateWindow);
                dictionary = previous->data.data() + previous->length - dictionaryLength;
            }
            slot->out.clear();
            bool ok = deflater->Compress(dictionary, dictionaryLength, slot->data.data(), length,
                                         last, &slot->out);
            // The sum covers the prepared bytes, the same bytes that were deflated, so Drain can
            // join the chunk sums into the stream's trailer.
            uint32_t adler = Adler32(1, slot->data.data(), length);
            lock.lock();
            if (!ok) {
                FailLocked(deflater->Error());
                return;
            }
            slot->adler = adler;
            if (previous != nullptr) {
                // Only from now on may the previous chunk be freed, and only if it has already
                // been written.
                previous->dictionaryUsed = true;
                Release(*previous);
            }
        }
        slot->state = State::kDone;
        changed_.notify_all();
    }
}

bool ChunkPipeline::Drain(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (failed_) return false;
        Slot* slot = SlotOf(nextWrite_);
        // Only chunk nextWrite_ is written, so the output follows index order even when later
        // chunks finish first.
        if (slot == nullptr || slot->state != State::kDone) {
            if (!wait) return true;
            changed_.wait(lock);
            continue;
        }
        wait = false;  // one chunk written is progress enough for a waiting caller
        lock.unlock();
        // The chunk's bytes no longer change: they are written without the lock.
        Status status = Status::Ok();
        auto append = [&](const uint8_t* data, size_t count) {
            if (!status.ok()) return;
            status = sink_->Append(data, count);
            if (status.ok()) bytesOut_ += count;
        };
        if (options_.compress) {
            // The two-byte zlib header goes out once, before the first chunk's deflate data.
            if (!headerWritten_) {
                uint8_t header[2];
                ZlibHeader(options_.level, header);
                append(header, sizeof header);
                headerWritten_ = true;
            }
            if (!slot->out.empty()) append(slot->out.data(), slot->out.size());
            // Joins this chunk's sum onto the running sum, using its prepared length, the count
            // that was summed.
            adler_ = Adler32Combine(adler_, slot->adler, slot->length);
            if (slot->last) {
                // The Adler-32 trailer is big-endian and follows the final block of the last
                // chunk.
                uint8_t trailer[4] = {static_cast<uint8_t>(adler_ >> 24),
                                      static_cast<uint8_t>(adler_ >> 16),
                                      static_cast<uint8_t>(adler_ >> 8),
                                      static_cast<uint8_t>(adler_)};
                append(trailer, sizeof trailer);
            }
        } else if (slot->length > 0) {
            append(slot->data.data(), slot->length);
        }
        lock.lock();
        // A sink failure fails the whole pipeline, and the chunk is left unwritten.
        if (!status.ok()) return FailLocked(SinkRefusal(status));
        if (slot->last) ended_ = true;
        ++chunksOut_;
        ++nextWrite_;
        slot->written = true;
        // Frees the slot now, unless the next chunk has yet to take its tail.
        Release(*slot);
    }
}

uint8_t* ChunkPipeline::Fill() {
    // Calls repeated before Submit return the same buffer.
    if (filling_ != nullptr) return filling_->data.data();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An empty worker list means Start did not run or failed; after the last chunk has
            // been written, nothing more may be filled.
            if (failed_ || ended_ || workers_.empty()) return nullptr;
            for (Slot& slot : slots_) {
                if (slot.state != State::kFree) continue;
                // Every flag left over from the slot's previous chunk is reset, since Release
                // leaves them as they were.
                slot.state = State::kFilling;
                slot.index = nextIndex_;
                slot.last = false;
                slot.prepared = false;
                slot.dictionaryUsed = false;
                slot.written = false;
                slot.length = 0;
                filling_ = &slot;
                return slot.data.data();
            }
        }
        // With every slot in use, writing the next finished chunk, or waiting for it, is what
        // frees one.
        if (!Drain(true)) return nullptr;
    }
}

bool ChunkPipeline::Submit(size_t length, bool last) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_) return false;
        if (filling_ == nullptr || length > options_.chunkCapacity)
            return FailLocked("A chunk was handed on without a buffer, or overfilled.");
        filling_->length = length;
        filling_->last = last;
        filling_->state = State::kQueued;
        filling_ = nullptr;
        // The index advances at hand-off, so indexes follow the order of the Submit calls.
        ++nextIndex_;
    }
    changed_.notify_all();
    // A non-last chunk only writes what has already finished; the last one loops until Drain has
    // written it and set ended_.
    if (!last) return Drain(false);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failed_) return false;
            if (ended_) return true;
        }
        if (!Drain(true)) return false;
    }
}

}  // namespace quendel
