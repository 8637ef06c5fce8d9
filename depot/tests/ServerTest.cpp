// The real Depot process on 127.0.0.1 (kernel-chosen port), driven by a raw protocol client and
// by libdepotlink.so loaded the way the agent loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "DepotFixture.h"
#include "core/DateTime.h"
#include "core/DurableFile.h"
#include "core/IniFile.h"
#include "core/Wait.h"
#include "backupset/SetDigest.h"
#include "depot/client/DepotLink.h"
#include "depot/wire/HashAnswer.h"
#include "testsupport/SetMaker.h"
#include "testsupport/ChildProcess.h"

using namespace depottest;
namespace fs = std::filesystem;

namespace {

const std::string kOkHello = "1000 OK:";
const std::string kNotAuthorized = "1999 You are not authorized.\n";

class DepotTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir("depot");
        ASSERT_FALSE(dir_.empty());
        depot_ = std::make_unique<DepotProcess>(dir_);
        depot_->WriteConf({{"backup", "secret"}, {"Admin", "pw2"}});
        ASSERT_TRUE(depot_->Start()) << depot_->Output();
    }
    void TearDown() override {
        depot_.reset();
        fs::remove_all(dir_);
    }
    std::unique_ptr<RawClient> LoggedIn() {
        auto c = std::make_unique<RawClient>(depot_->Port());
        EXPECT_TRUE(c->Login("backup", "secret"));
        return c;
    }
    std::string Root() const { return depot_->Root(); }

    std::string dir_;
    std::unique_ptr<DepotProcess> depot_;
};

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Sends data frames then the end signal; true when the server answers with its end signal.
bool SendData(RawClient& c, const std::string& data, size_t frame = 102400) {
    for (size_t at = 0; at < data.size(); at += frame) {
        std::string part = data.substr(at, frame);
        if (c.S().SendFrame(part.data(), int(part.size())) < 0) return false;
    }
    c.S().SendSignal(-1);
    int r = 0;
    c.Receive(&r);
    return r == -1;
}

// Requests chunks until the end signal; returns the bytes.
std::string ReceiveDownload(RawClient& c, std::vector<int>* sizes = nullptr) {
    std::string out;
    for (;;) {
        c.S().SendFrame(nullptr, 0);
        int r = 0;
        std::string chunk = c.Receive(&r);
        if (r <= 0) break;
        if (sizes) sizes->push_back(r);
        out += chunk;
    }
    return out;
}

void SetMtime(const std::string& path, time_t when) {
    timeval tv[2] = {{when, 0}, {when, 0}};
    utimes(path.c_str(), tv);
}

// "auth cram-md5 <digits.digits@host>\n" with no blank inside the brackets.
bool IsChallengeLine(const std::string& text) {
    const std::string head = "auth cram-md5 <";
    if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + 2) return false;
    if (text.substr(text.size() - 2) != ">\n") return false;
    std::string inner = text.substr(head.size(), text.size() - head.size() - 2);
    size_t dot = inner.find('.'), at = inner.find('@');
    auto digits = [&](size_t from, size_t to) {
        if (to <= from) return false;
        for (size_t i = from; i < to; ++i)
            if (!std::isdigit(static_cast<unsigned char>(inner[i]))) return false;
        return true;
    };
    return dot != std::string::npos && at != std::string::npos && at > dot && digits(0, dot) &&
           digits(dot + 1, at) && inner.find(' ') == std::string::npos;
}

// The names in a directory, temporaries included, sorted.
std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

time_t Mtime(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mtime;
}

}  // namespace

// ---- log-in -------------------------------------------------------------------------------

TEST_F(DepotTest, LoginPassesBothWaysAndAnEndSignalEndsTheSessionQuietly) {
    {
        auto c = LoggedIn();
        c->S().SendSignal(-1);
        EXPECT_TRUE(c->WaitClosed(5000));
    }
    EXPECT_TRUE(depot_->WaitForLog(" session begin "));  // the peer's reverse name first
    EXPECT_TRUE(depot_->WaitForLog("> ******************************Session End "));
    EXPECT_EQ(depot_->CountInLog("Faile to recognize"), 0u);
}

// One wrong log-in from an address; the time from the guess to the refusal.
std::chrono::steady_clock::duration WrongLogin(int port, const std::string& user) {
    RawClient c(port);
    auto start = std::chrono::steady_clock::now();
    c.Send("Hello " + user + " calling\n");
    std::string challenge = c.Receive();
    if (challenge.compare(0, 14, "auth cram-md5 ") == 0) {
        c.Send(quendel::ChallengeResponse(quendel::Md5Hex("wrong"),
                                          challenge.substr(14, challenge.size() - 15)));
        EXPECT_EQ(c.Receive(), "1999 No auth\n");
        EXPECT_EQ(c.Receive(), kNotAuthorized);
    } else {
        EXPECT_EQ(challenge, kNotAuthorized);  // an unknown user
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(c.WaitClosed(10000));
    return took;
}

TEST_F(DepotTest, WrongPasswordGetsNoAuthAfterThePauseThenRefusal) {
    RawClient c(depot_->Port());
    c.Send("Hello backup calling\n");
    std::string challenge = c.Receive();
    ASSERT_EQ(challenge.compare(0, 14, "auth cram-md5 "), 0);
    EXPECT_TRUE(IsChallengeLine(challenge)) << challenge;
    auto start = std::chrono::steady_clock::now();
    c.Send(quendel::ChallengeResponse(quendel::Md5Hex("wrong"), challenge.substr(14, challenge.size() - 15)));
    EXPECT_EQ(c.Receive(), "1999 No auth\n");
    // The pause (5000 ms, scaled by QUENDEL_TIME_SCALE) comes before the answer.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(quendel::ScaledMs(5000)));
    EXPECT_EQ(c.Receive(), kNotAuthorized);
    EXPECT_TRUE(c.WaitClosed(10000));
    EXPECT_TRUE(depot_->WaitForLog("> Authentication failed "));
    EXPECT_TRUE(depot_->WaitForLog("> Failed log-in of user backup from 127.0.0.1 "));
    EXPECT_TRUE(depot_->WaitForLog("> Faile to recognize the user! "));
}

TEST_F(DepotTest, GuessesFromOneAddressQueueBehindEachOther) {
    // Twenty wrong log-ins at once, from one address, half with an unknown user.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> guesses;
    for (int i = 0; i < 20; ++i) {
        guesses.emplace_back([&, i] { WrongLogin(depot_->Port(), i % 2 ? "backup" : "nobody"); });
    }
    for (auto& t : guesses) t.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              20 * std::chrono::milliseconds(quendel::ScaledMs(5000)));
    EXPECT_TRUE(depot_->WaitForLog("> Failed log-in: unknown user nobody from 127.0.0.1 "));
    // A right password is not held back.
    auto c = LoggedIn();
    c->Send("filecheck /x.bk 2026-01-01");
    EXPECT_EQ(c->Receive(), "1A new file , please send it!");
}

TEST_F(DepotTest, ServerThatAnswersWronglyIsRefusedByTheClient) {
    // The client's last word decides: anything but "1000 OK auth\n" fails the log-in.
    RawClient c(depot_->Port());
    c.Send("Hello backup calling\n");
    std::string challenge = c.Receive();
    std::string key = quendel::Md5Hex("secret");
    c.Send(quendel::ChallengeResponse(key, challenge.substr(14, challenge.size() - 15)) + std::string(1, '\0'));
    EXPECT_EQ(c.Receive(), "1000 OK auth\n");  // the trailing zero byte is accepted
    c.Send("auth cram-md5 <7.7@client>\n");
    std::string answer = c.Receive();
    EXPECT_EQ(answer.size(), 23u);
    EXPECT_EQ(answer, quendel::ChallengeResponse(key, "<7.7@client>") + std::string(1, '\0'));
    c.Send("1999 No auth\n");
    EXPECT_EQ(c.Receive(), kNotAuthorized);
    EXPECT_TRUE(c.WaitClosed(10000));
    EXPECT_TRUE(depot_->WaitForLog("> Authentication failed "));
}

TEST_F(DepotTest, HelloVariants) {
    struct Case {
        std::string hello;
        std::string firstReply;  // "" = connection closed without a reply
    } cases[] = {
        {"Hello backup calling\n", "auth"},
        {"Hello backup", "auth"},            // without "calling"
        {"Hello Backup calling\n", kNotAuthorized},  // letter case differs
        {"Hello nobody calling\n", kNotAuthorized},
        {"Hello admin calling\n", kNotAuthorized},
        {"hello backup calling\n", ""},
        {"Hello \n", ""},
        {"garbage", ""},
        {"Hello " + std::string(600, 'b') + " calling\n", ""},  // over 500 bytes
    };
    for (const Case& k : cases) {
        RawClient c(depot_->Port());
        c.Send(k.hello);
        int r = 0;
        std::string reply = c.Receive(&r);
        if (k.firstReply == "auth") {
            EXPECT_EQ(reply.compare(0, 14, "auth cram-md5 "), 0) << k.hello;
        } else {
            EXPECT_EQ(reply, k.firstReply) << k.hello;
        }
        if (k.firstReply != "auth") {
            EXPECT_TRUE(c.WaitClosed(5000)) << k.hello;
        }
    }
    EXPECT_TRUE(depot_->WaitForLog("> Faile to recognize the user! "));
    // An empty first frame and a signal are no hello either.
    for (int len : {0, -1}) {
        RawClient c(depot_->Port());
        if (len == 0) c.S().SendFrame(nullptr, 0);
        else c.S().SendSignal(-1);
        EXPECT_TRUE(c.WaitClosed(5000));
    }
    EXPECT_TRUE(LoggedIn() != nullptr);
}

