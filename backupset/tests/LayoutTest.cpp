// The stored bytes, field by field, at the offsets the format fixes (written here as plain
// numbers, independent of the constants the code uses).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>

#include "MediaTestUtil.h"
#include "backupset/SetHeader.h"
#include "core/Crc32.h"
#include "core/Md5.h"

namespace quendel::test {
namespace {

// Reads a fixed-width text field and cuts it at the first NUL; a field with no NUL comes back
// whole, since find returns npos and substr then keeps everything.
std::string Text(const Bytes& b, size_t offset, size_t size) {
    std::string s(reinterpret_cast<const char*>(b.data()) + offset, size);
    return s.substr(0, s.find('\0'));
}

// True when every byte of the range is zero; used to check the padding that must follow each
// variable-length field.
bool AllZero(const Bytes& b, size_t offset, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (b[offset + i] != 0) return false;
    return true;
}

// Writes a compressed, encrypted set and checks the 2048-byte header field by field, then checks
// that ParseSetHeader reads the same values back.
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
    // The name sits at offset 0 in a 256-byte field, and every byte after it up to offset 256 must
    // be zero.
    EXPECT_EQ(Text(s, 0, 256), w.name);
    EXPECT_TRUE(AllZero(s, w.name.size(), 256 - w.name.size()));
    // With compression and encryption both on, the words at 256 and 260 read 1; the words at 264
    // and 268 carry encryptType and encryptBits as given.
    EXPECT_EQ(Le32(s, 256), 1u);
    EXPECT_EQ(Le32(s, 260), 1u);
    EXPECT_EQ(Le32(s, 264), 1u);
    EXPECT_EQ(Le32(s, 268), 2u);
    EXPECT_EQ(Le32(s, 272), 1u);
    // The creation time is 19 characters of text at 276 in a 20-byte field. It depends on the
    // clock, so it is checked against the pattern character by character, and byte 295 must end
    // it.
    std::string created = Text(s, 276, 20);
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    ASSERT_EQ(created.size(), shape.size()) << created;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool fits = shape[i] == 'd' ? created[i] >= '0' && created[i] <= '9'
                                    : created[i] == shape[i];
        EXPECT_TRUE(fits) << created;
    }
    EXPECT_EQ(s[295], 0);
    // The hex MD5 of the password fills bytes 296 to 327 and byte 328 ends it; the four-byte tag
    // BCK1 follows at 329, and zeros run from there to 552.
    EXPECT_EQ(Text(s, 296, 33), Md5Hex("pw"));
    EXPECT_EQ(s[328], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()) + 329, 4), "BCK1");
    EXPECT_TRUE(AllZero(s, 333, 219));
    // The extra text's length is stored at 552 and its bytes at 556, with 1488 bytes of room up to
    // 2044; the 23 bytes here leave 1465 zero bytes behind them.
    EXPECT_EQ(Le32(s, 552), w.extra.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()) + 556, w.extra.size()), w.extra);
    EXPECT_TRUE(AllZero(s, 556 + w.extra.size(), 1488 - w.extra.size()));
    // The checksum at 2044 is the CRC of the whole header taken with its own four bytes zeroed, so
    // the check copies the header and clears that field first.
    Bytes zeroed(s.begin(), s.begin() + 2048);
    PutLe32(zeroed, 2044, 0);
    EXPECT_EQ(Le32(s, 2044), Crc32(zeroed.data(), zeroed.size()));

    SetHeaderInfo info = ParseSetHeader(s.data());
    EXPECT_TRUE(info.ChecksumMatches());
    EXPECT_EQ(info.name, w.name);
    EXPECT_EQ(info.extra, w.extra);
    // encryptType 1 with encryptBits 2 reads back as AES-256, and created must equal the text
    // taken from the raw bytes above.
    EXPECT_EQ(info.CipherText(), "AES-256");
    EXPECT_EQ(info.created, created);
}

