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
          "                 Sales_Log", "Header checksum: matches"})
        EXPECT_NE(info.find(expected), std::string::npos) << expected << "\n" << info;

    EXPECT_EQ(Run("verify s.bk --password-file pw"), 0) << ReadFile("err");
    EXPECT_NE(ReadFile("out").find("Result:          sound"), std::string::npos);
    EXPECT_EQ(Run("extract s.bk --password-file pw -o plain"), 0) << ReadFile("err");
    EXPECT_EQ(ReadFile("plain"), ReadFile("data"));
    EXPECT_EQ(Run("extract - --password-file pw <s.bk"), 0) << ReadFile("err");
    EXPECT_EQ(ReadFile("out"), ReadFile("data"));
}

TEST_F(BksetTool, PackToStandardOutputAndVerifyFromStandardInput) {
    ASSERT_EQ(Run("pack --cipher tea --password-file pw <data"), 0) << ReadFile("err");
    fs::rename(Path("out"), Path("p.bk"));
    EXPECT_EQ(Run("verify - --password-file pw <p.bk"), 0) << ReadFile("out") << ReadFile("err");
    EXPECT_NE(ReadFile("out").find("Plain bytes:     300000"), std::string::npos);
}

TEST_F(BksetTool, UnsoundSetsFail) {
    ASSERT_EQ(Run("pack --compress 1 -o s.bk <data"), 0) << ReadFile("err");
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
    EXPECT_EQ(ReadFile("plain"), damaged);  // passed through as a restore would read it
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

TEST_F(BksetTool, UsageAndHelp) {
    EXPECT_EQ(Run("--help"), 0);
    std::string help = ReadFile("out");
    for (const char* word : {"info FILE", "verify FILE", "extract FILE", "pack", "--password-file",
                             "--compress", "--cipher", "--key-bits", "--logical-name"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
    EXPECT_EQ(Run("pack --password secret -o s.bk <data"), 2);
    EXPECT_EQ(Run("pack --compress 10 -o s.bk <data"), 2);
    EXPECT_EQ(Run("frobnicate x"), 2);
    EXPECT_EQ(Run("info"), 2);
    EXPECT_FALSE(fs::exists(Path("s.bk")));
}

}  // namespace
