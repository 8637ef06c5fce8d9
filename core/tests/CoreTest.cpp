/*
 * These Google Test cases check the core helpers against fixed vectors, round trips and
 * file-system effects. Tests that set environment variables leave them set for any test that runs
 * later in the same process. TempDir gives each run its own directory, named from the process id
 * and the tick count.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Aes.h"
#include "core/Crc32.h"
#include "core/DateTime.h"
#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "core/Lsn.h"
#include "core/Md5.h"
#include "core/System.h"
#include "core/Tea.h"
#include "core/Text.h"
#include "core/Wait.h"

using namespace quendel;

namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Reads pairs of hex digits; an odd trailing digit is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string TempDir() {
    auto dir = std::filesystem::temp_directory_path() /
               ("quendel-core-" + std::to_string(getpid()) + "-" + std::to_string(TickCount()));
    std::filesystem::create_directories(dir);
    return dir.string();
}

}  // namespace

TEST(Crc32, KnownValues) {
    EXPECT_EQ(Crc32("123456789"), 0x889A9615u);
    EXPECT_EQ(Crc32("abc"), 0x3A06543Eu);
    EXPECT_EQ(Crc32(""), 0u);
    EXPECT_EQ(static_cast<int32_t>(Crc32("New Backup")), -1507470996);
    // Incremental use gives the same value as one call.
    EXPECT_EQ(Crc32("6789", 4, Crc32("12345")), 0x889A9615u);
}

TEST(Md5, Rfc1321Vectors) {
    struct Case { const char* text; const char* digest; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.text), c.digest) << c.text;
}

TEST(Md5, HmacRfc2104Vector) {
    // RFC 2104 test case 2.
    std::string data = "what do ya want for nothing?";
    Md5Digest mac = HmacMd5("Jefe", data.data(), data.size());
    EXPECT_EQ(ToHex(mac.data(), mac.size()), "750c783e6ab0b503eaa86e310a5db738");
}

TEST(Aes, Fips197Vectors) {
    // FIPS-197 appendix C.
    struct Case { int bits; const char* key; const char* cipher; } cases[] = {
        {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : cases) {
        AesEcb aes;
        ASSERT_TRUE(aes.SetKey(FromHex(c.key).data(), c.bits));
        std::vector<uint8_t> block = FromHex("00112233445566778899aabbccddeeff");
        block.insert(block.end(), block.begin(), block.end());  // two blocks: ECB, same result
        ASSERT_TRUE(aes.Encrypt(block.data(), block.size()));
        EXPECT_EQ(ToHex(block.data(), 16), c.cipher) << c.bits;
        EXPECT_EQ(ToHex(block.data() + 16, 16), c.cipher) << c.bits;
        ASSERT_TRUE(aes.Decrypt(block.data(), block.size()));
        EXPECT_EQ(ToHex(block.data(), 32), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    }
    AesEcb bad;
    uint8_t key[32] = {};
    // A 64-bit key size is refused.
    EXPECT_FALSE(bad.SetKey(key, 64));
    uint8_t odd[15] = {};
    ASSERT_TRUE(bad.SetKey(key, 128));
    // 15 bytes is not a whole number of 16-byte blocks, so Encrypt refuses.
    EXPECT_FALSE(bad.Encrypt(odd, sizeof odd));
}

TEST(Tea, PublishedVectorAndRoundTrip) {
    uint8_t zeroKey[16] = {};
    Tea tea(zeroKey);
    uint32_t v[2] = {0, 0};
    tea.EncryptBlock(v);
    EXPECT_EQ(v[0], 0x41EA3A0Au);
    EXPECT_EQ(v[1], 0x94BAA940u);
    tea.DecryptBlock(v);
    EXPECT_EQ(v[0], 0u);
    EXPECT_EQ(v[1], 0u);

    uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Tea keyed(key);
    std::vector<uint8_t> data(64);
    // Distinct byte values (i × 7 modulo 256), so any block left unchanged would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    auto original = data;
    keyed.Encrypt(data.data(), data.size());
    EXPECT_NE(data, original);
    keyed.Decrypt(data.data(), data.size());
    EXPECT_EQ(data, original);
    // The lengths round up to the block size: 5 becomes 8 for TEA and 16 for AES.
    EXPECT_EQ(Tea::PaddedLength(5), 8u);
    EXPECT_EQ(AesEcb::PaddedLength(5), 16u);
}

TEST(DateTime, FormatsAndConversions) {
    EXPECT_EQ(FormatDateTime(0), "1899-12-30 00:00:00");
    DateTimeFields f{2006, 5, 1, 14, 3, 9, 0};
    TDateTime value = EncodeDateTime(f);
    EXPECT_EQ(FormatDateTime(value), "2006-05-01 14:03:09");
    EXPECT_EQ(FormatLogFileStamp(value), "2006.05.01_14.03.09");
    EXPECT_EQ(FormatSetFileStamp(value), "2006_05_01_14_03_09");
    // Values count days from 1899-12-30, with the time as a fraction: 1900-01-01 is 2.0 and noon
    // on day zero is 0.5.
    EXPECT_DOUBLE_EQ(EncodeDateTime({1900, 1, 1, 0, 0, 0, 0}), 2.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 30, 12, 0, 0, 0}), 0.5);
    // The test expects a Monday to be numbered 2.
    EXPECT_EQ(DayOfWeek(value), 2);  // a Monday

    TDateTime parsed = 0;
    ASSERT_TRUE(ParseDateTime("2026-12-31 23:59:59", &parsed));
    EXPECT_EQ(FormatDateTime(parsed), "2026-12-31 23:59:59");
    EXPECT_FALSE(ParseDateTime("2026-13-01 00:00:00", &parsed));
    EXPECT_FALSE(ParseDateTime("yesterday", &parsed));

    std::time_t t = 1700000000;
    EXPECT_EQ(ToTimeT(FromTimeT(t)), t);
    EXPECT_LT(std::abs(ToTimeT(Now()) - std::time(nullptr)), 2);
}

TEST(System, DirectoriesAndNames) {
    EXPECT_EQ(ProgramDir().back(), '/');
    setenv("QUENDEL_HOME", "/tmp/somewhere", 1);
    EXPECT_EQ(DataDir(), "/tmp/somewhere/");
    unsetenv("QUENDEL_HOME");
    // Expecting ProgramDir holds only when the test binary runs from a build tree.
    EXPECT_EQ(DataDir(), ProgramDir());
    std::string name = ComputerName();
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name.find('.'), std::string::npos);
    EXPECT_EQ(FileNameOf("C:\\dir\\x.bk"), "x.bk");
    EXPECT_EQ(FileNameOf("/a/b/y.bk"), "y.bk");
    EXPECT_EQ(DirectoryOf("/a/b/y.bk"), "/a/b/");
}

TEST(Wait, ScaledByEnvironment) {
    setenv("QUENDEL_TIME_SCALE", "0.001", 1);
    auto start = std::chrono::steady_clock::now();
    Wait(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // 5000 × 0.001 gives 5.
    EXPECT_EQ(ScaledMs(5000), 5);
    setenv("QUENDEL_TIME_SCALE", "garbage", 1);
    // Unparsable text falls back to a factor of 1.
    EXPECT_EQ(ScaledMs(5000), 5000);
    setenv("QUENDEL_TIME_SCALE", "1", 1);
    int calls = 0;
    start = std::chrono::steady_clock::now();
    // With a 1 ms poll, ready answers true on its third call, long before the 60 s limit.
    EXPECT_TRUE(WaitFor(60000, [&] { return ++calls == 3; }, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // QUENDEL_TIME_SCALE stays at 0.01 for any test that runs after this one in the process.
    setenv("QUENDEL_TIME_SCALE", "0.01", 1);
}

TEST(IniFile, KeyByKeyWithDefaultsAndAtomicWrites) {
    std::string dir = TempDir();
    std::string path = dir + "/agentsetting.ini";
    IniFile ini(path, 0600);
    EXPECT_EQ(ini.ReadString("sqlserver", "dbconn", "none"), "none");
    EXPECT_EQ(ini.ReadInteger("sqlserver", "edition", 2), 2);
    EXPECT_TRUE(ini.ReadBool("options", "cleanjob", true));

    // The value holds '=' and ';' and must be read back whole.
    ASSERT_TRUE(ini.WriteString("sqlserver", "dbconn", "Provider=SQLOLEDB.1;Password=a=b;c"));
    ASSERT_TRUE(ini.WriteBool("options", "cleanjob", false));
    ASSERT_TRUE(ini.WriteInteger("options", "keepjob", 7));
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mode given to the IniFile constructor must be the file's mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Case-insensitive sections and keys; a foreign key survives our writes.
    EXPECT_EQ(ini.ReadString("SQLServer", "DBConn", ""), "Provider=SQLOLEDB.1;Password=a=b;c");
    EXPECT_FALSE(ini.ReadBool("options", "cleanjob", true));
    EXPECT_EQ(ini.ReadInteger("OPTIONS", "keepjob", 60), 7);
    ASSERT_TRUE(ini.WriteString("other", "keep", "me"));
    ASSERT_TRUE(ini.WriteString("options", "keepjob", "9"));
    EXPECT_EQ(ini.ReadString("other", "keep", ""), "me");
    // Writing keepjob again as text replaces it, so options still holds two keys.
    EXPECT_EQ(ini.Keys("options").size(), 2u);
    EXPECT_TRUE(ini.HasKey("sqlserver", "dbconn"));
    ASSERT_TRUE(ini.WriteString("sqlserver", "dbconn", ""));
    // Writing an empty value keeps the key, and reading it gives "" rather than the default.
    EXPECT_TRUE(ini.HasKey("sqlserver", "dbconn"));
    EXPECT_EQ(ini.ReadString("sqlserver", "dbconn", "default"), "");

    // No temporary files left behind.
    int files = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir)) { (void)entry; ++files; }
    // Only the ini file may remain, so no temporary file of any write is left behind.
    EXPECT_EQ(files, 1);
    std::filesystem::remove_all(dir);
}

// Each trim takes its own set of blanks off both ends and nothing inside.
TEST(Text, TrimsItsBlanksOffBothEnds) {
    struct Case {
        const char* text;
        const char* trim;
        const char* spaces;
        const char* whitespace;
    };
    // Columns: the input, then what Trim, TrimSpaces and TrimWhitespace should give. "\v\fa\f"
    // passes Trim unchanged because vertical tabs and form feeds are not in its set.
    const Case cases[] = {
        {"", "", "", ""},
        {"   ", "", "", ""},
        {"a", "a", "a", "a"},
        {"  a b  ", "a b", "a b", "a b"},
        {"\t\r\n a\tb \r\n", "a\tb", "\t\r\n a\tb \r\n", "a\tb"},
        {" \ta\n ", "a", "\ta\n", "a"},
        {"\v\fa\f", "\v\fa\f", "\v\fa\f", "a"},
        {" \v a \f ", "\v a \f", "\v a \f", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Trim(c.text), c.trim);
        EXPECT_EQ(TrimSpaces(c.text), c.spaces);
        EXPECT_EQ(TrimWhitespace(c.text), c.whitespace);
    }
}

TEST(Lsn, ParsesSqlServersNumericFormAndOrdersBeyond64Bits) {
    struct Case {
        const char* text;
        bool ok;
        const char* shown;
    };
    // Empty text and "NULL" parse as zero. Up to 25 digits are accepted, 26 are refused, and signs
    // or letters fail.
    const Case cases[] = {
        {"", true, "0"},
        {"NULL", true, "0"},
        {" 37000000012300001 ", true, "37000000012300001"},
        {"9999999999999999999999999", true, "9999999999999999999999999"},  // 25 digits
        {"18446744073709551616", true, "18446744073709551616"},            // 2^64
        {"99999999999999999999999999", false, ""},                         // 26 digits
        {"12a", false, ""},
        {"-1", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<quendel::Lsn> lsn = quendel::Lsn::Parse(c.text);
        ASSERT_EQ(lsn.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(lsn->ToString(), c.shown);
        }
    }
    quendel::Lsn below = *quendel::Lsn::Parse("18446744073709551615");
    quendel::Lsn above = *quendel::Lsn::Parse("18446744073709551616");
    EXPECT_LT(below, above);
    // 2^64 splits into a high part of 1 and a low part of 0, so values are kept as two 64-bit
    // halves.
    EXPECT_EQ(above.High(), 1u);
    EXPECT_EQ(above.Low(), 0u);
    EXPECT_EQ(quendel::Lsn::FromParts(1, 0), above);
    EXPECT_TRUE(quendel::Lsn().Empty());
}
