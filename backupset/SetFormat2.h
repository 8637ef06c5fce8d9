#pragma once
// The byte layout of a format-2 backup set. Written down once, here (and in backupset/README.md);
// format 1 is in SetFormat.h and stays as it is for reading and, where chosen, for writing.
//
// Format 2 compresses first and then seals with authenticated encryption: the data is cut into
// chunks of a fixed size, each compressed on its own (so that workers can deflate and inflate
// several at once) and, in an encrypted set, sealed with AES-256-GCM under a key derived from the
// password by scrypt (or PBKDF2-HMAC-SHA256). All integers are 32-bit little-endian.
//
// Stored set:
//   1. the set header, 2048 bytes, never compressed or encrypted;
//   2. the chunks, one after the other; the last one carries the final mark.
//
// Set header (2048 bytes). The fields every tool shows keep their format-1 places, and the header
// checksum is computed as in format 1, so that the manager's import reads the logical names of
// either format. A reader that knows format 1 alone must fail on a format-2 set and never hand
// its bytes on as backup data; the guards are marked (*):
//   offset  size  field
//        0   256  name             set file name without directory (at most 255 characters)
//      256     4  compress (*)     always 1: a format-1 reader inflates what follows the header,
//                                  and the first chunk's marker is not a zlib header, so it fails
//                                  at once; the chunks' real compression is at 345
//      260     4  encrypt          1 when the chunks are sealed, else 0
//      264     4  encrypttype      1 when encrypted (AES), else 0
//      268     4  encryptbits      2 when encrypted (256-bit key), else 0
//      272     4  version          2
//      276    20  created          local time of writing, "yyyy-mm-dd hh:mm:ss"
//      296    33  digest (*)       zeros: format 2 keeps no digest of the password, so a format-1
//                                  reader accepts no password for an encrypted format-2 set
//      329    16  magic            "QUENDEL-SET-V2" and two zeros: a format-2 header even when its
//                                  checksum fails (the reader then refuses it instead of passing
//                                  the bytes through as plain backup data)
//      345     4  codec (*)        how the chunks are compressed: 0 stored, 1 zlib (each chunk
//                                  one zlib stream, RFC 1950), 2 zstd (each chunk one Zstandard
//                                  frame, RFC 8878, with content size and checksum); readers refuse any
//                                  other value as an unknown codec. Readers written before zstd
//                                  refuse every value above 1 ("unknown compression"), so they
//                                  never take a zstd set's bytes for backup data
//      349     4  level            the level the writer used: zlib 0-9, zstd 1-19
//      353     4  chunk size       plain bytes in every chunk but the last (64 KiB - 16 MiB)
//      357     4  kdf              bits 0-7, the function: 0 none (not encrypted), 1 scrypt,
//                                  2 PBKDF2-HMAC-SHA256; bit 8 (0x100): the keys come from the
//                                  master and the set salt at 493 (see Keys); sets written
//                                  before the set salt have it clear; other bits are 0
//      361     4  kdf cost         scrypt: log2 of N; PBKDF2: iterations
//      365     4  kdf r            scrypt block size r (PBKDF2: 0)
//      369     4  kdf p            scrypt parallelism p (PBKDF2: 0)
//      373    32  salt             random: the salt of the master key (new for every set
//                                  without bit 8; with it, shared by the sets of one job that
//                                  reuse a master)
//      405    32  key check        HMAC-SHA256(check key, "key check"), see below
//      437    32  header mac       HMAC-SHA256(mac key, the 2048 header bytes with this field and
//                                  the header checksum taken as zeros); it covers the backup
//                                  mark and record, so the writer seals the header again when
//                                  it completes them after the data
//      469     4  base mark        as in format 1: "BAS1" when the base stamp follows
//      473    20  base stamp       as in format 1: the stamp of the full set a differential set
//                                  was made against
//      493    32  set salt         with kdf bit 8: random, new for every set; else zeros
//      525    16  job mark         as in format 1: "JOB1", job id, installation id
//      541     6  backup mark      as in format 1: "LSN1", backup type, copy-only
//      547     5  reserved         zeros
//      552     4  extra length     number of bytes in extra (at most 1488; 1344 with the
//                                  backup mark)
//      556  1488  extra            logical file names, each line followed by CR LF, no zero;
//                                  with the backup mark its last 144 bytes (1900-2043) hold the
//                                  backup record as in format 1
//     2044     4  header checksum  Crc32 of all 2048 bytes computed while this field holds 0
//
// Keys (encrypted sets): master := KDF(password, salt, parameters above), 32 bytes. With kdf
// bit 8, set key := HMAC-SHA256(master, "quendel set key" followed by the 32-byte set salt);
// without it (sets written before the set salt), set key := master. Then data key :=
// HMAC-SHA256(set key, "quendel set data key"), check key := HMAC-SHA256(set key, "quendel set
// check key"), mac key := HMAC-SHA256(set key, "quendel set header key"). The key check tells a
// wrong password at once; it is derived from the key, never a digest of the password, so
// guessing costs a full key derivation per guess. Passwords are at most 1024 bytes and used whole.
//
// The set salt lets a writer derive the slow master once per job (the Agent keeps it between
// runs) while every set still gets a data key, key check and header key of its own: no two sets
// share them even when they share salt and master.
//
// Chunk:
//   offset  size  field
//        0     4  marker           "QCK2" (its first byte, 'Q', is no zlib method)
//        4     4  index            0 for the first chunk, then 1, 2, ...
//        8     4  flags            bit 0: final chunk; bit 1: payload compressed with the
//                                  set's codec (else stored as it is)
//       12     4  plain length     chunk size for every chunk but the final one, which has fewer
//                                  (possibly none)
//       16     4  stored length    payload bytes, at most the chunk size (a chunk that does not
//                                  shrink is stored as it is)
//       20    12  nonce            AES-256-GCM nonce, unique per chunk: 4 random bytes of the
//                                  writer and the 64-bit chunk index (big-endian); zeros when not
//                                  encrypted
//       32    16  tag              encrypted: the GCM tag over the payload with bytes 0-31 of the
//                                  chunk as associated data (index, final mark, lengths, nonce);
//                                  else: CRC-32 (ISO-HDLC, as zlib's crc32) of bytes 0-31 and the
//                                  payload in the first four bytes, then zeros
//       48     n  payload          stored length bytes: the (compressed) data, encrypted when
//                                  the set is
//
// A reader checks marker, index, flags and lengths before the tag, so a swapped, dropped or
// altered chunk fails; the set is complete only after the chunk with the final mark, and
// nothing may follow it.
#include <cstddef>
#include <cstdint>

