/*
 * Reads a format-1 block stream in two phases per block. The header phase collects the block
 * header and validates it in StartPayload. The payload phase either passes the bytes straight on,
 * or, with a cipher or checksums, gathers the whole payload in block_. EndBlock checks it,
 * deciphers it and hands it on. Finish checks that the stream did not stop early.
 */
#include "backupset/Deblocker.h"

#include <isa-l/crc.h>

#include <cstring>

#include "backupset/SetFormat.h"

namespace quendel {

using namespace setformat;

// zlib's crc32, computed with ISA-L's carry-less multiply version (several times faster).
uint32_t PayloadChecksum(const uint8_t* payload, size_t length) {
    return crc32_gzip_refl(0, payload, length);
}

namespace {

// Turns a message into an error Status, so each check fits on one return.
Status Fail(std::string text) { return Status::Error(std::move(text)); }

}  // namespace

Deblocker::Deblocker(BlockCipher* cipher, ByteSink* sink, bool checksums)
    : cipher_(cipher), sink_(sink), checksums_(checksums), block_(kBlockSize) {}

Status Deblocker::Append(const uint8_t* data, size_t count) {
    appended_ += count;
    while (count > 0) {
        // The check sits inside the loop, so any byte after the short last block fails, even one
        // that arrives in the same Append call.
        if (sawLast_) return Fail("Data follows the last block of the set.");
        // The header can arrive split across calls; headerFill_ tracks how much of it is in block_
        // so far.
        if (headerFill_ < kBlockHeaderSize) {
            size_t take = std::min(kBlockHeaderSize - headerFill_, count);
            std::memcpy(block_.data() + headerFill_, data, take);
            headerFill_ += take;
            data += take;
            count -= take;
            if (headerFill_ == kBlockHeaderSize) {
                if (Status status = StartPayload(); !status.ok()) return status;
            }
            continue;
        }
        // The take is bounded by what is left of this block's stored payload, so one Append can
        // finish a block and start the next header.
        size_t take = std::min<size_t>(storedLength_ - payloadFill_, count);
        // Held payloads are copied behind the header in block_. Without cipher or checksums, bytes
        // go to the sink as they arrive, with no buffering.
        if (cipher_ || checksums_) {
            std::memcpy(block_.data() + kBlockHeaderSize + payloadFill_, data, take);
        } else if (Status status = sink_->Append(data, take); !status.ok()) {
            return Fail(SinkRefusal(status));
        }
        payloadFill_ += take;
        data += take;
        count -= take;
        if (payloadFill_ == storedLength_) {
            if (Status status = EndBlock(); !status.ok()) return status;
        }
    }
    return Status::Ok();
}

Status Deblocker::StartPayload() {
    uint32_t sequence = LoadLe32(block_.data() + kBlockSequenceOffset);
    plainLength_ = LoadLe32(block_.data() + kBlockPlainLengthOffset);
    storedLength_ = LoadLe32(block_.data() + kBlockStoredLengthOffset);
    // The reported position is the expected sequence number, not the one found in the header.
    std::string where = "block " + std::to_string(nextSequence_);
    if (sequence != nextSequence_)
        return Fail("Block out of order: " + where + " carries sequence number " +
                    std::to_string(sequence) + ".");
    if (plainLength_ > kBlockPayloadMax)
        return Fail("Damaged block header: " + where + " claims " + std::to_string(plainLength_) +
                    " bytes, more than a block holds.");
    // With a cipher, the stored length must be exactly the padded length PaddedLength gives for
    // the plain length; without one, the two must be equal.
    uint32_t expected =
        cipher_ ? static_cast<uint32_t>(cipher_->PaddedLength(plainLength_)) : plainLength_;
    if (storedLength_ != expected)
        return Fail("Damaged block header: " + where + " has stored length " +
                    std::to_string(storedLength_) + " for " + std::to_string(plainLength_) +
                    " plain bytes.");
    payloadFill_ = 0;
    // An empty block has no payload bytes, so Append would never reach EndBlock for it; it ends
    // here instead.
    if (storedLength_ == 0) return EndBlock();
    return Status::Ok();
}

Status Deblocker::EndBlock() {
    uint8_t* payload = block_.data() + kBlockHeaderSize;
    // The checksum covers the stored bytes, still enciphered, so it is checked before Decrypt
    // touches them.
    if (checksums_ &&
        PayloadChecksum(payload, storedLength_) != LoadLe32(block_.data() + kBlockChecksumOffset)) {
        return Fail("Damaged block: block " + std::to_string(nextSequence_) +
                    " does not match its checksum.");
    }
    if (cipher_ && storedLength_ > 0) {
        if (!cipher_->Decrypt(payload, storedLength_)) return Fail("Deciphering a block failed.");
    }
    if ((cipher_ || checksums_) && storedLength_ > 0) {
        // Only plainLength_ bytes go on, which drops the cipher's padding at the end of the stored
        // payload.
        if (Status status = sink_->Append(payload, plainLength_); !status.ok())
            return Fail(SinkRefusal(status));
    }
    plainBytes_ += plainLength_;
    ++blocks_;
    ++nextSequence_;
    // A block shorter than the maximum payload is the last one; a zero-length block counts as
    // short too.
    if (plainLength_ < kBlockPayloadMax) sawLast_ = true;
    headerFill_ = 0;
    payloadFill_ = 0;
    return Status::Ok();
}

Status Deblocker::Finish() {
    // A partly collected header means the stream was cut inside a block; if it stopped cleanly
    // between full blocks, sawLast_ is still false.
    if (headerFill_ > 0) return Fail("The set ends inside a block: it is incomplete.");
    if (!sawLast_) return Fail("The set ends before its last block: it is incomplete.");
    return Status::Ok();
}

}  // namespace quendel
