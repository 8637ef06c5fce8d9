#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dbpump/ExecuteWithRetry.h"
#include "dbpump/Pump.h"
#include "dbpump/tests/FakePlatform.h"
#include "core/FileUtil.h"
#include "core/Wait.h"
#include "testsupport/TempDir.h"
#include "testsupport/ThreadState.h"

using namespace quendel;
using namespace quendel::dbpump;
using quendel::dbpump::testing::FakePlatform;
using quendel::dbpump::testing::Gate;

namespace {

struct CallbackLog {
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> calls;
};
CallbackLog* gCallbacks = nullptr;

int RecordCallback(const char* text, int context) {
    std::lock_guard<std::mutex> lock(gCallbacks->mutex);
    gCallbacks->calls.emplace_back(text, context);
    return 1;
}

std::string ReadFile(const std::string& path) {
    std::string content;
    ReadWholeFile(path, &content);
    return content;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

class DbPumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("dbpump-unit-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        setenv("QUENDEL_HOME", dir_.c_str(), 1);
        const char* scale = std::getenv("QUENDEL_TIME_SCALE");
        timeScale_ = scale ? scale : "1";
        gCallbacks = &callbacks_;
    }
    void TearDown() override {
        gCallbacks = nullptr;
        RestoreTimeScale();
        unsetenv("QUENDEL_HOME");
        std::filesystem::remove_all(dir_);
    }
    void RestoreTimeScale() { setenv("QUENDEL_TIME_SCALE", timeScale_.c_str(), 1); }
    std::string Dir() const { return dir_.string() + "/"; }
    std::vector<std::pair<std::string, int>> Callbacks() {
        std::lock_guard<std::mutex> lock(callbacks_.mutex);
        return callbacks_.calls;
    }

    std::filesystem::path dir_;
    std::string timeScale_;
    CallbackLog callbacks_;
    FakePlatform platform_;
};

const char* kConn = "Provider=SQLOLEDB.1;Data Source=.;Integrated Security=SSPI";

}  // namespace

TEST_F(DbPumpTest, RetryCallsTheCallbackAfterEveryFailedAttempt) {
    PumpStatus status;
    status.SetCallback(&RecordCallback, 42);
    EXPECT_STREQ(status.LastError(), "");

    platform_.script = [](const std::string&, std::string* error) {
        *error = "Incorrect syntax near 'nonsense'.";
        return false;
    };
    std::string ignored;
    auto session = platform_.Connect(kConn, &ignored);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ExecuteWithRetry(*session, "nonsense", status));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(5 * ScaledMs(3000)));
    ASSERT_EQ(Callbacks().size(), 5u);
    for (const auto& call : Callbacks()) {
        EXPECT_EQ(call.first, "Incorrect syntax near 'nonsense'.");
        EXPECT_EQ(call.second, 42);
    }
    EXPECT_STREQ(status.LastError(), "Incorrect syntax near 'nonsense'.");
    EXPECT_EQ(platform_.Statements().size(), 5u);
}

TEST_F(DbPumpTest, RetryStopsAtTheFirstSuccessAndNamesSilentFailures) {
    PumpStatus status;
    status.SetCallback(&RecordCallback, 7);
    int attempts = 0;
    platform_.script = [&](const std::string&, std::string*) { return ++attempts == 3; };
    std::string ignored;
    auto session = platform_.Connect(kConn, &ignored);
    EXPECT_TRUE(ExecuteWithRetry(*session, "select 1", status));
    EXPECT_EQ(attempts, 3);
    ASSERT_EQ(Callbacks().size(), 2u);
    EXPECT_EQ(Callbacks()[0].first, "execute sql error!");
    EXPECT_STREQ(status.LastError(), "execute sql error!");

    // Without a callback failures only reach the last error.
    status.SetCallback(nullptr, 0);
    attempts = 0;
    EXPECT_TRUE(ExecuteWithRetry(*session, "select 1", status));
    EXPECT_EQ(Callbacks().size(), 2u);
}

TEST_F(DbPumpTest, LastErrorTextStaysReadableThroughLaterFailures) {
    PumpStatus status;
    status.SetLastError("first");
    const char* first = status.LastError();
    status.SetLastError("second");
    status.ReportFailure("third");
    EXPECT_STREQ(first, "first");
    EXPECT_STREQ(status.LastError(), "third");
}