// Cipher type and bits are stored even with encryption off, but the password digest and the extra
// field stay all zero.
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
    // offset walks the uncompressed body, plainSoFar counts the data bytes covered so far, and
    // sequence is the number the next block must carry, starting at 0.
    size_t offset = 0, plainSoFar = 0;
    uint32_t sequence = 0;
    while (true) {
        // Every block begins with a 1024-byte header holding sequence, plain length, stored length
        // and the CRC of the stored payload, followed by 1008 zero bytes.
        ASSERT_LE(offset + 1024, body.size());
        EXPECT_EQ(Le32(body, offset), sequence);
        uint32_t plain = Le32(body, offset + 4);
        uint32_t stored = Le32(body, offset + 8);
        // The stored payload is the plain length rounded up to padUnit: 100 plain bytes with
        // padUnit 16 give (100+15)/16*16 = 112, and with padUnit 8 they give 104.
        EXPECT_EQ(stored, (plain + padUnit - 1) / padUnit * padUnit);
        EXPECT_EQ(Le32(body, offset + 12),
                  crc32(0, body.data() + offset + 1024, static_cast<uInt>(stored)));
        EXPECT_TRUE(AllZero(body, offset + 16, 1008));
        // Each block carries 64512 data bytes until the data runs out.
        size_t expectedPlain = std::min<size_t>(64512, data.size() - plainSoFar);
        EXPECT_EQ(plain, expectedPlain);
        // Only without encryption (padUnit 1) does the payload equal the source data.
        if (padUnit == 1) {
            EXPECT_TRUE(std::equal(body.begin() + offset + 1024,
                                   body.begin() + offset + 1024 + plain,
                                   data.begin() + plainSoFar));
        }
        offset += 1024 + stored;
        plainSoFar += plain;
        ++sequence;
        // A block shorter than 64512 ends the set, so data that is an exact multiple of 64512 must
        // end with an empty block.
        if (plain < 64512) break;
    }
    // The last block must end exactly at the end of the body, and the blocks together must cover
    // all the data.
    EXPECT_EQ(offset, body.size());
    EXPECT_EQ(plainSoFar, data.size());
}

// 3*64512+100 data bytes give three full blocks and one block of 100 bytes. They are written in
// random pieces (pieceSeed 4), with and without compression, under three cipher settings.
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
            // With compression, the whole body after the 2048-byte header is one zlib stream;
            // InflateBody returns empty when that stream is not complete, which the next assertion
            // catches.
            Bytes body = compress ? InflateBody(s) : Bytes(s.begin() + 2048, s.end());
            ASSERT_FALSE(body.empty());
            if (compress) {
                EXPECT_EQ(s[2048] & 0x0F, 8);  // zlib header: deflate method
            }
            // The three settings pad payloads to 1, 8 and 16 bytes: no encryption, encryption with
            // encryptType 0, and encryptType 1.
            CheckBlocks(body, data, cipher == 0 ? 1 : cipher == 1 ? 8 : 16);
        }
    }
}

// Compression is applied to the finished block sequence, so the inflated body must match the
// uncompressed set byte for byte.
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

// level -1 means compression off; accepted says whether BeginWrite should take the parameters.
struct RefusalCase {
    const char* label;
    size_t nameLength;
    size_t extraLength;
    int level;
    bool accepted;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// Name and extra lengths and the compression level are checked before anything reaches the sink,
// so a refused set stores no bytes and reports a reason.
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
        EXPECT_TRUE(r.written);
        EXPECT_EQ(Text(r.stored, 0, 256), w.name);
    } else {
        EXPECT_TRUE(r.stored.empty());
        EXPECT_FALSE(r.error.empty());
    }
}