#include "backupset/SetFormat.h"

namespace quendel::setformat2 {

constexpr uint32_t kVersion = 2;

// Set header; name, the format-1 flags, created, extra and the checksum are at their
// format-1 offsets (setformat::k...Offset).
constexpr size_t kMagicOffset = 329;
constexpr size_t kMagicField = 16;
constexpr char kMagic[kMagicField] = "QUENDEL-SET-V2";
constexpr size_t kCompressionOffset = 345;  // the codec
constexpr size_t kLevelOffset = 349;
constexpr size_t kChunkSizeOffset = 353;
constexpr size_t kKdfOffset = 357;
constexpr size_t kKdfCostOffset = 361;
constexpr size_t kKdfROffset = 365;
constexpr size_t kKdfPOffset = 369;
constexpr size_t kSaltOffset = 373;
constexpr size_t kSaltSize = 32;
constexpr size_t kKeyCheckOffset = 405;
constexpr size_t kKeyCheckSize = 32;
constexpr size_t kHeaderMacOffset = 437;
constexpr size_t kHeaderMacSize = 32;
constexpr size_t kReservedOffset = 469;  // the base mark and stamp (format 1 places), set salt
constexpr size_t kReservedField = 83;
constexpr size_t kSetSaltOffset = 493;
constexpr size_t kSetSaltSize = 32;

// Codecs (the field at kCompressionOffset).
constexpr uint32_t kCodecStored = 0;
constexpr uint32_t kCodecZlib = 1;
constexpr uint32_t kCodecZstd = 2;

constexpr uint32_t kKdfNone = 0;
constexpr uint32_t kKdfScrypt = 1;
constexpr uint32_t kKdfPbkdf2 = 2;
constexpr uint32_t kKdfFunctionMask = 0xff;
constexpr uint32_t kKdfSetSalt = 0x100;  // keys from the master and the set salt

// Chunk.
constexpr size_t kChunkHeaderSize = 48;
constexpr size_t kChunkMarkerOffset = 0;
constexpr uint8_t kChunkMarker[4] = {'Q', 'C', 'K', '2'};
constexpr size_t kChunkIndexOffset = 4;
constexpr size_t kChunkFlagsOffset = 8;
constexpr size_t kChunkPlainLengthOffset = 12;
constexpr size_t kChunkStoredLengthOffset = 16;
constexpr size_t kChunkNonceOffset = 20;
constexpr size_t kChunkNonceSize = 12;
constexpr size_t kChunkTagOffset = 32;
constexpr size_t kChunkTagSize = 16;
constexpr size_t kChunkAadSize = kChunkTagOffset;  // bytes 0-31 are bound to the payload
constexpr uint32_t kChunkFinal = 1;
constexpr uint32_t kChunkDeflated = 2;  // compressed with the set's codec (zlib or zstd)
constexpr uint32_t kChunkKnownFlags = kChunkFinal | kChunkDeflated;

// Chunk sizes: what the writer uses and what a reader accepts.
constexpr size_t kChunkSize = 1024 * 1024;
constexpr size_t kMinChunkSize = 64 * 1024;
constexpr size_t kMaxChunkSize = 16 * 1024 * 1024;

// Keys and passwords.
constexpr size_t kKeySize = 32;  // AES-256
constexpr size_t kPasswordMaxBytes = 1024;
constexpr size_t kPasswordBufferSize = kPasswordMaxBytes + 1;

// Key derivation the writer uses unless told otherwise: scrypt with N = 2^17, r = 8, p = 1
// (128 MiB, a fraction of a second per try on a current core).
constexpr uint32_t kDefaultScryptLog2N = 17;
constexpr uint32_t kDefaultScryptR = 8;
constexpr uint32_t kDefaultScryptP = 1;
// What a reader accepts: scrypt up to 1 GiB of memory, PBKDF2 up to 100 million iterations.
constexpr uint64_t kMaxScryptMemory = 1ull << 30;
constexpr uint32_t kMaxScryptP = 16;
constexpr uint32_t kMaxPbkdf2Iterations = 100000000;

static_assert(kMagicOffset == setformat::kReservedOffset);
static_assert(kMagicOffset + kMagicField == kCompressionOffset);
static_assert(kSaltOffset + kSaltSize == kKeyCheckOffset);
static_assert(kKeyCheckOffset + kKeyCheckSize == kHeaderMacOffset);
static_assert(kHeaderMacOffset + kHeaderMacSize == kReservedOffset);
static_assert(kReservedOffset + kReservedField == setformat::kExtraLengthOffset);
static_assert(kSetSaltOffset == setformat::kBaseStampOffset + setformat::kBaseStampField);
static_assert(kSetSaltOffset + kSetSaltSize <= setformat::kJobMarkOffset);
static_assert(kChunkTagOffset + kChunkTagSize == kChunkHeaderSize);
static_assert(kChunkNonceOffset + kChunkNonceSize == kChunkTagOffset);

}  // namespace quendel::setformat2
