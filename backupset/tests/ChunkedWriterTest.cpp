// The threaded writer: chunks compressed apart still make one ordinary zlib stream, the same
// bytes at any number of threads, read by zlib, Python's zlib, pigz and our own reader.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "MediaTestUtil.h"
#include "backupset/ChunkDeflate.h"
#include "backupset/SetFormat.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TempDir.h"

namespace quendel::test {
namespace {

using namespace setformat;

constexpr size_t kChunkPayload = kChunkBlocks * kBlockPayloadMax;

Bytes Body(const Bytes& stored) { return Bytes(stored.begin() + kHeaderSize, stored.end()); }

// Inflates a whole zlib stream with zlib; fails the test when it is not exactly one stream.
Bytes ZlibInflate(const Bytes& stream) {
    bool whole = false;
    Bytes out = InflateStream(stream.data(), stream.size(), &whole);
    EXPECT_TRUE(whole) << "not one complete zlib stream";
    return out;
}

// Mixed data: database-like pages with an incompressible stretch in the middle.
Bytes MixedData(size_t size, uint32_t seed) {
    Bytes data = DatabaseLikeBytes(size, seed);
    if (size > 30000) {
        Bytes noise = RandomBytes(size / 4, seed + 1);
        std::copy(noise.begin(), noise.end(), data.begin() + size / 3);
    }
    return data;
}

// Joins chunks compressed by ChunkDeflater into one stream, alternating between two deflaters
// so that state left over from one chunk would show up in the next one's bytes.
Bytes DeflateInChunks(const Bytes& data, const std::vector<size_t>& chunks, int level) {
    ChunkDeflater first(level), second(level);
    ByteBuffer stream(2);
    ZlibHeader(level, stream.data());
    uint32_t adler = 1;
    size_t offset = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        size_t dict = std::min(offset, kDeflateWindow);
        ChunkDeflater& deflater = i % 2 ? second : first;
        EXPECT_TRUE(deflater.Compress(data.data() + offset - dict, dict, data.data() + offset,
                                      chunks[i], i + 1 == chunks.size(), &stream))
            << deflater.Error();
        adler = Adler32Combine(adler, Adler32(1, data.data() + offset, chunks[i]), chunks[i]);
        offset += chunks[i];
    }
    for (int shift : {24, 16, 8, 0}) stream.push_back(static_cast<uint8_t>(adler >> shift));
    return Bytes(stream.begin(), stream.end());
}

TEST(ChunkDeflate, ChunksJoinIntoOneZlibStreamAtEveryLevel) {
    // Chunk sizes include an empty chunk and chunks shorter than the window.
    const std::vector<size_t> chunks = {100000, 10, 0, 50000, 262144, 7};
    size_t total = 0;
    for (size_t c : chunks) total += c;
    Bytes data = MixedData(total, 4);
    for (int level = 0; level <= 9; ++level) {
        SCOPED_TRACE(level);
        Bytes stream = DeflateInChunks(data, chunks, level);
        EXPECT_TRUE(ZlibInflate(stream) == data);
        EXPECT_EQ(uint32_t(adler32(1, data.data(), static_cast<uInt>(data.size()))),
                  uint32_t(stream[stream.size() - 4]) << 24 | uint32_t(stream[stream.size() - 3]) << 16 |
                      uint32_t(stream[stream.size() - 2]) << 8 | stream.back());
        // A chunk's bytes depend only on itself and its dictionary.
        EXPECT_TRUE(DeflateInChunks(data, chunks, level) == stream);
        // Small and empty streams too.
        EXPECT_TRUE(ZlibInflate(DeflateInChunks(Bytes(), {0}, level)).empty());
        EXPECT_TRUE(ZlibInflate(DeflateInChunks(Bytes{42}, {1}, level)) == Bytes{42});
    }
}

TEST(ChunkDeflate, RefusesLevelsOutsideZeroToNine) {
    for (int level : {-1, 10}) {
        ChunkDeflater deflater(level);
        EXPECT_FALSE(deflater.Ready());
        ByteBuffer out;
        EXPECT_FALSE(deflater.Compress(nullptr, 0, nullptr, 0, true, &out));
    }
}

struct Kind {
    const char* label;
    bool compress;
    int level;
    bool encrypt;
    int32_t type;
    int32_t bits;
};

WriteParams ParamsOf(const Kind& kind, int threads) {
    WriteParams w;
    w.compress = kind.compress;
    w.level = kind.level;
    w.encrypt = kind.encrypt;
    w.encryptType = kind.type;
    w.encryptBits = kind.bits;
    w.threads = threads;
    w.password = "chunky bacon";
    return w;
}

TEST(ChunkedWriter, SameSetBytesAtOneTwoAndFourThreads) {
    const Kind kinds[] = {{"zlib1", true, 1, false, 0, 0}, {"zlib3", true, 3, false, 0, 0},
                          {"zlib6", true, 6, false, 0, 0}, {"zlib9", true, 9, false, 0, 0},
                          {"zlib6+AES256", true, 6, true, 1, 2}, {"AES128", false, 0, true, 1, 0}};
    Bytes data = MixedData(9 * kChunkPayload + 4321, 7);
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.label);
        WriteParams one = ParamsOf(kind, 1);
        Bytes reference = Body(MustWrite(data, one));
        for (int threads : {2, 4}) {
            WriteParams w = ParamsOf(kind, threads);
            w.pieceSeed = static_cast<uint32_t>(threads);  // and other write sizes
            EXPECT_TRUE(Body(MustWrite(data, w)) == reference) << threads << " threads";
        }
    }
}

