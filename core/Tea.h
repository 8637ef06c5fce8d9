#pragma once
// TEA, the Tiny Encryption Algorithm: 32 rounds, delta 0x9E3779B9, 8-byte blocks read as two
// little-endian 32-bit words, a 16-byte key read as four little-endian words, each block on its
// own (ECB). Callers pad with zero bytes to a multiple of 8.
#include <cstddef>
#include <cstdint>

namespace quendel {

class Tea {
public:
    explicit Tea(const uint8_t key[16]);
    // In place; a trailing part shorter than 8 bytes is left as it is.
    void Encrypt(uint8_t* data, size_t len) const;
    void Decrypt(uint8_t* data, size_t len) const;
    void EncryptBlock(uint32_t v[2]) const;
    void DecryptBlock(uint32_t v[2]) const;

    static size_t PaddedLength(size_t len) { return (len + 7) / 8 * 8; }

private:
    uint32_t key_[4];
};

}  // namespace quendel