TEST_F(DepotTest, GarbageAndBadLengthWordsNeverStopTheServer) {
    {
        RawClient c(depot_->Port());  // bytes before any hello: "GET " as a length word
        std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(send(c.S().Fd(), junk.data(), junk.size(), 0), ssize_t(junk.size()));
        EXPECT_TRUE(c.WaitClosed(5000));
        EXPECT_TRUE(depot_->WaitForLog("> Cann't receive the user login info! "));
    }
    {
        RawClient c(depot_->Port());  // random bytes
        std::string junk = RandomBytes(5000, 7);
        send(c.S().Fd(), junk.data(), junk.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(c.WaitClosed(5000));
    }
    {
        RawClient c(depot_->Port());  // a length word of 102401 before the hello
        c.S().SendSignal(102401);
        EXPECT_TRUE(c.WaitClosed(5000));
    }
    for (int word : {102401, -5, -2147483647 - 1}) {
        auto c = LoggedIn();  // after log-in: too long and negative both end the session
        c->S().SendSignal(word);
        EXPECT_TRUE(c->WaitClosed(5000)) << word;
    }
    {
        auto c = LoggedIn();  // a peer closing mid-frame
        c->S().SendSignal(1000);
        send(c->S().Fd(), "abc", 3, 0);
    }
    {
        RawClient c(depot_->Port());  // closing inside the length word
        send(c.S().Fd(), "\0\0", 2, 0);
    }
    // Still serving.
    auto c = LoggedIn();
    c->Send("filecheck /none 2026-01-01\x01" "00:00:00");
    EXPECT_EQ(c->Receive(), "1A new file , please send it!");
}

// ---- commands -----------------------------------------------------------------------------

TEST_F(DepotTest, CreateFileTakesTheRestOfTheLineLiterally) {
    auto c = LoggedIn();
    std::string data = RandomBytes(250000, 1);
    c->Send("createfile   /dir one/a b.bk  \n");
    EXPECT_EQ(c->Receive(), "1ok file creation");
    ASSERT_TRUE(SendData(*c, data));
    EXPECT_EQ(ReadFile(Root() + "dir one/a b.bk"), data);
    EXPECT_TRUE(depot_->WaitForLog("> Creating file  : /dir one/a b.bk ... ... "));
    EXPECT_TRUE(depot_->WaitForLog("> OK size = 250000 "));

    // Replacing an existing file; an empty data phase gives an empty file.
    c->Send("createfile /dir one/a b.bk");
    EXPECT_EQ(c->Receive(), "1ok file creation");
    ASSERT_TRUE(SendData(*c, ""));
    EXPECT_EQ(fs::file_size(Root() + "dir one/a b.bk"), 0u);

    // Outside the root: refused like a file that cannot be created.
    c->Send("createfile /../../escape.bk");
    EXPECT_EQ(c->Receive(), "0failed to create file");
    EXPECT_TRUE(depot_->WaitForLog("> Failed to create file : /../../escape.bk  "));
    EXPECT_FALSE(fs::exists(dir_ + "escape.bk"));
    EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path().parent_path() / "escape.bk"));

    // A directory that cannot be made (a file is in the way).
    quendel::AtomicWriteFile(Root() + "blocker", "x");
    c->Send("createfile \\blocker\\sub\\x.bk");
    EXPECT_EQ(c->Receive(), "0failed to create direcotry");
    EXPECT_TRUE(depot_->WaitForLog("> Failed to create directory : \\blocker\\sub\\  "));

    c->Send("createfile " + std::string(300, 'p'));
    EXPECT_EQ(c->Receive(), "0failed to create file");
}

TEST_F(DepotTest, FileUploadStampsTheDateAndFileCheckComparesIt) {
    auto c = LoggedIn();
    std::string data = RandomBytes(70000, 2);
    // Odd seconds: the stored time is rounded down to an even second.
    c->Send("fileupload D:\\sets\\night\x01one.bk 2026-03-04\x01" "05:06:07\n");
    EXPECT_EQ(c->Receive(), "1ok file creation");
    ASSERT_TRUE(SendData(*c, data, 30000));
    std::string stored = Root() + "D/sets/night one.bk";
    EXPECT_EQ(ReadFile(stored), data);
    EXPECT_TRUE(depot_->WaitForLog("> OK size = 70000 "));  // the time is set after the data
    quendel::DateTimeFields f{2026, 3, 4, 5, 6, 6, 0};
    EXPECT_EQ(Mtime(stored), quendel::ToTimeT(quendel::EncodeDateTime(f)));
    EXPECT_TRUE(depot_->WaitForLog("> Creating file : D:\\sets\\night one.bk ... ... "));

    struct Case {
        std::string date;
        std::string reply;
    } cases[] = {
        {"2026-03-04\x01" "05:06:07", "1A new file , please send it!"},  // same text, rounded down
        {"2026-03-04\x01" "05:06:06", "0old file , don't send"},
        {"2025-01-01\x01" "00:00:00", "0old file , don't send"},
        {"2027-01-01\x01" "00:00:00", "1A new file , please send it!"},
    };
    for (const Case& k : cases) {
        c->Send("filecheck D:\\sets\\night\x01one.bk " + k.date);
        EXPECT_EQ(c->Receive(), k.reply) << k.date;
    }
    EXPECT_TRUE(depot_->WaitForLog("> No modification on file D:\\sets\\night one.bk ,Please don't send! "));
    c->Send("filecheck D:\\sets\\missing.bk 2020-01-01\x01" "00:00:00");
    EXPECT_EQ(c->Receive(), "1A new file , please send it!");
    c->Send("filecheck D:\\sets\\ 2020-01-01\x01" "00:00:00");  // a directory counts as no file
    EXPECT_EQ(c->Receive(), "1A new file , please send it!");

    // Bad commands.
    c->Send("fileupload onlyone\n");
    EXPECT_EQ(c->Receive(), "0bad file upload command!");
    c->Send("fileupload " + std::string(260, 'p') + " 2026-01-01");
    EXPECT_EQ(c->Receive(), "0bad file upload command!");
    c->Send("fileupload /p.bk " + std::string(52, '1'));
    EXPECT_EQ(c->Receive(), "0bad file upload command!");
    c->Send("filecheck onlyone");
    EXPECT_EQ(c->Receive(), "0bad file check command!");
    EXPECT_TRUE(depot_->WaitForLog("> bad file upload command "));
    EXPECT_TRUE(depot_->WaitForLog("> bad file check command "));

    // Outside the root.
    c->Send("fileupload ..\\..\\x.bk 2026-01-01\x01" "00:00:00");
    EXPECT_EQ(c->Receive(), "0failed to create file");
    EXPECT_TRUE(depot_->WaitForLog("> Faile to create file : ..\\..\\x.bk "));

    // A date that cannot be read ends the session without a reply; nothing is created.
    c->Send("fileupload /late.bk yesterday");
    EXPECT_TRUE(c->WaitClosed(5000));
    EXPECT_FALSE(fs::exists(Root() + "late.bk"));
    auto again = LoggedIn();
    again->Send("filecheck D:\\sets\\night\x01one.bk soon");
    EXPECT_TRUE(again->WaitClosed(5000));
}

TEST_F(DepotTest, FileDownloadSendsChunksThenTheEndSignal) {
    std::string data = RandomBytes(200000, 3);
    fs::create_directories(Root() + "dl");
    quendel::AtomicWriteFile(Root() + "dl/a b.bk", data);
    quendel::AtomicWriteFile(Root() + "dl/empty.bk", "");
    auto c = LoggedIn();
    c->Send("filedownload /dl/a\x01" "b.bk\n");
    EXPECT_EQ(c->Receive(), "1ok file opened  ,begin to send data!");
    std::vector<int> sizes;
    EXPECT_EQ(ReceiveDownload(*c, &sizes), data);
    EXPECT_EQ(sizes, (std::vector<int>{65536, 65536, 65536, 3392}));
    EXPECT_TRUE(depot_->WaitForLog("> Downloading file : /dl/a b.bk ... ... "));
    EXPECT_TRUE(depot_->WaitForLog("> OK size =          200000 "));

    c->Send("filedownload /dl/empty.bk");
    EXPECT_EQ(c->Receive(), "1ok file opened  ,begin to send data!");
    c->S().SendFrame("x", 1);  // any frame counts as a request
    int r = 0;
    c->Receive(&r);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(depot_->WaitForLog("> OK size =               0 "));

    c->Send("filedownload /dl/missing.bk");
    EXPECT_EQ(c->Receive(), "0File dosen't exists! Failed");
    EXPECT_TRUE(depot_->WaitForLog("> File dosen't exists! Failed "));
    c->Send("filedownload /dl/");
    EXPECT_EQ(c->Receive(), "0File dosen't exists! Failed");
    c->Send("filedownload ../../etc/passwd");
    EXPECT_EQ(c->Receive(), "0File dosen't exists! Failed");
    c->Send("filedownload");
    EXPECT_EQ(c->Receive(), "0bad file download command!");
    EXPECT_TRUE(depot_->WaitForLog("> bad file download command "));
}

