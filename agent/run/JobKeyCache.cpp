#include "agent/run/JobKeyCache.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "backupset/SetFormat.h"
#include "core/DurableFile.h"
#include "core/Io.h"
#include "core/System.h"

namespace quendel::agent {
namespace {

using setformat::LoadLe32;
using setformat::StoreLe32;

constexpr char kMagic[4] = {'Q', 'J', 'K', '1'};
constexpr size_t kNonceOffset = 4;
constexpr size_t kNonceSize = 12;
constexpr size_t kSealedOffset = 16;
constexpr size_t kSealedSize = 112;
constexpr size_t kTagOffset = 128;
constexpr size_t kTagSize = 16;
constexpr size_t kEntrySize = 144;
// Inside the seal.
constexpr size_t kDigestAt = 0;
constexpr size_t kKdfAt = 32;
constexpr size_t kSaltAt = 48;
constexpr size_t kMasterAt = 80;
static_assert(kMasterAt + 32 == kSealedSize);
static_assert(kSealedOffset + kSealedSize == kTagOffset && kTagOffset + kTagSize == kEntrySize);

using Entry = std::array<uint8_t, kEntrySize>;
using Sealed = std::array<uint8_t, kSealedSize>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

KeyBytes Sha256(const std::string& text) {
    KeyBytes out{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

// The cache's own key: drawn from the key text key, never that key itself.
KeyBytes CacheKey(const KeyTextKey& keyTextKey) {
    static const char kLabel[] = "quendel job key cache";
    KeyBytes out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), keyTextKey.data(), static_cast<int>(keyTextKey.size()),
         reinterpret_cast<const uint8_t*>(kLabel), sizeof kLabel - 1, out.data(), &length);
    return out;
}

// AES-256-GCM with the magic and the job name as associated data; encrypt or decrypt in place.
bool Seal(bool encrypt, const KeyBytes& key, const std::string& jobName, Entry* entry) {
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    uint8_t* nonce = entry->data() + kNonceOffset;
    uint8_t* sealed = entry->data() + kSealedOffset;
    uint8_t* tag = entry->data() + kTagOffset;
    int length = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                                  encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const uint8_t*>(kMagic),
                         sizeof kMagic) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &length,
                         reinterpret_cast<const uint8_t*>(jobName.data()),
                         static_cast<int>(jobName.size())) != 1 ||
        EVP_CipherUpdate(ctx.get(), sealed, &length, sealed, kSealedSize) != 1)
        return false;
    if (encrypt)
        return EVP_CipherFinal_ex(ctx.get(), sealed + kSealedSize, &length) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
           EVP_CipherFinal_ex(ctx.get(), sealed + kSealedSize, &length) == 1;
}

// The whole entry file, or false when it is missing, not a plain file or not an entry's size.
bool ReadEntry(const std::string& path, Entry* entry) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              st.st_size == static_cast<off_t>(kEntrySize);
    ok = ok && ReadExactly(fd, entry->data(), kEntrySize);
    ::close(fd);
    return ok;
}

// The master of a sound entry that matches the request.
bool FromEntry(const KeyBytes& key, const JobKeyRequest& request, Entry& entry,
               MasterKey* master) {
    if (std::memcmp(entry.data(), kMagic, sizeof kMagic) != 0 ||
        !Seal(false, key, request.jobName, &entry))
        return false;
    const uint8_t* sealed = entry.data() + kSealedOffset;
    KeyBytes digest = Sha256(request.keyText);
    KdfParams stored;
    stored.kdf = LoadLe32(sealed + kKdfAt);
    stored.cost = LoadLe32(sealed + kKdfAt + 4);
    stored.r = LoadLe32(sealed + kKdfAt + 8);
    stored.p = LoadLe32(sealed + kKdfAt + 12);
    bool matches = CRYPTO_memcmp(sealed + kDigestAt, digest.data(), digest.size()) == 0 &&
                   !stored.SetSalted() && stored.SameMaster(request.params) &&
                   CheckKdfParams(stored).ok();
    if (matches) {
        master->params = stored;
        std::memcpy(master->salt.data(), sealed + kSaltAt, master->salt.size());
        std::memcpy(master->key.data(), sealed + kMasterAt, master->key.size());
    }
    OPENSSL_cleanse(entry.data(), entry.size());
    return matches;
}

Status StoreEntry(const std::string& cacheDir, const std::string& path, const KeyBytes& key,
                  const JobKeyRequest& request, const MasterKey& master) {
    if (::mkdir(cacheDir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Status::Error("cannot create " + cacheDir + ": " + std::strerror(errno));
    }
    Entry entry{};
    std::memcpy(entry.data(), kMagic, sizeof kMagic);
    uint8_t* sealed = entry.data() + kSealedOffset;
    KeyBytes digest = Sha256(request.keyText);
    std::memcpy(sealed + kDigestAt, digest.data(), digest.size());
    StoreLe32(sealed + kKdfAt, master.params.kdf);
    StoreLe32(sealed + kKdfAt + 4, master.params.cost);
    StoreLe32(sealed + kKdfAt + 8, master.params.r);
    StoreLe32(sealed + kKdfAt + 12, master.params.p);
    std::memcpy(sealed + kSaltAt, master.salt.data(), master.salt.size());
    std::memcpy(sealed + kMasterAt, master.key.data(), master.key.size());
    bool sealedOk = RandomFill(entry.data() + kNonceOffset, kNonceSize) &&
                    Seal(true, key, request.jobName, &entry);
    if (!sealedOk) {
        OPENSSL_cleanse(entry.data(), entry.size());
        return Status::Error("cannot seal the entry of " + path);
    }
    DurableFile file;
    bool written = file.Create(path, 0600) && file.Write(entry.data(), entry.size()) &&
                   file.Commit(true);
    return written ? Status::Ok() : Status::Error(file.Error());
}

}  // namespace

std::string JobKeyCacheDir() { return DataDir() + "KeyCache/"; }

std::string JobKeyCachePath(const std::string& cacheDir, const std::string& jobName) {
    // Job names may hold any character; the file name is a digest of the name.
    KeyBytes digest = Sha256("quendel job key " + jobName);
    static const char kHex[] = "0123456789abcdef";
    std::string name;
    for (size_t i = 0; i < 20; ++i) {
        name += kHex[digest[i] >> 4];
        name += kHex[digest[i] & 15];
    }
    std::string dir = cacheDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + name + ".key";
}

Status JobMasterKey(const std::string& cacheDir, const KeyTextKey& cacheKey,
                    const JobKeyRequest& request, MasterKey* master, JobKeyOutcome* outcome) {
    *outcome = JobKeyOutcome();
    const std::string path = JobKeyCachePath(cacheDir, request.jobName);
    KeyBytes key = CacheKey(cacheKey);
    Entry entry{};
    bool found = ReadEntry(path, &entry) && FromEntry(key, request, entry, master);
    if (!found) {
        KdfParams params = request.params;
        params.kdf = params.Function();
        if (Status made = NewMasterKey(request.password, params, master); !made.ok()) {
            OPENSSL_cleanse(key.data(), key.size());
            return made;
        }
        outcome->derived = true;
        outcome->storeError = StoreEntry(cacheDir, path, key, request, *master).message();
    }
    OPENSSL_cleanse(key.data(), key.size());
    return Status::Ok();
}

}  // namespace quendel::agent
