#pragma once
// The stand-in's backup stream, written down once.
//
//   header    magic "QSQLBAK1" | u32 version (2) | u32 kind (0 full, 1 differential, 2 log)
//             | str backupId | str baseId (differential: the full backup it builds on)
//             | str databaseGuid | str databaseName | u32 pageSize (8192) | u32 fileCount
//             | per file: u32 fileId | u8 type ('D'/'L') | str logicalName | str physicalName
//             |           u64 sizeBytes (size when the backup was taken)
//             | u64 firstLsn | u64 lastLsn | u64 checkpointLsn | u64 databaseBackupLsn
//             | u64 forkPointLsn | i64 startMs (the backup's point in time, ms since 1970)
//             | u8 copyOnly | str firstForkGuid | str lastForkGuid | str recoveryModel | str userName
//   content   full and differential: u8 'P' | u32 fileIndex | u64 firstPage | u32 byteCount | bytes
//             (a run of whole pages; the last page of a file may be short)
//             log: the log records from firstLsn to before lastLsn, as TxLog.h writes them
//             ('L' | u64 lsn | i64 commitMs | u32 dbPages | u32 pageCount | str mark
//             | str description | pageCount x (u32 pageNumber | 8192 bytes))
//             u8 'E' ends the content
//   trailer   magic "QSQLEND2" | i64 finishMs | SHA-256 of every byte before it (32 bytes)
//
// Integers little-endian; str = u32 length + bytes. A full backup holds every page of every file;
// a differential holds the pages whose hash differs from the base's page map (and every page
// beyond the base's size).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace quendel::standin {

constexpr char kBackupMagic[8] = {'Q', 'S', 'Q', 'L', 'B', 'A', 'K', '1'};
constexpr char kTrailerMagic[8] = {'Q', 'S', 'Q', 'L', 'E', 'N', 'D', '2'};
constexpr uint32_t kBackupVersion = 2;
constexpr uint32_t kPageSize = 8192;
constexpr uint8_t kRecordPages = 'P';
constexpr uint8_t kRecordEnd = 'E';
constexpr uint8_t kRecordLog = 'L';
constexpr size_t kRecordHeaderSize = 1 + 4 + 8 + 4;
constexpr size_t kTrailerSize = 8 + 8 + 32;
constexpr uint32_t kMaxRunBytes = 64 * kPageSize;

struct BackupFileEntry {
    uint32_t fileId = 0;
    char type = 'D';
    std::string logicalName;
    std::string physicalName;
    uint64_t sizeBytes = 0;
};

constexpr uint32_t kKindFull = 0, kKindDifferential = 1, kKindLog = 2;

struct BackupHeader {
    uint32_t kind = 0;  // 0 full, 1 differential, 2 log
    std::string backupId;
    std::string baseId;
    std::string databaseGuid;
    std::string databaseName;
    uint32_t pageSize = kPageSize;
    std::vector<BackupFileEntry> files;
    uint64_t firstLsn = 0, lastLsn = 0, checkpointLsn = 0, databaseBackupLsn = 0, forkPointLsn = 0;
    int64_t startMs = 0;
    bool copyOnly = false;
    std::string firstForkGuid, lastForkGuid, recoveryModel, userName;
};

std::string EncodeHeader(const BackupHeader& header);

// SHA-256 of a stream, fed piece by piece.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    void Final(uint8_t out[32]) {
        unsigned int len = 32;
        EVP_DigestFinal_ex(ctx_, out, &len);
    }

private:
    EVP_MD_CTX* ctx_;
};

// The 16-byte page hash (cheap next to the copy): four 64-bit multiply-xor lanes, mixed.
using PageHash = std::array<uint8_t, 16>;
void HashPage(const uint8_t* page, size_t n, uint8_t out[16]);

inline void PutU32(std::string* s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}
inline void PutU64(std::string* s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}
inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t GetU64(const uint8_t* p) { return GetU32(p) | (uint64_t(GetU32(p + 4)) << 32); }

}  // namespace quendel::standin
