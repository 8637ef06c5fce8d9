#pragma once
// The byte layout of a backup set (".bk" file). Written down once, here; everything that reads or
// writes a set takes its offsets and sizes from this header.
//
// All integers are 32-bit little-endian. Texts are single-byte characters ending with a zero byte
// inside their field; the bytes of a field after its text are zero.
//
// Stored set:
//   1. the set header, 2048 bytes, never compressed or encrypted;
//   2. without compression: the data blocks one after the other;
//      with compression: one zlib stream (RFC 1950, deflateInit defaults) whose uncompressed
//      content is the data blocks one after the other.
//
// Set header (2048 bytes):
//   offset  size  field
//        0   256  name             set file name without directory (at most 255 characters)
//      256     4  compress         1 when the blocks are compressed, else 0
//      260     4  encrypt          1 when block payloads are encrypted, else 0
//      264     4  encrypttype      0 selects TEA, any other value AES
//      268     4  encryptbits      1: 192-bit AES key, 2: 256-bit, any other value: 128-bit
//      272     4  version          always 1
//      276    20  created          local time of writing, "yyyy-mm-dd hh:mm:ss"
//      296    33  password digest  32 lowercase hex digits of MD5(password) when encrypt is 1
//      329     4  checksum mark    "BCK1" when every block carries a payload checksum (below);
//                                  zero in sets written before; readers that do not know the
//                                  mark read it as reserved bytes
//      333   136  reserved         zeros
//      469     4  base mark        "BAS1" when the next field names the full set a differential
//                                  set was made against; zero otherwise (full sets, sets written
//                                  before); readers that do not know the mark ignore both fields
//      473    20  base stamp       the stamp "yyyy_mm_dd_hh_mm_ss" of that full set's name
//                                  "[db]_[full]_[stamp].bk" (same database), zero-terminated
//      493    32  reserved         zeros
//      525     4  job mark         "JOB1" when the next fields name the job that made the set;
//                                  zero in sets written before; readers that do not know the
//                                  mark ignore it and both fields
//      529     4  job id           the job's id in its job store
//      533     8  installation     the id of the installation (job store) that ran the job
//      541     4  backup mark      "LSN1" when the set carries SQL Server's record of the backup
//                                  (the backup record below); zero in sets written before and
//                                  in sets made outside a backup run; readers that do not know
//                                  the mark ignore it and the record
//      545     1  backup type      'D' full, 'I' differential, 'L' log
//      546     1  copy-only        1 when SQL Server took the backup COPY_ONLY, else 0
//      547     5  reserved         zeros
//      552     4  extra length     number of bytes in extra (at most 1488; at most 1344 with the
//                                  backup mark, whose record takes the end of the field)
//      556  1488  extra            logical file names, each line followed by CR LF, no zero
//     2044     4  header checksum  Crc32 of all 2048 bytes computed while this field holds 0
//
// Backup record, with the backup mark only, in the last 144 bytes of extra (which the extra
// length then leaves unused, so readers that do not know it never see it). SQL Server's row of
// the backup (msdb.dbo.backupset), known only once the backup statement ended: the writer
// completes the header after the data.
//   offset  size  field
//     1900    16  first LSN        128-bit little-endian, SQL Server's numeric(25,0) value; 0 none
//     1916    16  last LSN
//     1932    16  checkpoint LSN
//     1948    16  database LSN     the database backup LSN: the full backup the set is based on
//     1964    24  start            server-local start of the backup, "yyyy-mm-dd hh:mm:ss.mmm"
//     1988    24  finish           server-local end of the backup, same form
//     2012    16  first fork       first recovery fork GUID, the 32 hex digits of its text form
//                                  in their written order, two to a byte; zeros when unknown
//     2028    16  last fork        last recovery fork GUID, same form
//
// Data block (before compression):
//   offset  size  field
//        0     4  sequence         0 for the first block, then 1, 2, ...
//        4     4  plain length     payload bytes before encryption, at most 64512
//        8     4  stored length    plain length, rounded up to a multiple of 8 (TEA) or 16 (AES)
//                                  when encrypted
//       12     4  payload checksum CRC-32 (ISO-HDLC, as zlib's crc32) of the stored payload bytes,
//                                  present when the set header carries the checksum mark
//       16  1008  reserved         zeros
//     1024     n  payload          stored length bytes, encrypted when encrypt is 1
//
// Every block but the last carries exactly 64512 plain bytes (a full block is 65536 bytes); the
// last block is the only one with fewer, and may be empty (1024 bytes of block header alone).
//
// Ciphers: TEA (32 rounds, 16-byte key) or AES-128/192/256, each cipher block on its own (ECB),
// payload zero-padded first. Key: the password's bytes followed by zero bytes up to the key length
// (16 for TEA; 16, 24 or 32 for AES); passwords are at most 32 characters.
#include <cstddef>
#include <cstdint>

