// The server's pieces that need no connection: command tokens, path confinement, the user
// list, the log queue and the log files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "DepotFixture.h"
#include "core/FileUtil.h"
#include "core/Wait.h"
#include "depot/server/Commands.h"
#include "depot/server/DepotConfig.h"
#include "depot/server/LogHub.h"
#include "depot/server/LogView.h"

using namespace quendel;
namespace fs = std::filesystem;

TEST(ParseCommand, SplitsTokensKeywordsAndValues) {
    UAContext ctx;
    ctx.commandText = "fileupload  a\\ b \"c d\" k=v k2=\"x y\" k3= \r\n  ";
    ParseCommand(&ctx);
    EXPECT_EQ(ctx.workingCopy, "fileupload  a\\ b \"c d\" k=v k2=\"x y\" k3=");
    ASSERT_EQ(ctx.argc, 6);
    EXPECT_EQ(ctx.keywords[0], "fileupload");
    EXPECT_EQ(ctx.keywords[1], "a b");
    EXPECT_EQ(ctx.keywords[2], "c d");
    EXPECT_EQ(ctx.keywords[3], "k");
    EXPECT_EQ(ctx.values[3], "v");
    EXPECT_EQ(ctx.keywords[4], "k2");
    EXPECT_EQ(ctx.values[4], "x y");
    // A key with nothing after '=' still counts as a token, with an empty value.
    EXPECT_EQ(ctx.values[5], "");

    ctx.commandText = "x=" + std::string(200, 'v');
    ParseCommand(&ctx);
    // A value is cut to 127 characters: the 200 'v's come back as 127.
    EXPECT_EQ(ctx.values[0].size(), 127u);

    std::string many;
    for (int i = 0; i < 40; ++i) many += "t" + std::to_string(i) + " ";
    ctx.commandText = many;
    ParseCommand(&ctx);
    // Tokens past the thirtieth are dropped: 40 words give argc 30.
    EXPECT_EQ(ctx.argc, 30);

    ctx.commandText = "\n";  // the first character always stays
    ParseCommand(&ctx);
    EXPECT_EQ(ctx.workingCopy, "\n");
}

// DispatchCommand returns Done without running any handler when nothing matches; matching is
// case-sensitive, so "FileUpload" is not taken for "fileupload". Empty and blank lines take the
// same path.
TEST(ParseCommand, UnknownOrMiscasedKeywordGetsNoReply) {
    UAContext ctx;  // no stream: a handler run would crash
    for (const char* text : {"FileUpload a b", "bogus", "", "   ", "syncsqlserver a b 1 1 1 c d"}) {
        ctx.commandText = text;
        ParseCommand(&ctx);
        EXPECT_EQ(DispatchCommand(&ctx), CommandOutcome::Done) << text;
    }
}

// ScanTokens requires the text to begin with the keyword, then reads up to count tokens, each
// bounded by its entry in limits. It returns how many it read; tooLong reports a token that
// reached its limit.
TEST(ScanTokens, FollowsTheScanRules) {
    std::string tok[3];
    const int limits[3] = {260, 52, 64};
    bool tooLong = false;
    EXPECT_EQ(ScanTokens("del /a/ *.bk 7", "del", 3, limits, tok, &tooLong), 3);
    EXPECT_EQ(tok[0], "/a/");
    EXPECT_EQ(tok[2], "7");
    // Tabs and newlines separate tokens as blanks do; only two tokens follow the keyword here.
    EXPECT_EQ(ScanTokens("del\t/a/\n*.bk", "del", 3, limits, tok, &tooLong), 2);
    // The keyword must start the text: one leading blank gives 0.
    EXPECT_EQ(ScanTokens(" del /a/ *.bk 7", "del", 3, limits, tok, &tooLong), 0);
    EXPECT_EQ(ScanTokens("del " + std::string(259, 'p') + " d 1", "del", 3, limits, tok, &tooLong), 3);
    EXPECT_FALSE(tooLong);
    // 259 characters stayed under the first limit of 260; 260 meets it, which sets tooLong while
    // all three tokens are still counted.
    EXPECT_EQ(ScanTokens("del " + std::string(260, 'p') + " d 1", "del", 3, limits, tok, &tooLong), 3);
    EXPECT_TRUE(tooLong);
}

