#pragma once
// The stored form of a job's data-encryption password ("key text"): the password in a 32-byte
// zero-filled buffer, encrypted as two AES-256 blocks (ECB) under a fixed 32-byte key, written
// as eight unsigned decimal numbers (the little-endian words w0..w7 in the order
// w0 w1 w2 w3 w4 w6 w5 w7).
//
// The key is [security] keytextkey of agentsetting.ini (64 hex digits); when the key is missing
// or not 64 hex digits the built-in key is used, so stored jobs keep working.
#include <array>
#include <cstdint>
#include <string>

namespace quendel {

using KeyTextKey = std::array<uint8_t, 32>;

// Longest password the eight-number key text can hold (a terminating zero must fit in 32 bytes).
constexpr size_t kMaxKeyTextPassword = 31;
// Longer passwords (format-2 sets take up to 1024 bytes) get the long key text: "K2 " followed by
// hex digits of the zero-terminated password, zero-filled to whole 16-byte blocks and encrypted
// with AES-256 in CBC mode (zero IV) under the same key. It is too long for the jobres column:
// the job store keeps it in a table of its own (see JobStore.h).
constexpr size_t kMaxLongKeyTextPassword = 1024;
bool IsLongKeyText(const std::string& keyText);

// The built-in key.
const KeyTextKey& DefaultKeyTextKey();
// Reads 64 hex digits; false for anything else.
bool ParseKeyTextKey(const std::string& hex, KeyTextKey* key);

// The eight-number form up to kMaxKeyTextPassword bytes, the long form up to
// kMaxLongKeyTextPassword. False (and *keyText untouched) for a longer password: the password is
// refused, never shortened. The key comes from the settings file.
bool EncodeKeyText(const std::string& password, std::string* keyText);
bool EncodeKeyText(const std::string& password, const KeyTextKey& key, std::string* keyText);
// The password back (either form); the empty text when keyText is neither.
std::string DecodeKeyText(const std::string& keyText);
std::string DecodeKeyText(const std::string& keyText, const KeyTextKey& key);

}  // namespace quendel
