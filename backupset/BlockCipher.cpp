#include "backupset/BlockCipher.h"

#include <cstring>

#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"
#include "core/Aes.h"
#include "core/Tea.h"

namespace quendel {
namespace {

class TeaBlockCipher final : public BlockCipher {
public:
    explicit TeaBlockCipher(const uint8_t* key) : tea_(key) {}
    size_t BlockSize() const override { return setformat::kTeaBlock; }
    bool Encrypt(uint8_t* data, size_t len) override {
        if (len % setformat::kTeaBlock != 0) return false;
        tea_.Encrypt(data, len);
        return true;
    }
    bool Decrypt(uint8_t* data, size_t len) override {
        if (len % setformat::kTeaBlock != 0) return false;
        tea_.Decrypt(data, len);
        return true;
    }

private:
    Tea tea_;
};

class AesBlockCipher final : public BlockCipher {
public:
    bool SetKey(const uint8_t* key, int bits) { return aes_.SetKey(key, bits); }
    size_t BlockSize() const override { return setformat::kAesBlock; }
    bool Encrypt(uint8_t* data, size_t len) override { return aes_.Encrypt(data, len); }
    bool Decrypt(uint8_t* data, size_t len) override { return aes_.Decrypt(data, len); }

private:
    AesEcb aes_;
};

}  // namespace

std::unique_ptr<BlockCipher> MakeBlockCipher(int32_t encryptType, int32_t encryptBits,
                                             const char* password) {
    uint8_t key[32] = {};
    size_t keyLength = KeyLengthFor(encryptType, encryptBits);
    size_t passwordLength = strnlen(password, keyLength);
    std::memcpy(key, password, passwordLength);

    std::unique_ptr<BlockCipher> cipher;
    if (encryptType == 0) {
        cipher = std::make_unique<TeaBlockCipher>(key);
    } else {
        auto aes = std::make_unique<AesBlockCipher>();
        if (aes->SetKey(key, AesKeyBitsFor(encryptBits))) cipher = std::move(aes);
    }
    std::memset(key, 0, sizeof key);
    return cipher;
}

}  // namespace quendel
