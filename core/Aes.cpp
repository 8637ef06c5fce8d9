#include "core/Aes.h"

#include <openssl/evp.h>

#include <climits>

namespace quendel {

struct AesEcb::Impl {
    EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
    bool keyed = false;
    ~Impl() {
        EVP_CIPHER_CTX_free(encrypt);
        EVP_CIPHER_CTX_free(decrypt);
    }
};

AesEcb::AesEcb() : impl_(std::make_unique<Impl>()) {}
AesEcb::~AesEcb() = default;

bool AesEcb::SetKey(const uint8_t* key, int keyBits) {
    const EVP_CIPHER* cipher = nullptr;
    switch (keyBits) {
        case 128: cipher = EVP_aes_128_ecb(); break;
        case 192: cipher = EVP_aes_192_ecb(); break;
        case 256: cipher = EVP_aes_256_ecb(); break;
        default: return false;
    }
    impl_->keyed = EVP_EncryptInit_ex(impl_->encrypt, cipher, nullptr, key, nullptr) == 1 &&
                   EVP_DecryptInit_ex(impl_->decrypt, cipher, nullptr, key, nullptr) == 1;
    if (impl_->keyed) {
        EVP_CIPHER_CTX_set_padding(impl_->encrypt, 0);
        EVP_CIPHER_CTX_set_padding(impl_->decrypt, 0);
    }
    return impl_->keyed;
}

static bool RunCipher(EVP_CIPHER_CTX* ctx, uint8_t* data, size_t len) {
    if (len % 16 != 0) return false;
    while (len > 0) {
        int chunk = len > static_cast<size_t>(INT_MAX - 15) ? INT_MAX - 15 : static_cast<int>(len);
        chunk -= chunk % 16;
        int outLen = 0;
        if (EVP_CipherUpdate(ctx, data, &outLen, data, chunk) != 1 || outLen != chunk) return false;
        data += chunk;
        len -= static_cast<size_t>(chunk);
    }
    return true;
}

bool AesEcb::Encrypt(uint8_t* data, size_t len) {
    return impl_->keyed && RunCipher(impl_->encrypt, data, len);
}

bool AesEcb::Decrypt(uint8_t* data, size_t len) {
    return impl_->keyed && RunCipher(impl_->decrypt, data, len);
}

}  // namespace quendel