// Sizes around the chunk boundary, for each way a set can be threaded. Compressed sets inflate
// (with zlib) to exactly the blocks the uncompressed writer makes, so a reader that knows only
// the set layout reads them; every set reads back through our reader.
TEST(ChunkedWriter, ChunkBoundarySizesRoundTrip) {
    const Kind kinds[] = {{"zlib0", true, 0, false, 0, 0},   {"zlib1", true, 1, false, 0, 0},
                          {"zlib6", true, 6, false, 0, 0},   {"zlib6+TEA", true, 6, true, 0, 0},
                          {"zlib2+AES192", true, 2, true, 1, 1}, {"AES256", false, 0, true, 1, 2}};
    const size_t sizes[] = {0, 1, kChunkPayload - 1, kChunkPayload, kChunkPayload + 1,
                            6 * kChunkPayload + 12345};
    for (size_t size : sizes) {
        Bytes data = MixedData(size, static_cast<uint32_t>(size));
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.label) + " " + std::to_string(size));
            WriteParams w = ParamsOf(kind, 3);
            w.pieceSeed = static_cast<uint32_t>(size + 5);
            Bytes stored = MustWrite(data, w);
            if (kind.compress) {
                WriteParams uncompressed = w;
                uncompressed.compress = false;
                EXPECT_TRUE(ZlibInflate(Body(stored)) == Body(MustWrite(data, uncompressed)));
            } else {
                size_t blocks = size / kBlockPayloadMax + 1;
                EXPECT_EQ(Le32(stored, kHeaderSize + (blocks - 1) * kBlockSize), blocks - 1);
            }
            ReadParams r;
            r.passwords = {w.password};
            ReadResult got = ReadSet(stored, r);
            EXPECT_GE(got.result, 0) << got.error;
            EXPECT_TRUE(got.data == data);
        }
    }
}

// Data written in place (WriteSpace, CommitWrite), as a route reading from a pipe does, makes the
// same set as WriteData, in both formats and every way a set is written, around the chunk and
// block boundaries; a commit beyond the room offered fails the writer.
TEST(ChunkedWriter, InPlaceWritesMakeTheSameSet) {
    const Kind kinds[] = {{"plain", false, 0, false, 0, 0}, {"zlib1", true, 1, false, 0, 0},
                          {"zlib6+AES256", true, 6, true, 1, 2}, {"TEA", false, 0, true, 0, 0}};
    const size_t sizes[] = {0, kBlockPayloadMax, kChunkPayload - 1, kChunkPayload + 1,
                            3 * kChunkPayload + 777};
    for (uint32_t format : {1u, 2u}) {
        for (const Kind& kind : kinds) {
            for (size_t size : sizes) {
                SCOPED_TRACE(std::string(kind.label) + " format " + std::to_string(format) +
                             " size " + std::to_string(size));
                Bytes data = MixedData(size, static_cast<uint32_t>(size + format));
                WriteParams w = ParamsOf(kind, 2);
                w.format = format;
                w.pieceSeed = static_cast<uint32_t>(size + 3);
                WriteParams inPlace = w;
                inPlace.inPlace = true;
                Bytes stored = MustWrite(data, inPlace);
                // Sealed format-2 sets differ by their random salt and nonces: read them back.
                if (format == 1 || !kind.encrypt) {
                    EXPECT_TRUE(Body(stored) == Body(MustWrite(data, w)));
                }
                ReadParams r;
                r.passwords = {w.password};
                ReadResult got = ReadSet(stored, r);
                EXPECT_GE(got.result, 0) << got.error;
                EXPECT_TRUE(got.data == data);
            }
        }
    }
    for (uint32_t format : {1u, 2u}) {
        for (bool compress : {false, true}) {
            MyMedia media;
            size_t room = 0;
            EXPECT_EQ(media.WriteSpace(&room), nullptr);
            MediaWriteOptions options;
            options.format = format;
            media.SetWriteOptions(options);
            ASSERT_TRUE(
                media.BeginWrite("x.bk", compress, 6, false, 0, 0, "", nullptr, 0, nullptr).ok());
            ASSERT_NE(media.WriteSpace(&room), nullptr);
            EXPECT_FALSE(media.CommitWrite(room + 1).ok());
            EXPECT_EQ(media.WriteSpace(&room), nullptr);
            EXPECT_FALSE(media.WriteData(nullptr, 0, true).ok());
        }
    }
}

