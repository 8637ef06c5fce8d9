#include "backupset/ChunkCodec.h"

#include <openssl/evp.h>
#include <isa-l/crc.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "backupset/ChunkCompressor.h"
#include "backupset/SetFormat2.h"

namespace quendel {

using namespace setformat2;
using setformat::LoadLe32;
using setformat::StoreLe32;

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext NewContext() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

std::string ChunkName(uint32_t index) { return "chunk " + std::to_string(index); }

// AES-256-GCM over the payload in place, bytes 0-31 of the chunk as associated data.
bool Encrypt(const uint8_t* key, uint8_t* chunk, size_t payloadLength) {
    CipherContext ctx = NewContext();
    int length = 0;
    return ctx &&
           EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kChunkNonceSize, nullptr) == 1 &&
           EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, chunk + kChunkNonceOffset) == 1 &&
           EVP_EncryptUpdate(ctx.get(), nullptr, &length, chunk, kChunkAadSize) == 1 &&
           (payloadLength == 0 ||
            EVP_EncryptUpdate(ctx.get(), chunk + kChunkHeaderSize, &length,
                              chunk + kChunkHeaderSize, static_cast<int>(payloadLength)) == 1) &&
           EVP_EncryptFinal_ex(ctx.get(), chunk + kChunkHeaderSize, &length) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kChunkTagSize,
                               chunk + kChunkTagOffset) == 1;
}

// Deciphers the payload into out; false unless the tag authenticates header and payload.
bool Decrypt(const uint8_t* key, const uint8_t* chunk, size_t payloadLength, uint8_t* out) {
    CipherContext ctx = NewContext();
    int length = 0;
    uint8_t tag[kChunkTagSize];
    std::memcpy(tag, chunk + kChunkTagOffset, sizeof tag);
    return ctx &&
           EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kChunkNonceSize, nullptr) == 1 &&
           EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, chunk + kChunkNonceOffset) == 1 &&
           EVP_DecryptUpdate(ctx.get(), nullptr, &length, chunk, kChunkAadSize) == 1 &&
           (payloadLength == 0 ||
            EVP_DecryptUpdate(ctx.get(), out, &length, chunk + kChunkHeaderSize,
                              static_cast<int>(payloadLength)) == 1) &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kChunkTagSize, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), out + payloadLength, &length) == 1;
}

uint32_t ChunkCrc(const uint8_t* chunk, size_t payloadLength) {
    uint32_t crc = crc32_gzip_refl(0, chunk, kChunkAadSize);
    return crc32_gzip_refl(crc, chunk + kChunkHeaderSize, payloadLength);
}

}  // namespace

bool ChunkHead::Final() const { return (flags & kChunkFinal) != 0; }
bool ChunkHead::Deflated() const { return (flags & kChunkDeflated) != 0; }

