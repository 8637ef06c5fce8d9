// Every combination of format, compression, cipher and size written and read back, both sides
// in pieces of random sizes.
#include <gtest/gtest.h>

#include <tuple>

#include "MediaTestUtil.h"
#include "backupset/SetFormat.h"

namespace quendel::test {
namespace {

struct Cipher {
    const char* label;
    bool encrypt;
    int32_t type;
    int32_t bits;
};

const Cipher kCiphers[] = {
    {"plain", false, 0, 0}, {"TEA", true, 0, 0},      {"AES128", true, 1, 0},
    {"AES192", true, 1, 1}, {"AES256", true, 1, 2},
};
// Format 2 seals every cipher choice with AES-256-GCM.
const Cipher kFormat2Ciphers[] = {{"plain", false, 0, 0}, {"GCM", true, 1, 2}};
const int kLevels[] = {-1, 0, 1, 6, 9};  // -1: no compression
const size_t kSizes[] = {0, 1, 64511, 64512, 64513, 3 * 1024 * 1024 + 17};
constexpr size_t kChunk = setformat2::kChunkSize;
const size_t kFormat2Sizes[] = {0, 1, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 17};

using RoundTripParam = std::tuple<uint32_t, int, Cipher, size_t>;

class RoundTrip : public ::testing::TestWithParam<RoundTripParam> {};

TEST_P(RoundTrip, ReadsBackWhatWasWritten) {
    auto [format, level, cipher, size] = GetParam();
    WriteParams w;
    w.format = format;
    w.threads = static_cast<int>(1 + size % 3);
    w.compress = level >= 0;
    w.level = level < 0 ? 0 : level;
    w.encrypt = cipher.encrypt;
    w.encryptType = cipher.type;
    w.encryptBits = cipher.bits;
    w.password = "Correct Horse 7";
    w.extra = "SalesData\r\nSalesLog\r\n";
    w.pieceSeed = static_cast<uint32_t>(size + level * 7 + cipher.bits * 3 + 11);
    uint32_t seed = static_cast<uint32_t>(size) ^ 0x5eed;
    // Large sets mix incompressible stretches with database-like pages.
    Bytes data = DatabaseLikeBytes(size, seed);
    if (size > 100000) {
        Bytes noise = RandomBytes(size / 3, seed);
        std::copy(noise.begin(), noise.end(), data.begin() + size / 3);
    }

    Bytes stored = MustWrite(data, w);
    size_t least = format == 2 ? setformat2::kChunkHeaderSize
                   : w.compress ? 8
                                : setformat::kBlockHeaderSize;
    ASSERT_GE(stored.size(), setformat::kHeaderSize + least);
    if (format == 2) {
        std::vector<ChunkSpan> chunks = ChunkSpans(stored);
        EXPECT_EQ(chunks.size(), size / kChunk + 1);
        if (!w.compress) {
            EXPECT_EQ(stored.size(), setformat::kHeaderSize +
                                         chunks.size() * setformat2::kChunkHeaderSize + size);
        }
    } else if (!w.compress && !w.encrypt) {
        size_t blocks = size / setformat::kBlockPayloadMax + 1;
        EXPECT_EQ(stored.size(), setformat::kHeaderSize + blocks * setformat::kBlockHeaderSize + size);
    }

    ReadParams r;
    r.passwords = {w.password};
    for (uint32_t pieceSeed : {uint32_t(3), uint32_t(size + 1)}) {
        r.pieceSeed = pieceSeed;
        r.threads = pieceSeed == 3 ? 1 : 3;
        r.emptyFinal = pieceSeed == 3;
        ReadResult got = ReadSet(stored, r);
        ASSERT_GE(got.result, 0) << got.error;
        EXPECT_FALSE(got.raw);
        EXPECT_TRUE(got.messages.empty());
        EXPECT_EQ(got.passwordQuestions, w.encrypt ? 1 : 0);
        ASSERT_EQ(got.data.size(), data.size());
        EXPECT_TRUE(got.data == data);
    }
}

std::string Name(const ::testing::TestParamInfo<RoundTripParam>& info) {
    auto [format, level, cipher, size] = info.param;
    std::string z = level < 0 ? "stored" : "zlib" + std::to_string(level);
    return "v" + std::to_string(format) + "_" + z + "_" + cipher.label + "_" + std::to_string(size);
}

INSTANTIATE_TEST_SUITE_P(Format1, RoundTrip,
                         ::testing::Combine(::testing::Values(1u), ::testing::ValuesIn(kLevels),
                                            ::testing::ValuesIn(kCiphers),
                                            ::testing::ValuesIn(kSizes)),
                         Name);
INSTANTIATE_TEST_SUITE_P(Format2, RoundTrip,
                         ::testing::Combine(::testing::Values(2u), ::testing::ValuesIn(kLevels),
                                            ::testing::ValuesIn(kFormat2Ciphers),
                                            ::testing::ValuesIn(kFormat2Sizes)),
                         Name);

}  // namespace
}  // namespace quendel::test