// Python's zlib module and pigz read the sets' streams as they are.
TEST(ChunkedWriter, OutsideInflatersReadTheStream) {
    TempDir dir("chunked");
    Bytes data = MixedData(3 * kChunkPayload + 999, 11);
    WriteParams plain;
    Bytes blocks = Body(MustWrite(data, plain));
    ASSERT_TRUE(WriteFile(dir.Sub("blocks"), std::string(blocks.begin(), blocks.end())));
    for (int level : {1, 3, 6, 9}) {
        SCOPED_TRACE(level);
        WriteParams w;
        w.compress = true;
        w.level = level;
        w.threads = 2;
        Bytes body = Body(MustWrite(data, w));
        ASSERT_TRUE(WriteFile(dir.Sub("set.zz"), std::string(body.begin(), body.end())));
        const std::string python =
            "import sys, zlib; d = zlib.decompressobj(); "
            "out = d.decompress(open(sys.argv[1], 'rb').read()); "
            "sys.exit(0 if d.eof and not d.unused_data and out == open(sys.argv[2], 'rb').read() "
            "else 1)";
        std::string output;
        EXPECT_EQ(RunProgram({"/usr/bin/env", "python3", "-c", python, dir.Sub("set.zz"), dir.Sub("blocks")}, {},
                             &output),
                  0)
            << output;
        EXPECT_EQ(RunProgram({"/bin/sh", "-c",
                              "pigz -d < '" + dir.Sub("set.zz") + "' | cmp - '" +
                                  dir.Sub("blocks") + "'"},
                             {}, &output),
                  0)
            << output;
    }
}

// Damage anywhere in the stream is caught: inside a chunk, in the checksum, and a stream cut
// right after a chunk's flush point (a clean prefix that inflates without error).
TEST(ChunkedWriter, DamagedOrCutStreamIsCaught) {
    Bytes data = MixedData(5 * kChunkPayload, 13);
    for (int level : {1, 6}) {
        SCOPED_TRACE(level);
        WriteParams w;
        w.compress = true;
        w.level = level;
        Bytes stored = MustWrite(data, w);

        Bytes flipped = stored;
        flipped[kHeaderSize + (stored.size() - kHeaderSize) / 2] ^= 0x10;
        EXPECT_EQ(ReadSet(flipped).result, kMediaFailed);

        Bytes badSum = stored;
        badSum.back() ^= 0x01;
        ReadResult got = ReadSet(badSum);
        EXPECT_EQ(got.result, kMediaFailed);
        EXPECT_NE(got.error.find("checksum"), std::string::npos) << got.error;

        // The sync marker (an empty stored block) ends every chunk but the last.
        const uint8_t marker[] = {0x00, 0x00, 0xFF, 0xFF};
        auto at = std::search(stored.begin() + kHeaderSize + 2, stored.end(), marker, marker + 4);
        ASSERT_NE(at, stored.end());
        Bytes cut(stored.begin(), at + 4);
        got = ReadSet(cut);
        EXPECT_EQ(got.result, kMediaFailed);
        EXPECT_NE(got.error.find("incomplete"), std::string::npos) << got.error;
    }
}

TEST(ChunkedWriter, RefusingSinkStopsEveryThread) {
    Bytes data = MixedData(12 * kChunkPayload, 17);
    for (size_t allowed : {size_t(2048), size_t(2050), size_t(300000)}) {
        TestSink refuser;
        refuser.refuseAfterBytes = allowed;
        MyMedia media;
        media.SetWriteOptions(Format1());
        media.SetWorkerThreads(4);
        ASSERT_TRUE(media.BeginWrite("x.bk", true, 6, true, 1, 2, "pw", nullptr, 0, &refuser).ok());
        Status result = Status::Ok();
        for (size_t offset = 0; offset < data.size() && result.ok(); offset += 100000) {
            result = media.WriteData(data.data() + offset, std::min<size_t>(100000, data.size() - offset),
                                     false);
        }
        if (result.ok()) result = media.WriteData(nullptr, 0, true);
        EXPECT_FALSE(result.ok()) << allowed;
        EXPECT_FALSE(media.WriteData(nullptr, 0, true).ok());
    }
}

}  // namespace
}  // namespace quendel::test
