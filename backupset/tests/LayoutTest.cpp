// The stored bytes, field by field, at the offsets the format fixes (written here as plain
// numbers, independent of the constants the code uses).
#include <gtest/gtest.h>


#include "MediaTestUtil.h"
#include "backupset/SetHeader.h"
#include "core/Crc32.h"
#include "core/Md5.h"

namespace quendel::test {
namespace {

std::string Text(const Bytes& b, size_t offset, size_t size) {
    std::string s(reinterpret_cast<const char*>(b.data()) + offset, size);
    return s.substr(0, s.find('\0'));
}

bool AllZero(const Bytes& b, size_t offset, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (b[offset + i] != 0) return false;
    return true;
}

TEST(Layout, SetHeaderFields) {
    WriteParams w;
    w.name = "[Sales]_[diff]_[2005_01_27_03_38_46].bk";
    w.compress = true;
    w.level = 6;
    w.encrypt = true;
    w.encryptType = 1;
    w.encryptBits = 2;
    w.password = "pw";
    w.extra = "Sales_Data\r\nSales_Log\r\n";
    Bytes s = MustWrite(RandomBytes(100, 1), w);
    EXPECT_EQ(Text(s, 0, 256), w.name);
    EXPECT_TRUE(AllZero(s, w.name.size(), 256 - w.name.size()));
    EXPECT_EQ(Le32(s, 256), 1u);
    EXPECT_EQ(Le32(s, 260), 1u);
    EXPECT_EQ(Le32(s, 264), 1u);
    EXPECT_EQ(Le32(s, 268), 2u);
    EXPECT_EQ(Le32(s, 272), 1u);
    std::string created = Text(s, 276, 20);
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    ASSERT_EQ(created.size(), shape.size()) << created;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool fits = shape[i] == 'd' ? created[i] >= '0' && created[i] <= '9'
                                    : created[i] == shape[i];
        EXPECT_TRUE(fits) << created;
    }
    EXPECT_EQ(s[295], 0);
    EXPECT_EQ(Text(s, 296, 33), Md5Hex("pw"));
    EXPECT_EQ(s[328], 0);
    EXPECT_TRUE(AllZero(s, 329, 223));
    EXPECT_EQ(Le32(s, 552), w.extra.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()) + 556, w.extra.size()), w.extra);
    EXPECT_TRUE(AllZero(s, 556 + w.extra.size(), 1488 - w.extra.size()));
    Bytes zeroed(s.begin(), s.begin() + 2048);
    PutLe32(zeroed, 2044, 0);
    EXPECT_EQ(Le32(s, 2044), Crc32(zeroed.data(), zeroed.size()));

    SetHeaderInfo info = ParseSetHeader(s.data());
    EXPECT_TRUE(info.ChecksumMatches());
    EXPECT_EQ(info.name, w.name);
    EXPECT_EQ(info.extra, w.extra);
    EXPECT_EQ(info.CipherText(), "AES-256");
    EXPECT_EQ(info.created, created);
}

TEST(Layout, UnencryptedHeaderKeepsCipherChoiceButNoDigest) {
    WriteParams w;
    w.encryptType = 1;
    w.encryptBits = 1;
    Bytes s = MustWrite({}, w);
    EXPECT_EQ(Le32(s, 256), 0u);
    EXPECT_EQ(Le32(s, 260), 0u);
    EXPECT_EQ(Le32(s, 264), 1u);
    EXPECT_EQ(Le32(s, 268), 1u);
    EXPECT_TRUE(AllZero(s, 296, 33));
    EXPECT_EQ(Le32(s, 552), 0u);
    EXPECT_TRUE(AllZero(s, 556, 1488));
}

// Walks an uncompressed block sequence and checks every block header.
void CheckBlocks(const Bytes& body, const Bytes& data, size_t padUnit) {
    size_t offset = 0, plainSoFar = 0;
    uint32_t sequence = 0;
    while (true) {
        ASSERT_LE(offset + 1024, body.size());
        EXPECT_EQ(Le32(body, offset), sequence);
        uint32_t plain = Le32(body, offset + 4);
        uint32_t stored = Le32(body, offset + 8);
        EXPECT_EQ(stored, (plain + padUnit - 1) / padUnit * padUnit);
        EXPECT_TRUE(AllZero(body, offset + 12, 1012));
        size_t expectedPlain = std::min<size_t>(64512, data.size() - plainSoFar);
        EXPECT_EQ(plain, expectedPlain);
        if (padUnit == 1) {
            EXPECT_TRUE(std::equal(body.begin() + offset + 1024,
                                   body.begin() + offset + 1024 + plain,
                                   data.begin() + plainSoFar));
        }
        offset += 1024 + stored;
        plainSoFar += plain;
        ++sequence;
        if (plain < 64512) break;
    }
    EXPECT_EQ(offset, body.size());
    EXPECT_EQ(plainSoFar, data.size());
}

