// Format 2 with the zstd codec: round trips at every level, plain and sealed; the same set bytes
// whatever the number of workers; damaged frames and cut sets refused; the zstd tool reads a
// chunk's payload; codecs a reader does not know refused before any data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

#include "MediaTestUtil.h"
#include "backupset/SetFormat.h"
#include "backupset/SetFormat2.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TempDir.h"

namespace quendel::test {
namespace {

using namespace setformat2;
constexpr size_t kHeader = setformat::kHeaderSize;
constexpr size_t kChunk = kChunkSize;

WriteParams Zstd(int level, bool encrypt) {
    WriteParams w;
    w.format = 2;
    w.codec = kCodecZstd;
    w.compress = true;
    w.level = level;
    w.encrypt = encrypt;
    w.encryptType = encrypt ? 1 : 0;
    w.encryptBits = encrypt ? 2 : 0;
    w.password = "Zstd Pass 3";
    w.extra = "SalesData\r\nSalesLog\r\n";
    return w;
}

ReadParams Answer() {
    ReadParams r;
    r.passwords = {"Zstd Pass 3"};
    return r;
}

// Database-like pages with an incompressible stretch in the middle (stored chunks among
// compressed ones).
Bytes MixedBytes(size_t size, uint32_t seed) {
    Bytes data = DatabaseLikeBytes(size, seed);
    if (size > 3 * kChunk) {
        Bytes noise = RandomBytes(kChunk + 5, seed);
        std::copy(noise.begin(), noise.end(), data.begin() + kChunk);
    }
    return data;
}

void ExpectRoundTrip(const Bytes& data, const WriteParams& w, const std::string& label) {
    Bytes stored = MustWrite(data, w);
    SetHeaderInfo info = ParseSetHeader(stored.data());
    EXPECT_EQ(info.compression, kCodecZstd) << label;
    EXPECT_EQ(info.level, static_cast<uint32_t>(w.level)) << label;
    EXPECT_EQ(info.CodecText(), "zstd") << label;
    EXPECT_EQ(ChunkSpans(stored).size(), data.size() / kChunk + 1) << label;
    for (uint32_t seed : {0u, 7u}) {
        ReadParams r = Answer();
        r.pieceSeed = seed;
        r.threads = seed == 0 ? 1 : 3;
        ReadResult got = ReadSet(stored, r);
        ASSERT_GE(got.result, 0) << label << ": " << got.error;
        EXPECT_EQ(got.passwordQuestions, w.encrypt ? 1 : 0) << label;
        ASSERT_EQ(got.data.size(), data.size()) << label;
        EXPECT_TRUE(got.data == data) << label;
    }
}

// Every level, plain and sealed, at a chunk boundary (a full chunk and a final one of one byte);
// the low, default and highest levels at every size around the chunk boundaries.
TEST(ZstdRoundTrip, EveryLevelPlainAndSealed) {
    for (int level = 1; level <= 19; ++level) {
        for (bool encrypt : {false, true}) {
            Bytes data = DatabaseLikeBytes(kChunk + 1, static_cast<uint32_t>(level));
            WriteParams w = Zstd(level, encrypt);
            w.pieceSeed = static_cast<uint32_t>(level);
            ExpectRoundTrip(data, w, "level " + std::to_string(level) + (encrypt ? " GCM" : ""));
        }
    }
    const size_t sizes[] = {0, 1, kChunk - 1, kChunk, kChunk + 1, 4 * kChunk + 17};
    for (int level : {1, 3, 19}) {
        for (size_t size : sizes) {
            for (bool encrypt : {false, true}) {
                WriteParams w = Zstd(level, encrypt);
                w.pieceSeed = static_cast<uint32_t>(size % 1000 + 1);
                w.inPlace = size % 2 == 1;
                w.threads = static_cast<int>(1 + size % 3);
                ExpectRoundTrip(MixedBytes(size, static_cast<uint32_t>(size)), w,
                                "level " + std::to_string(level) + " size " +
                                    std::to_string(size) + (encrypt ? " GCM" : ""));
            }
        }
    }
}

TEST(ZstdRoundTrip, IncompressibleChunksAreStored) {
    Bytes data = RandomBytes(2 * kChunk + 10, 4);
    Bytes stored = MustWrite(data, Zstd(3, false));
    for (const ChunkSpan& c : ChunkSpans(stored))
        EXPECT_EQ(Le32(stored, c.offset + kChunkFlagsOffset) & kChunkDeflated, 0u);
    EXPECT_TRUE(ReadSet(stored, Answer()).data == data);
}

// The chunks' bytes depend on the data and the level alone: the same set (apart from the
// created time in the header) at 1, 2 and 4 workers.
TEST(ZstdWorkers, SameSetBytesAtOneTwoAndFourThreads) {
    Bytes data = MixedBytes(6 * kChunk + 333, 9);
    for (int level : {1, 3, 9}) {
        Bytes first;
        for (int threads : {1, 2, 4}) {
            WriteParams w = Zstd(level, false);
            w.threads = threads;
            w.pieceSeed = static_cast<uint32_t>(threads);
            Bytes stored = MustWrite(data, w);
            if (first.empty()) {
                first = stored;
                continue;
            }
            ASSERT_EQ(stored.size(), first.size()) << level << " " << threads;
            EXPECT_TRUE(std::equal(first.begin() + kHeader, first.end(), stored.begin() + kHeader))
                << level << " " << threads;
        }
    }
}

// The CRC-32 an unsealed chunk carries, for damage that a checksum alone would not show.
void FixChunkCrc(Bytes& stored, const ChunkSpan& c) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, stored.data() + c.offset, kChunkAadSize));
    crc = static_cast<uint32_t>(crc32(crc, stored.data() + c.offset + kChunkHeaderSize,
                                      static_cast<uInt>(c.length - kChunkHeaderSize)));
    PutLe32(stored, c.offset + kChunkTagOffset, crc);
}