TEST_F(DbPumpTest, RefusedConnectionFailsEveryOperation) {
    platform_.refuseConnections = true;
    Pump pump(platform_);
    pump.status().SetCallback(&RecordCallback, 1);
    WriteFile(Dir() + "set", "full");
    struct Case {
        const char* name;
        std::function<bool()> call;
    } cases[] = {
        {"backup2file", [&] { return pump.BackupToFile(kConn, "/tmp/x.bak", "db", 1); }},
        {"iexecsql", [&] { return pump.ExecuteStatement(kConn, "select 1"); }},
        {"begin_execsql", [&] { return pump.BeginThreadedStatement(kConn, "select 1"); }},
        {"backup", [&] { return pump.BeginPipeBackup(kConn, "db", 1); }},
        {"syncdb", [&] { return pump.SyncFromFiles(kConn, Dir(), "set", false, false, "", ""); }},
        {"syncdbpipe", [&] { return pump.SyncThroughPipes(kConn, Dir(), "set", false, "t", ""); }},
    };
    for (const auto& c : cases) {
        pump.status().SetLastError("");
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_STREQ(pump.status().LastError(), "failed to connect sql server") << c.name;
    }
    // The failed begin calls left nothing running.
    EXPECT_TRUE(pump.EndThreadedStatement());
    EXPECT_FALSE(pump.EndPipeBackup());
    EXPECT_TRUE(Callbacks().empty());
    EXPECT_TRUE(platform_.Statements().empty());
}

TEST_F(DbPumpTest, PipeBackupHoldsTheLibraryUntilItsEnd) {
    Gate gate;
    platform_.script = [&](const std::string& statement, std::string*) {
        if (statement.find("TO PIPE") != std::string::npos) gate.Pass();
        return true;
    };
    Pump pump(platform_);
    ASSERT_TRUE(pump.BeginPipeBackup(kConn, "my db", 1));
    gate.WaitArrived();
    EXPECT_EQ(platform_.Statements().at(0),
              "BACKUP DATABASE \"my db\" TO PIPE='//./pipe/my_db_full' ");

    // Every other start, and the other kind of end, is refused without touching the backup.
    struct Case {
        const char* name;
        std::function<bool()> call;
    } refused[] = {
        {"backup", [&] { return pump.BeginPipeBackup(kConn, "other", 1); }},
        {"begin_execsql", [&] { return pump.BeginThreadedStatement(kConn, "select 1"); }},
        {"iexecsql", [&] { return pump.ExecuteStatement(kConn, "select 1"); }},
        {"backup2file", [&] { return pump.BackupToFile(kConn, "/x", "db", 1); }},
        {"syncdb", [&] { return pump.SyncFromFiles(kConn, Dir(), "none", false, false, "", ""); }},
        {"end_execsql", [&] { return pump.EndThreadedStatement(); }},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_STREQ(pump.status().LastError(), "another database operation is running") << c.name;
    }
    EXPECT_EQ(platform_.Statements().size(), 1u);
    EXPECT_EQ(platform_.connects, 1);

    gate.Open();
    EXPECT_TRUE(pump.EndPipeBackup());
    // Once ended, the library takes the next operation; a second end finds nothing.
    EXPECT_FALSE(pump.EndPipeBackup());
    EXPECT_TRUE(pump.ExecuteStatement(kConn, "select 1"));
}