// Only the "YYYY-MM-DD hh:mm:ss" form is read; words fail, and so do out-of-range fields such as
// month 13 or day 40.
TEST(ParseClientDate, ReadsTheIsoForm) {
    double v = 0;
    EXPECT_TRUE(ParseClientDate("2026-03-04 05:06:07", &v));
    EXPECT_FALSE(ParseClientDate("yesterday", &v));
    EXPECT_FALSE(ParseClientDate("2026-13-40 05:06:07", &v));
}

// MapClientPath puts every client path under root. Backslashes become slashes, a drive letter
// becomes a directory of that letter, a leading double backslash is dropped, and "." and ".." are
// resolved. A ".." that would climb above root makes the call fail, so "/a/../../etc/passwd" is
// refused. Empty and "/" map to root itself.
TEST(MapClientPath, ConfinesEveryPathToTheRoot) {
    const std::string root = "/srv/depot/";
    struct Case {
        const char* client;
        const char* mapped;  // nullptr: refused
    } cases[] = {
        {"/backups/x.bk", "/srv/depot/backups/x.bk"},
        {"D:\\backups\\x.bk", "/srv/depot/D/backups/x.bk"},
        {"d:/b/", "/srv/depot/d/b/"},
        {"x.bk", "/srv/depot/x.bk"},
        {"a/./b/../c.bk", "/srv/depot/a/c.bk"},
        {"\\\\server\\share\\f", "/srv/depot/server/share/f"},
        {"../etc/passwd", nullptr},
        {"/a/../../etc/passwd", nullptr},
        {"C:\\..\\..\\x", nullptr},
        {"/", "/srv/depot/"},
        {"", "/srv/depot/"},
    };
    for (const Case& c : cases) {
        std::string mapped;
        bool ok = MapClientPath(root, c.client, &mapped);
        // A null mapped entry means the path must be refused; the output is not checked then.
        if (c.mapped) {
            EXPECT_TRUE(ok) << c.client;
            EXPECT_EQ(mapped, c.mapped) << c.client;
        } else {
            EXPECT_FALSE(ok) << c.client;
        }
    }
    // ClientDirectoryOf keeps the text up to and including its last backslash or a drive's colon;
    // with neither, it gives "".
    EXPECT_EQ(ClientDirectoryOf("D:\\b\\x.bk"), "D:\\b\\");
    EXPECT_EQ(ClientDirectoryOf("D:x.bk"), "D:");
    EXPECT_EQ(ClientDirectoryOf("x.bk"), "");
}

// FindUserPassword compares the name byte for byte with the userN entries in [users] and returns
// the matching privateN; a missing file gives false. Without a file, LoadDepotSettings falls back
// to port 8054 and root <data dir>depot/.
TEST(DepotConfig, UsersAreFoundCaseSensitivelyAmongCountHalfKeys) {
    std::string dir = depottest::MakeTempDir("depot-conf");
    AtomicWriteFile(dir + "server.conf",
                    "[server]\nport=9001\n[users]\nuser0=Backup\nprivate0=pw0\nuser1=ops\nprivate1=pw1\n"
                    "user2=lonely\n",
                    0600);
    std::string pw;
    EXPECT_TRUE(FindUserPassword(dir + "server.conf", "Backup", &pw));
    EXPECT_EQ(pw, "pw0");
    EXPECT_FALSE(FindUserPassword(dir + "server.conf", "backup", &pw));
    EXPECT_TRUE(FindUserPassword(dir + "server.conf", "ops", &pw));
    EXPECT_EQ(pw, "pw1");
    // Five keys: two users are considered, the third name is never looked at.
    EXPECT_FALSE(FindUserPassword(dir + "server.conf", "lonely", &pw));
    EXPECT_FALSE(FindUserPassword(dir + "missing.conf", "ops", &pw));

    DepotSettings s = LoadDepotSettings(dir);
    EXPECT_EQ(s.port, 9001);
    EXPECT_EQ(s.root, dir + "depot/");
    DepotSettings none = LoadDepotSettings(dir + "nothing-here");
    EXPECT_EQ(none.port, 8054);
    fs::remove_all(dir);
}

