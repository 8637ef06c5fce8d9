/*
 * MD5 and HMAC-MD5 through OpenSSL's one-shot calls, and lowercase hex of any run of bytes.
 */
#include "core/Md5.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quendel {

Md5Digest Md5(const void* data, size_t len) {
    Md5Digest digest{};
    unsigned int outLen = 0;
    EVP_Digest(data, len, digest.data(), &outLen, EVP_md5(), nullptr);
    return digest;
}

std::string ToHex(const uint8_t* bytes, size_t len) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(len * 2, '0');
    for (size_t i = 0; i < len; ++i) {
        // High nibble first, two characters per byte: 0xA5 becomes "a5".
        hex[2 * i] = kDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return hex;
}

std::string Md5Hex(std::string_view text) {
    Md5Digest digest = Md5(text.data(), text.size());
    return ToHex(digest.data(), digest.size());
}

Md5Digest HmacMd5(std::string_view key, const void* data, size_t len) {
    Md5Digest digest{};
    unsigned int outLen = 0;
    // HMAC takes the key length as int; the digest goes straight into the zeroed array.
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
         static_cast<const unsigned char*>(data), len, digest.data(), &outLen);
    return digest;
}

}  // namespace quendel