TEST_F(DepotTest, DelPurgesOldBackupSetsByWholeDays) {
    std::string dir = Root() + "old sets/";
    fs::create_directories(dir + "sub.bk");
    time_t now = time(nullptr);
    struct F {
        const char* name;
        double ageDays;
        bool deleted;
    } files[] = {
        {"eight.bk", 8.01, true},   {"seven-half.bk", 7.5, false}, {"UPPER.BK", 8.2, true},
        {"other.txt", 30, false},   {"noext", 30, false},          {"new.bk", 0, false},
        {"seven.bk", 7.99, false},
    };
    for (const F& f : files) {
        quendel::AtomicWriteFile(dir + f.name, "x");
        SetMtime(dir + f.name, now - time_t(f.ageDays * 86400));
    }
    SetMtime(dir + "sub.bk", now - 40 * 86400);
    auto c = LoggedIn();
    c->Send("del /old\x01sets/ *.bk 7\n");
    EXPECT_EQ(c->Receive(), "1done");
    for (const F& f : files) EXPECT_EQ(fs::exists(dir + f.name), !f.deleted) << f.name;
    EXPECT_TRUE(fs::is_directory(dir + "sub.bk"));
    EXPECT_TRUE(depot_->WaitForLog("> Puring files 7 days ago in directory : /old sets/ ... ... "));
    EXPECT_TRUE(depot_->WaitForLog("> /old sets/eight.bk Cleaned!  "));
    EXPECT_TRUE(depot_->WaitForLog("> /old sets/UPPER.BK Cleaned!  "));
    EXPECT_TRUE(depot_->WaitForLog("> OK "));

    // Without the trailing separator the directory is still the directory: never a name
    // prefix in its parent.
    quendel::AtomicWriteFile(Root() + "old sets/sevenx.bk", "x");
    SetMtime(Root() + "old sets/sevenx.bk", now - 20 * 86400);
    c->Send("del /old\x01sets/seven *.bk 7");
    EXPECT_EQ(c->Receive(), "0failed to list directory");
    EXPECT_TRUE(fs::exists(Root() + "old sets/sevenx.bk"));
    fs::create_directories(Root() + "p/x");
    for (const char* name : {"p/xx.bk", "p/x/a.bk"}) {
        quendel::AtomicWriteFile(Root() + name, "x");
        SetMtime(Root() + name, now - 20 * 86400);
    }
    c->Send("del p/x *.bk 1");
    EXPECT_EQ(c->Receive(), "1done");
    EXPECT_FALSE(fs::exists(Root() + "p/x/a.bk"));
    EXPECT_TRUE(fs::exists(Root() + "p/xx.bk"));
    EXPECT_TRUE(depot_->WaitForLog("> p/x/a.bk Cleaned!  "));
    c->Send("del /old\x01sets *.bk 0");
    EXPECT_EQ(c->Receive(), "1done");
    EXPECT_FALSE(fs::exists(Root() + "old sets/sevenx.bk"));
    EXPECT_TRUE(fs::exists(Root() + "old sets/new.bk"));
    EXPECT_TRUE(fs::exists(Root() + "old sets/other.txt"));

    c->Send("del /nowhere/ *.bk 7");
    EXPECT_EQ(c->Receive(), "0failed to list directory");
    c->Send("del /../ *.bk 7");
    EXPECT_EQ(c->Receive(), "0failed to list directory");
    for (const char* bad : {"del /x/ *.bk", "del /x/ *.bk seven", "del /x/", "del"}) {
        c->Send(bad);
        EXPECT_EQ(c->Receive(), "0bad pure file command!") << bad;
    }
    EXPECT_TRUE(depot_->WaitForLog("> bad pure file command "));
}

// A missing or too long argument gets the command's own "bad ... command!" reply and log line,
// and the session goes on.
TEST_F(DepotTest, EveryCommandRefusesBadArgumentsInItsOwnWords) {
    const std::string longPath(260, 'p');
    struct Case {
        std::string command;
        std::string what;
    } cases[] = {
        {"fileupload /a.bk", "file upload"},
        {"filecheck " + longPath + " 2026-01-01", "file check"},
        {"del /a/ *.bk", "pure file"},
        {"filedownload " + longPath, "file download"},
        {"filelist", "file list"},
        {"filelist " + longPath, "file list"},
        {"filedelete\n", "file delete"},
        {"filedelete " + longPath, "file delete"},
    };
    auto c = LoggedIn();
    for (const Case& k : cases) {
        c->Send(k.command);
        EXPECT_EQ(c->Receive(), "0bad " + k.what + " command!") << k.command;
        EXPECT_TRUE(depot_->WaitForLog("> bad " + k.what + " command ")) << k.command;
    }
    c->Send("filelist /nowhere/");
    EXPECT_EQ(c->Receive().substr(0, 25), "0failed to list directory");
}

TEST_F(DepotTest, UnknownCommandsGetNoReply) {
    auto c = LoggedIn();
    c->Send("FileCheck /a.bk 2026-01-01");
    c->Send("bogus things");
    c->S().SendFrame(nullptr, 0);
    c->Send("filecheck /a.bk 2026-01-01");
    EXPECT_EQ(c->Receive(), "1A new file , please send it!");
}

TEST_F(DepotTest, BrokenTransfersLeaveNoFileAndTheServerServes) {
    {
        auto c = LoggedIn();  // closing mid-upload, inside a frame
        c->Send("createfile /part.bk");
        EXPECT_EQ(c->Receive(), "1ok file creation");
        std::string first = RandomBytes(1000, 4);
        c->S().SendFrame(first.data(), 1000);
        c->S().SendSignal(5000);
        send(c->S().Fd(), "12345", 5, 0);
    }
    // A cut upload never appears under its name.
    EXPECT_TRUE(depot_->WaitForLog("> Failed to store file /part.bk : the client ended the upload "
                                   "without its end signal (1000 bytes received, earlier file "
                                   "kept) "));
    EXPECT_FALSE(fs::exists(Root() + "part.bk"));
    EXPECT_EQ(NamesIn(Root()), std::vector<std::string>{});

    quendel::AtomicWriteFile(Root() + "big.bk", RandomBytes(300000, 5));
    {
        auto c = LoggedIn();  // closing mid-download
        c->Send("filedownload /big.bk");
        EXPECT_EQ(c->Receive(), "1ok file opened  ,begin to send data!");
        c->S().SendFrame(nullptr, 0);
        EXPECT_EQ(c->Receive().size(), 65536u);
    }
    EXPECT_TRUE(depot_->WaitForLog("> OK size =           65536 "));
    // The file is free again.
    auto c = LoggedIn();
    c->Send("filedownload /big.bk");
    EXPECT_EQ(c->Receive(), "1ok file opened  ,begin to send data!");
    EXPECT_EQ(ReceiveDownload(*c).size(), 300000u);
}

TEST_F(DepotTest, AnAbandonedReUploadKeepsTheGoodCopy) {
    const std::string good = RandomBytes(300000, 11);
    for (const char* command : {"createfile /keep/x.bk", "fileupload /keep/y.bk 2026-01-01"}) {
        SCOPED_TRACE(command);
        const std::string name = std::string(command).find("x.bk") != std::string::npos ? "x.bk"
                                                                                         : "y.bk";
        {
            auto c = LoggedIn();
            c->Send(command);
            EXPECT_EQ(c->Receive(), "1ok file creation");
            ASSERT_TRUE(SendData(*c, good));
        }
        {
            // The client goes away halfway through a replacement.
            auto c = LoggedIn();
            c->Send(command);
            EXPECT_EQ(c->Receive(), "1ok file creation");
            std::string half = RandomBytes(150000, 12);
            c->S().SendFrame(half.data(), 102400);
        }
        EXPECT_TRUE(depot_->WaitForLog("> Failed to store file /keep/" + name));
        EXPECT_TRUE(WaitUntil([&] { return NamesIn(Root() + "keep").size() <= 2; }));
        EXPECT_EQ(ReadFile(Root() + "keep/" + name), good);
    }
    EXPECT_EQ(NamesIn(Root() + "keep"), (std::vector<std::string>{"x.bk", "y.bk"}));
}

TEST(DepotFullDisk, AFailedWriteEndsTheSessionWithoutTheEndSignal) {
    const std::string dir = MakeTempDir("depotfull");
    ASSERT_FALSE(dir.empty());
    {
        DepotProcess depot(dir);
        depot.WriteConf({{"backup", "secret"}});
        ASSERT_TRUE(quendel::MakeDirectories(depot.Root()));
        const std::string earlier = RandomBytes(100000, 13);
        quendel::AtomicWriteFile(depot.Root() + "set.bk", earlier);
        depot.LimitFileSize(1 << 20);
        ASSERT_TRUE(depot.Start()) << depot.Output();
        RawClient c(depot.Port());
        ASSERT_TRUE(c.Login("backup", "secret"));
        c.Send("createfile /set.bk");
        EXPECT_EQ(c.Receive(), "1ok file creation");
        // The client sends everything and its end signal; the server answers by closing.
        EXPECT_FALSE(SendData(c, RandomBytes(3 << 20, 14)));
        EXPECT_TRUE(depot.WaitForLog("> Failed to store file /set.bk : cannot write "));
        EXPECT_NE(depot.Output().find("File too large"), std::string::npos) << depot.Output();
        EXPECT_EQ(ReadFile(depot.Root() + "set.bk"), earlier);
        EXPECT_EQ(NamesIn(depot.Root()), std::vector<std::string>{"set.bk"});

        // The client library reads the missing end signal as a failure.
        void* lib = dlopen((BinDir() + "libdepotlink.so").c_str(), RTLD_NOW);
        ASSERT_NE(lib, nullptr);
        auto begin = reinterpret_cast<remote_begin_session_fn>(dlsym(lib, "remote_begin_session"));
        auto end = reinterpret_cast<remote_end_session_fn>(dlsym(lib, "remote_end_session"));
        auto create = reinterpret_cast<remote_create_file_fn>(dlsym(lib, "remote_create_file"));
        auto write = reinterpret_cast<remote_write_file_fn>(dlsym(lib, "remote_write_file"));
        auto close = reinterpret_cast<remote_close_file_fn>(dlsym(lib, "remote_close_file"));
        DepotSession session = begin("127.0.0.1", depot.Port(), "backup", "secret");
        ASSERT_NE(session, nullptr);
        ASSERT_NE(create(session, "/set.bk"), 0);
        std::string data = RandomBytes(2 << 20, 15);
        write(session, data.data(), static_cast<int>(data.size()));
        EXPECT_EQ(close(session), 0);
        end(session);
        dlclose(lib);
        EXPECT_EQ(ReadFile(depot.Root() + "set.bk"), earlier);
    }
    fs::remove_all(dir);
}