// Damage inside the zstd frames fails even where the chunk's checksum was made to match, and
// damage to a sealed set fails its authentication; a cut set fails; nothing damaged is handed on.
TEST(ZstdDamage, FlippedBytesAndCutSetsAreRefused) {
    Bytes data = DatabaseLikeBytes(3 * kChunk + 4321, 21);
    Bytes plain = MustWrite(data, Zstd(3, false));
    Bytes sealed = MustWrite(data, Zstd(3, true));
    std::vector<ChunkSpan> c = ChunkSpans(plain);
    std::vector<ChunkSpan> s = ChunkSpans(sealed);
    ASSERT_EQ(c.size(), 4u);
    ASSERT_EQ(s.size(), 4u);

    struct Case {
        std::string label;
        Bytes set;
        size_t soundChunks;
    };
    std::vector<Case> cases;
    auto plainDamage = [&](const std::string& label, size_t chunk, auto change, size_t sound) {
        Bytes set = plain;
        change(set, c[chunk]);
        cases.push_back({label + " (checksum not fixed)", set, sound});
        FixChunkCrc(set, c[chunk]);
        cases.push_back({label, set, sound});
    };
    const size_t frameEnd = c[1].length - kChunkHeaderSize;
    for (size_t at : {size_t(0), size_t(100), size_t(2000), frameEnd - 1}) {
        plainDamage("flipped frame byte " + std::to_string(at), 1,
                    [at](Bytes& set, const ChunkSpan& span) {
                        set[span.offset + kChunkHeaderSize + at] ^= 0x20;
                    },
                    1);
    }
    // A byte of the frame header's content size changed.
    plainDamage("frame content size changed", 2, [](Bytes& set, const ChunkSpan& span) {
        set[span.offset + kChunkHeaderSize + 6] ^= 0x01;
    }, 2);
    {
        // A second frame behind the chunk's frame: the chunk's stored length takes it in.
        Bytes set(plain.begin(), plain.begin() + c[1].offset + c[1].length);
        const Bytes frame(plain.begin() + c[1].offset + kChunkHeaderSize,
                          plain.begin() + c[1].offset + c[1].length);
        set.insert(set.end(), frame.begin(), frame.end());
        ChunkSpan grown{c[1].offset, c[1].length + frame.size()};
        PutLe32(set, c[1].offset + kChunkStoredLengthOffset,
                static_cast<uint32_t>(grown.length - kChunkHeaderSize));
        FixChunkCrc(set, grown);
        set.insert(set.end(), plain.begin() + c[2].offset, plain.end());
        cases.push_back({"a second frame inside a chunk", set, 1});
    }
    {
        // The frame cut by its last byte, lengths and checksum made to fit.
        Bytes set(plain.begin(), plain.begin() + c[1].offset + c[1].length - 1);
        ChunkSpan cut{c[1].offset, c[1].length - 1};
        PutLe32(set, c[1].offset + kChunkStoredLengthOffset,
                static_cast<uint32_t>(cut.length - kChunkHeaderSize));
        FixChunkCrc(set, cut);
        set.insert(set.end(), plain.begin() + c[2].offset, plain.end());
        cases.push_back({"frame cut short", set, 1});
    }
    Bytes flippedSealed = sealed;
    flippedSealed[s[2].offset + kChunkHeaderSize + 50] ^= 0x04;
    cases.push_back({"sealed: flipped payload byte", flippedSealed, 2});
    cases.push_back({"plain: cut after chunk 2",
                     Bytes(plain.begin(), plain.begin() + c[2].offset + c[2].length), 3});
    cases.push_back({"plain: cut inside chunk 1",
                     Bytes(plain.begin(), plain.begin() + c[1].offset + 99), 1});
    cases.push_back({"sealed: cut after chunk 0",
                     Bytes(sealed.begin(), sealed.begin() + s[0].offset + s[0].length), 1});
    cases.push_back({"sealed: cut inside the last chunk", Bytes(sealed.begin(), sealed.end() - 3), 3});

    for (const Case& tc : cases) {
        ReadResult got = ReadSet(tc.set, Answer());
        EXPECT_EQ(got.result, kMediaFailed) << tc.label;
        EXPECT_FALSE(got.raw) << tc.label;
        EXPECT_LE(got.data.size(), tc.soundChunks * kChunk) << tc.label;
        EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), data.begin())) << tc.label;
    }
}

