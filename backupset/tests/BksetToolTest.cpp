// The bkset program, run as users run it: files in a private directory, passwords in a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "backupset/SetFormat.h"
#include "backupset/SetFormat2.h"
#include "backupset/SetHeader.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;

class BksetTool : public ::testing::Test {
protected:
    void SetUp() override {
        std::string made = quendel::test::MakeTempDir("bkset");
        ASSERT_FALSE(made.empty());
        dir_ = made;
        bkset_ = quendel::test::BinDir() + "bkset";
        std::mt19937 rng(5);
        std::string data;
        for (int i = 0; i < 300000; ++i) data.push_back(char(i % 7 == 0 ? rng() : 'a' + i % 13));
        WriteFile("data", data);
        WriteFile("pw", "Tr0ub4dor&3\n");
        WriteFile("wrong", "nope\n");
    }
    void TearDown() override { quendel::test::RemoveTree(dir_.string()); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void WriteFile(const std::string& name, const std::string& text) {
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    std::string ReadFile(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Runs "bkset ARGS" in the test directory without a terminal; stdout to "out", stderr to
    // "err". Answers the exit status.
    int Run(const std::string& args) {
        // setsid: no controlling terminal, so a password prompt fails instead of waiting.
        std::string command = "cd '" + dir_.string() + "' && setsid '" + bkset_ + "' " + args +
                              " >out 2>err";
        if (args.find('<') == std::string::npos) command += " </dev/null";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
    std::string bkset_;
};

TEST_F(BksetTool, PackInfoVerifyExtract) {
    ASSERT_EQ(Run("pack --compress 6 --cipher aes --key-bits 256 --password-file pw "
                  "--logical-name Sales_Data --logical-name Sales_Log "
                  "--name '[Sales]_[full]_[2005_01_26_03_38_46].bk' -o s.bk <data"),
              0)
        << ReadFile("err");
    struct stat st{};
    ASSERT_EQ(stat(Path("s.bk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(Run("info s.bk"), 0) << ReadFile("err");
    std::string info = ReadFile("out");
    for (const char* expected :
         {"Name:            [Sales]_[full]_[2005_01_26_03_38_46].bk", "Compression:     zlib",
          "Cipher:          AES", "Key size:        256 bits", "Logical names:   Sales_Data",
          "                 Sales_Log", "Header checksum: matches", "Backup type:     unknown"})
        EXPECT_NE(info.find(expected), std::string::npos) << expected << "\n" << info;

    EXPECT_EQ(Run("verify s.bk --password-file pw"), 0) << ReadFile("err");
    EXPECT_NE(ReadFile("out").find("Result:          sound"), std::string::npos);
    EXPECT_EQ(Run("extract s.bk --password-file pw -o plain"), 0) << ReadFile("err");
    EXPECT_EQ(ReadFile("plain"), ReadFile("data"));
    EXPECT_EQ(Run("extract - --password-file pw <s.bk"), 0) << ReadFile("err");
    EXPECT_EQ(ReadFile("out"), ReadFile("data"));
}

// A set whose header carries SQL Server's record of the backup: info shows every field.
// check: the digest is what coreutils and the openssl tool compute by the written rule, the
// framing is walked without the key, and the manifest beside a copy is compared.
TEST_F(BksetTool, CheckGivesTheDigestOutsideToolsComputeAndComparesTheManifest) {
    ASSERT_EQ(Run("pack --compress 6 --cipher aes --scrypt-cost 10 --password-file pw -o s.bk <data"), 0);
    ASSERT_EQ(Run("check s.bk"), 0) << ReadFile("err");
    const std::string out = ReadFile("out");
    EXPECT_NE(out.find("framing ok (format 2"), std::string::npos) << out;
    EXPECT_NE(out.find("manifest s.bk.sha256: none"), std::string::npos) << out;
    const size_t at = out.find("sha256 ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string digest = out.substr(at + 7, 64);
    const std::string outside =
        "cd '" + dir_.string() + "' && { head -c 2048 s.bk | openssl dgst -sha256 -binary; "
        "tail -c +2049 s.bk | openssl dgst -sha256 -binary; } | sha256sum > outside";
    ASSERT_EQ(std::system(outside.c_str()), 0);
    EXPECT_EQ(ReadFile("outside").substr(0, 64), digest);

    // The manifest as the agent writes it: the lines check printed, behind its first two.
    WriteFile("s.bk.sha256", "quendel-set-manifest 1\nset s.bk\n" + out.substr(0, out.find("framing")));
    ASSERT_EQ(Run("check s.bk"), 0) << ReadFile("out");
    EXPECT_NE(ReadFile("out").find(": matches"), std::string::npos) << ReadFile("out");
    std::string set = ReadFile("s.bk");
    set[set.size() / 2] ^= 0x10;  // inside a chunk's payload: the framing holds, the digest not
    WriteFile("s.bk", set);
    EXPECT_EQ(Run("check s.bk"), 1);
    EXPECT_NE(ReadFile("out").find("framing ok"), std::string::npos) << ReadFile("out");
    EXPECT_NE(ReadFile("out").find("differs in body sha256"), std::string::npos) << ReadFile("out");
    WriteFile("s.bk", set.substr(0, set.size() - 100));
    EXPECT_EQ(Run("check s.bk"), 1);
    EXPECT_NE(ReadFile("out").find("framing bad"), std::string::npos) << ReadFile("out");
}

TEST_F(BksetTool, InfoShowsTheRecordOfTheBackup) {
    using namespace quendel;
    SetHeaderFields fields;
    fields.name = "[Sales]_[log]_[2026_12_14_01_02_03].bk";
    fields.created = "2026-12-14 01:02:05";
    SetBackupRecord record;
    record.type = 'L';
    record.firstLsn = *Lsn::Parse("41000000012300001");
    record.lastLsn = *Lsn::Parse("41000000015600001");
    record.checkpointLsn = *Lsn::Parse("41000000010000037");
    record.databaseBackupLsn = *Lsn::Parse("41000000009800001");
    record.backupStart = "2026-12-14 01:02:03.045";
    record.backupFinish = "2026-12-14 01:02:04.997";
    record.lastForkGuid = "6f9619ff-8b86-d011-b42d-00c04fc964fe";
    fields.backup = record;
    std::string header(setformat::kHeaderSize, '\0');
    BuildSetHeader(fields, reinterpret_cast<uint8_t*>(header.data()));
    WriteFile("log.bk", header);
    ASSERT_EQ(Run("info log.bk"), 0) << ReadFile("err");
    const std::string info = ReadFile("out");
    for (const char* expected :
         {"Backup type:     log\n", "First LSN:       41000000012300001\n",
          "Last LSN:        41000000015600001\n", "Checkpoint LSN:  41000000010000037\n",
          "Database LSN:    41000000009800001\n", "Backup start:    2026-12-14 01:02:03.045\n",
          "Backup finish:   2026-12-14 01:02:04.997\n",
          "Recovery fork:   6F9619FF-8B86-D011-B42D-00C04FC964FE\n", "Copy-only:       no\n"})
        EXPECT_NE(info.find(expected), std::string::npos) << expected << "\n" << info;
}

TEST_F(BksetTool, PackToStandardOutputAndVerifyFromStandardInput) {
    ASSERT_EQ(Run("pack --format 1 --cipher tea --password-file pw <data"), 0) << ReadFile("err");
    fs::rename(Path("out"), Path("p.bk"));
    EXPECT_EQ(Run("verify - --password-file pw <p.bk"), 0) << ReadFile("out") << ReadFile("err");
    EXPECT_NE(ReadFile("out").find("Plain bytes:     300000"), std::string::npos);
}

TEST_F(BksetTool, UnsoundSetsFail) {
    ASSERT_EQ(Run("pack --format 1 --compress 1 -o s.bk <data"), 0) << ReadFile("err");
    std::string set = ReadFile("s.bk");
    WriteFile("cut.bk", set.substr(0, set.size() - 10));
    EXPECT_EQ(Run("verify cut.bk"), 1);
    EXPECT_NE(ReadFile("out").find("NOT SOUND"), std::string::npos) << ReadFile("out");
    EXPECT_EQ(Run("extract cut.bk -o plain"), 1);
    EXPECT_FALSE(fs::exists(Path("plain")));

    std::string damaged = set;
    damaged[5] ^= 1;  // the header checksum no longer matches
    WriteFile("foreign.bk", damaged);
    EXPECT_EQ(Run("info foreign.bk"), 1);
    EXPECT_NE(ReadFile("out").find("does not match"), std::string::npos);
    EXPECT_EQ(Run("verify foreign.bk"), 1);
    EXPECT_EQ(Run("extract foreign.bk -o plain"), 1);
    EXPECT_TRUE(ReadFile("plain") == damaged);  // passed through as a restore would read it

    // A damaged format-2 header is refused, never passed through.
    ASSERT_EQ(Run("pack --compress 1 -o s2.bk <data"), 0) << ReadFile("err");
    std::string damaged2 = ReadFile("s2.bk");
    damaged2[5] ^= 1;
    WriteFile("damaged2.bk", damaged2);
    EXPECT_EQ(Run("info damaged2.bk"), 1);
    EXPECT_NE(ReadFile("err").find("damaged format-2 set header"), std::string::npos)
        << ReadFile("err");
    EXPECT_EQ(Run("verify damaged2.bk"), 1);
    EXPECT_NE(ReadFile("out").find("NOT SOUND"), std::string::npos) << ReadFile("out");
    fs::remove(Path("plain"));
    EXPECT_EQ(Run("extract damaged2.bk -o plain"), 1);
    EXPECT_FALSE(fs::exists(Path("plain")));
}

TEST_F(BksetTool, AFlippedByteFailsVerifyAndExtract) {
    WriteFile("pw", "secret\n");
    for (const char* options : {"", "--cipher aes --key-bits 256 --password-file pw"}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(Run(std::string("pack ") + options + " -o s.bk <data"), 0) << ReadFile("err");
        std::string set = ReadFile("s.bk");
        set[2048 + 65536 + 1024 + 7] ^= 0x10;  // a payload byte of block 1
        WriteFile("flipped.bk", set);
        const std::string password = *options ? " --password-file pw" : "";
        EXPECT_EQ(Run("verify flipped.bk" + password), 1);
        EXPECT_NE(ReadFile("out").find("NOT SOUND"), std::string::npos) << ReadFile("out");
        EXPECT_EQ(Run("extract flipped.bk" + password + " -o plain"), 1);
        EXPECT_FALSE(fs::exists(Path("plain")));
    }
}

TEST_F(BksetTool, WrongOrMissingPassword) {
    ASSERT_EQ(Run("pack --cipher aes --password-file pw -o s.bk <data"), 0) << ReadFile("err");
    EXPECT_EQ(Run("verify s.bk --password-file wrong"), 1);
    EXPECT_NE(ReadFile("err").find("*** Invalid password!"), std::string::npos);
    EXPECT_EQ(Run("extract s.bk --password-file wrong -o plain"), 1);
    EXPECT_FALSE(fs::exists(Path("plain")));
    EXPECT_EQ(Run("verify s.bk"), 1);  // no terminal to ask on
    EXPECT_NE(ReadFile("err").find("--password-file"), std::string::npos) << ReadFile("err");
    EXPECT_EQ(Run("pack --cipher aes -o t.bk <data"), 1);
    EXPECT_FALSE(fs::exists(Path("t.bk")));
}

TEST_F(BksetTool, RefusesWhatTheHeaderCannotHold) {
    EXPECT_EQ(Run("pack --name " + std::string(256, 'n') + " -o s.bk <data"), 1);
    EXPECT_NE(ReadFile("err").find("255"), std::string::npos) << ReadFile("err");
    EXPECT_FALSE(fs::exists(Path("s.bk")));
    std::string names;
    for (int i = 0; i < 100; ++i) names += "LogicalFileName_" + std::to_string(i) + "\n";
    WriteFile("names", names);
    EXPECT_EQ(Run("pack --logical-names names -o s.bk <data"), 1);
    EXPECT_NE(ReadFile("err").find("1488"), std::string::npos) << ReadFile("err");
    EXPECT_FALSE(fs::exists(Path("s.bk")));
}

TEST_F(BksetTool, Format1SetsArePackedAndReadAsBefore) {
    ASSERT_EQ(Run("pack --format 1 --compress 6 --cipher aes --key-bits 192 --password-file pw "
                  "-o s.bk <data"),
              0)
        << ReadFile("err");
    ASSERT_EQ(Run("info s.bk"), 0);
    for (const char* expected : {"Version:         1", "Compression:     zlib",
                                 "Cipher:          AES", "Key size:        192 bits"})
        EXPECT_NE(ReadFile("out").find(expected), std::string::npos) << expected;
    EXPECT_EQ(Run("verify s.bk --password-file pw"), 0) << ReadFile("out");
    EXPECT_NE(ReadFile("out").find("Blocks:          5"), std::string::npos) << ReadFile("out");
    EXPECT_EQ(Run("extract s.bk --password-file pw -o plain"), 0);
    EXPECT_EQ(ReadFile("plain"), ReadFile("data"));
}

// A sealed format-2 set of four chunks, and the same set altered in each way someone might.
class BksetFormat2 : public BksetTool {
protected:
    void SetUp() override {
        BksetTool::SetUp();
        std::mt19937 rng(9);
        std::string big;
        for (size_t i = 0; i < 3 * quendel::setformat2::kChunkSize + 999; ++i)
            big.push_back(char(i % 5 == 0 ? rng() : 'a' + i % 17));
        WriteFile("big", big);
        WriteFile("pw64", std::string(64, 'k') + "\n");
        ASSERT_EQ(Run("pack --compress 6 --cipher aes --scrypt-cost 12 --password-file pw "
                      "--logical-name Sales_Data -o s.bk <big"),
                  0)
            << ReadFile("err");
        set_ = ReadFile("s.bk");
        size_t at = quendel::setformat::kHeaderSize;
        while (at < set_.size()) {
            size_t length = quendel::setformat2::kChunkHeaderSize +
                            Le32(at + quendel::setformat2::kChunkStoredLengthOffset);
            chunks_.push_back(set_.substr(at, length));
            at += length;
        }
    }
    uint32_t Le32(size_t at) const {
        return quendel::setformat::LoadLe32(reinterpret_cast<const uint8_t*>(set_.data() + at));
    }
    std::string Header() const { return set_.substr(0, quendel::setformat::kHeaderSize); }

    std::string set_;
    std::vector<std::string> chunks_;
};

TEST_F(BksetFormat2, InfoVerifyExtract) {
    ASSERT_EQ(chunks_.size(), 4u);
    ASSERT_EQ(Run("info s.bk"), 0) << ReadFile("err");
    for (const char* expected :
         {"Version:         2", "Compression:     zlib level 6, chunks of 1048576 bytes",
          "Cipher:          AES-256-GCM", "Key derivation:  scrypt (N=2^12, r=8, p=1, set salt)",
          "Logical names:   Sales_Data"})
        EXPECT_NE(ReadFile("out").find(expected), std::string::npos) << expected << ReadFile("out");
    EXPECT_EQ(Run("verify s.bk --password-file pw"), 0) << ReadFile("out") << ReadFile("err");
    EXPECT_NE(ReadFile("out").find("Chunks:          4"), std::string::npos) << ReadFile("out");
    EXPECT_EQ(Run("extract s.bk --password-file pw -o plain"), 0) << ReadFile("err");
    EXPECT_EQ(ReadFile("plain"), ReadFile("big"));
    EXPECT_EQ(Run("verify s.bk --password-file wrong"), 1);
    EXPECT_NE(ReadFile("err").find("*** Invalid password!"), std::string::npos);

    // A 64-character password is used whole.
    ASSERT_EQ(Run("pack --cipher aes --scrypt-cost 10 --password-file pw64 -o long.bk <data"), 0)
        << ReadFile("err");
    EXPECT_EQ(ReadFile("err"), "");
    EXPECT_EQ(Run("extract long.bk --password-file pw64 -o plain"), 0) << ReadFile("err");
    EXPECT_EQ(ReadFile("plain"), ReadFile("data"));
    WriteFile("pw32", std::string(32, 'k') + "\n");
    EXPECT_EQ(Run("verify long.bk --password-file pw32"), 1);
}

TEST_F(BksetFormat2, AlteredSetsFailVerifyAndExtract) {
    std::string header = Header();
    std::string flipped = set_;
    flipped[flipped.size() / 2] ^= 0x04;
    std::string changedHeader = header;
    changedHeader[quendel::setformat2::kLevelOffset] = 1;  // level 6 -> 1, checksum made to fit
    quendel::setformat::StoreLe32(
        reinterpret_cast<uint8_t*>(changedHeader.data()) + quendel::setformat::kChecksumOffset,
        quendel::SetHeaderChecksum(reinterpret_cast<const uint8_t*>(changedHeader.data())));
    const std::string& c0 = chunks_[0];
    const std::string& c1 = chunks_[1];
    const std::string& c2 = chunks_[2];
    const std::string& c3 = chunks_[3];
    struct Case {
        const char* label;
        std::string set;
    } cases[] = {
        {"flipped byte", flipped},
        {"chunk swapped", header + c0 + c2 + c1 + c3},
        {"chunk dropped", header + c0 + c2 + c3},
        {"last chunk removed", header + c0 + c1 + c2},
        {"bytes appended", set_ + "x"},
        {"header field changed", changedHeader + c0 + c1 + c2 + c3},
    };
    for (const Case& c : cases) {
        WriteFile("t.bk", c.set);
        EXPECT_EQ(Run("verify t.bk --password-file pw"), 1) << c.label << ReadFile("out");
        EXPECT_NE(ReadFile("out").find("NOT SOUND"), std::string::npos) << c.label << ReadFile("out");
        EXPECT_EQ(Run("extract t.bk --password-file pw -o plain"), 1) << c.label;
        EXPECT_FALSE(fs::exists(Path("plain"))) << c.label;
    }
}

// zstd sets: packed with --codec, named by info, read back by verify and extract, from a file
// and from standard input.
TEST_F(BksetFormat2, ZstdPackInfoVerifyExtract) {
    for (const char* cipher : {"none", "aes"}) {
        SCOPED_TRACE(cipher);
        ASSERT_EQ(Run(std::string("pack --codec zstd --compress 3 --scrypt-cost 10 --password-file pw "
                                  "--cipher ") + cipher + " -o z.bk <big"),
                  0)
            << ReadFile("err");
        ASSERT_EQ(Run("info z.bk"), 0) << ReadFile("err");
        EXPECT_NE(ReadFile("out").find("Compression:     zstd level 3, chunks of 1048576 bytes"),
                  std::string::npos)
            << ReadFile("out");
        EXPECT_EQ(Run("verify z.bk --password-file pw"), 0) << ReadFile("out") << ReadFile("err");
        EXPECT_NE(ReadFile("out").find("Result:          sound"), std::string::npos) << ReadFile("out");
        EXPECT_EQ(Run("extract - --password-file pw -o plain <z.bk"), 0) << ReadFile("err");
        EXPECT_EQ(ReadFile("plain"), ReadFile("big"));
        EXPECT_LT(ReadFile("z.bk").size(), ReadFile("big").size());
    }
    EXPECT_EQ(Run("pack --codec zstd --compress 0 -o bad.bk <data"), 2);
    EXPECT_EQ(Run("pack --codec zstd --compress 20 -o bad.bk <data"), 2);
    EXPECT_EQ(Run("pack --codec zstd --compress 3 --format 1 -o bad.bk <data"), 2);
    EXPECT_EQ(Run("pack --codec lz4 --compress 3 -o bad.bk <data"), 2);
    EXPECT_EQ(Run("pack --compress 12 -o bad.bk <data"), 2);  // zlib unless told
    EXPECT_FALSE(fs::exists(Path("bad.bk")));
}

TEST_F(BksetTool, UsageAndHelp) {
    EXPECT_EQ(Run("--help"), 0);
    std::string help = ReadFile("out");
    for (const char* word : {"info FILE", "verify FILE", "extract FILE", "pack", "--password-file",
                             "--compress", "--codec", "--cipher", "--key-bits", "--logical-name"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
    EXPECT_EQ(Run("pack --password secret -o s.bk <data"), 2);
    EXPECT_EQ(Run("pack --compress 10 -o s.bk <data"), 2);
    EXPECT_EQ(Run("pack --cipher tea --password-file pw -o s.bk <data"), 2);  // format 2: AES
    EXPECT_EQ(Run("pack --cipher aes --key-bits 128 --password-file pw -o s.bk <data"), 2);
    EXPECT_EQ(Run("pack --format 3 -o s.bk <data"), 2);
    EXPECT_EQ(Run("pack --scrypt-cost 9 -o s.bk <data"), 2);
    EXPECT_EQ(Run("frobnicate x"), 2);
    EXPECT_EQ(Run("info"), 2);
    EXPECT_FALSE(fs::exists(Path("s.bk")));
}

}  // namespace