TEST_F(DepotTest, LinksInTheRootLeadNowhereOutsideIt) {
    const std::string outside = dir_ + "outside/";
    fs::create_directories(outside);
    quendel::AtomicWriteFile(outside + "secret.bk", "outside data");
    SetMtime(outside + "secret.bk", time(nullptr) - 30 * 86400);
    fs::create_directories(Root() + "in");
    quendel::AtomicWriteFile(Root() + "in/inside.bk", "inside data");
    fs::create_symlink(outside + "secret.bk", Root() + "file.bk");
    fs::create_symlink(outside, Root() + "dir");
    fs::create_symlink("in/../in/inside.bk", Root() + "in2.bk");  // stays inside: allowed
    auto c = LoggedIn();
    struct Case {
        std::string command;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"filedownload /file.bk", "0File dosen't exists! Failed"},
        {"filedownload /dir/secret.bk", "0File dosen't exists! Failed"},
        {"filecheck /file.bk 2000-01-01", "1A new file , please send it!"},
        {"filecheck /dir/secret.bk 2000-01-01", "1A new file , please send it!"},
        {"createfile /dir/new.bk", "0failed to create direcotry"},
        {"createfile /dir/sub/new.bk", "0failed to create direcotry"},
        {"fileupload /dir/new.bk 2026-01-01", "0failed to create direcotry"},
        {"del /dir/ *.bk 1", "0failed to list directory"},
        {"del / *.bk 1", "1done"},
        {"filedelete /file.bk", "0File dosen't exists! Failed"},
        {"filedelete /dir/secret.bk", "0File dosen't exists! Failed"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        c->Send(k.command);
        EXPECT_EQ(c->Receive(), k.reply);
    }
    EXPECT_TRUE(fs::is_symlink(Root() + "file.bk"));
    c->Send("filelist /dir/");
    EXPECT_EQ(c->Receive().rfind("0failed to list directory: ", 0), 0u);
    // A new file under a link's name replaces the link, never the file it points to.
    c->Send("createfile /file.bk");
    EXPECT_EQ(c->Receive(), "1ok file creation");
    ASSERT_TRUE(SendData(*c, "new data"));
    EXPECT_EQ(ReadFile(Root() + "file.bk"), "new data");
    EXPECT_FALSE(fs::is_symlink(Root() + "file.bk"));
    EXPECT_EQ(ReadFile(outside + "secret.bk"), "outside data");
    EXPECT_EQ(NamesIn(outside), std::vector<std::string>{"secret.bk"});
    // A link that stays in the root works.
    c->Send("filedownload /in2.bk");
    EXPECT_EQ(c->Receive(), "1ok file opened  ,begin to send data!");
    EXPECT_EQ(ReceiveDownload(*c), "inside data");
}

TEST(DepotLimits, IdleConnectionsNeitherLockOutAClientNorStayForever) {
    const std::string dir = MakeTempDir("depotidle");
    ASSERT_FALSE(dir.empty());
    {
        DepotProcess depot(dir);
        // 200 s of idle time, scaled by the tests' time scale.
        depot.WriteConf({{"backup", "secret"}}, "idletimeout=200\n");
        ASSERT_TRUE(depot.Start()) << depot.Output();
        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>(depot.Port()));
        auto start = std::chrono::steady_clock::now();
        {
            RawClient c(depot.Port());
            ASSERT_TRUE(c.Login("backup", "secret"));
            c.Send("createfile /a.bk");
            EXPECT_EQ(c.Receive(), "1ok file creation");
            EXPECT_TRUE(SendData(c, "data"));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(quendel::ScaledMs(200000)));
        for (auto& c : idle) EXPECT_TRUE(c->WaitClosed(60000));
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(quendel::ScaledMs(200000)));
        EXPECT_TRUE(depot.WaitForLog("> Connection from 127.0.0.1 closed: idle for "));
    }
    {
        DepotProcess depot(dir + "capped/");
        ASSERT_TRUE(quendel::MakeDirectories(depot.Dir()));
        depot.WriteConf({{"backup", "secret"}}, "maxsessions=3\nidletimeout=0\n");
        ASSERT_TRUE(depot.Start()) << depot.Output();
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawClient>(depot.Port()));
        ASSERT_TRUE(WaitUntil([&] { return depot.CountInLog(" session begin ") == 3; }));
        RawClient extra(depot.Port());
        EXPECT_TRUE(extra.WaitClosed(10000));
        EXPECT_TRUE(depot.WaitForLog("> Connection from 127.0.0.1 closed: 3 sessions are running "
                                     "(maxsessions) "));
    }
    fs::remove_all(dir);
}

// An upload whose data pauses longer than the idle limit (a backup waiting for SQL Server to
// start sending) is kept under the upload's own, longer limit and completes.
TEST(DepotLimits, AnUploadWaitingForItsDataOutlastsTheIdleLimit) {
    const std::string dir = MakeTempDir("depotuploadidle");
    ASSERT_FALSE(dir.empty());
    {
        DepotProcess depot(dir);
        depot.WriteConf({{"backup", "secret"}}, "idletimeout=100\nuploadidletimeout=100000\n");
        ASSERT_TRUE(depot.Start()) << depot.Output();
        RawClient c(depot.Port());
        ASSERT_TRUE(c.Login("backup", "secret"));
        c.Send("createfile /slow.bk");
        EXPECT_EQ(c.Receive(), "1ok file creation");
        ASSERT_GE(c.S().SendFrame("head", 4), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * quendel::ScaledMs(100000)));
        EXPECT_TRUE(SendData(c, "rest"));
        EXPECT_EQ(ReadFile(depot.Root() + "slow.bk"), "headrest");
    }
    fs::remove_all(dir);
}

// CPU seconds (user and system) a process has used so far, from /proc/PID/stat.
double CpuSeconds(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Out of descriptors, the accept loop waits instead of spinning on EMFILE, and a client gets in
// once sessions have ended and freed some.
TEST(DepotLimits, AtTheDescriptorLimitAcceptWaitsAndServesOnceSomeAreFree) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime needs descriptors of its own (it probes memory through a pipe in its
    // type checks), so a server starved of them on purpose reports false errors there.
    GTEST_SKIP() << "needs a server without the sanitizer runtime";
#endif
    const std::string dir = MakeTempDir("depotfds");
    ASSERT_FALSE(dir.empty());
    {
        DepotProcess depot(dir);
        depot.WriteConf({{"backup", "secret"}}, "idletimeout=0\n");
        depot.LimitOpenFiles(40);
        ASSERT_TRUE(depot.Start()) << depot.Output();
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < 60; ++i) held.push_back(std::make_unique<RawClient>(depot.Port()));
        ASSERT_TRUE(depot.WaitForLog("> Cannot accept connections: Too many open files"))
            << depot.Output();
        // Over a second of waiting connections the server stays nearly idle (a spinning loop
        // burns the whole second).
        const double before = CpuSeconds(depot.Pid());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_LT(CpuSeconds(depot.Pid()) - before, 0.2);
        held.clear();
        RawClient c(depot.Port());
        ASSERT_TRUE(c.Login("backup", "secret"));
        c.Send("createfile /a.bk");
        EXPECT_EQ(c.Receive(), "1ok file creation");
        EXPECT_TRUE(SendData(c, "data"));
        EXPECT_EQ(ReadFile(depot.Root() + "a.bk"), "data");
    }
    fs::remove_all(dir);
}

TEST_F(DepotTest, ReadersShareASetAndAnUploadWaitsForThem) {
    const std::string set = RandomBytes(200000, 6);
    quendel::AtomicWriteFile(Root() + "busy.bk", set);
    auto a = LoggedIn();
    a->Send("filedownload /busy.bk");
    EXPECT_EQ(a->Receive(), "1ok file opened  ,begin to send data!");
    a->S().SendFrame(nullptr, 0);
    std::string first = a->Receive();
    ASSERT_FALSE(first.empty());
    // While a reads: another session reads the whole set, and checks it.
    auto b = LoggedIn();
    b->Send("filedownload /busy.bk");
    EXPECT_EQ(b->Receive(), "1ok file opened  ,begin to send data!");
    EXPECT_TRUE(ReceiveDownload(*b) == set);
    b->Send("filecheck /busy.bk 2000-01-01");
    EXPECT_EQ(b->Receive(), "0old file , don't send");
    // No upload replaces it under a reader.
    b->Send("fileupload /busy.bk 2026-01-01");
    EXPECT_EQ(b->Receive(), "0failed to create file");
    EXPECT_TRUE(depot_->WaitForLog("> Faile to create file : /busy.bk "));
    EXPECT_TRUE(first + ReceiveDownload(*a) == set);
    // Once the readers are done, it may.
    b->Send("fileupload /busy.bk 2026-01-01");
    EXPECT_EQ(b->Receive(), "1ok file creation");
    EXPECT_TRUE(SendData(*b, "new"));
    EXPECT_TRUE(ReadFile(Root() + "busy.bk") == "new");
}

// ---- accounts -----------------------------------------------------------------------------

