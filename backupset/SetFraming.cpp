#include "backupset/SetFraming.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "backupset/BlockCipher.h"
#include "backupset/ChunkCodec.h"
#include "backupset/Deblocker.h"
#include "backupset/SetFormat.h"
#include "backupset/SetFormat2.h"
#include "backupset/SetHeader.h"
#include "backupset/StreamStages.h"

namespace quendel {

namespace {

using setformat::kHeaderSize;

Status ReadFailed(uint64_t offset) {
    return Status::Error("Reading the set at byte " + std::to_string(offset) +
                         " failed: " + std::strerror(errno) + ".");
}

// Reads count bytes at offset (the caller knows they are there).
Status ReadAt(int fd, uint8_t* data, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t got = ::pread(fd, data + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return ReadFailed(offset + done);
        if (got == 0) {
            errno = EIO;
            return Status::Error("The set shrank while it was read (at byte " +
                                 std::to_string(offset + done) + ").");
        }
        done += static_cast<size_t>(got);
    }
    return Status::Ok();
}

void Bad(FramingReport* report, std::string reason) {
    report->verdict = FramingReport::Verdict::kBad;
    report->reason = std::move(reason);
}

// Format 2: chunk headers only; payloads are skipped.
Status WalkChunks(int fd, const SetHeaderInfo& header, FramingReport* report) {
    using namespace setformat2;
    if (header.chunkSize < kMinChunkSize || header.chunkSize > kMaxChunkSize) {
        Bad(report, "the set header names a chunk size of " + std::to_string(header.chunkSize) +
                        " bytes, outside what a set may use");
        return Status::Ok();
    }
    ChunkCodecSettings settings;
    settings.chunkSize = header.chunkSize;
    uint64_t offset = kHeaderSize;
    for (uint32_t index = 0;; ++index) {
        const std::string where =
            "chunk " + std::to_string(index) + " at offset " + std::to_string(offset);
        const uint64_t left = report->size - offset;
        if (left == 0) {
            Bad(report, "the set ends at offset " + std::to_string(offset) + " before chunk " +
                            std::to_string(index) + ", without the final chunk: it is incomplete");
            return Status::Ok();
        }
        if (left < kChunkHeaderSize) {
            Bad(report, where + ": the file ends inside the chunk header (" + std::to_string(left) +
                            " of " + std::to_string(kChunkHeaderSize) + " bytes)");
            return Status::Ok();
        }
        std::array<uint8_t, kChunkHeaderSize> bytes;
        if (Status read = ReadAt(fd, bytes.data(), bytes.size(), offset); !read.ok()) return read;
        ChunkHead head;
        if (Status parsed = ParseChunkHead(settings, bytes.data(), index, &head); !parsed.ok()) {
            Bad(report, where + ": " + parsed.message());
            return Status::Ok();
        }
        if (head.storedLength > left - kChunkHeaderSize) {
            Bad(report, where + ": its stored length (" + std::to_string(head.storedLength) +
                            " bytes) runs past the end of the file (" +
                            std::to_string(left - kChunkHeaderSize) + " bytes left)");
            return Status::Ok();
        }
        offset += kChunkHeaderSize + head.storedLength;
        ++report->units;
        report->plainBytes += head.plainLength;
        if (head.Final()) {
            if (offset != report->size) {
                Bad(report, std::to_string(report->size - offset) +
                                " bytes follow the final chunk (chunk " + std::to_string(index) +
                                ") at offset " + std::to_string(offset));
            } else {
                report->verdict = FramingReport::Verdict::kSound;
            }
            return Status::Ok();
        }
    }
}

// Stands in for a format-1 cipher: the block lengths need its block size alone; the payloads
// stay as they are.
class PaddingOnly final : public BlockCipher {
public:
    explicit PaddingOnly(size_t blockSize) : blockSize_(blockSize) {}
    size_t BlockSize() const override { return blockSize_; }
    bool Encrypt(uint8_t*, size_t) override { return true; }
    bool Decrypt(uint8_t*, size_t) override { return true; }

private:
    size_t blockSize_;
};

class Discard final : public ByteSink {
public:
    Status Append(const uint8_t*, size_t count) override {
        appended_ += count;
        return Status::Ok();
    }
    Status Finish() override { return Status::Ok(); }
    void Abort() override {}
};

// Format 1: the block sequence, through the zlib stream when compressed.
Status WalkBlocks(int fd, const SetHeaderInfo& header, FramingReport* report) {
    std::unique_ptr<BlockCipher> padding;
    if (header.Encrypted())
        padding = std::make_unique<PaddingOnly>(header.UsesAes() ? setformat::kAesBlock
                                                                 : setformat::kTeaBlock);
    Discard discard;
    Deblocker deblocker(padding.get(), &discard, header.blockChecksums);
    std::unique_ptr<InputStage> input = MakeInputStage(header.Compressed(), &deblocker);
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t offset = kHeaderSize;
    Status walked = Status::Ok();
    while (offset < report->size && walked.ok()) {
        size_t count = static_cast<size_t>(std::min<uint64_t>(buffer.size(), report->size - offset));
        if (Status read = ReadAt(fd, buffer.data(), count, offset); !read.ok()) return read;
        walked = input->Feed(buffer.data(), count);
        offset += count;
    }
    if (walked.ok()) walked = input->Finish();
    if (walked.ok()) walked = deblocker.Finish();
    report->units = deblocker.Blocks();
    report->plainBytes = deblocker.PlainBytes();
    if (!walked.ok()) {
        Bad(report, "after " + std::to_string(deblocker.Blocks()) + " sound blocks" +
                        (header.Compressed() ? " of the compressed stream: " : ": ") +
                        walked.message());
    } else {
        report->verdict = FramingReport::Verdict::kSound;
    }
    return Status::Ok();
}

}  // namespace

const char* FramingReport::Word() const {
    switch (verdict) {
        case Verdict::kSound: return "ok";
        case Verdict::kBad: return "bad";
        case Verdict::kUnknown: break;
    }
    return "unknown";
}

Status WalkSetFraming(int fd, FramingReport* report) {
    *report = FramingReport();
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return Status::Error(std::string("The set cannot be examined: ") + std::strerror(errno) + ".");
    report->size = static_cast<uint64_t>(info.st_size);
    if (report->size < kHeaderSize) {
        report->reason = "the file (" + std::to_string(report->size) +
                         " bytes) is shorter than a set header";
        return Status::Ok();
    }
    std::array<uint8_t, kHeaderSize> bytes;
    if (Status read = ReadAt(fd, bytes.data(), bytes.size(), 0); !read.ok()) return read;
    const SetHeaderInfo header = ParseSetHeader(bytes.data());
    if (!header.ChecksumMatches()) {
        if (header.format2Magic) {
            report->format = 2;
            Bad(report, "the set header is damaged (its checksum does not match)");
        } else {
            report->reason = "the file does not start with a set header";
        }
        return Status::Ok();
    }
    if (!header.KnownFormat()) {
        report->reason = "the set header names format " + std::to_string(header.version);
        return Status::Ok();
    }
    report->format = header.IsFormat2() ? 2 : 1;
    return header.IsFormat2() ? WalkChunks(fd, header, report) : WalkBlocks(fd, header, report);
}

Status CheckSetFile(int fd, SetDigest* digest, FramingReport* framing,
                    const std::function<bool()>& stopped) {
    if (Status read = DigestFile(fd, digest, stopped); !read.ok()) return read;
    return WalkSetFraming(fd, framing);
}

}  // namespace quendel
