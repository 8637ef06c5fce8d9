#include "backupset/SetKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "backupset/SetFormat.h"

namespace quendel {

using namespace setformat2;

namespace {

KeyBytes Hmac(const KeyBytes& key, const uint8_t* data, size_t count) {
    KeyBytes out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, count, out.data(), &length);
    return out;
}

KeyBytes Hmac(const KeyBytes& key, const char* label) {
    return Hmac(key, reinterpret_cast<const uint8_t*>(label), std::strlen(label));
}

uint64_t ScryptMemory(const KdfParams& params) {
    // scrypt's working memory is 128 * r * (N + p) bytes.
    return 128ull * params.r * ((1ull << params.cost) + params.p);
}

}  // namespace

SetKeys::~SetKeys() {
    OPENSSL_cleanse(data.data(), data.size());
    OPENSSL_cleanse(keyCheck.data(), keyCheck.size());
    OPENSSL_cleanse(mac.data(), mac.size());
}

bool CheckKdfParams(const KdfParams& params, std::string* error) {
    if (params.kdf == kKdfScrypt) {
        if (params.cost < 1 || params.cost > 30 || params.r < 1 || params.r > 64 ||
            params.p < 1 || params.p > kMaxScryptP || ScryptMemory(params) > kMaxScryptMemory) {
            *error = "The set names scrypt parameters beyond what this program accepts (" +
                     KdfText(params) + ").";
            return false;
        }
        return true;
    }
    if (params.kdf == kKdfPbkdf2) {
        if (params.cost < 1 || params.cost > kMaxPbkdf2Iterations) {
            *error = "The set names a PBKDF2 iteration count beyond what this program accepts (" +
                     std::to_string(params.cost) + ").";
            return false;
        }
        return true;
    }
    *error = "The set names an unknown key derivation (" + std::to_string(params.kdf) + ").";
    return false;
}

std::string KdfText(const KdfParams& params) {
    if (params.kdf == kKdfScrypt)
        return "scrypt (N=2^" + std::to_string(params.cost) + ", r=" + std::to_string(params.r) +
               ", p=" + std::to_string(params.p) + ")";
    if (params.kdf == kKdfPbkdf2)
        return "PBKDF2-HMAC-SHA256 (" + std::to_string(params.cost) + " iterations)";
    return "none";
}

bool DeriveSetKeys(const std::string& password, const uint8_t* salt, const KdfParams& params,
                   SetKeys* keys, std::string* error) {
    if (!CheckKdfParams(params, error)) return false;
    if (password.size() > kPasswordMaxBytes) {
        *error = "The password is longer than " + std::to_string(kPasswordMaxBytes) + " bytes.";
        return false;
    }
    KeyBytes master{};
    int ok;
    if (params.kdf == kKdfScrypt) {
        ok = EVP_PBE_scrypt(password.data(), password.size(), salt, kSaltSize,
                            1ull << params.cost, params.r, params.p,
                            ScryptMemory(params) + (1u << 20), master.data(), master.size());
    } else {
        ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                               static_cast<int>(kSaltSize), static_cast<int>(params.cost),
                               EVP_sha256(), static_cast<int>(master.size()), master.data());
    }
    if (ok != 1) {
        OPENSSL_cleanse(master.data(), master.size());
        *error = "The key could not be derived from the password (out of memory?).";
        return false;
    }
    keys->data = Hmac(master, "quendel set data key");
    KeyBytes check = Hmac(master, "quendel set check key");
    keys->keyCheck = Hmac(check, "key check");
    keys->mac = Hmac(master, "quendel set header key");
    OPENSSL_cleanse(check.data(), check.size());
    OPENSSL_cleanse(master.data(), master.size());
    return true;
}

KeyBytes HeaderMac(const SetKeys& keys, const uint8_t* header) {
    std::vector<uint8_t> copy(header, header + setformat::kHeaderSize);
    std::memset(copy.data() + kHeaderMacOffset, 0, kHeaderMacSize);
    std::memset(copy.data() + setformat::kChecksumOffset, 0, 4);
    return Hmac(keys.mac, copy.data(), copy.size());
}

bool RandomFill(uint8_t* out, size_t count) {
    return RAND_bytes(out, static_cast<int>(count)) == 1;
}

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t count) {
    return CRYPTO_memcmp(a, b, count) == 0;
}

}  // namespace quendel
