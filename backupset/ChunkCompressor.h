#pragma once
// Compression of one format-2 chunk on its own: a complete zlib stream (RFC 1950) per chunk, so
// that chunks deflate and inflate independently on several workers. Deflate through the
// ChunkDeflater engines (ISA-L for levels 1-3, zlib otherwise), inflate with ISA-L. Thread-safe:
// each worker thread keeps a deflater of its own.
#include <cstddef>
#include <cstdint>

#include "backupset/ByteBuffer.h"

namespace quendel {

// Deflates count bytes at the given level (0-9) and appends the stream to *out. False, with *out
// as it was, when the result would not be smaller than the input (the chunk is then stored as
// it is) or the compressor failed.
bool DeflateChunk(const uint8_t* data, size_t count, int level, ByteBuffer* out);
// Inflates one complete zlib stream that must give exactly plainLength bytes into out. False
// on damaged data, a wrong length, or bytes after the end of the stream.
bool InflateChunk(const uint8_t* data, size_t count, uint8_t* out, size_t plainLength);

}  // namespace quendel