// 255 name bytes fit the 256-byte field with its terminating zero, 1488 extra bytes exactly fill
// their room, level 0 is accepted and level 10 is refused.
INSTANTIATE_TEST_SUITE_P(Cases, Refusal,
                         ::testing::Values(RefusalCase{"name255", 255, 0, -1, true},
                                           RefusalCase{"name256", 256, 0, -1, false},
                                           RefusalCase{"extra1488", 10, 1488, -1, true},
                                           RefusalCase{"extra1489", 10, 1489, -1, false},
                                           RefusalCase{"level0", 10, 0, 0, true},
                                           RefusalCase{"level10", 10, 0, 10, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// After BeginWrite refuses, later writes, the final one included, return the same message rather
// than a new one.
TEST(Layout, RefusedSetAnswersMinusOneToWrites) {
    MyMedia media;
    std::string longName(300, 'a');
    Status begun = media.BeginWrite(longName, false, 0, false, 0, 0, "", nullptr, 0, nullptr);
    EXPECT_FALSE(begun.ok());
    EXPECT_NE(begun.message().find("255"), std::string::npos) << begun.message();
    uint8_t byte = 0;
    EXPECT_EQ(media.WriteData(&byte, 1, false).message(), begun.message());
    EXPECT_EQ(media.WriteData(nullptr, 0, true).message(), begun.message());
}

// refuseAfterCalls 0 makes the sink refuse the header, so BeginWrite itself fails; with 1 or 3
// allowed calls, the failure must come from the data writes or the final flush.
TEST(Layout, WriterReportsARefusingSink) {
    Bytes data = RandomBytes(300000, 5);
    for (bool compress : {false, true}) {
        for (int allowed : {0, 1, 3}) {
            TestSink sink;
            sink.refuseAfterCalls = allowed;
            MyMedia media;
            media.SetWriteOptions(Format1());
            Status begun = media.BeginWrite("x.bk", compress, 1, false, 0, 0, "", nullptr, 0, &sink);
            EXPECT_EQ(begun.ok(), allowed > 0);
            if (!begun.ok()) continue;
            Status r = media.WriteData(data.data(), data.size(), false);
            if (r.ok()) r = media.WriteData(nullptr, 0, true);
            EXPECT_FALSE(r.ok()) << compress << allowed;
        }
    }
    // The final block alone is refused.
    TestSink sink;
    // With only 10 bytes written, the header is the one call the sink allows, so the final flush
    // is the call that gets refused.
    sink.refuseAfterCalls = 1;
    MyMedia media;
    media.SetWriteOptions(Format1());
    ASSERT_TRUE(media.BeginWrite("x.bk", false, 0, false, 0, 0, "", nullptr, 0, &sink).ok());
    EXPECT_TRUE(media.WriteData(data.data(), 10, false).ok());
    EXPECT_FALSE(media.WriteData(nullptr, 0, true).ok());
}

// A refusing destination's own reason is the writer's and the reader's answer, whichever stage
// met the refusal; a destination that gives none gets the general text.
TEST(Layout, RefusalsCarryTheDestinationsReason) {
    // Each case pairs a format with compression and encryption settings, so both formats and both
    // threaded and unthreaded paths meet the refusal.
    struct Case {
        const char* label;
        uint32_t format;
        bool compress, encrypt;
    };
    const Case cases[] = {{"plain1", 1, false, false},
                          {"threaded1", 1, true, false},
                          {"plain2", 2, false, false},
                          {"sealed2", 2, true, true}};
    Bytes data = RandomBytes(2300000, 6);  // three chunks of format 2
    for (const Case& c : cases) {
        for (int allowed : {0, 1, 2}) {
            for (const char* reason : {"Cannot write x.bk: No space left on device", ""}) {
                // A reason given by the sink passes through unchanged. With an empty reason, the
                // message names the stage: the header when no call is allowed, the data otherwise.
                const std::string expected =
                    *reason != '\0'  ? std::string(reason)
                    : allowed == 0 ? std::string("The data sink refused the set header.")
                                   : std::string("The data sink refused the backup data.");
                TestSink sink;
                sink.refuseAfterCalls = allowed;
                sink.reason = reason;
                MyMedia media;
                MediaWriteOptions options;
                options.format = c.format;
                options.kdf = FastKdf();
                media.SetWriteOptions(options);
                // With two worker threads, a refusal met on a worker must still reach the caller
                // with the same text.
                media.SetWorkerThreads(2);
                Status r = media.BeginWrite("x.bk", c.compress, 1, c.encrypt, 1, 2, "pw", nullptr,
                                            0, &sink);
                if (r.ok()) r = media.WriteData(data.data(), data.size(), false);
                if (r.ok()) r = media.WriteData(nullptr, 0, true);
                EXPECT_EQ(r.message(), expected) << c.label << allowed;
                // Once a write has failed, further final writes keep repeating the same message.
                EXPECT_EQ(media.WriteData(nullptr, 0, true).message(), expected) << c.label;
            }
        }
        // Reading: the plain-data sink refuses the first piece.
        WriteParams w;
        w.format = c.format;
        w.compress = c.compress;
        w.encrypt = c.encrypt;
        w.password = "pw";
        Bytes stored = MustWrite(data, w);
        TestSink plain;
        plain.refuseAfterCalls = 0;
        plain.reason = "The pipe to SQL Server broke.";
        MyMedia media;
        auto password = [](char* text, size_t capacity, void*) {
            std::snprintf(text, capacity, "pw");
            return true;
        };
        // The password callback answers pw; FeedData must fail and LastError must report the
        // reading sink's own reason.
        media.BeginRead(password, nullptr, &plain, nullptr);
        EXPECT_EQ(media.FeedData(stored.data(), stored.size(), true), kMediaFailed) << c.label;
        EXPECT_EQ(media.LastError(), plain.reason) << c.label;
    }
}

}  // namespace
}  // namespace quendel::test