TEST_F(DbPumpTest, PipeBackupWaitsForThePipeOnlyUntilItIsThere) {
    Pump pump(platform_);
    platform_.pipesExist = true;
    setenv("QUENDEL_TIME_SCALE", "1", 1);  // the designed 10 s unless the pipe ends it
    Gate gate;
    platform_.script = [&](const std::string&, std::string*) {
        gate.Pass();
        return true;
    };
    auto start = std::chrono::steady_clock::now();
    bool started = pump.BeginPipeBackup(kConn, "db", 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    RestoreTimeScale();
    EXPECT_TRUE(started);
    EXPECT_LT(elapsed, std::chrono::seconds(2));
    gate.Open();
    EXPECT_TRUE(pump.EndPipeBackup());
    EXPECT_EQ(platform_.Statements().at(0),
              "BACKUP DATABASE \"db\" TO PIPE='//./pipe/db_diff' with differential");
}

TEST_F(DbPumpTest, EndBackupAnswersFalseWhenTheStatementOutlastsTheWait) {
    setenv("QUENDEL_TIME_SCALE", "0.0005", 1);  // 300 s become 150 ms
    Gate gate;
    platform_.script = [&](const std::string&, std::string*) {
        gate.Pass();
        return true;
    };
    Pump pump(platform_);
    ASSERT_TRUE(pump.BeginPipeBackup(kConn, "db", 1));
    std::atomic<pid_t> ender{0};
    auto ended = std::async(std::launch::async, [&] {
        ender = gettid();
        return pump.EndPipeBackup();
    });
    // The end call waits for the statement past its limit: its timed wait is over and it
    // waits, without a deadline, for the worker to end.
    EXPECT_TRUE(quendel::test::WaitUntil([&] {
        return ender != 0 && quendel::test::InUntimedWait(ender);
    })) << "the end call never waited past its limit";
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gate.Open();
    EXPECT_FALSE(ended.get());
    RestoreTimeScale();
    EXPECT_TRUE(pump.ExecuteStatement(kConn, "select 1"));
}

// After the user gave a job up, a statement that does not end (a server that stopped answering,
// a restore waiting for a pipe nobody opens) gets a few seconds; then its connection is cut.
TEST_F(DbPumpTest, AbortedStatementIsCutOffAfterItsGrace) {
    setenv("QUENDEL_TIME_SCALE", "0.01", 1);  // the 3 s grace becomes 30 ms; 300 s become 3 s
    const struct {
        const char* label;
        bool threaded;
        bool abortWhileWaiting;  // else before the end call
    } cases[] = {{"pipe backup", false, false},
                 {"threaded statement", true, false},
                 {"pipe backup, abort during the wait", false, true},
                 {"threaded statement, abort during the wait", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Gate gate;
        std::atomic<int> interrupts{0};
        FakePlatform platform;
        platform.script = [&](const std::string&, std::string* error) {
            gate.Pass();
            *error = "cut off";
            return false;
        };
        platform.onInterrupt = [&] {
            ++interrupts;
            gate.Open();
        };
        Pump pump(platform);
        ASSERT_TRUE(c.threaded ? pump.BeginThreadedStatement(
                                     kConn, "RESTORE DATABASE [x] FROM PIPE='\\\\.\\pipe\\full'")
                               : pump.BeginPipeBackup(kConn, "db", 1));
        gate.WaitArrived();
        // Should the pump never cut the connection, the statement still ends, late.
        std::atomic<bool> ended{false};
        std::thread watchdog([&] {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(6);
            while (!ended && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            gate.Open();
        });
        if (!c.abortWhileWaiting) pump.status().Abort();
        const auto start = std::chrono::steady_clock::now();
        // The late abort comes once the end call waits for the statement (its 300 s are 3 s).
        const pid_t ender = gettid();
        std::thread late([&] {
            if (!c.abortWhileWaiting) return;
            EXPECT_TRUE(quendel::test::WaitUntil([&] { return quendel::test::InTimedWait(ender); }))
                << "the end call never waited for the statement";
            pump.status().Abort();
        });
        if (c.threaded) {
            EXPECT_TRUE(pump.EndThreadedStatement());
        } else {
            EXPECT_FALSE(pump.EndPipeBackup());
        }
        late.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        ended = true;
        watchdog.join();
        EXPECT_EQ(interrupts.load(), 1);
        // Aborted: the failed attempt is not tried again.
        EXPECT_EQ(platform.Statements().size(), 1u);
        platform.script = [](const std::string&, std::string*) { return true; };
        EXPECT_TRUE(pump.ExecuteStatement(kConn, "select 1"));
    }
}

// A threaded statement that ended has let go of its pipe: the end call does not settle after it
// (a statement that outlasted its wait still does, AbortedStatementIsCutOffAfterItsGrace).
TEST_F(DbPumpTest, EndThreadedStatementDoesNotSettleAfterAnEndedStatement) {
    setenv("QUENDEL_TIME_SCALE", "10", 1);  // the settling pause becomes 20 s
    platform_.script = [](const std::string&, std::string*) { return true; };
    Pump pump(platform_);
    ASSERT_TRUE(pump.BeginThreadedStatement(
        kConn, "RESTORE DATABASE [x] FROM PIPE='\\\\.\\pipe\\full' WITH RECOVERY"));
    auto ended = std::async(std::launch::async, [&] { return pump.EndThreadedStatement(); });
    EXPECT_TRUE(quendel::test::WaitUntil([&] {
        return ended.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    })) << "the end call paused after the statement had ended";
    EXPECT_TRUE(ended.get());
    RestoreTimeScale();
}

TEST_F(DbPumpTest, ThreadedStatementReportsOnItsWorker) {
    platform_.script = [](const std::string&, std::string* error) {
        *error = "Cannot open backup device.";
        return false;
    };
    Pump pump(platform_);
    pump.status().SetCallback(&RecordCallback, 9);
    ASSERT_TRUE(pump.BeginThreadedStatement(
        kConn, "RESTORE DATABASE [x] FROM PIPE='\\\\.\\pipe\\full' WITH RECOVERY"));
    EXPECT_FALSE(pump.BeginPipeBackup(kConn, "db", 1));
    EXPECT_TRUE(pump.EndThreadedStatement());
    EXPECT_EQ(Callbacks().size(), 5u);
    EXPECT_STREQ(pump.status().LastError(), "Cannot open backup device.");
    // Nothing is left running.
    EXPECT_TRUE(pump.EndThreadedStatement());
    EXPECT_FALSE(pump.EndPipeBackup());
}

TEST_F(DbPumpTest, CallOnAnotherThreadRefusesStarts) {
    Gate gate;
    platform_.script = [&](const std::string&, std::string*) {
        gate.Pass();
        return true;
    };
    Pump pump(platform_);
    auto running = std::async(std::launch::async, [&] { return pump.ExecuteStatement(kConn, "x"); });
    gate.WaitArrived();
    EXPECT_FALSE(pump.BeginPipeBackup(kConn, "db", 1));
    EXPECT_FALSE(pump.EndPipeBackup());
    EXPECT_FALSE(pump.EndThreadedStatement());
    EXPECT_STREQ(pump.status().LastError(), "another database operation is running");
    gate.Open();
    EXPECT_TRUE(running.get());
    EXPECT_EQ(platform_.Statements().size(), 1u);
}

TEST_F(DbPumpTest, BackupToFileStatements) {
    Pump pump(platform_);
    EXPECT_TRUE(pump.BackupToFile(kConn, "/b/my db.bak", "my db", 1));
    EXPECT_TRUE(pump.BackupToFile(kConn, "/b/my db.dif", "my db", 0));
    EXPECT_EQ(platform_.Statements(),
              (std::vector<std::string>{
                  "BACKUP DATABASE \"my db\" TO DISK='/b/my db.bak' ",
                  "BACKUP DATABASE \"my db\" TO DISK='/b/my db.dif' with differential"}));
}

TEST_F(DbPumpTest, SyncDbStatementsAndTrace) {
    WriteFile(Dir() + "sales", "full");
    WriteFile(Dir() + "sales_diff", "diff");
    const std::string full = Dir() + "sales";
    struct Case {
        const char* name;
        bool withDiff;
        bool withOptions;
        std::vector<std::string> statements;
    } cases[] = {
        {"full", false, false, {"restore database \"sales\" from disk='" + full + "' "}},
        {"full with options",
         false,
         true,
         {"restore database \"standby\" from disk='" + full +
          "' with recovery , REPLACE, MOVE 'sales' TO '/s/a.mdf'"}},
        {"full and diff",
         true,
         false,
         {"restore database \"sales\" from disk='" + full + "' with norecovery",
          "restore database \"sales\" from disk='" + full + "_diff' with recovery"}},
        {"full and diff with options",
         true,
         true,
         {"restore database \"standby\" from disk='" + full +
              "' with norecovery , REPLACE, MOVE 'sales' TO '/s/a.mdf'",
          "restore database \"standby\" from disk='" + full + "_diff' with recovery"}},
    };
    for (const auto& c : cases) {
        FakePlatform platform;
        Pump pump(platform);
        EXPECT_TRUE(pump.SyncFromFiles(kConn, Dir(), "sales", c.withDiff, c.withOptions, "standby",
                                       "REPLACE, MOVE 'sales' TO '/s/a.mdf'"))
            << c.name;
        EXPECT_EQ(platform.Statements(), c.statements) << c.name;
        std::string trace;
        for (const auto& s : c.statements) trace += s + "\n";
        EXPECT_EQ(ReadFile(Dir() + "sql.txt"), trace) << c.name;
    }
}

TEST_F(DbPumpTest, SyncDbStopsAfterAFailedFullRestore) {
    WriteFile(Dir() + "sales", "full");
    WriteFile(Dir() + "sales_diff", "diff");
    platform_.script = [](const std::string&, std::string* error) {
        *error = "The backup set holds a backup of a database other than the existing 'sales' "
                 "database.";
        return false;
    };
    Pump pump(platform_);
    EXPECT_FALSE(pump.SyncFromFiles(kConn, Dir(), "sales", true, false, "", ""));
    EXPECT_EQ(platform_.Statements().size(), 5u);  // the first statement's five attempts only
    EXPECT_EQ(std::string(pump.status().LastError()).substr(0, 28), "The backup set holds a backu");
}

TEST_F(DbPumpTest, MissingSetsFailBeforeConnecting) {
    WriteFile(Dir() + "only_full", "full");
    Pump pump(platform_);
    using Sync = std::function<bool(const std::string&, bool)>;
    Sync syncs[] = {
        [&](const std::string& set, bool diff) {
            return pump.SyncFromFiles(kConn, Dir(), set, diff, false, "", "");
        },
        [&](const std::string& set, bool diff) {
            return pump.SyncThroughPipes(kConn, Dir(), set, diff, "t", "");
        },
    };
    for (const auto& sync : syncs) {
        EXPECT_FALSE(sync("missing", false));
        EXPECT_EQ(std::string(pump.status().LastError()),
                  "Full backup set " + Dir() + "missing dosen't exists!");
        EXPECT_FALSE(sync("only_full", true));
        EXPECT_EQ(std::string(pump.status().LastError()),
                  "Differential backup set " + Dir() + "only_full_diff dosen't exists!");
    }
    EXPECT_EQ(platform_.connects, 0);
}

TEST_F(DbPumpTest, SyncDbPipeFeedsEachSetIntoItsPipe) {
    std::string fullData(250000, 'f');  // more than two pieces
    for (size_t i = 0; i < fullData.size(); ++i) fullData[i] = char(i * 7);
    WriteFile(Dir() + "sales", fullData);
    WriteFile(Dir() + "sales_diff", "differential pages");
    Pump pump(platform_);
    EXPECT_TRUE(pump.SyncThroughPipes(kConn, Dir(), "sales", true, "standby", "REPLACE"));
    EXPECT_EQ(platform_.Statements(),
              (std::vector<std::string>{
                  "restore database \"standby\" from pipe='\\\\.\\pipe\\full' with norecovery , "
                  "REPLACE",
                  "restore database \"standby\" from pipe='\\\\.\\pipe\\diff' with recovery , "
                  "REPLACE"}));
    EXPECT_EQ(platform_.PipeData("\\\\.\\pipe\\full"), fullData);
    EXPECT_EQ(platform_.PipeData("\\\\.\\pipe\\diff"), "differential pages");
    EXPECT_EQ(ReadFile(Dir() + "restore.log"), "begin to write to pipe\nwrite to pipe end\n");
}

TEST_F(DbPumpTest, SyncDbPipeFailures) {
    WriteFile(Dir() + "sales", std::string(300000, 'x'));
    WriteFile(Dir() + "sales_diff", "d");
    {
        // The pipe never opens: twenty attempts, then the designed text.
        FakePlatform platform;
        platform.pipeOpenFailures = 1000;
        Pump pump(platform);
        EXPECT_FALSE(pump.SyncThroughPipes(kConn, Dir(), "sales", true, "t", ""));
        EXPECT_EQ(platform.pipeOpenAttempts, 20);
        EXPECT_STREQ(pump.status().LastError(), "failed to open database!");
        EXPECT_EQ(platform.Statements().size(), 1u);  // no differential phase
        std::string expected;
        for (int i = 0; i < 21; ++i) expected += "failed to open pipe \\\\.\\pipe\\full";
        EXPECT_EQ(ReadFile(Dir() + "restore.log"), expected);
    }
    {
        // SQL Server stops reading in the middle.
        FakePlatform platform;
        platform.pipeWriteLimit = 150000;
        Pump pump(platform);
        EXPECT_FALSE(pump.SyncThroughPipes(kConn, Dir(), "sales", false, "t", ""));
        EXPECT_STREQ(pump.status().LastError(), "failed to write to database");
        EXPECT_EQ(ReadFile(Dir() + "restore.log"),
                  "begin to write to pipe\nfailed to write to database\nwrite to pipe end\n");
    }
    {
        // All data went in, but SQL Server refused the restore.
        FakePlatform platform;
        platform.script = [](const std::string&, std::string* error) {
            *error = "RESTORE DATABASE is terminating abnormally.";
            return false;
        };
        Pump pump(platform);
        EXPECT_FALSE(pump.SyncThroughPipes(kConn, Dir(), "sales", true, "t", ""));
        EXPECT_EQ(platform.Statements().size(), 5u);
        EXPECT_STREQ(pump.status().LastError(), "RESTORE DATABASE is terminating abnormally.");
    }
}