// Two accounts on a Depot whose server.conf keeps them apart: whatever command and path
// "other" uses, it reaches none of "backup"'s sets, and what it writes lands in its own
// directory.
TEST(DepotAccounts, EachAccountReachesOnlyItsOwnSets) {
    const std::string dir = MakeTempDir("depotaccounts");
    ASSERT_FALSE(dir.empty());
    {
        DepotProcess depot(dir);
        depot.WriteConf({{"backup", "secret"}, {"other", "pw2"}, {"linked", "pw3"}},
                        "peruserdirs=1\n");
        ASSERT_TRUE(depot.Start()) << depot.Output();
        RawClient backup(depot.Port());
        ASSERT_TRUE(backup.Login("backup", "secret"));
        // The log names the account of every session (waited for before the session goes on:
        // the log drops lines that come in a burst).
        EXPECT_TRUE(depot.WaitForLog("> User backup logged in from 127.0.0.1 (sets in " +
                                     depot.Root() + "backup/) "));
        backup.Send("fileupload /sets/a.bk 2026-01-01");
        EXPECT_EQ(backup.Receive(), "1ok file creation");
        ASSERT_TRUE(SendData(backup, "backup's set"));
        const std::string backupSet = depot.Root() + "backup/sets/a.bk";
        EXPECT_EQ(ReadFile(backupSet), "backup's set");

        RawClient other(depot.Port());
        ASSERT_TRUE(other.Login("other", "pw2"));
        EXPECT_TRUE(depot.WaitForLog("> User other logged in from 127.0.0.1 (sets in " +
                                     depot.Root() + "other/) "));
        struct Case {
            std::string command;
            std::string reply;
        };
        const std::vector<Case> cases = {
            {"filedownload /sets/a.bk", "0File dosen't exists! Failed"},
            {"filedownload ../backup/sets/a.bk", "0File dosen't exists! Failed"},
            {"filedownload /../backup/sets/a.bk", "0File dosen't exists! Failed"},
            {"filecheck /sets/a.bk 2000-01-01", "1A new file , please send it!"},
            {"filedelete /sets/a.bk", "0File dosen't exists! Failed"},
            {"filedelete ../backup/sets/a.bk", "0File dosen't exists! Failed"},
            {"del /sets/ *.bk 0", "0failed to list directory"},
            {"del ../backup/sets/ *.bk 0", "0failed to list directory"},
            {"fileupload ../backup/sets/a.bk 2026-01-01", "0failed to create file"},
            {"syncsqlserver ../backup/sets a.bk 0 0 0 db \x01", "0bad syncsqlserver command!"},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.command);
            other.Send(k.command);
            EXPECT_EQ(other.Receive(), k.reply);
        }
        for (const char* listing : {"filelist /sets/", "filelist ../backup/sets/"}) {
            other.Send(listing);
            EXPECT_EQ(other.Receive().rfind("0failed to list directory: ", 0), 0u) << listing;
        }
        // The same name written by other is other's own set.
        other.Send("createfile /sets/a.bk");
        EXPECT_EQ(other.Receive(), "1ok file creation");
        ASSERT_TRUE(SendData(other, "other's set"));
        EXPECT_EQ(ReadFile(depot.Root() + "other/sets/a.bk"), "other's set");
        other.Send("filelist /sets/");
        EXPECT_EQ(other.Receive(), "1ok listing");
        EXPECT_EQ(other.Receive().rfind("a.bk\n11\n", 0), 0u);
        int r = 0;
        other.Receive(&r);
        EXPECT_EQ(r, -1);
        other.Send("filedelete /sets/a.bk");
        EXPECT_EQ(other.Receive(), "1deleted");

        EXPECT_EQ(ReadFile(backupSet), "backup's set");
        backup.Send("filedownload /sets/a.bk");
        EXPECT_EQ(backup.Receive(), "1ok file opened  ,begin to send data!");
        EXPECT_EQ(ReceiveDownload(backup), "backup's set");
        EXPECT_EQ(depot.CountInLog("all accounts share the storage root"), 0u);

        // An account whose directory is a link (to another account's) gets no session.
        fs::create_symlink("backup", depot.Root() + "linked");
        RawClient linked(depot.Port());
        ASSERT_TRUE(linked.Login("linked", "pw3"));
        EXPECT_TRUE(linked.WaitClosed(5000));
        EXPECT_TRUE(depot.WaitForLog("> User linked logged in from 127.0.0.1, but the directory of "
                                     "its sets " + depot.Root() + "linked cannot be made: "));
    }
    fs::remove_all(dir);
}

// A server.conf without the key (written before it existed) keeps the one shared root, so the
// sets stay where their clients find them, and Depot says at every start what that means.
TEST(DepotAccounts, AnOldConfWithoutTheKeySharesTheRootAndWarns) {
    const std::string dir = MakeTempDir("depotshared");
    ASSERT_FALSE(dir.empty());
    {
        DepotProcess depot(dir);
        depot.WriteConf({{"backup", "secret"}, {"other", "pw2"}});
        fs::create_directories(depot.Root() + "sets");
        quendel::AtomicWriteFile(depot.Root() + "sets/a.bk", "stored before");
        for (int start = 0; start < 2; ++start) {
            ASSERT_TRUE(depot.Start()) << depot.Output();
            EXPECT_TRUE(depot.WaitForLog("> Warning: all accounts share the storage root " +
                                         depot.Root() + ": "));
            for (const auto& [user, password] :
                 std::vector<std::pair<std::string, std::string>>{{"backup", "secret"},
                                                                  {"other", "pw2"}}) {
                RawClient c(depot.Port());
                ASSERT_TRUE(c.Login(user, password));
                EXPECT_TRUE(depot.WaitForLog("> User " + user + " logged in from 127.0.0.1 (sets in " +
                                             depot.Root() + ") "));
                c.Send("filedownload /sets/a.bk");
                EXPECT_EQ(c.Receive(), "1ok file opened  ,begin to send data!") << user;
                EXPECT_EQ(ReceiveDownload(c), "stored before") << user;
            }
            EXPECT_EQ(depot.Stop(), 0);
        }
        EXPECT_FALSE(quendel::IniFile(dir + "server.conf").HasKey("server", "peruserdirs"));
    }
    fs::remove_all(dir);
}

// ---- log-in replay ------------------------------------------------------------------------

TEST_F(DepotTest, ACapturedLogInDoesNotLogInAgain) {
    // What a listener on the wire sees of one good log-in: the server's challenge, the answer.
    RawClient first(depot_->Port());
    first.Send("Hello backup calling\n");
    const std::string challenge = first.Receive();
    ASSERT_TRUE(IsChallengeLine(challenge)) << challenge;
    const std::string answer = quendel::ChallengeResponse(
        quendel::Md5Hex("secret"), challenge.substr(14, challenge.size() - 15));
    first.Send(answer);
    EXPECT_EQ(first.Receive(), "1000 OK auth\n");
    // Replayed on new connections (within the same second), it is refused: no challenge comes
    // twice.
    std::set<std::string> seen{challenge};
    for (int i = 0; i < 4; ++i) {
        RawClient replay(depot_->Port());
        replay.Send("Hello backup calling\n");
        const std::string fresh = replay.Receive();
        EXPECT_TRUE(IsChallengeLine(fresh)) << fresh;
        EXPECT_TRUE(seen.insert(fresh).second) << "a challenge came twice: " << fresh;
        replay.Send(answer);
        EXPECT_EQ(replay.Receive(), "1999 No auth\n");
        EXPECT_EQ(replay.Receive(), kNotAuthorized);
    }
}

// ---- stopping -----------------------------------------------------------------------------

// With the designed waits at their full length (no time scale): a stop ends sessions that are
// idle, in the pause of a failed log-in or in the middle of an upload all at once, within the
// harness's bound, and the log is saved. The unfinished upload leaves nothing behind.
TEST(DepotStop, EndsAtOnceWhateverTheSessionsWaitFor) {
    const std::string dir = MakeTempDir("depotstop");
    ASSERT_FALSE(dir.empty());
    {
        DepotProcess depot(dir);
        depot.SetEnv("QUENDEL_TIME_SCALE", "1");
        depot.WriteConf({{"backup", "secret"}});
        ASSERT_TRUE(depot.Start()) << depot.Output();
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 4; ++i) {
            clients.push_back(std::make_unique<RawClient>(depot.Port()));
            ASSERT_TRUE(clients.back()->Login("backup", "secret"));
        }
        auto& upload = *clients.emplace_back(std::make_unique<RawClient>(depot.Port()));
        ASSERT_TRUE(upload.Login("backup", "secret"));
        upload.Send("createfile /part.bk");
        EXPECT_EQ(upload.Receive(), "1ok file creation");
        ASSERT_GE(upload.S().SendFrame("head", 4), 0);
        // A burst of failed log-ins: each waits its turn behind the ones before (5 s each).
        constexpr int kFailed = 40;
        for (int i = 0; i < kFailed; ++i) {
            clients.push_back(std::make_unique<RawClient>(depot.Port()));
            clients.back()->Send("Hello nobody calling\n");
        }
        // The log names every one of them, however fast they come.
        ASSERT_TRUE(WaitUntil(
            [&] { return depot.CountInLog("> Failed log-in: unknown user nobody ") == kFailed; },
            30000));
        EXPECT_EQ(depot.Stop(), 0);  // within the harness's 20 s; before, minutes
        for (auto& c : clients) EXPECT_TRUE(c->WaitClosed(5000));
        const std::string saved = ReadFile(dir + "serverlogs/0.log");
        EXPECT_NE(saved.find("Status : Ready.\r\n"), std::string::npos);
        EXPECT_NE(saved.find("> Stopping 45 session(s) \r\n"), std::string::npos) << saved;
        EXPECT_EQ(saved.find("did not end in time"), std::string::npos);
        EXPECT_EQ(NamesIn(depot.Root()), std::vector<std::string>{});
    }
    fs::remove_all(dir);
}

// ---- leftovers ----------------------------------------------------------------------------

// Partial uploads of a Depot that was killed are removed at its next start, each named in
// the log; a temporary whose writer still runs stays.
TEST(DepotLeftovers, PartialUploadsOfAKilledDepotGoAtTheNextStart) {
    const std::string dir = MakeTempDir("depotleft");
    ASSERT_FALSE(dir.empty());
    {
        DepotProcess depot(dir);
        depot.WriteConf({{"backup", "secret"}});
        ASSERT_TRUE(depot.Start()) << depot.Output();
        const std::string sets = depot.Root() + "sets/";
        const std::string running = ".other.bk." + std::to_string(getpid()) + ".part";
        {
            RawClient c(depot.Port());
            ASSERT_TRUE(c.Login("backup", "secret"));
            c.Send("createfile /sets/part.bk");
            EXPECT_EQ(c.Receive(), "1ok file creation");
            ASSERT_GE(c.S().SendFrame("head", 4), 0);
            ASSERT_TRUE(WaitUntil([&] { return NamesIn(sets).size() == 1; }));
            depot.Kill();
        }
        const std::vector<std::string> left = NamesIn(sets);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(quendel::IsDurableTemporaryName(left[0])) << left[0];
        quendel::AtomicWriteFile(sets + running, "still being written");
        ASSERT_TRUE(depot.Start()) << depot.Output();
        EXPECT_TRUE(depot.WaitForLog("> Removed " + sets + left[0] + " ("));
        EXPECT_EQ(depot.CountInLog("the partial upload of a session that ended without "
                                   "finishing it"),
                  1u);
        EXPECT_EQ(NamesIn(sets), std::vector<std::string>{running});
    }
    fs::remove_all(dir);
}

