#include "backupset/SetKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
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

void Wipe(KeyBytes& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

std::atomic<uint64_t> derivations{0};

// The masters that opened a set in this process, each under a digest of its password and salt
// (memory only, like the masters themselves). A handful is plenty: one per job whose sets a
// process reads.
class OpenedMasters {
public:
    ~OpenedMasters() { Clear(); }
    static KeyBytes Tag(const std::string& password, const KeyBytes& salt) {
        KeyBytes tag{};
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                     &EVP_MD_CTX_free);
        unsigned int length = 0;
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
            EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
            EVP_DigestFinal_ex(ctx.get(), tag.data(), &length) != 1)
            RandomFill(tag.data(), tag.size());  // matches nothing kept
        return tag;
    }
    bool Find(const KeyBytes& tag, const KdfParams& params, MasterKey* out) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : entries_) {
            if (e.master.params.SameMaster(params) && SameBytes(e.tag.data(), tag.data(), tag.size())) {
                *out = e.master;
                return true;
            }
        }
        return false;
    }
    void Keep(const KeyBytes& tag, const MasterKey& master) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : entries_) {
            if (e.master.params.SameMaster(master.params) &&
                SameBytes(e.tag.data(), tag.data(), tag.size()))
                return;
        }
        if (entries_.size() == kMaxEntries) {
            Wipe(entries_.front().tag);
            entries_.pop_front();
        }
        entries_.push_back(Entry{tag, master});
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry& e : entries_) Wipe(e.tag);
        entries_.clear();
    }

private:
    struct Entry {
        KeyBytes tag;
        MasterKey master;
    };
    static constexpr size_t kMaxEntries = 16;
    std::mutex mutex_;
    std::deque<Entry> entries_;
};

OpenedMasters& Opened() {
    static OpenedMasters opened;
    return opened;
}

uint64_t ScryptMemory(const KdfParams& params) {
    // scrypt's working memory is 128 * r * (N + p) bytes.
    return 128ull * params.r * ((1ull << params.cost) + params.p);
}

}  // namespace

MasterKey::~MasterKey() {
    Wipe(salt);
    Wipe(key);
}

SetKeys::~SetKeys() {
    OPENSSL_cleanse(data.data(), data.size());
    OPENSSL_cleanse(keyCheck.data(), keyCheck.size());
    OPENSSL_cleanse(mac.data(), mac.size());
}

Status CheckKdfParams(const KdfParams& params) {
    if ((params.kdf & ~(kKdfFunctionMask | kKdfSetSalt)) != 0) {
        return Status::Error("The set names an unknown key derivation (" +
                             std::to_string(params.kdf) + ").");
    }
    if (params.Function() == kKdfScrypt) {
        if (params.cost < 1 || params.cost > 30 || params.r < 1 || params.r > 64 ||
            params.p < 1 || params.p > kMaxScryptP || ScryptMemory(params) > kMaxScryptMemory) {
            return Status::Error(
                "The set names scrypt parameters beyond what this program accepts (" +
                KdfText(params) + ").");
        }
        return Status::Ok();
    }
    if (params.Function() == kKdfPbkdf2) {
        if (params.cost < 1 || params.cost > kMaxPbkdf2Iterations) {
            return Status::Error(
                "The set names a PBKDF2 iteration count beyond what this program accepts (" +
                std::to_string(params.cost) + ").");
        }
        return Status::Ok();
    }
    return Status::Error("The set names an unknown key derivation (" + std::to_string(params.kdf) +
                         ").");
}

std::string KdfText(const KdfParams& params) {
    const std::string perSet = params.SetSalted() ? ", set salt" : "";
    if (params.Function() == kKdfScrypt)
        return "scrypt (N=2^" + std::to_string(params.cost) + ", r=" + std::to_string(params.r) +
               ", p=" + std::to_string(params.p) + perSet + ")";
    if (params.Function() == kKdfPbkdf2)
        return "PBKDF2-HMAC-SHA256 (" + std::to_string(params.cost) + " iterations" + perSet + ")";
    return "none";
}

Status DeriveMasterKey(const std::string& password, const KdfParams& params, MasterKey* master) {
    if (Status checked = CheckKdfParams(params); !checked.ok()) return checked;
    if (password.size() > kPasswordMaxBytes) {
        return Status::Error("The password is longer than " + std::to_string(kPasswordMaxBytes) +
                             " bytes.");
    }
    master->params = params;
    master->params.kdf = params.Function();
    int ok;
    if (params.Function() == kKdfScrypt) {
        ok = EVP_PBE_scrypt(password.data(), password.size(), master->salt.data(),
                            master->salt.size(), 1ull << params.cost, params.r, params.p,
                            ScryptMemory(params) + (1u << 20), master->key.data(),
                            master->key.size());
    } else {
        ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                               master->salt.data(), static_cast<int>(master->salt.size()),
                               static_cast<int>(params.cost), EVP_sha256(),
                               static_cast<int>(master->key.size()), master->key.data());
    }
    ++derivations;
    if (ok != 1) {
        Wipe(master->key);
        return Status::Error("The key could not be derived from the password (out of memory?).");
    }
    return Status::Ok();
}

Status NewMasterKey(const std::string& password, const KdfParams& params, MasterKey* master) {
    if (!RandomFill(master->salt.data(), master->salt.size())) {
        return Status::Error("The system gave no random bytes for the salt.");
    }
    return DeriveMasterKey(password, params, master);
}

void SetKeysFromMaster(const KeyBytes& master, const uint8_t* setSalt, SetKeys* keys) {
    KeyBytes setKey = master;
    if (setSalt != nullptr) {
        static const char kLabel[] = "quendel set key";
        uint8_t input[sizeof kLabel - 1 + kSetSaltSize];
        std::memcpy(input, kLabel, sizeof kLabel - 1);
        std::memcpy(input + sizeof kLabel - 1, setSalt, kSetSaltSize);
        setKey = Hmac(master, input, sizeof input);
    }
    keys->data = Hmac(setKey, "quendel set data key");
    KeyBytes check = Hmac(setKey, "quendel set check key");
    keys->keyCheck = Hmac(check, "key check");
    keys->mac = Hmac(setKey, "quendel set header key");
    Wipe(check);
    Wipe(setKey);
}

KeyOpening OpenSetKeys(const std::string& password, const SetKeyParams& set, SetKeys* keys,
                       std::string* error) {
    const uint8_t* setSalt = set.kdf.SetSalted() ? set.setSalt.data() : nullptr;
    KeyBytes tag = OpenedMasters::Tag(password, set.salt);
    MasterKey master;
    if (Opened().Find(tag, set.kdf, &master)) {
        SetKeysFromMaster(master.key, setSalt, keys);
        if (SameBytes(keys->keyCheck.data(), set.keyCheck.data(), keys->keyCheck.size())) {
            Wipe(tag);
            return KeyOpening::kOpened;
        }
    }
    master.salt = set.salt;
    if (Status derived = DeriveMasterKey(password, set.kdf, &master); !derived.ok()) {
        *error = derived.message();
        Wipe(tag);
        return KeyOpening::kFailed;
    }
    SetKeysFromMaster(master.key, setSalt, keys);
    bool opened = SameBytes(keys->keyCheck.data(), set.keyCheck.data(), keys->keyCheck.size());
    if (opened) Opened().Keep(tag, master);
    Wipe(tag);
    return opened ? KeyOpening::kOpened : KeyOpening::kWrongPassword;
}

void ForgetOpenedMasters() { Opened().Clear(); }

uint64_t MasterDerivations() { return derivations.load(); }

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
