#pragma once
// The stages of the set stream behind the block code. Compressed and encrypted sets are
// written through ChunkPipeline (several threads); plain sets through the stored output stage.
//
//   writer:  blocks ──> OutputStage ──> data sink   (plain sets, stored as they are)
//   reader:  stored bytes ──> InputStage ──> de-blocker   (as they are, or inflated)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quendel {

// Where a stage hands its bytes. Answers false to stop the stream.
class ByteConsumer {
public:
    virtual ~ByteConsumer() = default;
    virtual bool Take(const uint8_t* data, size_t count) = 0;
};

class OutputStage {
public:
    virtual ~OutputStage() = default;
    // One piece of the block sequence, given as two consecutive spans (a block header and its
    // payload, either possibly empty) so that a payload can come straight from the caller's
    // memory. last marks the final piece of the set. False when the stage or the sink failed.
    virtual bool Write(const uint8_t* head, size_t headLength, const uint8_t* body,
                       size_t bodyLength, bool last) = 0;
    virtual const std::string& Error() const = 0;
};

class InputStage {
public:
    virtual ~InputStage() = default;
    // Consecutive stored bytes; the block sequence goes to the consumer. False on damaged
    // data or a refusing consumer.
    virtual bool Feed(const uint8_t* data, size_t count) = 0;
    // The stored bytes are over: false when the stream is incomplete.
    virtual bool Finish() = 0;
    virtual const std::string& Error() const = 0;
};

// The pieces go to the sink unchanged.
std::unique_ptr<OutputStage> MakeStoredOutput(ByteConsumer* sink);
// compressed: one zlib stream, inflated with ISA-L (header and Adler-32 checked). Null with a
// reason in *error when the stage cannot start.
std::unique_ptr<InputStage> MakeInputStage(bool compressed, ByteConsumer* next,
                                           std::string* error);

}  // namespace quendel