// ---- program ------------------------------------------------------------------------------

TEST_F(DepotTest, SecondInstanceOnTheSameDataDirectoryRefusesAtOnce) {
    pid_t pid = depot_->Spawn({}, dir_ + "second.txt");
    int status = -1;
    EXPECT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);  // and says why on standard error
    EXPECT_EQ(ReadFile(dir_ + "second.txt"), "");
    // Another data directory is another instance.
    std::string other = MakeTempDir("depot-other");
    {
        DepotProcess second(other);
        second.WriteConf({});
        EXPECT_TRUE(second.Start());
        EXPECT_NE(second.Port(), depot_->Port());
    }
    fs::remove_all(other);
}

TEST_F(DepotTest, ShutdownStopsSessionsAndSavesTheLog) {
    fs::create_directories(dir_ + "serverlogs");
    for (int n = 0; n < 40; ++n)
        quendel::AtomicWriteFile(dir_ + "serverlogs/" + std::to_string(n) + ".log", "old " + std::to_string(n));
    auto idle = LoggedIn();
    EXPECT_EQ(depot_->Stop(), 0);
    std::string saved = ReadFile(dir_ + "serverlogs/20.log");
    EXPECT_NE(saved.find("       Remote Storage Server ------ Quendel \r\n"), std::string::npos);
    EXPECT_NE(saved.find(std::string(88, '*') + "\r\n"), std::string::npos);
    EXPECT_NE(saved.find("Status : Ready.\r\n"), std::string::npos);
    EXPECT_NE(saved.find(" session begin \r\n"), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ + "serverlogs/0.log"), "old 20");
    EXPECT_EQ(ReadFile(dir_ + "serverlogs/19.log"), "old 39");
    EXPECT_FALSE(fs::exists(dir_ + "serverlogs/21.log"));
    EXPECT_TRUE(idle->WaitClosed(5000));
}

TEST(DepotProgram, PortInUseIsReported) {
    std::string dir = MakeTempDir("depot-busy");
    DepotProcess first(dir + "a/");
    fs::create_directories(dir + "a");
    first.WriteConf({});
    ASSERT_TRUE(first.Start());
    fs::create_directories(dir + "b");
    DepotProcess second(dir + "b/");
    second.WriteConf({});
    pid_t pid = second.Spawn({"--port", std::to_string(first.Port())}, dir + "b/out.txt");
    int status = -1;
    EXPECT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    first.Stop();  // it saves its log on the way out
    fs::remove_all(dir);
}