// ServerValueWithoutComment trims blanks. It drops a ';' or '#' comment only when a blank or tab
// comes before it.
TEST(DepotConfig, InlineCommentsAreNotPartOfTheValues) {
    // The README's example, as an administrator copies it.
    const std::string readmeExample =
        "[server]\n"
        "port=8054          ; 0 lets the kernel choose; the banner line \"Listening on port N\" names it\n"
        "address=127.0.0.1  ; listen address, empty = every interface\n"
        "root=/srv/depot    ; storage root, default <data dir>/depot; every client path stays inside it\n"
        "peruserdirs=1      ; each account keeps its sets in <root>/<account>/ and reaches no other's\n"
        "idletimeout=300    ; seconds a connection may send nothing before it is closed (0: never);\n"
        "                   ; scaled by QUENDEL_TIME_SCALE\n"
        "uploadidletimeout=3600 ; the same while an upload of a logged-in user waits for its data\n"
        "                   ; (a backup waiting for SQL Server to start sending); scaled likewise\n"
        "maxsessions=500    ; connections beyond this many are closed at once\n"
        "[users]\n"
        "user0=backup\n"
        "private0=secret ;not a comment in a password\n";
    std::string dir = depottest::MakeTempDir("depot-comments");
    AtomicWriteFile(dir + "server.conf", readmeExample, 0600);
    const DepotSettings s = LoadDepotSettings(dir);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.port, 8054);
    EXPECT_EQ(s.address, "127.0.0.1");
    // A root written without a trailing slash gets one.
    EXPECT_EQ(s.root, "/srv/depot/");
    EXPECT_TRUE(s.perUserDirs);
    // Timeouts are read in seconds, multiplied to milliseconds, passed through ScaledMs and kept
    // at 1 ms or more.
    EXPECT_EQ(s.idleTimeoutMs, std::max<int64_t>(1, ScaledMs(300 * 1000)));
    EXPECT_EQ(s.uploadIdleTimeoutMs, std::max<int64_t>(1, ScaledMs(3600 * 1000)));
    EXPECT_EQ(s.maxSessions, 500);
    // Passwords are taken as written: the login compares every byte.
    std::string pw;
    ASSERT_TRUE(FindUserPassword(dir + "server.conf", "backup", &pw));
    EXPECT_EQ(pw, "secret ;not a comment in a password");

    const struct {
        const char* value;
        const char* meant;
    } cases[] = {
        {"store    ; storage root, default <data dir>/depot", "store"},
        {"127.0.0.1\t# tab then hash", "127.0.0.1"},
        {"  spaced  ", "spaced"},
        {"a;b", "a;b"},  // no blank before it: part of the value
        {"x#y", "x#y"},
        {"; only a comment", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ServerValueWithoutComment(c.value), c.meant) << c.value;
    fs::remove_all(dir);
}

// A bad value gives an error that starts with "server.conf [server] " and quotes key=value as
// written. The rules: port a whole number 0 to 65535; address a dotted IPv4 address with nothing
// after it; peruserdirs 0 or 1; idletimeout not negative; maxsessions at least 1.
TEST(DepotConfig, ValuesThatCannotBeMeantAsWrittenAreRefusedWithTheKey) {
    std::string dir = depottest::MakeTempDir("depot-badconf");
    const struct {
        const char* server;
        const char* error;  // a part of the reason; "" when the file is good
    } cases[] = {
        {"port=0\n", ""},
        {"port=80x\n", "port=80x is not a whole number from 0 to 65535"},
        {"port=70000\n", "port=70000 is not a whole number from 0 to 65535"},
        {"address=localhost\n", "address=localhost is not an IPv4 address"},
        {"address=127.0.0.1 x\n", "address=127.0.0.1 x is not an IPv4 address"},
        {"peruserdirs=yes\n", "peruserdirs=yes is not a whole number from 0 to 1"},
        {"idletimeout=-1\n", "idletimeout=-1 is not a whole number"},
        {"maxsessions=0\n", "maxsessions=0 is not a whole number from 1"},
    };
    for (const auto& c : cases) {
        AtomicWriteFile(dir + "server.conf", std::string("[server]\n") + c.server, 0600);
        const DepotSettings s = LoadDepotSettings(dir);
        if (*c.error == 0) {
            EXPECT_EQ(s.error, "") << c.server;
        } else {
            EXPECT_NE(s.error.find(c.error), std::string::npos) << c.server << " -> " << s.error;
            // rfind from position 0 can only match at the start, so this checks the prefix.
            EXPECT_EQ(s.error.rfind("server.conf [server] ", 0), 0u) << s.error;
        }
    }
    fs::remove_all(dir);
}

