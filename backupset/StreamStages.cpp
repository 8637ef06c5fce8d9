#include "backupset/StreamStages.h"

#include <isa-l/igzip_lib.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "backupset/SetFormat.h"

namespace quendel {
namespace {

class StoredOutput final : public OutputStage {
public:
    explicit StoredOutput(ByteSink* sink) : sink_(sink) {}
    Status Write(const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength,
                 bool) override {
        if (headLength > 0) {
            if (Status status = sink_->Append(head, headLength); !status.ok()) return Fail(status);
        }
        if (bodyLength > 0) {
            if (Status status = sink_->Append(body, bodyLength); !status.ok()) return Fail(status);
        }
        return Status::Ok();
    }

private:
    static Status Fail(const Status& status) { return Status::Error(SinkRefusal(status)); }
    ByteSink* sink_;
};

class StoredInput final : public InputStage {
public:
    explicit StoredInput(ByteSink* next) : next_(next) {}
    Status Feed(const uint8_t* data, size_t count) override {
        return count > 0 ? next_->Append(data, count) : Status::Ok();
    }
    Status Finish() override { return Status::Ok(); }

private:
    ByteSink* next_;
};

// Inflates with ISA-L, which reads the zlib wrapper itself: the header (a preset dictionary is
// refused, the format never uses one) and the Adler-32 trailer, checked against the data.
class InflateInput final : public InputStage {
public:
    explicit InflateInput(ByteSink* next)
        : next_(next), state_(std::make_unique<inflate_state>()), out_(setformat::kZlibBufferSize) {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_ZLIB;
    }
    Status Feed(const uint8_t* data, size_t count) override {
        while (count > 0) {
            if (ended_) return Fail("Data follows the end of the compressed stream.");
            size_t take = count > UINT32_MAX ? UINT32_MAX : count;
            state_->next_in = const_cast<uint8_t*>(data);
            state_->avail_in = static_cast<uint32_t>(take);
            do {
                state_->next_out = out_.data();
                state_->avail_out = static_cast<uint32_t>(out_.size());
                int result = isal_inflate(state_.get());
                switch (result) {
                    case ISAL_DECOMP_OK: break;
                    case ISAL_INCORRECT_CHECKSUM:
                        return Fail("The compressed data is damaged: its checksum does not match.");
                    case ISAL_NEED_DICT:
                    case ISAL_INVALID_BLOCK:
                    case ISAL_INVALID_SYMBOL:
                    case ISAL_INVALID_LOOKBACK:
                    case ISAL_INVALID_WRAPPER:
                    case ISAL_UNSUPPORTED_METHOD: return Fail("The compressed data is damaged.");
                    default: return Fail("The decompressor failed.");
                }
                size_t produced = out_.size() - state_->avail_out;
                if (produced > 0) {
                    if (Status status = next_->Append(out_.data(), produced); !status.ok())
                        return status;
                }
                if (state_->block_state == ISAL_BLOCK_FINISH) {
                    ended_ = true;
                    // Bytes read ahead into the bit buffer count as input left over too.
                    if (state_->avail_in > 0 || state_->read_in_length >= 8)
                        return Fail("Data follows the end of the compressed stream.");
                    break;
                }
            } while (state_->avail_out == 0 || state_->avail_in > 0);
            data += take;
            count -= take;
        }
        return Status::Ok();
    }
    Status Finish() override {
        if (!ended_) return Fail("The compressed data ends early: the set is incomplete.");
        return Status::Ok();
    }

private:
    static Status Fail(const char* text) { return Status::Error(text); }
    ByteSink* next_;
    std::unique_ptr<inflate_state> state_;
    std::vector<uint8_t> out_;
    bool ended_ = false;
};

}  // namespace

std::string SinkRefusal(const Status& status) {
    return status.message().empty() ? std::string("The data sink refused the backup data.")
                                    : status.message();
}

std::unique_ptr<OutputStage> MakeStoredOutput(ByteSink* sink) {
    return std::make_unique<StoredOutput>(sink);
}

std::unique_ptr<InputStage> MakeInputStage(bool compressed, ByteSink* next) {
    if (!compressed) return std::make_unique<StoredInput>(next);
    return std::make_unique<InflateInput>(next);
}

}  // namespace quendel
