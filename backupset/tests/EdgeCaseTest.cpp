// The cases a backup set must get right at its edges: empty and block-sized backups, padding,
// long passwords, foreign files, wrong passwords.
#include <gtest/gtest.h>

#include "MediaTestUtil.h"
#include "backupset/SetFormat.h"
#include "core/Aes.h"
#include "core/Crc32.h"
#include "core/Md5.h"
#include "core/Tea.h"

namespace quendel::test {
namespace {

// The writer's fixed sizes as these tests expect them: a full block is its 1024-byte header plus
// 64512 payload bytes, 65536 in all, which is the stride used below to find the second block.
constexpr size_t kSetHeader = 2048;
constexpr size_t kBlockHeader = 1024;
constexpr size_t kFullPayload = 64512;

// With no data, the writer still emits one block whose sequence, plain length and stored length
// are all zero. The set is therefore exactly 2048 + 1024 = 3072 bytes, and the reader accepts it
// as a set (not raw) that yields nothing.
TEST(EdgeCase, EmptyBackupIsHeaderAndOneEmptyBlock) {
    Bytes stored = MustWrite({}, {});
    ASSERT_EQ(stored.size(), kSetHeader + kBlockHeader);
    EXPECT_EQ(Le32(stored, kSetHeader + 0), 0u);  // sequence
    EXPECT_EQ(Le32(stored, kSetHeader + 4), 0u);  // plain length
    EXPECT_EQ(Le32(stored, kSetHeader + 8), 0u);  // stored length
    ReadResult got = ReadSet(stored);
    EXPECT_GE(got.result, 0);
    EXPECT_TRUE(got.data.empty());
    EXPECT_FALSE(got.raw);
}

// Exactly 64512 bytes fill one block, and finishing still appends a second block numbered 1 with
// plain length 0, for 2048 + 65536 + 1024 bytes. The same layout must come out whether the data
// arrives in one call or in seeded pieces.
TEST(EdgeCase, ExactlyOneBlockOfDataGivesAFullAndAnEmptyBlock) {
    Bytes data = RandomBytes(kFullPayload, 7);
    WriteParams inOneCall;  // final call without bytes
    WriteParams inPieces;
    inPieces.pieceSeed = 99;
    for (const WriteParams& params : {inOneCall, inPieces}) {
        Bytes stored = MustWrite(data, params);
        ASSERT_EQ(stored.size(), kSetHeader + 65536 + kBlockHeader);
        EXPECT_EQ(Le32(stored, kSetHeader + 4), kFullPayload);
        EXPECT_EQ(Le32(stored, kSetHeader + 65536 + 0), 1u);
        EXPECT_EQ(Le32(stored, kSetHeader + 65536 + 4), 0u);
        EXPECT_TRUE(ReadSet(stored).data == data);
    }
}

// Here the data rides on the call that carries the final flag; the writer must still close with an
// empty 1024-byte block, and any write after that fails.
TEST(EdgeCase, FinalCallWithDataStillEndsWithAShortBlock) {
    Bytes data = RandomBytes(kFullPayload, 8);
    Bytes stored;
    MyMedia media;
    TestSink sink(&stored);
    media.SetWriteOptions(Format1());
    ASSERT_TRUE(media.BeginWrite("x.bk", false, 0, false, 0, 0, "", nullptr, 0, &sink).ok());
    EXPECT_TRUE(media.WriteData(data.data(), data.size(), true).ok());
    ASSERT_EQ(stored.size(), kSetHeader + 65536 + kBlockHeader);
    EXPECT_EQ(Le32(stored, kSetHeader + 65536 + 4), 0u);
    EXPECT_FALSE(media.WriteData(data.data(), 1, false).ok());  // the set is finished
    EXPECT_TRUE(ReadSet(stored).data == data);
}

// Five plain bytes are padded to the cipher's unit: 8 for type 0 and 16 for type 1 at every bits
// value. The block header keeps the plain length 5 and the stored length gives the padded size, so
// the set is 2048 + 1024 + that size.
TEST(EdgeCase, PaddedLengthsOfAFiveByteBlock) {
    struct Case {
        int32_t type, bits;
        uint32_t stored;
    } cases[] = {{0, 0, 8}, {1, 0, 16}, {1, 1, 16}, {1, 2, 16}};
    Bytes data = {'a', 'b', 'c', 'd', 'e'};
    for (const Case& c : cases) {
        WriteParams w;
        w.encrypt = true;
        w.encryptType = c.type;
        w.encryptBits = c.bits;
        Bytes stored = MustWrite(data, w);
        ASSERT_EQ(stored.size(), kSetHeader + kBlockHeader + c.stored);
        EXPECT_EQ(Le32(stored, kSetHeader + 4), 5u);
        EXPECT_EQ(Le32(stored, kSetHeader + 8), c.stored);
        EXPECT_TRUE(ReadSet(stored).data == data);
    }
}

// A 40-character password is cut in two ways: the header's digest covers only its first 32
// characters, and the cipher key is the password's first 16, 24 or 32 bytes depending on type and
// bits.
TEST(EdgeCase, FortyCharacterPasswordIsCutTo32AndTheKeyToItsLength) {
    const std::string password = "0123456789abcdefghijABCDEFGHIJ#$%&+-*/=!";  // 40 characters
    ASSERT_EQ(password.size(), 40u);
    Bytes data = Bytes(32, 0x5A);
    struct Case {
        int32_t type, bits;
        size_t keyBytes;
    } cases[] = {{0, 0, 16}, {1, 0, 16}, {1, 1, 24}, {1, 2, 32}};
    for (const Case& c : cases) {
        WriteParams w;
        w.encrypt = true;
        w.encryptType = c.type;
        w.encryptBits = c.bits;
        w.password = password;
        Bytes stored = MustWrite(data, w);
        // The digest is stored as 32 hex characters at a fixed header offset and must match the
        // MD5 hex of the first 32 password characters.
        std::string digest(reinterpret_cast<const char*>(stored.data()) + 296, 32);
        EXPECT_EQ(digest, Md5Hex(password.substr(0, 32)));

        // The payload deciphers with the password's first key-length bytes.
        Bytes payload(stored.begin() + kSetHeader + kBlockHeader, stored.end());
        ASSERT_EQ(payload.size(), 32u);
        // The payload is deciphered outside the reader, straight from the password's bytes; for
        // AES the key length in bits is keyBytes times 8, for example 24 * 8 = 192.
        if (c.type == 0) {
            Tea(reinterpret_cast<const uint8_t*>(password.data())).Decrypt(payload.data(), 32);
        } else {
            AesEcb aes;
            ASSERT_TRUE(aes.SetKey(reinterpret_cast<const uint8_t*>(password.data()),
                                   int(c.keyBytes * 8)));
            ASSERT_TRUE(aes.Decrypt(payload.data(), 32));
        }
        EXPECT_TRUE(payload == data) << c.keyBytes;

        ReadParams r;
        r.passwords = {password};  // the reader's buffer takes the first 32 characters
        ReadResult got = ReadSet(stored, r);
        EXPECT_GE(got.result, 0) << got.error;
        EXPECT_TRUE(got.data == data);
        r.passwords = {password.substr(0, 16)};  // the key bytes alone are not the password
        // Three copies of the 16-character prefix, one for each of the reader's tries, so every
        // try is wrong and the read ends with kMediaNoPassword.
        r.passwords.resize(3, r.passwords[0]);
        EXPECT_EQ(ReadSet(stored, r).result, kMediaNoPassword);
    }
}

// Random bytes are not a set header, so the reader passes the file through unchanged from its
// first byte, marks it raw and never asks for a password. The cases cover a header split across
// pieces, files shorter than the 2048-byte header, and an empty file, for which raw is not
// required.
TEST(EdgeCase, ForeignFileIsPassedThroughFromItsFirstByte) {
    struct Case {
        const char* label;
        size_t size;
        uint32_t pieceSeed;
        bool emptyFinal;
    } cases[] = {
        {"header in one piece", 100000, 0, false},
        {"header over many pieces", 100000, 5, false},
        {"shorter than a header", 700, 5, false},
        {"shorter than a header, empty final", 700, 5, true},
        {"empty", 0, 0, true},
    };
    for (const Case& c : cases) {
        Bytes file = RandomBytes(c.size, 42);
        ReadParams r;
        r.pieceSeed = c.pieceSeed;
        r.emptyFinal = c.emptyFinal;
        ReadResult got = ReadSet(file, r);
        EXPECT_GE(got.result, 0) << c.label;
        EXPECT_TRUE(got.raw || c.size == 0) << c.label;
        EXPECT_TRUE(got.data == file) << c.label;
        EXPECT_EQ(got.passwordQuestions, 0) << c.label;
    }
}

// One flipped byte stops the header from being recognised, so the whole stored set, header
// included, comes back as raw data.
TEST(EdgeCase, SetWithOneFlippedHeaderByteIsReadRaw) {
    Bytes stored = MustWrite(RandomBytes(1000, 1), {});
    stored[10] ^= 1;
    ReadResult got = ReadSet(stored);
    EXPECT_GE(got.result, 0);
    EXPECT_TRUE(got.raw);
    EXPECT_TRUE(got.data == stored);
}

// One password scenario: answers are handed out in order, callback says whether the reader may ask
// at all, and a negative result must match exactly while any non-negative result counts as
// success. messages and questions are the expected counts of "Invalid password" lines and of
// prompts.
struct PasswordCase {
    const char* label;
    std::vector<std::string> answers;
    bool callback;
    int64_t result;
    int messages;
    int questions;
};

class PasswordTries : public ::testing::TestWithParam<PasswordCase> {};

// As traced in the cases below, "three_wrong" stops after a, b and c with three prompts and three
// messages, so the fourth answer, though right, is never used. "gives_up" has a single wrong
// answer and records two prompts but only one message.
TEST_P(PasswordTries, AsksAtMostThreeTimes) {
    const PasswordCase& c = GetParam();
    WriteParams w;
    w.encrypt = true;
    w.encryptType = 1;
    w.compress = true;
    w.password = "right";
    Bytes data = DatabaseLikeBytes(200000, 3);
    Bytes stored = MustWrite(data, w);
    ReadParams r;
    r.passwords = c.answers;
    r.passwordCallback = c.callback;
    ReadResult got = ReadSet(stored, r);
    if (c.result >= 0) {
        EXPECT_GE(got.result, 0) << got.error;
    } else {
        EXPECT_EQ(got.result, c.result) << got.error;
    }
    EXPECT_EQ(got.passwordQuestions, c.questions);
    ASSERT_EQ(int(got.messages.size()), c.messages);
    for (const std::string& m : got.messages) EXPECT_EQ(m, "*** Invalid password!");
    if (c.result >= 0) {
        EXPECT_TRUE(got.data == data);
    } else {
        EXPECT_TRUE(got.data.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordTries,
    ::testing::Values(
        PasswordCase{"right_first", {"right"}, true, 0, 0, 1},
        PasswordCase{"right_second", {"wrong", "right"}, true, 0, 1, 2},
        PasswordCase{"right_third", {"a", "b", "right"}, true, 0, 2, 3},
        PasswordCase{"three_wrong", {"a", "b", "c", "right"}, true, kMediaNoPassword, 3, 3},
        PasswordCase{"gives_up", {"a"}, true, kMediaNoPassword, 1, 2},
        PasswordCase{"no_callback", {}, false, kMediaNoPassword, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// With no password source at all, an encrypted set is refused, and a later final feed returns the
// same refusal instead of resuming the read.
TEST(EdgeCase, ReaderThatRefusedThePasswordStaysRefused) {
    WriteParams w;
    w.encrypt = true;
    Bytes stored = MustWrite(RandomBytes(10, 1), w);
    MyMedia media;
    media.BeginRead(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(media.FeedData(stored.data(), stored.size(), false), kMediaNoPassword);
    EXPECT_EQ(media.FeedData(stored.data(), 1, true), kMediaNoPassword);
}

// Pins Crc32 of the nine ASCII digits to one fixed value, so any change to the checksum routine
// shows up here.
TEST(EdgeCase, Crc32CheckValue) { EXPECT_EQ(Crc32("123456789"), 0x889A9615u); }

}  // namespace
}  // namespace quendel::test
