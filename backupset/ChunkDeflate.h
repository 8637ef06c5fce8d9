#pragma once
// Deflate in independent pieces that still join into one zlib stream (RFC 1950).
//
// A stream is cut into chunks. Each chunk is deflated on its own, primed with the last 32 KiB
// that came before it (the deflate window, so matches reach back across the cut as in a single
// stream) and ended on a byte boundary with an empty stored block (a sync flush); only the last
// chunk ends the deflate data with a final block. Concatenated behind ZlibHeader() and followed
// by the big-endian Adler-32 of all the data (the chunks' sums joined with Adler32Combine), the
// pieces form one ordinary zlib stream that any inflater reads. Because a chunk's output depends
// only on its own bytes and the 32 KiB before it, the result does not depend on how many chunks
// are compressed at once or in which order.
//
// Levels 1-3 deflate with ISA-L (its levels 1-3), levels 0 and 4-9 with zlib.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include "backupset/ByteBuffer.h"

namespace quendel {

// How far back a chunk's dictionary reaches.
constexpr size_t kDeflateWindow = 32768;

class ChunkDeflater {
public:
    // level 0-9. One object per thread; it is reused chunk after chunk.
    explicit ChunkDeflater(int level);
    ~ChunkDeflater();
    ChunkDeflater(const ChunkDeflater&) = delete;
    ChunkDeflater& operator=(const ChunkDeflater&) = delete;

    // False (with Error()) when the compressor could not be set up.
    bool Ready() const { return ready_; }
    int Level() const { return level_; }

    // Appends the raw deflate data of one chunk to *out. dictionary: up to the last 32 KiB that
    // precede the chunk in the stream (none for the first chunk; more is cut to the last 32 KiB).
    // last: the chunk ends the stream (final block); otherwise the output ends on a byte boundary.
    bool Compress(const uint8_t* dictionary, size_t dictionaryLength, const uint8_t* data,
                  size_t length, bool last, ByteBuffer* out);

    const std::string& Error() const { return error_; }

private:
    struct Isal;
    struct Zlib;
    bool CompressIsal(const uint8_t* dictionary, size_t dictionaryLength, const uint8_t* data,
                      size_t length, bool last, ByteBuffer* out);
    bool CompressZlib(const uint8_t* dictionary, size_t dictionaryLength, const uint8_t* data,
                      size_t length, bool last, ByteBuffer* out);
    bool Fail(const std::string& text);

    int level_;
    bool ready_ = false;
    std::unique_ptr<Isal> isal_;
    std::unique_ptr<Zlib> zlib_;
    std::string error_;
};

// True when the level is deflated with ISA-L.
bool UsesIsal(int level);
// The two-byte zlib header for a level (no preset dictionary, 32 KiB window).
void ZlibHeader(int level, uint8_t out[2]);
// Adler-32 of data continuing from adler (1 for the start of a stream).
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t length);
// The Adler-32 of two pieces of data one after the other, from the sums of both and the second
// one's length.
uint32_t Adler32Combine(uint32_t first, uint32_t second, uint64_t secondLength);

}  // namespace quendel
