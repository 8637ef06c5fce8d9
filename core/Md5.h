#pragma once
// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) through libcrypto.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quendel {

using Md5Digest = std::array<uint8_t, 16>;

Md5Digest Md5(const void* data, size_t len);
// The digest of a text's bytes as 32 lowercase hexadecimal digits.
std::string Md5Hex(std::string_view text);
Md5Digest HmacMd5(std::string_view key, const void* data, size_t len);
std::string ToHex(const uint8_t* bytes, size_t len);

}  // namespace quendel
