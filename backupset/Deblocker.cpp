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

Deblocker::Deblocker(BlockCipher* cipher, ByteConsumer* sink, bool checksums)
    : cipher_(cipher), sink_(sink), checksums_(checksums), block_(kBlockSize) {}

bool Deblocker::Fail(std::string text) {
    error_ = std::move(text);
    return false;
}

bool Deblocker::Take(const uint8_t* data, size_t count) {
    while (count > 0) {
        if (sawLast_) return Fail("Data follows the last block of the set.");
        if (headerFill_ < kBlockHeaderSize) {
            size_t take = std::min(kBlockHeaderSize - headerFill_, count);
            std::memcpy(block_.data() + headerFill_, data, take);
            headerFill_ += take;
            data += take;
            count -= take;
            if (headerFill_ == kBlockHeaderSize && !StartPayload()) return false;
            continue;
        }
        size_t take = std::min<size_t>(storedLength_ - payloadFill_, count);
        if (cipher_ || checksums_) {
            std::memcpy(block_.data() + kBlockHeaderSize + payloadFill_, data, take);
        } else if (!sink_->Take(data, take)) {
            return Fail("The data sink refused the backup data.");
        }
        payloadFill_ += take;
        data += take;
        count -= take;
        if (payloadFill_ == storedLength_ && !EndBlock()) return false;
    }
    return true;
}

bool Deblocker::StartPayload() {
    uint32_t sequence = LoadLe32(block_.data() + kBlockSequenceOffset);
    plainLength_ = LoadLe32(block_.data() + kBlockPlainLengthOffset);
    storedLength_ = LoadLe32(block_.data() + kBlockStoredLengthOffset);
    std::string where = "block " + std::to_string(nextSequence_);
    if (sequence != nextSequence_)
        return Fail("Block out of order: " + where + " carries sequence number " +
                    std::to_string(sequence) + ".");
    if (plainLength_ > kBlockPayloadMax)
        return Fail("Damaged block header: " + where + " claims " + std::to_string(plainLength_) +
                    " bytes, more than a block holds.");
    uint32_t expected =
        cipher_ ? static_cast<uint32_t>(cipher_->PaddedLength(plainLength_)) : plainLength_;
    if (storedLength_ != expected)
        return Fail("Damaged block header: " + where + " has stored length " +
                    std::to_string(storedLength_) + " for " + std::to_string(plainLength_) +
                    " plain bytes.");
    payloadFill_ = 0;
    if (storedLength_ == 0) return EndBlock();
    return true;
}

bool Deblocker::EndBlock() {
    uint8_t* payload = block_.data() + kBlockHeaderSize;
    if (checksums_ &&
        PayloadChecksum(payload, storedLength_) != LoadLe32(block_.data() + kBlockChecksumOffset)) {
        return Fail("Damaged block: block " + std::to_string(nextSequence_) +
                    " does not match its checksum.");
    }
    if (cipher_ && storedLength_ > 0) {
        if (!cipher_->Decrypt(payload, storedLength_)) return Fail("Deciphering a block failed.");
    }
    if ((cipher_ || checksums_) && storedLength_ > 0) {
        if (!sink_->Take(payload, plainLength_))
            return Fail("The data sink refused the backup data.");
    }
    plainBytes_ += plainLength_;
    ++blocks_;
    ++nextSequence_;
    if (plainLength_ < kBlockPayloadMax) sawLast_ = true;
    headerFill_ = 0;
    payloadFill_ = 0;
    return true;
}

bool Deblocker::Finish() {
    if (headerFill_ > 0) return Fail("The set ends inside a block: it is incomplete.");
    if (!sawLast_) return Fail("The set ends before its last block: it is incomplete.");
    return true;
}

}  // namespace quendel
