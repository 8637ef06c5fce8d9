#pragma once
// The compression stage of the set stream, behind two small interfaces so that another
// compressor that still writes one zlib stream (several cores, a faster deflate) can take the
// place of the plain zlib one without touching the block code.
//
//   writer:  blocks ──> OutputStage ──> data sink   (stored as they are, or deflated)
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

// compress false: the pieces go to the sink unchanged. compress true: one zlib stream at the
// given level (0-9). Null with a reason in *error when the compressor cannot start.
std::unique_ptr<OutputStage> MakeOutputStage(bool compress, int level, ByteConsumer* sink,
                                             std::string* error);
std::unique_ptr<InputStage> MakeInputStage(bool compressed, ByteConsumer* next,
                                           std::string* error);

}  // namespace quendel
