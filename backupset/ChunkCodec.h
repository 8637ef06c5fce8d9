#pragma once
// One format-2 chunk (layout in SetFormat2.h): sealing plain data into a stored chunk and opening
// it again. Sealing compresses with the set's codec (when the set is compressed and the chunk
// shrinks), then encrypts
// with AES-256-GCM, or checksums without encryption. The functions share no state, so workers
// call them on several chunks at once.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backupset/ByteBuffer.h"
#include "backupset/SetFormat2.h"
#include "core/Status.h"

namespace quendel {

// What every chunk of one set shares. key is null for a set without encryption.
struct ChunkCodecSettings {
    bool compress = false;
    uint32_t codec = setformat2::kCodecZlib;  // when compress: zlib or zstd
    int level = 6;
    size_t chunkSize = 0;
    const uint8_t* key = nullptr;  // 32 bytes, outlives every call
    uint8_t noncePrefix[4] = {};  // writer: random per set
};

// The fields of a chunk header.
struct ChunkHead {
    uint32_t index = 0;
    uint32_t flags = 0;
    uint32_t plainLength = 0;
    uint32_t storedLength = 0;
    bool Final() const;
    bool Deflated() const;
};

// Builds the stored chunk (48-byte header and payload) in *stored.
Status SealChunk(const ChunkCodecSettings& settings, uint32_t index, bool final,
                 const uint8_t* plain, size_t plainLength, ByteBuffer* stored);

// Reads and checks a 48-byte chunk header against what the reader expects next: marker, index,
// known flags, lengths within the chunk size, only the final chunk shorter than the chunk size.
Status ParseChunkHead(const ChunkCodecSettings& settings, const uint8_t* head,
                      uint32_t expectedIndex, ChunkHead* out);

// Authenticates (or checks the checksum of) a whole stored chunk whose header passed
// ParseChunkHead, and puts its plain bytes into *plain.
Status OpenChunk(const ChunkCodecSettings& settings, const ChunkHead& head, const uint8_t* stored,
                 ByteBuffer* plain);

}  // namespace quendel
