#pragma once
// The 2048-byte set header of either format: building it for the writer and reading it for the
// reader, the import and the bkset tool. See SetFormat.h (format 1) and SetFormat2.h (format 2)
// for the layouts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "backupset/SetBackupRecord.h"
#include "backupset/SetFormat.h"
#include "backupset/SetFormat2.h"
#include "backupset/SetKey.h"
#include "core/Status.h"

namespace quendel {

// The job that made a set: its id in its job store and the id of the installation whose job
// store that is.
struct SetJobMark {
    uint32_t jobId = 0;
    uint64_t installation = 0;
    bool operator==(const SetJobMark&) const = default;
};

// What a set header says. Texts are cut at their field's first zero byte.
struct SetHeaderInfo {
    std::string name;
    uint32_t compress = 0;
    uint32_t encrypt = 0;
    uint32_t encryptType = 0;
    uint32_t encryptBits = 0;
    uint32_t version = 0;
    std::string created;
    std::string passwordDigest;
    uint32_t extraLength = 0;  // as stored, even when absurd
    std::string extra;         // the extra bytes; empty when extraLength is absurd
    uint32_t storedChecksum = 0;
    uint32_t computedChecksum = 0;
    bool blockChecksums = false;  // the checksum mark: every block carries its checksum
    // A differential set's base: the stamp of the full set's name; empty when the header does
    // not name one (full sets, sets written before the base was recorded).
    std::string baseStamp;
    // The job that made the set; absent in sets written before it was recorded.
    std::optional<SetJobMark> job;
    // SQL Server's record of the backup (type, LSNs, times, fork, copy-only); absent ("unknown")
    // in sets written before it was recorded and in sets made outside a backup run.
    std::optional<SetBackupRecord> backup;
    // Format 2 (zero in a format-1 header).
    bool format2Magic = false;
    uint32_t compression = 0;  // the codec: setformat2::kCodec...
    uint32_t level = 0;
    uint32_t chunkSize = 0;
    KdfParams kdf{0, 0, 0, 0};
    KeyBytes salt{};
    KeyBytes setSalt{};  // zeros unless kdf.SetSalted()
    KeyBytes keyCheck{};
    KeyBytes headerMac{};

    bool ChecksumMatches() const { return storedChecksum == computedChecksum; }
    bool IsFormat2() const { return version == setformat2::kVersion; }
    // A format this program reads (1 or 2).
    bool KnownFormat() const { return version == setformat::kVersion || IsFormat2(); }
    // Extra length within its field.
    bool ExtraLengthValid() const;
    // Format 1: the compress field; format 2: the chunks' codec is not "stored".
    bool Compressed() const;
    // The compression as the tools show it: "none", "zlib", "zstd" or "unknown codec N".
    std::string CodecText() const;
    bool Encrypted() const { return encrypt == 1; }
    bool UsesAes() const { return encryptType != 0; }
    // AES key size in bits chosen by encryptBits (1: 192, 2: 256, else 128).
    int AesKeyBits() const;
    // "none", "TEA", "AES-128", "AES-192", "AES-256" (format 1) or "AES-256-GCM" (format 2).
    std::string CipherText() const;
};

// What the writer puts into a header.
struct SetHeaderFields {
    uint32_t version = setformat::kVersion;
    std::string name;
    bool compress = false;
    bool encrypt = false;
    int32_t encryptType = 0;
    int32_t encryptBits = 0;
    std::string created;         // "yyyy-mm-dd hh:mm:ss"
    std::string passwordDigest;  // 32 hex digits, used when encrypt is set
    const uint8_t* extra = nullptr;
    size_t extraLength = 0;
    bool blockChecksums = true;  // set the checksum mark (the writer fills the blocks' sums)
    std::string baseStamp;       // a differential set's base (at most 19 characters), or empty
    std::optional<SetJobMark> job;  // the job that makes the set, recorded when given
    // Room for the backup record: extra then takes at most kExtraMaxWithBackupRecord bytes.
    bool backupRecordRoom = false;
    std::optional<SetBackupRecord> backup;  // written when given (needs the room)
    // Format 2: the cipher is AES-256-GCM whatever encryptType and encryptBits say.
    uint32_t codec = setformat2::kCodecZlib;  // when compress
    int level = 0;
    uint32_t chunkSize = 0;
    KdfParams kdf;
    KeyBytes salt{};
    KeyBytes setSalt{};  // written when kdf.SetSalted()
    KeyBytes keyCheck{};
};

// AES key size in bits for an encryptbits value.
int AesKeyBitsFor(int32_t encryptBits);
// Key length in bytes for a cipher choice: 16 for TEA, else 16, 24 or 32.
size_t KeyLengthFor(int32_t encryptType, int32_t encryptBits);

// Checks that the fields fit their places; fails with the reason otherwise.
Status CheckSetHeaderFields(const SetHeaderFields& fields);
// Fills out[2048] (fields must have passed CheckSetHeaderFields), checksum included.
void BuildSetHeader(const SetHeaderFields& fields, uint8_t* out);
// Reads a complete 2048-byte header; never reads past it.
SetHeaderInfo ParseSetHeader(const uint8_t* header);
// Crc32 of a header with its checksum field taken as 0.
uint32_t SetHeaderChecksum(const uint8_t* header);
// True when the password opens an encrypted set with this header, as the reader decides: format
// 1 compares the MD5 of its first 32 characters with the digest, format 2 derives the key
// (slow on purpose) and compares the key check value. False for a set without encryption.
bool PasswordOpensSet(const SetHeaderInfo& header, const std::string& password);
// Format 2: what the header says about the set's keys.
SetKeyParams KeyParamsOf(const SetHeaderInfo& header);
// Format 2: puts the header MAC into a built header and renews its checksum.
void SealSetHeader(uint8_t* header, const KeyBytes& mac);
// Puts the backup record into a built header (one with room for it) and renews its checksum;
// keys given (a sealed format-2 set): its MAC too.
void CompleteSetHeader(uint8_t* header, const SetBackupRecord& record, const SetKeys* keys);

}  // namespace quendel
