#pragma once
// The stages of the set stream behind the block code. Compressed and encrypted sets are
// written through ChunkPipeline (several threads); plain sets through the stored output stage.
//
//   writer:  blocks ──> OutputStage ──> data sink   (plain sets, stored as they are)
//   reader:  stored bytes ──> InputStage ──> de-blocker   (as they are, or inflated)
//
// Every stage hands its bytes on to a ByteSink with Append (the set writer's destination, the
// reader's plain-data sink, or the next stage); a refused Append stops the stream. The stages
// never finish or abort the sink they were given: that stays with whoever made it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ByteSink.h"

namespace quendel {

// Why a sink refused bytes, for a stage's error: the sink's own reason, or a general one when
// it gave none.
std::string SinkRefusal(const Status& status);

class OutputStage {
public:
    virtual ~OutputStage() = default;
    // One piece of the block sequence, given as two consecutive spans (a block header and its
    // payload, either possibly empty) so that a payload can come straight from the caller's
    // memory. last marks the final piece of the set. Fails when the stage or the sink failed.
    virtual Status Write(const uint8_t* head, size_t headLength, const uint8_t* body,
                         size_t bodyLength, bool last) = 0;
};

class InputStage {
public:
    virtual ~InputStage() = default;
    // Consecutive stored bytes; the block sequence goes to the next stage. Fails on damaged
    // data or a refusing next stage (with its reason).
    virtual Status Feed(const uint8_t* data, size_t count) = 0;
    // The stored bytes are over: fails when the stream is incomplete.
    virtual Status Finish() = 0;
};

// The pieces go to the sink unchanged.
std::unique_ptr<OutputStage> MakeStoredOutput(ByteSink* sink);
// compressed: one zlib stream, inflated with ISA-L (header and Adler-32 checked).
std::unique_ptr<InputStage> MakeInputStage(bool compressed, ByteSink* next);

}  // namespace quendel
