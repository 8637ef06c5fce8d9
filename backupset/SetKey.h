#pragma once
// Keys of an encrypted format-2 set (layout in SetFormat2.h): a slow, salted key derivation from
// the password (scrypt, or PBKDF2-HMAC-SHA256 for reading sets that name it) gives the master;
// the master and the set's own salt give the set key, and the set key the three keys of the set: the
// data key (AES-256-GCM), the key check value that tells a wrong password, and the key of the
// header MAC. A writer may derive the master once and reuse it for many sets (MasterKey); a
// reader keeps each master that opened a set for the rest of the process (OpenSetKeys).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "backupset/SetFormat2.h"
#include "core/Status.h"

namespace quendel {

struct KdfParams {
    // The header's kdf field: the function in bits 0-7, kKdfSetSalt when the set has a set salt.
    uint32_t kdf = setformat2::kKdfScrypt;
    uint32_t cost = setformat2::kDefaultScryptLog2N;  // scrypt: log2 N; PBKDF2: iterations
    uint32_t r = setformat2::kDefaultScryptR;
    uint32_t p = setformat2::kDefaultScryptP;

    uint32_t Function() const { return kdf & setformat2::kKdfFunctionMask; }
    bool SetSalted() const { return (kdf & setformat2::kKdfSetSalt) != 0; }
    // Whether two derivations give the same master (the set-salt flag aside).
    bool SameMaster(const KdfParams& other) const {
        return Function() == other.Function() && cost == other.cost && r == other.r &&
               p == other.p;
    }
};

using KeyBytes = std::array<uint8_t, setformat2::kKeySize>;

// The slow part: master := KDF(password, salt, params), with the salt and parameters it was
// made with. Wiped when destroyed.
struct MasterKey {
    KdfParams params;  // the function and its cost (no set-salt flag)
    KeyBytes salt{};
    KeyBytes key{};
    MasterKey() = default;
    MasterKey(const MasterKey&) = default;
    MasterKey& operator=(const MasterKey&) = default;
    ~MasterKey();
};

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

// Fails with the reason when a reader should not run this derivation (unknown function, or cost
// beyond what a reader accepts).
Status CheckKdfParams(const KdfParams& params);
// "scrypt (N=2^17, r=8, p=1)" or "PBKDF2-HMAC-SHA256 (600000 iterations)".
std::string KdfText(const KdfParams& params);

// Derives a master from the whole password (at most kPasswordMaxBytes bytes) and the salt
// already in *master. Slow on purpose.
Status DeriveMasterKey(const std::string& password, const KdfParams& params, MasterKey* master);
// The same with a new random salt: a master for new sets.
Status NewMasterKey(const std::string& password, const KdfParams& params, MasterKey* master);
// The keys of one set. setSalt (32 bytes) for a set with a set salt; null for sets written
// before it, whose keys come from the master alone.
void SetKeysFromMaster(const KeyBytes& master, const uint8_t* setSalt, SetKeys* keys);

// What a set header says about its keys.
struct SetKeyParams {
    KdfParams kdf;
    KeyBytes salt{};
    KeyBytes setSalt{};  // used when kdf.SetSalted()
    KeyBytes keyCheck{};
};
enum class KeyOpening { kOpened, kWrongPassword, kFailed };
// One try of a password on a set: kOpened with *keys filled when its key check matches,
// kWrongPassword when it does not, kFailed (and *error) when no key could be derived. A master
// that opened a set is kept in this process for its password, salt and parameters, so the next
// set of the same job opens without another derivation; a wrong password always costs a full
// derivation.
KeyOpening OpenSetKeys(const std::string& password, const SetKeyParams& set, SetKeys* keys,
                       std::string* error);
// Forgets the masters kept by OpenSetKeys (tests, and nothing else needs it).
void ForgetOpenedMasters();
// How many slow derivations this process ran (tests observe reuse through it).
uint64_t MasterDerivations();

// HMAC-SHA256 with the mac key over a 2048-byte header, its MAC and checksum fields taken as 0.
KeyBytes HeaderMac(const SetKeys& keys, const uint8_t* header);

// Fills with random bytes from the system's generator; false when it has none to give.
bool RandomFill(uint8_t* out, size_t count);
// Compares in time independent of where the bytes differ.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t count);

}  // namespace quendel