// An outside check of the stream: the zstd command-line tool decompresses the payload of a
// chunk, cut out of a set, to that chunk's plain bytes.
TEST(ZstdOutside, TheZstdToolDecompressesAChunkPayload) {
    TempDir dir("zstdchunk");
    Bytes data = DatabaseLikeBytes(2 * kChunk + 999, 31);
    for (int level : {1, 3, 19}) {
        SCOPED_TRACE(level);
        Bytes stored = MustWrite(data, Zstd(level, false));
        std::vector<ChunkSpan> c = ChunkSpans(stored);
        ASSERT_EQ(c.size(), 3u);
        for (size_t i : {size_t(0), size_t(2)}) {
            const ChunkSpan& span = c[i];
            ASSERT_NE(Le32(stored, span.offset + kChunkFlagsOffset) & kChunkDeflated, 0u);
            std::string payload(stored.begin() + span.offset + kChunkHeaderSize,
                                stored.begin() + span.offset + span.length);
            std::string plain(data.begin() + i * kChunk,
                              data.begin() + std::min(data.size(), (i + 1) * kChunk));
            ASSERT_TRUE(WriteFile(dir.Sub("chunk.zst"), payload));
            ASSERT_TRUE(WriteFile(dir.Sub("chunk.plain"), plain));
            std::string output;
            EXPECT_EQ(RunProgram({"/bin/sh", "-c",
                                  "zstd -q -d -c '" + dir.Sub("chunk.zst") + "' | cmp - '" +
                                      dir.Sub("chunk.plain") + "'"},
                                 {}, &output),
                      0)
                << output;
        }
    }
}

// Codecs in the header: the field holds 2 for zstd; a value this reader does not know fails
// with "unknown codec" before any byte is handed on, plain or sealed (the header MAC would
// fail too, but the codec is refused first, without a password).
TEST(ZstdHeader, UnknownCodecsAreRefusedBeforeAnyData) {
    Bytes data = DatabaseLikeBytes(kChunk + 5000, 3);
    for (bool encrypt : {false, true}) {
        Bytes stored = MustWrite(data, Zstd(3, encrypt));
        EXPECT_EQ(Le32(stored, kCompressionOffset), kCodecZstd);
        for (uint32_t codec : {3u, 0x100u, 0xFFFFFFFFu}) {
            Bytes set = stored;
            PutLe32(set, kCompressionOffset, codec);
            FixHeaderChecksum(set);
            ReadResult got = ReadSet(set, Answer());
            EXPECT_EQ(got.result, kMediaFailed) << codec;
            EXPECT_TRUE(got.data.empty()) << codec;
            EXPECT_FALSE(got.raw);
            EXPECT_EQ(got.passwordQuestions, 0);
            EXPECT_NE(got.error.find("unknown codec"), std::string::npos) << got.error;
        }
    }
}

// The fixture: a zstd set written when the codec came in; later readers must keep reading it.
// (Password "Fixture Pass 1", 100000 bytes of DatabaseLikeBytes seed 77, level 3.)
TEST(ZstdHeader, TheFixtureSetReads) {
    std::ifstream in(std::string(QUENDEL_BACKUPSET_TEST_DATA) + "/format2_zstd3_gcm_scrypt10.bk",
                     std::ios::binary);
    ASSERT_TRUE(in.good());
    Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SetHeaderInfo info = ParseSetHeader(stored.data());
    EXPECT_EQ(info.compression, kCodecZstd);
    EXPECT_EQ(info.level, 3u);
    ReadParams r;
    r.passwords = {"Fixture Pass 1"};
    ReadResult got = ReadSet(stored, r);
    ASSERT_GE(got.result, 0) << got.error;
    EXPECT_TRUE(got.data == DatabaseLikeBytes(100000, 77));
}

TEST(ZstdWriter, RefusesLevelsAndFormatsItCannotWrite) {
    struct Case {
        const char* label;
        uint32_t format;
        uint32_t codec;
        int level;
        const char* error;
    } cases[] = {
        {"zstd level 0", 2, kCodecZstd, 0, "zstd compression level must be 1 to 19"},
        {"zstd level 20", 2, kCodecZstd, 20, "zstd compression level must be 1 to 19"},
        {"zlib level 10", 2, kCodecZlib, 10, "compression level must be 0 to 9"},
        {"zstd in format 1", 1, kCodecZstd, 3, "format 1 compresses with zlib only"},
        {"unknown codec", 2, 7, 3, "Unknown compression codec"},
    };
    for (const Case& c : cases) {
        WriteParams w = Zstd(c.level, false);
        w.format = c.format;
        w.codec = c.codec;
        WriteResult got = WriteSet(DatabaseLikeBytes(100, 1), w);
        EXPECT_FALSE(got.begun) << c.label;
        EXPECT_TRUE(got.stored.empty()) << c.label;
        EXPECT_NE(got.error.find(c.error), std::string::npos) << c.label << ": " << got.error;
    }
}

}  // namespace
}  // namespace quendel::test
