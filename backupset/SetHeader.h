#pragma once
// The 2048-byte set header: building it for the writer and reading it for the reader, the import
// and the bkset tool. See SetFormat.h for the layout.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quendel {

// What a set header says. Texts are cut at their field's first zero byte.
struct SetHeaderInfo {
    std::string name;
    uint32_t compress = 0;
    uint32_t encrypt = 0;
    uint32_t encryptType = 0;
    uint32_t encryptBits = 0;
    uint32_t version = 0;
    std::string created;
    std::string passwordDigest;
    uint32_t extraLength = 0;  // as stored, even when absurd
    std::string extra;         // the extra bytes; empty when extraLength is absurd
    uint32_t storedChecksum = 0;
    uint32_t computedChecksum = 0;
    bool blockChecksums = false;  // the checksum mark: every block carries its checksum

    bool ChecksumMatches() const { return storedChecksum == computedChecksum; }
    // Extra length within its field.
    bool ExtraLengthValid() const;
    bool Compressed() const { return compress == 1; }
    bool Encrypted() const { return encrypt == 1; }
    bool UsesAes() const { return encryptType != 0; }
    // AES key size in bits chosen by encryptBits (1: 192, 2: 256, else 128).
    int AesKeyBits() const;
    // "none", "TEA", "AES-128", "AES-192" or "AES-256".
    std::string CipherText() const;
};

// What the writer puts into a header.
struct SetHeaderFields {
    std::string name;
    bool compress = false;
    bool encrypt = false;
    int32_t encryptType = 0;
    int32_t encryptBits = 0;
    std::string created;         // "yyyy-mm-dd hh:mm:ss"
    std::string passwordDigest;  // 32 hex digits, used when encrypt is set
    const uint8_t* extra = nullptr;
    size_t extraLength = 0;
    bool blockChecksums = true;  // set the checksum mark (the writer fills the blocks' sums)
};

// AES key size in bits for an encryptbits value.
int AesKeyBitsFor(int32_t encryptBits);
// Key length in bytes for a cipher choice: 16 for TEA, else 16, 24 or 32.
size_t KeyLengthFor(int32_t encryptType, int32_t encryptBits);

// Checks that the fields fit their places; false with a reason in *error otherwise.
bool CheckSetHeaderFields(const SetHeaderFields& fields, std::string* error);
// Fills out[2048] (fields must have passed CheckSetHeaderFields), checksum included.
void BuildSetHeader(const SetHeaderFields& fields, uint8_t* out);
// Reads a complete 2048-byte header; never reads past it.
SetHeaderInfo ParseSetHeader(const uint8_t* header);
// Crc32 of a header with its checksum field taken as 0.
uint32_t SetHeaderChecksum(const uint8_t* header);

}  // namespace quendel
