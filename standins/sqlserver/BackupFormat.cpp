/*
 * Builds the backup header bytes in the field order the backup format lays out, and computes the
 * 16-byte page hash that page maps compare. EncodeHeader appends each field with the little-endian
 * PutU32/PutU64 helpers and length-prefixed strings through PutStr. HashPage folds the page
 * through four lanes, then finishes both output halves with Mix.
 */
#include "standins/sqlserver/BackupFormat.h"

#include <cstring>

namespace quendel::standin {
namespace {

// A str field is a u32 byte count followed by the raw bytes, with no terminator. An empty string
// is written as four zero bytes.
void PutStr(std::string* s, const std::string& v) {
    PutU32(s, static_cast<uint32_t>(v.size()));
    *s += v;
}

inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t Mix(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

}  // namespace

std::string EncodeHeader(const BackupHeader& h) {
    std::string s(kBackupMagic, 8);
    // The version is always the current kBackupVersion, never a value taken from the header
    // struct.
    PutU32(&s, kBackupVersion);
    PutU32(&s, h.kind);
    PutStr(&s, h.backupId);
    PutStr(&s, h.baseId);
    PutStr(&s, h.databaseGuid);
    PutStr(&s, h.databaseName);
    PutU32(&s, h.pageSize);
    PutU32(&s, static_cast<uint32_t>(h.files.size()));
    for (const auto& f : h.files) {
        PutU32(&s, f.fileId);
        s.push_back(f.type);
        PutStr(&s, f.logicalName);
        PutStr(&s, f.physicalName);
        PutU64(&s, f.sizeBytes);
    }
    // The five LSNs go out in this fixed order, which matches the order in the format.
    for (uint64_t v : {h.firstLsn, h.lastLsn, h.checkpointLsn, h.databaseBackupLsn, h.forkPointLsn})
        PutU64(&s, v);
    // The cast keeps the bit pattern, so a negative time still reads back as the same i64.
    PutU64(&s, static_cast<uint64_t>(h.startMs));
    s.push_back(h.copyOnly ? 1 : 0);
    PutStr(&s, h.firstForkGuid);
    PutStr(&s, h.lastForkGuid);
    PutStr(&s, h.recoveryModel);
    PutStr(&s, h.userName);
    return s;
}

void HashPage(const uint8_t* page, size_t n, uint8_t out[16]) {
    uint64_t lanes[4] = {0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL,
                         0x27D4EB2F165667C5ULL};
    const uint64_t k = 0x9FB21C651E98DF25ULL;
    // Each step consumes 32 bytes, one 64-bit word per lane; an 8192-byte page gives 256 steps and
    // an empty tail.
    size_t words = n / 32;
    for (size_t i = 0; i < words; ++i) {
        uint64_t w[4];
        std::memcpy(w, page + i * 32, 32);
        for (int l = 0; l < 4; ++l) lanes[l] = Rotl((lanes[l] ^ w[l]) * k, 29);
    }
    uint64_t tail[4] = {0, 0, 0, 0};
    // The leftover bytes (n mod 32) go into zeroed words, so a short last page still hashes. An
    // exact multiple of 32 copies nothing but still runs one more all-zero round.
    std::memcpy(tail, page + words * 32, n - words * 32);
    for (int l = 0; l < 4; ++l) lanes[l] = Rotl((lanes[l] ^ tail[l]) * k, 29);
    // Mixing n in makes pages that differ only in length, such as trailing zeros, hash
    // differently.
    uint64_t a = Mix(lanes[0] ^ Rotl(lanes[2], 17) ^ n);
    uint64_t b = Mix(lanes[1] ^ Rotl(lanes[3], 41) ^ (a * k));
    std::memcpy(out, &a, 8);
    std::memcpy(out + 8, &b, 8);
}

}  // namespace quendel::standin
