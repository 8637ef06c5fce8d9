#pragma once
// AES (FIPS-197) block by block (ECB), no IV, no padding of its own: callers pad with zero bytes
// to a multiple of 16. One object holds one key for both directions; not thread-safe.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quendel {

class AesEcb {
public:
    AesEcb();
    ~AesEcb();
    AesEcb(const AesEcb&) = delete;
    AesEcb& operator=(const AesEcb&) = delete;

    // keyBits is 128, 192 or 256; key holds keyBits / 8 bytes. False for another size.
    bool SetKey(const uint8_t* key, int keyBits);
    // In place; len must be a multiple of 16.
    bool Encrypt(uint8_t* data, size_t len);
    bool Decrypt(uint8_t* data, size_t len);

    static size_t PaddedLength(size_t len) { return (len + 15) / 16 * 16; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quendel
