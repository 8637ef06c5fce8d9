#pragma once
// Walks the framing of a stored set without its key: whether the set is whole and in order.
//
// Format 2: the chunk headers, one after the other from the end of the set header: the marker
// "QCK2", the index sequence from 0, known flags, lengths that fit the header's chunk size and
// stay within the file, the final mark present once and on the last chunk, nothing after it.
// Payloads are skipped, not read: a flipped payload byte is NOT a framing fault (the chunk's
// GCM tag or CRC, checked when the set is read, and the set digest find it).
//
// Format 1: the block sequence (sequence numbers from 0, lengths, padding to the cipher's block
// size, the short last block present and last), through the zlib stream when the set is
// compressed; the cipher is inside the blocks, so no key is needed. The walk reads every byte
// and so checks what comes on the way: zlib's Adler-32 of a compressed set and the blocks'
// payload checksums of a set that carries them. A flipped payload byte of a format-1 set without
// either is not a framing fault either.
//
// The header must be a set header (its checksum matching, a format this program knows), or the
// file is "not a set" (a format-2 header whose checksum fails is a damaged set).
#include <cstdint>
#include <functional>
#include <string>

#include "backupset/SetDigest.h"
#include "core/Status.h"

namespace quendel {

struct FramingReport {
    enum class Verdict { kSound, kBad, kUnknown };
    Verdict verdict = Verdict::kUnknown;
    int format = 0;            // 1 or 2; 0 when the file is not a set
    uint64_t size = 0;         // bytes in the file
    uint64_t units = 0;        // chunks (format 2) or blocks (format 1) found sound
    uint64_t plainBytes = 0;   // plain bytes their headers declare
    // kBad: what is wrong and where ("chunk 17 at offset 17826864: ..."); kUnknown: why the file
    // is not taken for a set. Empty when sound.
    std::string reason;

    bool Sound() const { return verdict == Verdict::kSound; }
    // "ok", "bad" or "unknown".
    const char* Word() const;
};

// Reads the set open at fd with pread (the file position is left as it is). The outcome of the
// walk is in *report; the status fails only when the file cannot be read.
Status WalkSetFraming(int fd, FramingReport* report);

// What a stored set's place checks of it without its key: the digest of the file open at fd
// (DigestFile, with stopped) and the walk of its framing. Fails only when the file cannot be
// read (or reading was stopped).
Status CheckSetFile(int fd, SetDigest* digest, FramingReport* framing,
                    const std::function<bool()>& stopped = {});

}  // namespace quendel
