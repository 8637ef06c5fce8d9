#pragma once
// The cipher stage of the set stream: each block payload is zero-padded to the cipher's block
// size and enciphered in place, cipher block by cipher block (ECB).
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quendel {

class BlockCipher {
public:
    virtual ~BlockCipher() = default;
    // 8 for TEA, 16 for AES.
    virtual size_t BlockSize() const = 0;
    // In place; len is a multiple of BlockSize().
    virtual bool Encrypt(uint8_t* data, size_t len) = 0;
    virtual bool Decrypt(uint8_t* data, size_t len) = 0;

    size_t PaddedLength(size_t len) const {
        size_t unit = BlockSize();
        return (len + unit - 1) / unit * unit;
    }
};

// The cipher a set header chooses (encrypttype 0: TEA, else AES with the key size chosen by
// encryptbits), keyed from the zero-terminated password text: its bytes followed by zeros up to
// the key length, a longer password cut at the key length. Null when the key cannot be set.
std::unique_ptr<BlockCipher> MakeBlockCipher(int32_t encryptType, int32_t encryptBits,
                                             const char* password);

}  // namespace quendel