namespace quendel::setformat {

// Set header.
constexpr size_t kHeaderSize = 2048;
constexpr size_t kNameOffset = 0;
constexpr size_t kNameField = 256;
constexpr size_t kNameMaxChars = kNameField - 1;
constexpr size_t kCompressOffset = 256;
constexpr size_t kEncryptOffset = 260;
constexpr size_t kEncryptTypeOffset = 264;
constexpr size_t kEncryptBitsOffset = 268;
constexpr size_t kVersionOffset = 272;
constexpr size_t kCreatedOffset = 276;
constexpr size_t kCreatedField = 20;
constexpr size_t kDigestOffset = 296;
constexpr size_t kDigestField = 33;
constexpr size_t kReservedOffset = 329;
constexpr size_t kReservedField = 223;
constexpr size_t kChecksumMarkOffset = 329;
constexpr uint32_t kChecksumMark = 0x314B4342;  // the bytes "BCK1"
// Shared by both formats (format 2 leaves the same bytes unused).
constexpr size_t kBaseMarkOffset = 469;
constexpr uint32_t kBaseMark = 0x31534142;  // the bytes "BAS1"
constexpr size_t kBaseStampOffset = 473;
constexpr size_t kBaseStampField = 20;
// Shared by both formats: which job of which installation made the set (the retention sweep
// deletes only its own job's sets).
constexpr size_t kJobMarkOffset = 525;
constexpr uint32_t kJobMark = 0x31424F4A;  // the bytes "JOB1"
constexpr size_t kJobIdOffset = 529;
constexpr size_t kJobInstallationOffset = 533;
constexpr size_t kJobMarkEnd = 541;
// Shared by both formats: SQL Server's record of the backup the set holds.
constexpr size_t kBackupMarkOffset = 541;
constexpr uint32_t kBackupMark = 0x314E534C;  // the bytes "LSN1"
constexpr size_t kBackupTypeOffset = 545;
constexpr size_t kBackupCopyOnlyOffset = 546;
constexpr size_t kBackupMarkEnd = 547;
constexpr size_t kLsnField = 16;
constexpr size_t kBackupDateField = 24;
constexpr size_t kForkGuidField = 16;
constexpr size_t kBackupRecordSize = 4 * kLsnField + 2 * kBackupDateField + 2 * kForkGuidField;
constexpr size_t kBackupRecordOffset = 2044 - kBackupRecordSize;  // 1900
constexpr size_t kFirstLsnOffset = kBackupRecordOffset;
constexpr size_t kLastLsnOffset = kFirstLsnOffset + kLsnField;
constexpr size_t kCheckpointLsnOffset = kLastLsnOffset + kLsnField;
constexpr size_t kDatabaseLsnOffset = kCheckpointLsnOffset + kLsnField;
constexpr size_t kBackupStartOffset = kDatabaseLsnOffset + kLsnField;
constexpr size_t kBackupFinishOffset = kBackupStartOffset + kBackupDateField;
constexpr size_t kFirstForkOffset = kBackupFinishOffset + kBackupDateField;
constexpr size_t kLastForkOffset = kFirstForkOffset + kForkGuidField;
constexpr size_t kExtraLengthOffset = 552;
constexpr size_t kExtraOffset = 556;
constexpr size_t kExtraMax = 1488;
constexpr size_t kExtraMaxWithBackupRecord = 1344;
constexpr size_t kChecksumOffset = 2044;
constexpr uint32_t kVersion = 1;

// Data block.
constexpr size_t kBlockHeaderSize = 1024;
constexpr size_t kBlockSequenceOffset = 0;
constexpr size_t kBlockPlainLengthOffset = 4;
constexpr size_t kBlockStoredLengthOffset = 8;
constexpr size_t kBlockChecksumOffset = 12;
constexpr size_t kBlockPayloadMax = 64512;  // 0xFC00
constexpr size_t kBlockSize = kBlockHeaderSize + kBlockPayloadMax;  // 65536

// Buffers of the stream code.
constexpr size_t kZlibBufferSize = 65536;

// Password and keys.
constexpr size_t kPasswordMaxChars = 32;
constexpr size_t kPasswordBufferSize = kPasswordMaxChars + 1;
constexpr size_t kTeaKeyBytes = 16;
constexpr size_t kTeaBlock = 8;
constexpr size_t kAesBlock = 16;

static_assert(kNameOffset + kNameField == kCompressOffset);
static_assert(kCreatedOffset + kCreatedField == kDigestOffset);
static_assert(kDigestOffset + kDigestField == kReservedOffset);
static_assert(kReservedOffset + kReservedField == kExtraLengthOffset);
static_assert(kExtraOffset + kExtraMax == kChecksumOffset);
static_assert(kChecksumMarkOffset + 4 <= kBaseMarkOffset);
static_assert(kBaseStampOffset + kBaseStampField <= kJobMarkOffset);
static_assert(kJobInstallationOffset + 8 == kJobMarkEnd && kJobMarkEnd <= kExtraLengthOffset);
static_assert(kChecksumOffset + 4 == kHeaderSize);
static_assert(kBackupMarkOffset == kJobMarkEnd && kBackupMarkEnd <= kExtraLengthOffset);
static_assert(kBackupRecordOffset == 1900 && kLastForkOffset + kForkGuidField == kChecksumOffset);
static_assert(kExtraOffset + kExtraMaxWithBackupRecord == kBackupRecordOffset);
static_assert(kBlockSize == 65536);
static_assert(kBlockPayloadMax % kAesBlock == 0 && kBlockPayloadMax % kTeaBlock == 0);

inline uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace quendel::setformat
