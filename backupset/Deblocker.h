#pragma once
// Reader side of the block sequence: collects each 1024-byte block header and the block's
// stored payload (arriving in pieces of any size), checks its checksum when the set carries
// them, deciphers it when the set is encrypted and hands the plain bytes on. With checksums or a
// cipher a whole block is held until it is checked, so no altered byte is ever handed on. Checks what a damaged set would break: block order, lengths that
// fit the block, nothing after the last (short) block, and that the last block arrived.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backupset/BlockCipher.h"
#include "backupset/StreamStages.h"

namespace quendel {

// The checksum a block header carries for its stored payload (see SetFormat.h).
uint32_t PayloadChecksum(const uint8_t* payload, size_t length);

// A stage of the reader: Append takes the stored block sequence, Finish says it is over.
class Deblocker final : public ByteSink {
public:
    // cipher may be null (plain payloads); both pointers must outlive the object. checksums:
    // every block carries the checksum of its stored payload (the set header's mark).
    Deblocker(BlockCipher* cipher, ByteSink* sink, bool checksums = false);

    Status Append(const uint8_t* data, size_t count) override;
    // The block sequence is over: fails when it stops inside a block or before the last block.
    Status Finish() override;
    // Nothing to drop: the plain bytes went on as they came.
    void Abort() override {}

    uint64_t Blocks() const { return blocks_; }
    uint64_t PlainBytes() const { return plainBytes_; }

private:
    Status StartPayload();
    Status EndBlock();

    BlockCipher* cipher_;
    ByteSink* sink_;
    bool checksums_;
    std::vector<uint8_t> block_;  // block header, then the payload of an encrypted block
    size_t headerFill_ = 0;
    size_t payloadFill_ = 0;
    uint32_t plainLength_ = 0;
    uint32_t storedLength_ = 0;
    uint32_t nextSequence_ = 0;
    bool sawLast_ = false;
    uint64_t blocks_ = 0;
    uint64_t plainBytes_ = 0;
};

}  // namespace quendel