Status SealChunk(const ChunkCodecSettings& settings, uint32_t index, bool final,
                 const uint8_t* plain, size_t plainLength, ByteBuffer* stored) {
    // The payload goes straight behind the header: compressed in place, or copied as it is.
    stored->resize(kChunkHeaderSize);
    bool shrunk = settings.compress &&
                  CompressChunk(settings.codec, plain, plainLength, settings.level, stored);
    if (!shrunk) {
        stored->resize(kChunkHeaderSize + plainLength);
        if (plainLength > 0) std::memcpy(stored->data() + kChunkHeaderSize, plain, plainLength);
    }
    const size_t payloadLength = stored->size() - kChunkHeaderSize;

    uint8_t* chunk = stored->data();
    std::memset(chunk, 0, kChunkHeaderSize);
    std::memcpy(chunk + kChunkMarkerOffset, kChunkMarker, sizeof kChunkMarker);
    StoreLe32(chunk + kChunkIndexOffset, index);
    StoreLe32(chunk + kChunkFlagsOffset, (final ? kChunkFinal : 0) | (shrunk ? kChunkDeflated : 0));
    StoreLe32(chunk + kChunkPlainLengthOffset, static_cast<uint32_t>(plainLength));
    StoreLe32(chunk + kChunkStoredLengthOffset, static_cast<uint32_t>(payloadLength));
    if (settings.key == nullptr) {
        StoreLe32(chunk + kChunkTagOffset, ChunkCrc(chunk, payloadLength));
        return Status::Ok();
    }
    // The nonce: the writer's random prefix, then the chunk index, never repeated in a set.
    uint8_t* nonce = chunk + kChunkNonceOffset;
    std::memcpy(nonce, settings.noncePrefix, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(uint64_t(index) >> (56 - 8 * i));
    if (!Encrypt(settings.key, chunk, payloadLength)) {
        return Status::Error("Sealing " + ChunkName(index) + " failed.");
    }
    return Status::Ok();
}

Status ParseChunkHead(const ChunkCodecSettings& settings, const uint8_t* head,
                      uint32_t expectedIndex, ChunkHead* out) {
    const std::string where = ChunkName(expectedIndex);
    if (std::memcmp(head + kChunkMarkerOffset, kChunkMarker, sizeof kChunkMarker) != 0) {
        return Status::Error("Damaged set: " + where + " does not start with a chunk marker.");
    }
    out->index = LoadLe32(head + kChunkIndexOffset);
    out->flags = LoadLe32(head + kChunkFlagsOffset);
    out->plainLength = LoadLe32(head + kChunkPlainLengthOffset);
    out->storedLength = LoadLe32(head + kChunkStoredLengthOffset);
    if (out->index != expectedIndex) {
        return Status::Error("Chunk out of order: " + where + " carries index " +
                             std::to_string(out->index) +
                             " (chunks swapped, dropped or repeated).");
    }
    if ((out->flags & ~kChunkKnownFlags) != 0) {
        return Status::Error("Damaged set: " + where + " has unknown flags.");
    }
    bool lengthsFit = out->plainLength <= settings.chunkSize &&
                      out->storedLength <= settings.chunkSize &&
                      (out->Final() ? out->plainLength < settings.chunkSize
                                    : out->plainLength == settings.chunkSize) &&
                      (out->Deflated() || out->storedLength == out->plainLength);
    if (!lengthsFit) {
        return Status::Error("Damaged set: " + where +
                             " has lengths that do not fit its chunk (plain " +
                             std::to_string(out->plainLength) + ", stored " +
                             std::to_string(out->storedLength) + ").");
    }
    return Status::Ok();
}

Status OpenChunk(const ChunkCodecSettings& settings, const ChunkHead& head, const uint8_t* stored,
                 ByteBuffer* plain) {
    const std::string where = ChunkName(head.index);
    const uint8_t* payload = stored + kChunkHeaderSize;
    plain->resize(head.plainLength);
    ByteBuffer opened;
    if (settings.key != nullptr) {
        // A stored payload deciphers straight into place; a deflated one first into a buffer.
        // GCM writes no more than it reads; the slack keeps the pointers valid for empty chunks.
        uint8_t* target = plain->data();
        if (head.Deflated() || head.plainLength == 0) {
            opened.resize(head.storedLength + 1);
            target = opened.data();
        }
        if (!Decrypt(settings.key, stored, head.storedLength, target)) {
            return Status::Error("The set was altered or damaged: " + where +
                                 " does not authenticate.");
        }
        if (!head.Deflated()) return Status::Ok();
        payload = opened.data();
    } else if (LoadLe32(stored + kChunkTagOffset) != ChunkCrc(stored, head.storedLength)) {
        return Status::Error("The set is damaged: the checksum of " + where + " does not match.");
    }
    if (head.Deflated()) {
        if (!DecompressChunk(settings.codec, payload, head.storedLength, plain->data(),
                             head.plainLength)) {
            return Status::Error("The set is damaged: " + where + " does not " +
                                 (settings.codec == kCodecZstd ? "decompress" : "inflate") +
                                 " to its length.");
        }
    } else if (head.plainLength > 0) {
        std::memcpy(plain->data(), payload, head.plainLength);
    }
    return Status::Ok();
}

}  // namespace quendel
