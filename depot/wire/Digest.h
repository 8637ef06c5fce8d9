#pragma once
// The login's challenge-response pieces, identical on both ends of a storage connection.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quendel {

// The binary-to-text encoding of login responses: Base64 alphabet, no padding, each input byte
// widened with its sign before it joins the accumulator, and a last partial group written
// right-aligned. Differs from Base64 on purpose; both ends must compute exactly this.
std::string EncodeDigest(const uint8_t* data, size_t len);

// The 22-character response to a challenge: EncodeDigest(HmacMd5(Md5Hex(password), challenge)).
std::string ChallengeResponse(const std::string& key, const std::string& challenge);

// A fresh challenge text "<random.seconds@host>", random from the kernel's secure source (128
// bits); "" when that source cannot be read.
std::string MakeChallenge();

// Fills out with bytes of the kernel's secure random source; false when it cannot be read.
bool SecureRandomBytes(void* out, size_t len);

}  // namespace quendel
