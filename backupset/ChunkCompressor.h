#pragma once
// Compression of one format-2 chunk on its own, so that chunks compress and decompress
// independently on several workers. Two codecs (SetFormat2.h, kCodec...):
// - zlib: a complete zlib stream (RFC 1950) per chunk. Deflate through the ChunkDeflater engines
//   (ISA-L for levels 1-3, zlib otherwise), inflate with ISA-L.
// - zstd: one Zstandard frame (RFC 8878) per chunk, with the chunk's plain length as the frame's
//   content size and its checksum (XXH64), no dictionary. Compress with ZSTD_compress2 on a
//   context reset for each chunk, decompress with ZSTD_decompressDCtx.
// Thread-safe: each worker thread keeps a compressor and a decompressor of its own, reused
// chunk after chunk.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backupset/ByteBuffer.h"

namespace quendel {

// "zlib", "zstd", or "none" for a stored set; "unknown" for any other value.
const char* CodecName(uint32_t codec);
// The codec of a name ("zlib", "zstd"); false for any other text.
bool CodecByName(const std::string& name, uint32_t* codec);
// The levels a codec takes: zlib 0-9, zstd 1-19.
int MinCodecLevel(uint32_t codec);
int MaxCodecLevel(uint32_t codec);
// True for the codecs a set may name (zlib, zstd).
bool KnownCodec(uint32_t codec);

// Compresses count bytes with the codec at the given level and appends the result to *out.
// False, with *out as it was, when the result would not be smaller than the input (the chunk is
// then stored as it is), the level does not fit the codec, or the compressor failed.
bool CompressChunk(uint32_t codec, const uint8_t* data, size_t count, int level, ByteBuffer* out);
// Decompresses one complete stream (zlib) or frame (zstd) that must give exactly plainLength
// bytes into out. False on damaged data, a wrong length, or bytes after the end of the stream.
bool DecompressChunk(uint32_t codec, const uint8_t* data, size_t count, uint8_t* out,
                     size_t plainLength);

// The zlib codec alone (what CompressChunk and DecompressChunk call for it).
bool DeflateChunk(const uint8_t* data, size_t count, int level, ByteBuffer* out);
bool InflateChunk(const uint8_t* data, size_t count, uint8_t* out, size_t plainLength);

}  // namespace quendel
