// Every combination of compression, cipher and size written and read back, both sides in
// pieces of random sizes.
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
const int kLevels[] = {-1, 1, 6, 9};  // -1: no compression
const size_t kSizes[] = {0, 1, 64511, 64512, 64513, 3 * 1024 * 1024 + 17};

using RoundTripParam = std::tuple<int, Cipher, size_t>;

class RoundTrip : public ::testing::TestWithParam<RoundTripParam> {};

TEST_P(RoundTrip, ReadsBackWhatWasWritten) {
    auto [level, cipher, size] = GetParam();
    WriteParams w;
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
    ASSERT_GE(stored.size(), setformat::kHeaderSize + (w.compress ? 8 : setformat::kBlockHeaderSize));
    if (!w.compress && !w.encrypt) {
        size_t blocks = size / setformat::kBlockPayloadMax + 1;
        EXPECT_EQ(stored.size(), setformat::kHeaderSize + blocks * setformat::kBlockHeaderSize + size);
    }

    ReadParams r;
    r.passwords = {w.password};
    for (uint32_t pieceSeed : {uint32_t(3), uint32_t(size + 1)}) {
        r.pieceSeed = pieceSeed;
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
    auto [level, cipher, size] = info.param;
    std::string z = level < 0 ? "stored" : "zlib" + std::to_string(level);
    return z + "_" + cipher.label + "_" + std::to_string(size);
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, RoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kLevels),
                                            ::testing::ValuesIn(kCiphers),
                                            ::testing::ValuesIn(kSizes)),
                         Name);

}  // namespace
}  // namespace quendel::test