// WriteDefaultServerConf creates server.conf with mode 0600 and peruserdirs on. When the file
// exists, it returns false and leaves it as is. A file without the key leaves perUserDirs off, so
// the accounts share the root.
TEST(DepotConfig, ANewInstallationKeepsAccountsApartAnOldConfSharesTheRoot) {
    std::string dir = depottest::MakeTempDir("depot-newconf");
    // No server.conf yet: Depot writes one that keeps the accounts apart, readable by it alone.
    EXPECT_TRUE(WriteDefaultServerConf(dir));
    struct stat st{};
    ASSERT_EQ(stat((dir + "server.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DepotSettings fresh = LoadDepotSettings(dir);
    EXPECT_TRUE(fresh.perUserDirs);
    EXPECT_EQ(fresh.port, 8054);
    // An existing file is never rewritten, with or without the key.
    AtomicWriteFile(dir + "server.conf", "[server]\nport=9001\n[users]\nuser0=a\nprivate0=b\n", 0600);
    EXPECT_FALSE(WriteDefaultServerConf(dir));
    EXPECT_EQ(depottest::ReadFile(dir + "server.conf"), "[server]\nport=9001\n[users]\nuser0=a\nprivate0=b\n");
    EXPECT_FALSE(LoadDepotSettings(dir).perUserDirs);
    AtomicWriteFile(dir + "server.conf", "[server]\nPerUserDirs=0\n", 0600);
    EXPECT_FALSE(LoadDepotSettings(dir).perUserDirs);
    fs::remove_all(dir);
}

// AccountDirectoryName keeps letters, digits, '-', '_' and inner dots. Any other byte becomes '%'
// plus two uppercase hex digits: a leading dot, a slash, a backslash, '%' itself, and each UTF-8
// byte, so "müller" gives "m%C3%BCller". Only the first dot of ".." is escaped, and an empty name
// becomes "%".
TEST(DepotConfig, AccountDirectoriesAreOneSafeNameEach) {
    const struct {
        const char* user;
        const char* dir;
    } cases[] = {
        {"backup", "backup"},
        {"Backup", "Backup"},  // names are case-sensitive, and so are their directories
        {"ops-2_x.y", "ops-2_x.y"},
        {"..", "%2E."},
        {".", "%2E"},
        {".hidden", "%2Ehidden"},
        {"a/b", "a%2Fb"},
        {"a\\b", "a%5Cb"},
        {"50%", "50%25"},
        {"müller", "m%C3%BCller"},
        {"", "%"},
    };
    for (const auto& c : cases) EXPECT_EQ(AccountDirectoryName(c.user), c.dir) << c.user;
}

TEST(LogFiles, RotateAtFortyFiles) {
    std::string dir = depottest::MakeTempDir("depot-logs");
    EXPECT_EQ(NextLogFileName(dir), dir + "serverlogs/0.log");
    for (int n = 0; n < 40; ++n) AtomicWriteFile(dir + "serverlogs/" + std::to_string(n) + ".log", "file " + std::to_string(n));
    std::string next = NextLogFileName(dir);
    EXPECT_EQ(next, dir + "serverlogs/20.log");
    for (int n = 0; n < 20; ++n) {
        std::string content;
        ASSERT_TRUE(ReadWholeFile(dir + "serverlogs/" + std::to_string(n) + ".log", &content));
        EXPECT_EQ(content, "file " + std::to_string(n + 20));
    }
    for (int n = 20; n < 40; ++n) EXPECT_FALSE(FileExists(dir + "serverlogs/" + std::to_string(n) + ".log"));
    // A directory that cannot be made gives "".
    AtomicWriteFile(dir + "blocker", "x");
    EXPECT_EQ(NextLogFileName(dir + "blocker"), "");
    fs::remove_all(dir);
}

// AddLogLine stores "<", a 19-character timestamp, "> ", the text and one trailing blank:
// 1+19+2+5+1 = 28 characters for "hello", with '>' at index 20.
TEST(LogView, LinesCarryTheTimestampAndSaveOverTheLimit) {
    std::string dir = depottest::MakeTempDir("depot-view");
    LogView view(dir);
    view.AddLogLine("hello");
    ASSERT_EQ(view.Lines().size(), 1u);
    const std::string& line = view.Lines()[0];
    ASSERT_EQ(line.size(), 1 + 19 + 2 + 5 + 1);
    EXPECT_EQ(line[0], '<');
    EXPECT_EQ(line.substr(20), "> hello ");
    // 1001 lines are still held; the lines are written out only when a line arrives while more
    // than 1000 are kept.
    for (int i = 0; i < 1000; ++i) view.AddLogLine("x");
    EXPECT_EQ(view.Lines().size(), 1001u);
    EXPECT_FALSE(FileExists(dir + "serverlogs/0.log"));
    view.AddLogLine("after");  // over 1000: saved and cleared first
    EXPECT_EQ(view.Lines().size(), 1u);
    std::string saved;
    ASSERT_TRUE(ReadWholeFile(dir + "serverlogs/0.log", &saved));
    // Each saved line ends in CR LF.
    EXPECT_EQ(saved.substr(saved.size() - 2), "\r\n");
    EXPECT_NE(saved.find("> hello \r\n"), std::string::npos);
    // Direct lines allow 1500.
    for (int i = 0; i < 1500; ++i) view.AddDirect("d");
    EXPECT_EQ(view.Lines().size(), 1501u);
    view.AddDirect("e");
    EXPECT_EQ(view.Lines().size(), 1u);
    // The second save takes 1.log because 0.log already exists.
    EXPECT_TRUE(FileExists(dir + "serverlogs/1.log"));
    fs::remove_all(dir);
}

// Put returns the slot it wrote, 0 to 9; the eleventh Put wraps to slot 0 and replaces "t0".
TEST(LogQueue, RingOfTenSlots) {
    TLogQueue q;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(q.Put("t" + std::to_string(i)), i);
    EXPECT_EQ(q.Put("again"), 0);
    EXPECT_EQ(q.Read(0), "again");
    EXPECT_EQ(q.Read(9), "t9");

    LogStart();
    MainQueue main;
    LogLine("before attach", 500);  // stored, not posted
    MainEvent e;
    EXPECT_FALSE(main.TryTake(&e));
    LogAttach(&main);
    LogMessage("%s %d", "count", 3);
    LogMessage("%s", "");  // empty: nothing
    ASSERT_TRUE(main.TryTake(&e));
    // LogMessage formats printf-style and posts at level 500; the event names the slot and also
    // holds the text.
    EXPECT_EQ(e.level, 500);
    EXPECT_EQ(LogReadSlot(e.slot), "count 3");
    EXPECT_EQ(e.text, "count 3");
    EXPECT_FALSE(main.TryTake(&e));
    // A burst larger than the ring reaches the main loop whole.
    for (int i = 0; i < 25; ++i) LogMessage("line %d", i);
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(main.TryTake(&e));
        // The check reads e.text, not the slot: 25 lines have gone round the ten slots more than
        // twice.
        EXPECT_EQ(e.text, "line " + std::to_string(i));
    }
    LogShutdown();
    LogLine("after shutdown", 200);  // nothing happens
    EXPECT_FALSE(main.TryTake(&e));
}
