// Damaged, cut and made-up sets: the reader answers -1 (or reads raw where the header does not
// match), never crashes and never ends with success on data that is not sound.
#include <gtest/gtest.h>

#include "MediaTestUtil.h"
#include "backupset/SetFormat.h"

namespace quendel::test {
namespace {

constexpr size_t kHeader = 2048;

struct Kind {
    const char* label;
    bool compress;
    bool encrypt;
    int32_t type;
    uint32_t format = 1;
};

const Kind kFormat1Kinds[] = {{"stored", false, false, 0},
                              {"stored_tea", false, true, 0},
                              {"stored_aes", false, true, 1},
                              {"zlib", true, false, 0},
                              {"zlib_aes", true, true, 1}};
const Kind kKinds[] = {{"stored", false, false, 0},
                       {"stored_tea", false, true, 0},
                       {"stored_aes", false, true, 1},
                       {"zlib", true, false, 0},
                       {"zlib_aes", true, true, 1},
                       {"v2_stored", false, false, 0, 2},
                       {"v2_stored_gcm", false, true, 1, 2},
                       {"v2_zlib", true, false, 0, 2},
                       {"v2_zlib_gcm", true, true, 1, 2}};

// Format 2 gets three chunks, the last one short.
Bytes Data(uint32_t format = 1) {
    return format == 1 ? DatabaseLikeBytes(3 * 64512 + 5, 17)
                       : DatabaseLikeBytes(2 * setformat2::kChunkSize + 5, 17);
}

Bytes Write(const Kind& k, const Bytes& data) {
    WriteParams w;
    w.compress = k.compress;
    w.level = 6;
    w.encrypt = k.encrypt;
    w.encryptType = k.type;
    w.format = k.format;
    return MustWrite(data, w);
}

class BadInput : public ::testing::TestWithParam<Kind> {};

TEST_P(BadInput, TruncatedSetFails) {
    Bytes data = Data(GetParam().format);
    Bytes stored = Write(GetParam(), data);
    std::vector<size_t> cuts = {kHeader, kHeader + 1, kHeader + 1023, kHeader + 1024,
                                stored.size() / 2, stored.size() - 1};
    if (GetParam().format == 2) {
        for (const ChunkSpan& span : ChunkSpans(stored)) cuts.push_back(span.offset);
    } else if (!GetParam().compress) {
        cuts.push_back(kHeader + 65536);      // at a block boundary
        cuts.push_back(kHeader + 3 * 65536);  // before the last block
    }
    for (size_t cut : cuts) {
        Bytes truncated(stored.begin(), stored.begin() + cut);
        for (bool emptyFinal : {false, true}) {
            ReadParams r;
            r.emptyFinal = emptyFinal;
            ReadResult got = ReadSet(truncated, r);
            EXPECT_EQ(got.result, kMediaFailed) << "cut at " << cut;
            EXPECT_FALSE(got.raw);
        }
    }
}

TEST_P(BadInput, TrailingBytesFail) {
    Bytes stored = Write(GetParam(), Data(GetParam().format));
    for (size_t extra : {size_t(1), size_t(1024), size_t(70000)}) {
        Bytes longer = stored;
        Bytes tail = RandomBytes(extra, 3);
        longer.insert(longer.end(), tail.begin(), tail.end());
        EXPECT_EQ(ReadSet(longer).result, kMediaFailed) << extra;
    }
}

TEST_P(BadInput, RefusingSinkFails) {
    Bytes stored = Write(GetParam(), Data(GetParam().format));
    for (size_t after : {size_t(0), size_t(100), size_t(64512), size_t(150000)}) {
        ReadParams r;
        r.sinkRefusesAfter = after;
        ReadResult got = ReadSet(stored, r);
        EXPECT_EQ(got.result, kMediaFailed) << after;
        EXPECT_LE(got.data.size(), after);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadInput, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.label); });

class BadInputFormat1 : public ::testing::TestWithParam<Kind> {};

// Damaged block headers inside the block sequence (compressed sets carry them inside the zlib
// stream, so the sequence is re-packed after the damage).
TEST_P(BadInputFormat1, DamagedBlockHeadersFail) {
    const Kind& kind = GetParam();
    Bytes data = Data();
    Bytes stored = Write(kind, data);
    Bytes body = kind.compress ? InflateBody(stored) : Bytes(stored.begin() + kHeader, stored.end());
    ASSERT_FALSE(body.empty());
    struct Damage {
        const char* label;
        size_t offset;
        uint32_t value;
    } damages[] = {
        {"stored length beyond the block", 8, 70000},
        {"stored length huge", 8, 0xFFFFFFFFu},
        {"plain length beyond the block", 4, 64513},
        {"stored length short of plain", 8, 64000},
        {"sequence skips", 65536, 2},
        {"first sequence not 0", 0, 1},
        {"last block stored length off", 3 * 65536 + 8, 0},
    };
    for (const Damage& d : damages) {
        Bytes damaged = body;
        PutLe32(damaged, d.offset, d.value);
        Bytes set = WithBody(stored, damaged, kind.compress);
        ReadResult got = ReadSet(set);
        EXPECT_EQ(got.result, kMediaFailed) << d.label;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadInputFormat1, ::testing::ValuesIn(kFormat1Kinds),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(BadInputCompressed, DamagedDeflateDataFails) {
    Bytes data = Data();
    Kind kind{"zlib", true, false, 0};
    Bytes stored = Write(kind, data);
    for (size_t at : {kHeader + 2, kHeader + 100, kHeader + (stored.size() - kHeader) / 2,
                      stored.size() - 3}) {
        Bytes damaged = stored;
        damaged[at] ^= 0x55;
        ReadResult got = ReadSet(damaged);
        EXPECT_EQ(got.result, kMediaFailed) << "byte " << at;
    }
}

// Headers whose checksum matches but whose fields do not fit the data that follows.
TEST(BadInputHeader, ValidChecksumWithAbsurdFields) {
    Bytes data = Data();
    Bytes plainSet = Write({"", false, false, 0}, data);
    Bytes zlibSet = Write({"", true, false, 0}, data);
    Bytes aesSet = Write({"", false, true, 1}, data);
    struct Case {
        const char* label;
        const Bytes* set;
        size_t offset;
        uint32_t value;
        int64_t result;
    } cases[] = {
        {"compress 1 over stored blocks", &plainSet, 256, 1, kMediaFailed},
        {"compress 7 over a zlib stream", &zlibSet, 256, 7, kMediaFailed},
        {"compress 0 over a zlib stream", &zlibSet, 256, 0, kMediaFailed},
        {"encrypt 0 over AES blocks", &aesSet, 260, 0, kMediaFailed},
        {"encrypt 1 without a digest", &plainSet, 260, 1, kMediaNoPassword},
        {"TEA over AES blocks", &aesSet, 264, 0, kMediaFailed},
        {"extra length huge", &plainSet, 552, 0xFFFFFFFFu, 0},
        {"encryptbits huge", &plainSet, 268, 0x7FFFFFFFu, 0},
        {"version 99: a format this reader does not know", &plainSet, 272, 99, kMediaFailed},
    };
    for (const Case& c : cases) {
        Bytes set = *c.set;
        PutLe32(set, c.offset, c.value);
        FixHeaderChecksum(set);
        ReadResult got = ReadSet(set);
        if (c.result == 0) {
            EXPECT_GE(got.result, 0) << c.label << ": " << got.error;
            EXPECT_TRUE(got.data == data) << c.label;
        } else {
            EXPECT_EQ(got.result, c.result) << c.label << ": " << got.error;
        }
        EXPECT_FALSE(got.raw) << c.label;
    }
    // Wrong cipher bits: AES-256 blocks read with a 128-bit key give garbage, which the reader
    // cannot tell; the digest still guards the password.
}

TEST(BadInputHeader, NameWithoutTerminatorIsCutAtItsField) {
    Bytes set = Write({"", false, false, 0}, {});
    std::fill(set.begin(), set.begin() + 256, 'A');
    FixHeaderChecksum(set);
    SetHeaderInfo info = ParseSetHeader(set.data());
    EXPECT_TRUE(info.ChecksumMatches());
    EXPECT_EQ(info.name, std::string(256, 'A'));
    EXPECT_GE(ReadSet(set).result, 0);
}

TEST(BadInputUse, FeedingAfterTheEndFails) {
    Bytes stored = Write({"", false, false, 0}, {1, 2, 3});
    MyMedia media;
    media.BeginRead(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(media.FeedData(stored.data(), stored.size(), true), int64_t(stored.size()));
    EXPECT_TRUE(media.Finished());
    EXPECT_EQ(media.FeedData(stored.data(), 1, true), kMediaFailed);
}

TEST(BadInputUse, ReaderNotStartedFails) {
    MyMedia media;
    uint8_t byte = 0;
    EXPECT_EQ(media.FeedData(&byte, 1, true), kMediaFailed);
}

}  // namespace
}  // namespace quendel::test