TEST(DepotProgram, CommentedConfAndCommandLineSettingsAreTakenAsMeant) {
    std::string dir = MakeTempDir("depot-commented");
    DepotProcess depot(dir);
    quendel::AtomicWriteFile(dir + "server.conf",
                    "[server]\nport=0             ; the kernel chooses\n"
                    "address=127.0.0.1  ; listen address, empty = every interface\n"
                    "root=store    ; storage root, default <data dir>/depot\n"
                    "peruserdirs=1      ; accounts apart\n[users]\n",
                    0600);
    ASSERT_TRUE(depot.Start()) << depot.Output();
    EXPECT_TRUE(depot.WaitForLog("storage root " + dir + "store/"));
    EXPECT_EQ(depot.Stop(), 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    EXPECT_TRUE(fs::is_directory(dir + "store")) << testing::PrintToString(names);
    for (const std::string& name : names) EXPECT_EQ(name.find(';'), std::string::npos) << name;

    // The command line overrides the file for one start; a bad value stops it with its reason
    // before anything is made.
    const std::string elsewhere = dir + "elsewhere";
    ASSERT_TRUE(depot.Start({"--root", elsewhere, "--address", "127.0.0.1", "--port", "0"}));
    EXPECT_TRUE(depot.WaitForLog("storage root " + elsewhere + "/"));
    EXPECT_EQ(depot.Stop(), 0);
    EXPECT_TRUE(fs::is_directory(elsewhere));

    const struct {
        std::vector<std::string> args;
        const char* conf;
        const char* reason;
        int code;
    } refused[] = {
        {{"--address", "localhost"}, nullptr, "Invalid listen address localhost", 1},
        {{"--root", "relative/dir"}, nullptr, "--root needs an absolute path", 2},
        {{}, "[server]\nport=0\naddress=127.0.0.1 ; x\nroot=never ; y\nmaxsessions=lots\n",
         "server.conf [server] maxsessions=lots is not a whole number", 1},
    };
    for (const auto& c : refused) {
        if (c.conf) quendel::AtomicWriteFile(dir + "server.conf", c.conf, 0600);
        std::vector<std::string> argv = {BinDir() + "Depot", "--headless"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string output;
        EXPECT_EQ(quendel::test::RunProgram(argv, {{"QUENDEL_HOME", dir}}, &output, 20000), c.code);
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    }
    EXPECT_FALSE(fs::exists(dir + "never"));
    fs::remove_all(dir);
}

// ---- the client library -------------------------------------------------------------------

namespace {

struct DepotLink {
    DepotLink() {
        handle = dlopen((BinDir() + "libdepotlink.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
#define LOOKUP(name) name = reinterpret_cast<name##_fn>(dlsym(handle, #name))
        LOOKUP(remote_begin_session);
        LOOKUP(remote_end_session);
        LOOKUP(upload_fileex);
        LOOKUP(file_checkex);
        LOOKUP(get_last_error);
        LOOKUP(remote_create_file);
        LOOKUP(remote_write_file);
        LOOKUP(remote_close_file);
        LOOKUP(remote_sync_sqlserver);
        LOOKUP(download_file);
        LOOKUP(get_download_data);
        LOOKUP(remote_delete_expired_files);
        LOOKUP(remote_create_set);
        LOOKUP(remote_close_set);
        LOOKUP(remote_hash_file);
#undef LOOKUP
    }
    ~DepotLink() {
        if (handle) dlclose(handle);
    }
    bool Complete() const {
        return handle && remote_begin_session && remote_end_session && upload_fileex && file_checkex &&
               get_last_error && remote_create_file && remote_write_file && remote_close_file &&
               remote_sync_sqlserver && download_file && get_download_data &&
               remote_delete_expired_files && remote_create_set && remote_close_set &&
               remote_hash_file;
    }
    std::string LastError(DepotSession s) {
        char buf[512];
        get_last_error(s, buf, sizeof buf);
        return buf;
    }
    std::string Download(DepotSession s, const std::string& path) {
        if (!download_file(s, path.c_str())) return "<failed>";
        std::string out;
        const void* data = nullptr;
        int count = 0;
        while (get_download_data(s, &data, &count) && count > 0)
            out.append(static_cast<const char*>(data), size_t(count));
        return out;
    }

    void* handle = nullptr;
    remote_begin_session_fn remote_begin_session = nullptr;
    remote_hash_file_fn remote_hash_file = nullptr;
    remote_end_session_fn remote_end_session = nullptr;
    upload_fileex_fn upload_fileex = nullptr;
    file_checkex_fn file_checkex = nullptr;
    get_last_error_fn get_last_error = nullptr;
    remote_create_file_fn remote_create_file = nullptr;
    remote_write_file_fn remote_write_file = nullptr;
    remote_close_file_fn remote_close_file = nullptr;
    remote_sync_sqlserver_fn remote_sync_sqlserver = nullptr;
    download_file_fn download_file = nullptr;
    get_download_data_fn get_download_data = nullptr;
    remote_delete_expired_files_fn remote_delete_expired_files = nullptr;
    remote_create_set_fn remote_create_set = nullptr;
    remote_close_set_fn remote_close_set = nullptr;
};

// A relay between a client and the server that records every frame in order.
class FrameRecorder {
public:
    struct Frame {
        char from;  // 'C' or 'S'
        int length;
        std::string payload;
    };
    // hidden: a command keyword the server is not to hear (it gets another of the same length),
    // so that the server answers as one that does not know the command.
    explicit FrameRecorder(int serverPort, std::string hidden = std::string())
        : serverPort_(serverPort), hidden_(std::move(hidden)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listen_, 1);
        socklen_t len = sizeof addr;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~FrameRecorder() {
        thread_.join();
        close(listen_);
    }
    int Port() const { return port_; }
    std::vector<Frame> Frames() {
        std::lock_guard<std::mutex> g(lock_);
        return frames_;
    }

private:
    static bool ReadN(int fd, void* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = recv(fd, static_cast<char*>(buf) + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    void Pump(int from, int to, char tag) {
        for (;;) {
            uint32_t word;
            if (!ReadN(from, &word, 4)) break;
            int len = int(ntohl(word));
            std::string payload(len > 0 ? size_t(len) : 0, '\0');
            if (len > 0 && !ReadN(from, payload.data(), payload.size())) break;
            if (tag == 'C' && !hidden_.empty() && payload.rfind(hidden_ + " ", 0) == 0)
                payload.replace(0, hidden_.size(), std::string(hidden_.size(), 'z'));
            {
                std::lock_guard<std::mutex> g(lock_);
                frames_.push_back({tag, len, payload});
            }
            send(to, &word, 4, MSG_NOSIGNAL);
            if (len > 0) send(to, payload.data(), payload.size(), MSG_NOSIGNAL);
        }
        shutdown(to, SHUT_WR);
    }
    void Run() {
        int client = accept(listen_, nullptr, nullptr);
        int server = ConnectLoopback(serverPort_);
        std::thread up([&] { Pump(client, server, 'C'); });
        Pump(server, client, 'S');
        up.join();
        close(client);
        close(server);
    }

    int serverPort_;
    std::string hidden_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<Frame> frames_;
};

}  // namespace

TEST_F(DepotTest, ClientLibraryExportsAndReportsErrors) {
    DepotLink link;
    ASSERT_TRUE(link.Complete()) << dlerror();
    EXPECT_EQ(link.remote_begin_session("127.0.0.1", depot_->Port(), "backup", "wrong"), nullptr);
    EXPECT_NE(link.LastError(nullptr).find("wrong password"), std::string::npos) << link.LastError(nullptr);
    EXPECT_EQ(link.remote_begin_session("127.0.0.1", depot_->Port(), "nobody", "x"), nullptr);
    EXPECT_NE(link.LastError(nullptr).find("not authorized"), std::string::npos);
    EXPECT_EQ(link.remote_begin_session("127.0.0.1", depot_->Port(), "two words", "x"), nullptr);

    DepotSession s = link.remote_begin_session("127.0.0.1", depot_->Port(), "Admin", "pw2");
    ASSERT_NE(s, nullptr) << link.LastError(nullptr);
    EXPECT_EQ(link.remote_write_file(s, "x", 1), -2);
    EXPECT_EQ(link.download_file(s, "/none.bk"), 0);
    EXPECT_EQ(link.LastError(s), "File dosen't exists! Failed");
    EXPECT_EQ(link.remote_create_file(s, "/../x.bk"), 0);
    EXPECT_EQ(link.LastError(s), "failed to create file");

    // upload_fileex stamps the local file's time; file_checkex then finds nothing new.
    std::string local = dir_ + "local file.bk";
    std::string data = RandomBytes(333333, 9);
    quendel::AtomicWriteFile(local, data);
    SetMtime(local, (time(nullptr) - 3600) & ~time_t(1));  // even: stored without rounding
    // A call that succeeds leaves no error of an earlier call behind; "as new" is told as the
    // server said it.
    EXPECT_EQ(link.file_checkex(s, local.c_str(), "/up/local file.bk"), 1);
    EXPECT_EQ(link.LastError(s), "");
    EXPECT_EQ(link.upload_fileex(s, local.c_str(), "/up/local file.bk"), 1) << link.LastError(s);
    EXPECT_EQ(ReadFile(Root() + "up/local file.bk"), data);
    EXPECT_EQ(link.file_checkex(s, local.c_str(), "/up/local file.bk"), 0);
    EXPECT_EQ(link.LastError(s), "old file , don't send");
    EXPECT_EQ(link.Download(s, "/up/local file.bk"), data);
    EXPECT_EQ(link.Download(s, "/up/local file.bk"), data);

    SetMtime(Root() + "up/local file.bk", time(nullptr) - 9 * 86400);
    EXPECT_EQ(link.remote_delete_expired_files(s, "/up/", "*.bk", 7), 1);
    EXPECT_FALSE(fs::exists(Root() + "up/local file.bk"));
    EXPECT_EQ(link.remote_delete_expired_files(s, "/gone/", "*.bk", 7), 0);
    EXPECT_EQ(link.LastError(s), "failed to list directory");
    link.remote_end_session(s);
}

// A backup set whose header is complete only at its end: createset stores it only with the head
// the client sends after the data (head signal, head frame, end signal), written over its start.
TEST_F(DepotTest, CreateSetStoresTheSetOnlyWithItsCompletedHead) {
    const std::string data = RandomBytes(250000, 21);
    const std::string head = RandomBytes(2048, 22);
    auto sendSet = [&](RawClient& c, const std::string& path, const std::string* withHead) {
        c.Send("createset " + path);
        EXPECT_EQ(c.Receive(), "1ok set creation");
        for (size_t at = 0; at < data.size(); at += 102400) {
            const std::string part = data.substr(at, 102400);
            c.S().SendFrame(part.data(), int(part.size()));
        }
        if (withHead != nullptr) {
            c.S().SendSignal(-4);
            c.S().SendFrame(withHead->data(), int(withHead->size()));
        }
        c.S().SendSignal(-1);
        int r = 0;
        c.Receive(&r);
        return r == -1;
    };
    {
        auto c = LoggedIn();
        ASSERT_TRUE(sendSet(*c, "/sets/a.bk", &head));
        EXPECT_EQ(ReadFile(Root() + "sets/a.bk"), head + data.substr(head.size()));
    }
    {
        auto c = LoggedIn();  // no head: no set, and no end signal for the client
        EXPECT_FALSE(sendSet(*c, "/sets/b.bk", nullptr));
        EXPECT_TRUE(depot_->WaitForLog("> Failed to store file /sets/b.bk : the client ended the "
                                       "set without its header (250000 bytes received, earlier "
                                       "file kept) "));
        EXPECT_FALSE(fs::exists(Root() + "sets/b.bk"));
    }
    {
        auto c = LoggedIn();  // a head longer than the set
        const std::string tooLong = RandomBytes(data.size() + 1, 23);
        c->Send("createset /sets/c.bk");
        EXPECT_EQ(c->Receive(), "1ok set creation");
        c->S().SendFrame(data.data(), 1000);
        c->S().SendSignal(-4);
        c->S().SendFrame(tooLong.data(), 2048);
        c->S().SendSignal(-1);
        int r = 0;
        c->Receive(&r);
        EXPECT_NE(r, -1);
        EXPECT_FALSE(fs::exists(Root() + "sets/c.bk"));
    }
    // createfile knows no head: a signal ends its data as before.
    auto c = LoggedIn();
    c->Send("createfile /plain.bk");
    EXPECT_EQ(c->Receive(), "1ok file creation");
    ASSERT_TRUE(SendData(*c, data));
    EXPECT_EQ(ReadFile(Root() + "plain.bk"), data);
}

// Through the client library; a server that does not know createset (one older than the
// client: the relay keeps the keyword from it) fails the set at its creation, saying so.
TEST_F(DepotTest, TheClientLibrarySendsSetsWithTheirHeadAndAnOldServerRefusesThemClearly) {
    DepotLink link;
    ASSERT_TRUE(link.Complete()) << dlerror();
    const std::string data = RandomBytes(300000, 24);
    const std::string head = RandomBytes(2048, 25);
    DepotSession s = link.remote_begin_session("127.0.0.1", depot_->Port(), "backup", "secret");
    ASSERT_NE(s, nullptr) << link.LastError(nullptr);
    ASSERT_EQ(link.remote_create_set(s, "/sets/d.bk"), 1) << link.LastError(s);
    ASSERT_EQ(link.remote_write_file(s, data.data(), int(data.size())), int(data.size()));
    EXPECT_EQ(link.remote_close_file(s), 0);  // a set ends with its head
    EXPECT_NE(link.LastError(s).find("remote_close_set"), std::string::npos) << link.LastError(s);
    ASSERT_EQ(link.remote_close_set(s, head.data(), int(head.size())), 1) << link.LastError(s);
    EXPECT_EQ(ReadFile(Root() + "sets/d.bk"), head + data.substr(head.size()));
    EXPECT_EQ(link.remote_close_set(s, head.data(), int(head.size())), 0);
    link.remote_end_session(s);

    FrameRecorder older(depot_->Port(), "createset");
    s = link.remote_begin_session("127.0.0.1", older.Port(), "backup", "secret");
    ASSERT_NE(s, nullptr) << link.LastError(nullptr);
    EXPECT_EQ(link.remote_create_set(s, "/sets/e.bk"), 0);
    EXPECT_NE(link.LastError(s).find("did not answer \"createset\""), std::string::npos)
        << link.LastError(s);
    EXPECT_NE(link.LastError(s).find("update Depot"), std::string::npos);
    link.remote_end_session(s);
    EXPECT_FALSE(fs::exists(Root() + "sets/e.bk"));
}

TEST_F(DepotTest, RecordedClientSessionMatchesTheExchangeFrameForFrame) {
    DepotLink link;
    ASSERT_TRUE(link.Complete());
    std::string local = dir_ + "src.bk";
    quendel::AtomicWriteFile(local, RandomBytes(1000, 10));
    SetMtime(local, 1893456007);  // an odd second, far ahead
    std::string data = RandomBytes(150000, 11);
    {
        FrameRecorder rec(depot_->Port());
        DepotSession s = link.remote_begin_session("127.0.0.1", rec.Port(), "backup", "secret");
        ASSERT_NE(s, nullptr) << link.LastError(nullptr);
        ASSERT_EQ(link.remote_create_file(s, "/r/a b.bk"), 1);
        ASSERT_EQ(link.remote_write_file(s, data.data(), 50000), 50000);
        ASSERT_EQ(link.remote_write_file(s, data.data() + 50000, 100000), 100000);
        ASSERT_EQ(link.remote_close_file(s), 1);
        EXPECT_EQ(link.file_checkex(s, local.c_str(), "/r/a b.bk"), 1);
        EXPECT_EQ(link.upload_fileex(s, local.c_str(), "/r/c d.bk"), 1);
        EXPECT_EQ(link.Download(s, "/r/a b.bk"), data);
        EXPECT_EQ(link.remote_delete_expired_files(s, "/r/", "*.bk", 3000), 1);
        link.remote_end_session(s);
        EXPECT_TRUE(WaitUntil([&] {
            auto f = rec.Frames();
            return !f.empty() && f.back().from == 'C' && f.back().length == -1;
        }));
        std::vector<FrameRecorder::Frame> frames = rec.Frames();

        std::string stamp = quendel::FormatDateTime(quendel::FromTimeT(1893456007));
        stamp[10] = '\x01';
        const std::string any = "\x02";  // marker: payload checked separately
        std::vector<FrameRecorder::Frame> expected = {
            {'C', 21, "Hello backup calling\n"},
            {'S', -2, any},  // auth cram-md5 <...>\n
            {'C', 22, any},
            {'S', 13, "1000 OK auth\n"},
            {'C', -2, any},  // auth cram-md5 <...>\n
            {'S', 23, any},
            {'C', 13, "1000 OK auth\n"},
            {'S', 8, "1000 OK:"},
            {'C', 20, "createfile /r/a b.bk"},
            {'S', 17, "1ok file creation"},
            {'C', 102400, data.substr(0, 102400)},
            {'C', 47600, data.substr(102400)},
            {'C', -1, ""},
            {'S', -1, ""},
            {'C', -2, "filecheck /r/a\x01" "b.bk " + stamp},
            {'S', 29, "1A new file , please send it!"},
            {'C', -2, "fileupload /r/c\x01" "d.bk " + stamp},
            {'S', 17, "1ok file creation"},
            {'C', 1000, any},
            {'C', -1, ""},
            {'S', -1, ""},
            {'C', -2, "filedownload /r/a\x01" "b.bk"},
            {'S', 37, "1ok file opened  ,begin to send data!"},
            {'C', 0, ""}, {'S', 65536, data.substr(0, 65536)},
            {'C', 0, ""}, {'S', 65536, data.substr(65536, 65536)},
            {'C', 0, ""}, {'S', 18928, data.substr(131072)},
            {'C', 0, ""}, {'S', -1, ""},
            {'C', 17, "del /r/ *.bk 3000"},
            {'S', 5, "1done"},
            {'C', -1, ""},
        };
        ASSERT_EQ(frames.size(), expected.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto& got = frames[i];
            const auto& want = expected[i];
            EXPECT_EQ(got.from, want.from) << "frame " << i;
            if (want.length != -2) {
                EXPECT_EQ(got.length, want.length) << "frame " << i;
            }
            if (want.payload != any) {
                EXPECT_EQ(got.payload, want.payload) << "frame " << i;
            }
        }
        EXPECT_TRUE(IsChallengeLine(frames[1].payload)) << frames[1].payload;
        EXPECT_TRUE(IsChallengeLine(frames[4].payload)) << frames[4].payload;
        std::string serverChallenge = frames[1].payload.substr(14, frames[1].payload.size() - 15);
        std::string clientChallenge = frames[4].payload.substr(14, frames[4].payload.size() - 15);
        std::string key = quendel::Md5Hex("secret");
        EXPECT_EQ(frames[2].payload, quendel::ChallengeResponse(key, serverChallenge));
        EXPECT_EQ(frames[5].payload, quendel::ChallengeResponse(key, clientChallenge) + std::string(1, '\0'));
    }
    EXPECT_EQ(ReadFile(Root() + "r/a b.bk"), data);
    EXPECT_EQ(Mtime(Root() + "r/c d.bk"), 1893456006);
}

TEST_F(DepotTest, FiftyConcurrentSessionsMoveTheirOwnFiles) {
    DepotLink link;
    ASSERT_TRUE(link.Complete());
    constexpr int kSessions = 50;
    std::atomic<int> good{0};
    std::vector<std::string> failures(kSessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
        threads.emplace_back([&, i] {
            std::string data = RandomBytes(150000 + size_t(i) * 7919, 100 + unsigned(i));
            std::string path = "/load/s" + std::to_string(i) + "/file " + std::to_string(i) + ".bk";
            DepotSession s = link.remote_begin_session("127.0.0.1", depot_->Port(), "backup", "secret");
            if (!s) {
                failures[i] = "login: " + link.LastError(nullptr);
                return;
            }
            bool ok = link.remote_create_file(s, path.c_str()) == 1;
            for (size_t at = 0; ok && at < data.size(); at += 40000) {
                int n = int(std::min<size_t>(40000, data.size() - at));
                ok = link.remote_write_file(s, data.data() + at, n) == n;
            }
            ok = ok && link.remote_close_file(s) == 1;
            std::string back = ok ? link.Download(s, path) : "";
            if (!ok || back != data) failures[i] = "transfer: " + link.LastError(s);
            else ++good;
            link.remote_end_session(s);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kSessions; ++i) EXPECT_EQ(failures[i], "") << "session " << i;
    EXPECT_EQ(good.load(), kSessions);
    for (int i = 0; i < kSessions; ++i)
        EXPECT_EQ(ReadFile(Root() + "load/s" + std::to_string(i) + "/file " + std::to_string(i) + ".bk"),
                  RandomBytes(150000 + size_t(i) * 7919, 100 + unsigned(i)));
    auto c = LoggedIn();  // still serving
}

// ---- hashfile -----------------------------------------------------------------------------

namespace {

quendel::SetDigest DigestOf(const std::string& bytes) {
    quendel::SetDigester digester;
    digester.Append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return digester.Finish();
}

}  // namespace

// The server reads a stored file once where it lies: its size, the set digest's three parts and
// the walk of its framing, which finds a damaged chunk header or a cut set without a key.
TEST_F(DepotTest, HashFileAnswersTheDigestAndFramingOfAStoredFile) {
    quendel::test::SetRecipe recipe;
    recipe.encrypt = true;
    recipe.password = "pw";
    const std::string set = quendel::test::MakeSetBytes(recipe);
    ASSERT_GT(set.size(), 300000u);
    std::string badHeader = set;
    badHeader[2048] ^= 0x01;  // the first chunk's marker
    struct Case {
        const char* name;
        std::string bytes;
        const char* framing;
    } cases[] = {
        {"sound.bk", set, "ok"},
        {"marker.bk", badHeader, "bad"},
        {"cut.bk", set.substr(0, set.size() - 100), "bad"},
        {"plain.bk", RandomBytes(1000, 31), "unknown"},
        {"empty.bk", "", "unknown"},
    };
    auto c = LoggedIn();
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        fs::create_directories(Root() + "sets");
        quendel::AtomicWriteFile(Root() + "sets/" + one.name, one.bytes);
        c->Send(std::string("hashfile /sets/") + one.name);
        const std::string reply = c->Receive();
        ASSERT_EQ(reply.substr(0, 1), "1") << reply;
        quendel::HashFileAnswer answer;
        ASSERT_TRUE(quendel::ParseHashAnswer(reply.substr(1), &answer)) << reply;
        const quendel::SetDigest expected = DigestOf(one.bytes);
        EXPECT_EQ(answer.size, one.bytes.size());
        EXPECT_EQ(answer.head, expected.head);
        EXPECT_EQ(answer.body, expected.body);
        EXPECT_EQ(answer.sha256, expected.digest);
        EXPECT_EQ(answer.framing, one.framing) << answer.detail;
        EXPECT_EQ(answer.detail.empty(), std::string(one.framing) == "ok") << answer.detail;
    }
    EXPECT_TRUE(depot_->WaitForLog("> Hashing file : /sets/sound.bk ... ... "));
    EXPECT_TRUE(depot_->WaitForLog("> OK size = " + std::to_string(set.size()) + " sha256 = " +
                                   DigestOf(set).digest + " framing ok "));
}

// Nothing outside the root, nothing through a link (not even one inside the root), and no file
// an upload is replacing.
TEST_F(DepotTest, HashFileRefusesLinksPathsOutsideTheRootAndFilesBeingWritten) {
    fs::create_directories(Root() + "sets");
    quendel::AtomicWriteFile(Root() + "sets/a.bk", RandomBytes(5000, 32));
    quendel::AtomicWriteFile(dir_ + "outside.bk", RandomBytes(5000, 33));
    fs::create_symlink(Root() + "sets/a.bk", Root() + "sets/inside-link.bk");
    fs::create_symlink(dir_ + "outside.bk", Root() + "sets/outside-link.bk");
    fs::create_directory_symlink(Root() + "sets", Root() + "linkdir");
    auto c = LoggedIn();
    for (const char* path : {"/sets/inside-link.bk", "/sets/outside-link.bk", "/linkdir/a.bk",
                             "/../outside.bk", "/sets/missing.bk", "/sets"}) {
        SCOPED_TRACE(path);
        c->Send(std::string("hashfile ") + path);
        EXPECT_EQ(c->Receive(), "0File dosen't exists! Failed");
    }
    // An upload of a new a.bk holds the name: the old file is not hashed meanwhile.
    auto writer = LoggedIn();
    writer->Send("createfile /sets/a.bk");
    ASSERT_EQ(writer->Receive(), "1ok file creation");
    c->Send("hashfile /sets/a.bk");
    EXPECT_EQ(c->Receive(), "0cannot hash the file: the file is being written");
    const std::string fresh = RandomBytes(7000, 34);
    ASSERT_TRUE(SendData(*writer, fresh));
    c->Send("hashfile /sets/a.bk");
    const std::string reply = c->Receive();
    quendel::HashFileAnswer answer;
    ASSERT_TRUE(quendel::ParseHashAnswer(reply.substr(1), &answer)) << reply;
    EXPECT_EQ(answer.sha256, DigestOf(fresh).digest);
    EXPECT_TRUE(depot_->WaitForLog("> Cannot hash /sets/a.bk: the file is being written "));
}

// Through the client library: the answer, the server's refusal, and a server older than the
// command, told apart at once (no wait for a reply that never comes), the session still usable.
TEST_F(DepotTest, TheClientLibraryHashesFilesAndTellsAServerThatCannot) {
    DepotLink link;
    ASSERT_TRUE(link.Complete()) << dlerror();
    fs::create_directories(Root() + "sets");
    const std::string data = RandomBytes(250000, 35);
    quendel::AtomicWriteFile(Root() + "sets/b c.bk", data);
    char text[4096];
    for (bool older : {false, true}) {
        SCOPED_TRACE(older ? "older server" : "server");
        FrameRecorder relay(depot_->Port(), older ? "hashfile" : "");
        DepotSession s = link.remote_begin_session("127.0.0.1", relay.Port(), "backup", "secret");
        ASSERT_NE(s, nullptr) << link.LastError(nullptr);
        if (older) {
            EXPECT_EQ(link.remote_hash_file(s, "/sets/b c.bk", text, sizeof text), -1);
            EXPECT_NE(link.LastError(s).find("cannot check remotely"), std::string::npos)
                << link.LastError(s);
        } else {
            ASSERT_EQ(link.remote_hash_file(s, "/sets/b c.bk", text, sizeof text), 1)
                << link.LastError(s);
            quendel::HashFileAnswer answer;
            ASSERT_TRUE(quendel::ParseHashAnswer(text, &answer)) << text;
            EXPECT_EQ(answer.sha256, DigestOf(data).digest);
            EXPECT_EQ(answer.framing, "unknown");
            EXPECT_EQ(link.remote_hash_file(s, "/sets/none.bk", text, sizeof text), 0);
            EXPECT_EQ(link.LastError(s), "File dosen't exists! Failed");
        }
        // Every reply was read: the next command gets its own.
        EXPECT_EQ(link.Download(s, "/sets/b c.bk"), data);
        link.remote_end_session(s);
    }
}
