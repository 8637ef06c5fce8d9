#pragma once
// Keys of an encrypted format-2 set (layout in SetFormat2.h): a slow, salted key derivation from
// the password (scrypt, or PBKDF2-HMAC-SHA256 for reading sets that name it), then three keys
// drawn from its result: the data key (AES-256-GCM), the key check value that tells a wrong
// password, and the key of the header MAC.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "backupset/SetFormat2.h"

namespace quendel {

struct KdfParams {
    uint32_t kdf = setformat2::kKdfScrypt;
    uint32_t cost = setformat2::kDefaultScryptLog2N;  // scrypt: log2 N; PBKDF2: iterations
    uint32_t r = setformat2::kDefaultScryptR;
    uint32_t p = setformat2::kDefaultScryptP;
};

using KeyBytes = std::array<uint8_t, setformat2::kKeySize>;

// The derived keys; wiped when destroyed.
struct SetKeys {
    KeyBytes data{};
    KeyBytes keyCheck{};  // the value stored in the header
    KeyBytes mac{};
    SetKeys() = default;
    SetKeys(const SetKeys&) = delete;
    SetKeys& operator=(const SetKeys&) = delete;
    ~SetKeys();
};

// False with a reason when a reader should not run this derivation (unknown function, or cost
// beyond what a reader accepts).
bool CheckKdfParams(const KdfParams& params, std::string* error);
// "scrypt (N=2^17, r=8, p=1)" or "PBKDF2-HMAC-SHA256 (600000 iterations)".
std::string KdfText(const KdfParams& params);

// Derives the keys from the whole password (at most kPasswordMaxBytes bytes). Slow on purpose.
bool DeriveSetKeys(const std::string& password, const uint8_t* salt, const KdfParams& params,
                   SetKeys* keys, std::string* error);

// HMAC-SHA256 with the mac key over a 2048-byte header, its MAC and checksum fields taken as 0.
KeyBytes HeaderMac(const SetKeys& keys, const uint8_t* header);

// Fills with random bytes from the system's generator; false when it has none to give.
bool RandomFill(uint8_t* out, size_t count);
// Compares in time independent of where the bytes differ.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t count);

}  // namespace quendel
