#pragma once
// Helpers for the backup-set tests: write a set into memory, read it back in pieces.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "backupset/MyMedia.h"
#include "backupset/SetFormat2.h"

namespace quendel::test {

using Bytes = std::vector<uint8_t>;

// Writer options that keep format 1.
inline MediaWriteOptions Format1() {
    MediaWriteOptions options;
    options.format = 1;
    return options;
}

// A destination for the tests: keeps what it is given in *out (when set), and refuses (with
// reason, "" for none) the call that would take it past refuseAfterBytes bytes or that comes
// after refuseAfterCalls calls.
struct TestSink final : ByteSink {
    explicit TestSink(Bytes* keep = nullptr) : out(keep) {}
    Status Append(const uint8_t* data, size_t count) override {
        if (appended_ + count > refuseAfterBytes || calls++ >= refuseAfterCalls)
            return Status::Error(reason);
        if (out != nullptr) out->insert(out->end(), data, data + count);
        appended_ += count;
        return Status::Ok();
    }
    Status Finish() override { return Status::Ok(); }
    void Abort() override {}
    Status RewriteHead(const uint8_t* data, size_t count) override {
        if (!rewriteHead) return ByteSink::RewriteHead(data, count);
        if (count > appended_) return Status::Error("the head is longer than the set");
        if (out != nullptr) std::copy(data, data + count, out->begin());
        return Status::Ok();
    }

    Bytes* out;
    bool rewriteHead = true;
    size_t refuseAfterBytes = std::numeric_limits<size_t>::max();
    int refuseAfterCalls = std::numeric_limits<int>::max();
    std::string reason;
    int calls = 0;
};

// scrypt with N = 2^10: the real derivation, at a cost tests can pay many times.
inline KdfParams FastKdf() { return KdfParams{setformat2::kKdfScrypt, 10, 8, 1}; }

struct WriteParams {
    std::string name = "[Sales]_[full]_[2005_01_26_03_38_46].bk";
    bool compress = false;
    int level = 6;
    bool encrypt = false;
    int32_t encryptType = 0;
    int32_t encryptBits = 0;
    std::string password = "secret";
    std::string extra;
    uint32_t pieceSeed = 0;  // 0: one WriteData with all bytes; else random piece sizes
    bool inPlace = false;    // pieces go in through WriteSpace/CommitWrite, not WriteData
    int threads = 2;         // worker threads of a compressed or encrypted set
    uint32_t format = 1;
    uint32_t codec = setformat2::kCodecZlib;  // format 2, compressed
    KdfParams kdf = FastKdf();  // format 2: cheap, so that many sets stay quick to test
    const MasterKey* master = nullptr;  // format 2: see MediaWriteOptions
    bool perSetMaster = false;
};

struct WriteResult {
    bool begun = false;
    bool written = false;  // every piece and the final call were taken
    Bytes stored;
    std::string error;
};

WriteResult WriteSet(const Bytes& data, const WriteParams& params);
// The stored bytes; fails the current test when writing fails.
Bytes MustWrite(const Bytes& data, const WriteParams& params);

struct ReadParams {
    std::vector<std::string> passwords = {"secret"};  // answers, one per question
    bool passwordCallback = true;
    bool messageCallback = true;
    size_t sinkRefusesAfter = std::numeric_limits<size_t>::max();
    uint32_t pieceSeed = 1;   // 0: the whole set in one final piece
    bool emptyFinal = false;  // all pieces not final, then an empty final piece
    int threads = 0;  // format 2: workers that open the chunks, 0 one per core
};

struct ReadResult {
    int64_t result = 0;  // the first negative result, else the final call's result
    Bytes data;
    std::vector<std::string> messages;
    int passwordQuestions = 0;
    bool raw = false;
    std::string error;
};

ReadResult ReadSet(const Bytes& stored, const ReadParams& params = {});

// Random bytes (incompressible).
Bytes RandomBytes(size_t n, uint32_t seed);
// Bytes that look like database pages: headers, rows of text and numbers, free space.
Bytes DatabaseLikeBytes(size_t n, uint32_t seed);

// Piece sizes from 1 byte to a few blocks, mixed, for splitting a stream.
std::vector<size_t> RandomPieces(size_t total, uint32_t seed);

uint32_t Le32(const Bytes& b, size_t offset);
void PutLe32(Bytes& b, size_t offset, uint32_t v);
// Sets the header checksum to match the header's current bytes.
void FixHeaderChecksum(Bytes& stored);
// Inflates one zlib stream; *whole tells whether it ended properly with no bytes after it.
Bytes InflateStream(const uint8_t* data, size_t size, bool* whole);
// Inflates a compressed set's data part (after the header); empty on failure.
Bytes InflateBody(const Bytes& stored);
// Stores a block sequence as a set: header (copied) + body, compressed again when asked.
Bytes WithBody(const Bytes& stored, const Bytes& body, bool compress);

// Format 2: where each chunk of a stored set starts and how long it is (header included).
struct ChunkSpan {
    size_t offset;
    size_t length;
};
std::vector<ChunkSpan> ChunkSpans(const Bytes& stored);

}  // namespace quendel::test