TEST(Layout, BlocksWithAndWithoutCompression) {
    Bytes data = DatabaseLikeBytes(3 * 64512 + 100, 9);
    for (bool compress : {false, true}) {
        for (int cipher = 0; cipher < 3; ++cipher) {
            WriteParams w;
            w.compress = compress;
            w.encrypt = cipher > 0;
            w.encryptType = cipher == 2 ? 1 : 0;
            w.pieceSeed = 4;
            Bytes s = MustWrite(data, w);
            Bytes body = compress ? InflateBody(s) : Bytes(s.begin() + 2048, s.end());
            ASSERT_FALSE(body.empty());
            if (compress) {
                EXPECT_EQ(s[2048] & 0x0F, 8);  // zlib header: deflate method
            }
            CheckBlocks(body, data, cipher == 0 ? 1 : cipher == 1 ? 8 : 16);
        }
    }
}

TEST(Layout, CompressedSetInflatesToTheUncompressedBlocks) {
    Bytes data = DatabaseLikeBytes(200000, 2);
    WriteParams plain;
    WriteParams packed;
    packed.compress = true;
    packed.level = 1;
    Bytes a = MustWrite(data, plain);
    Bytes b = MustWrite(data, packed);
    EXPECT_TRUE(InflateBody(b) == Bytes(a.begin() + 2048, a.end()));
}

struct RefusalCase {
    const char* label;
    size_t nameLength;
    size_t extraLength;
    int level;
    bool accepted;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, OversizedFieldsWriteNothing) {
    const RefusalCase& c = GetParam();
    WriteParams w;
    w.name = std::string(c.nameLength, 'n');
    w.extra = std::string(c.extraLength, 'x');
    w.compress = c.level >= 0;
    w.level = c.level;
    WriteResult r = WriteSet({1, 2, 3}, w);
    EXPECT_EQ(r.begun, c.accepted);
    if (c.accepted) {
        EXPECT_EQ(r.lastResult, 0);
        EXPECT_EQ(Text(r.stored, 0, 256), w.name);
    } else {
        EXPECT_TRUE(r.stored.empty());
        EXPECT_FALSE(r.error.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusal,
                         ::testing::Values(RefusalCase{"name255", 255, 0, -1, true},
                                           RefusalCase{"name256", 256, 0, -1, false},
                                           RefusalCase{"extra1488", 10, 1488, -1, true},
                                           RefusalCase{"extra1489", 10, 1489, -1, false},
                                           RefusalCase{"level0", 10, 0, 0, true},
                                           RefusalCase{"level10", 10, 0, 10, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Layout, RefusedSetAnswersMinusOneToWrites) {
    MyMedia media;
    std::string longName(300, 'a');
    EXPECT_FALSE(media.BeginWrite(longName, false, 0, false, 0, 0, "", nullptr, 0, nullptr,
                                  nullptr));
    EXPECT_NE(media.LastError().find("255"), std::string::npos) << media.LastError();
    uint8_t byte = 0;
    EXPECT_EQ(media.WriteData(&byte, 1, false), -1);
    EXPECT_EQ(media.WriteData(nullptr, 0, true), -1);
}

// A sink that refuses after a number of calls.
struct CountingSink {
    int allowed;
    static bool Take(const uint8_t*, size_t, void* user) {
        auto* self = static_cast<CountingSink*>(user);
        return self->allowed-- > 0;
    }
};

TEST(Layout, WriterReportsARefusingSink) {
    Bytes data = RandomBytes(300000, 5);
    for (bool compress : {false, true}) {
        for (int allowed : {0, 1, 3}) {
            CountingSink sink{allowed};
            MyMedia media;
            media.SetWriteOptions(Format1());
            bool begun = media.BeginWrite("x.bk", compress, 1, false, 0, 0, "", nullptr, 0,
                                          CountingSink::Take, &sink);
            EXPECT_EQ(begun, allowed > 0);
            if (!begun) continue;
            int64_t r = media.WriteData(data.data(), data.size(), false);
            if (r >= 0) r = media.WriteData(nullptr, 0, true);
            EXPECT_EQ(r, -1) << compress << allowed;
        }
    }
    // The final block alone is refused.
    CountingSink sink{1};
    MyMedia media;
    media.SetWriteOptions(Format1());
    ASSERT_TRUE(media.BeginWrite("x.bk", false, 0, false, 0, 0, "", nullptr, 0,
                                 CountingSink::Take, &sink));
    EXPECT_EQ(media.WriteData(data.data(), 10, false), 10);
    EXPECT_EQ(media.WriteData(nullptr, 0, true), -1);
}

}  // namespace
}  // namespace quendel::test
