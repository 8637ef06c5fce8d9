#include "backupset/StreamStages.h"

#include <zlib.h>

#include <climits>
#include <vector>

#include "backupset/SetFormat.h"

namespace quendel {
namespace {

class StoredOutput final : public OutputStage {
public:
    explicit StoredOutput(ByteConsumer* sink) : sink_(sink) {}
    bool Write(const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength,
               bool) override {
        if (headLength > 0 && !sink_->Take(head, headLength)) return Fail();
        if (bodyLength > 0 && !sink_->Take(body, bodyLength)) return Fail();
        return true;
    }
    const std::string& Error() const override { return error_; }

private:
    bool Fail() {
        error_ = "The data sink refused the backup data.";
        return false;
    }
    ByteConsumer* sink_;
    std::string error_;
};

class DeflateOutput final : public OutputStage {
public:
    explicit DeflateOutput(ByteConsumer* sink) : sink_(sink), out_(setformat::kZlibBufferSize) {}
    ~DeflateOutput() override {
        if (started_) deflateEnd(&stream_);
    }
    bool Start(int level) {
        if (deflateInit(&stream_, level) != Z_OK) {
            error_ = "The compressor could not be started.";
            return false;
        }
        started_ = true;
        return true;
    }
    bool Write(const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength,
               bool last) override {
        if (finished_) {
            error_ = "The compressed stream is already finished.";
            return false;
        }
        // The stream is finished with the last span of the last piece.
        bool headEnds = last && bodyLength == 0;
        if ((headLength > 0 || headEnds) &&
            !Deflate(head, headLength, headEnds ? Z_FINISH : Z_NO_FLUSH))
            return false;
        if (bodyLength > 0 && !Deflate(body, bodyLength, last ? Z_FINISH : Z_NO_FLUSH))
            return false;
        return true;
    }
    const std::string& Error() const override { return error_; }

private:
    bool Deflate(const uint8_t* data, size_t length, int flush) {
        while (true) {
            // zlib counts in unsigned int; hand over at most that much at a time.
            size_t take = length > UINT_MAX ? UINT_MAX : length;
            bool lastPart = take == length;
            stream_.next_in = const_cast<Bytef*>(data);
            stream_.avail_in = static_cast<uInt>(take);
            int mode = lastPart ? flush : Z_NO_FLUSH;
            int result;
            do {
                stream_.next_out = out_.data();
                stream_.avail_out = static_cast<uInt>(out_.size());
                result = deflate(&stream_, mode);
                if (result == Z_STREAM_ERROR) {
                    error_ = "The compressor failed.";
                    return false;
                }
                size_t produced = out_.size() - stream_.avail_out;
                if (produced > 0 && !sink_->Take(out_.data(), produced)) {
                    error_ = "The data sink refused the backup data.";
                    return false;
                }
                if (result == Z_STREAM_END) {
                    finished_ = true;
                    break;
                }
            } while (stream_.avail_out == 0);
            data += take;
            length -= take;
            if (lastPart) return true;
        }
    }

    ByteConsumer* sink_;
    std::vector<uint8_t> out_;
    z_stream stream_{};
    bool started_ = false;
    bool finished_ = false;
    std::string error_;
};

class StoredInput final : public InputStage {
public:
    explicit StoredInput(ByteConsumer* next) : next_(next) {}
    bool Feed(const uint8_t* data, size_t count) override {
        if (count > 0 && !next_->Take(data, count)) return false;
        return true;
    }
    bool Finish() override { return true; }
    const std::string& Error() const override { return error_; }

private:
    ByteConsumer* next_;
    std::string error_;
};

class InflateInput final : public InputStage {
public:
    explicit InflateInput(ByteConsumer* next) : next_(next), out_(setformat::kZlibBufferSize) {}
    ~InflateInput() override {
        if (started_) inflateEnd(&stream_);
    }
    bool Start() {
        if (inflateInit(&stream_) != Z_OK) {
            error_ = "The decompressor could not be started.";
            return false;
        }
        started_ = true;
        return true;
    }
    bool Feed(const uint8_t* data, size_t count) override {
        while (count > 0) {
            if (ended_) return Fail("Data follows the end of the compressed stream.");
            size_t take = count > UINT_MAX ? UINT_MAX : count;
            stream_.next_in = const_cast<Bytef*>(data);
            stream_.avail_in = static_cast<uInt>(take);
            do {
                stream_.next_out = out_.data();
                stream_.avail_out = static_cast<uInt>(out_.size());
                int result = inflate(&stream_, Z_NO_FLUSH);
                switch (result) {
                    case Z_OK:
                    case Z_BUF_ERROR:  // no progress possible: needs more input
                    case Z_STREAM_END: break;
                    case Z_NEED_DICT:
                    case Z_DATA_ERROR: return Fail("The compressed data is damaged.");
                    case Z_MEM_ERROR: return Fail("Out of memory while decompressing.");
                    default: return Fail("The decompressor failed.");
                }
                size_t produced = out_.size() - stream_.avail_out;
                if (produced > 0 && !next_->Take(out_.data(), produced)) return false;
                if (result == Z_STREAM_END) {
                    ended_ = true;
                    if (stream_.avail_in > 0)
                        return Fail("Data follows the end of the compressed stream.");
                    break;
                }
                if (result == Z_BUF_ERROR && stream_.avail_out != 0) break;
            } while (stream_.avail_out == 0);
            data += take;
            count -= take;
        }
        return true;
    }
    bool Finish() override {
        if (!ended_) return Fail("The compressed data ends early: the set is incomplete.");
        return true;
    }
    const std::string& Error() const override { return error_; }

private:
    bool Fail(const char* text) {
        error_ = text;
        return false;
    }
    ByteConsumer* next_;
    std::vector<uint8_t> out_;
    z_stream stream_{};
    bool started_ = false;
    bool ended_ = false;
    std::string error_;
};

}  // namespace

std::unique_ptr<OutputStage> MakeOutputStage(bool compress, int level, ByteConsumer* sink,
                                             std::string* error) {
    if (!compress) return std::make_unique<StoredOutput>(sink);
    if (level < 0 || level > 9) {
        *error = "The compression level must be 0 to 9.";
        return nullptr;
    }
    auto stage = std::make_unique<DeflateOutput>(sink);
    if (!stage->Start(level)) {
        *error = stage->Error();
        return nullptr;
    }
    return stage;
}

std::unique_ptr<InputStage> MakeInputStage(bool compressed, ByteConsumer* next,
                                           std::string* error) {
    if (!compressed) return std::make_unique<StoredInput>(next);
    auto stage = std::make_unique<InflateInput>(next);
    if (!stage->Start()) {
        *error = stage->Error();
        return nullptr;
    }
    return stage;
}

}  // namespace quendel
