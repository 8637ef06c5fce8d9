// libdbpump.so loaded with dlopen, against the SQL Server stand-in running as a real process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "dbpump/DbPumpApi.h"
#include "core/FileUtil.h"
#include "core/Wait.h"
#include "sqlclient/Pipe.h"
#include "sqlclient/SqlClient.h"
#include "testsupport/StandinProcess.h"
#include "testsupport/TempDir.h"

using namespace quendel;

namespace {

// The local socket with integrated security; the route tests repeat over TCP with a SQL login.
const char* kConn = "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
                    "Data Source=.";

std::mutex gCallbackMutex;
std::vector<std::pair<std::string, int>> gCallbacks;

int RecordStatus(const char* text, int context) {
    std::lock_guard<std::mutex> lock(gCallbackMutex);
    gCallbacks.emplace_back(text, context);
    return 1;
}

// The library's exports, found by name as the agent and the storage server find them.
struct DbPump {
    void* handle = nullptr;
    DbPumpSetCallbackStatusFn set_callback_status = nullptr;
    DbPumpGetLastErrorFn get_last_error = nullptr;
    DbPumpBackup2FileFn backup2file = nullptr;
    DbPumpIExecSqlFn iexecsql = nullptr;
    DbPumpBeginExecSqlInThreadFn begin_execsql_in_thread = nullptr;
    DbPumpEndExecSqlInThreadFn end_execsql_in_thread = nullptr;
    DbPumpBackupFn backup = nullptr;
    DbPumpEndBackupFn end_backup = nullptr;
    DbPumpSyncDbFn syncdb = nullptr;
    DbPumpSyncDbPipeFn syncdbpipe = nullptr;

    bool Load(std::string* error) {
        std::string path = std::string(std::getenv("QUENDEL_BIN")) + "/" + DBPUMP_LIBRARY_NAME;
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            *error = dlerror();
            return false;
        }
        bool ok = true;
        auto find = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
            if (!fn) {
                *error += std::string("missing ") + name + " ";
                ok = false;
            }
        };
        find(set_callback_status, "set_callback_status");
        find(get_last_error, "get_last_error");
        find(backup2file, "backup2file");
        find(iexecsql, "iexecsql");
        find(begin_execsql_in_thread, "begin_execsql_in_thread");
        find(end_execsql_in_thread, "end_execsql_in_thread");
        find(backup, "backup");
        find(end_backup, "end_backup");
        find(syncdb, "syncdb");
        find(syncdbpipe, "syncdbpipe");
        return ok;
    }
    void Unload() {
        if (handle) dlclose(handle);
        handle = nullptr;
    }
};

std::string ReadFile(const std::string& path) {
    std::string content;
    ReadWholeFile(path, &content);
    return content;
}

// A loopback port nobody listens on.
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

class DbPumpStandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';  // a route test's name ends in /Local or /Tcp
        root_ = (std::filesystem::temp_directory_path() /
                 ("dbpump-" + std::to_string(getpid()) + "-" + name))
                    .string();
        std::filesystem::remove_all(root_);
        for (const char* sub : {"data", "pipes", "home", "sets"}) {
            std::filesystem::create_directories(root_ + "/" + sub);
        }
        std::filesystem::permissions(root_ + "/pipes", std::filesystem::perms::owner_all);
        const char* scale = std::getenv("QUENDEL_TIME_SCALE");
        timeScale_ = scale ? scale : "1";
        setenv("QUENDEL_PIPE_DIR", (root_ + "/pipes").c_str(), 1);
        setenv("QUENDEL_HOME", (root_ + "/home").c_str(), 1);
        unsetenv("QUENDEL_SQL_SOCKET");
        StartServer();
        std::string error;
        ASSERT_TRUE(pump_.Load(&error)) << error;
        gCallbacks.clear();
    }

    void TearDown() override {
        setenv("QUENDEL_TIME_SCALE", timeScale_.c_str(), 1);
        pump_.Unload();
        server_.Stop();
        std::filesystem::remove_all(root_);
    }

    // Over TCP (FreeTDS and a SQL login) instead of the local socket.
    virtual bool OverTcp() const { return false; }
    const char* Conn() const { return conn_.c_str(); }

    void StartServer() {
        ASSERT_TRUE(server_.Start(std::getenv("QUENDEL_BIN"), root_,
                                  {"--socket", root_ + "/pipes/sqlserver.sock"}))
            << server_.error();
        if (OverTcp()) {
            ASSERT_TRUE(server_.AddLogin("pumper", "Pump-Pw1")) << server_.error();
            conn_ = server_.TcpConnection("pumper", "Pump-Pw1");
        }
        // Ready once it answers.
        std::string error;
        bool up = test::WaitUntil(
            [&] {
                sql::SqlConnection connection;
                Status opened = connection.Open(conn_, 2000);
                error = opened.message();
                return opened.ok();
            },
            10000);
        ASSERT_TRUE(up) << "sqlstandin does not answer: " << error;
    }

    // Runs statements straight through the client (set-up and checks).
    sql::SqlResult Sql(const std::string& statement, const std::string& database = "") {
        sql::SqlConnection connection;
        std::string conn = conn_;
        if (!database.empty()) conn += ";Initial Catalog=" + test::StandinProcess::Value(database);
        Status opened = connection.Open(conn, 10000);
        if (!opened.ok()) {
            sql::SqlResult failed;
            failed.errorText = opened.message();
            return failed;
        }
        return connection.Execute(statement);
    }
    void MustSql(const std::string& statement, const std::string& database = "") {
        sql::SqlResult result = Sql(statement, database);
        ASSERT_TRUE(result.ok) << statement << ": " << result.errorText;
    }
    // The rows of table t as "id:text" lines.
    std::string Rows(const std::string& database) {
        sql::SqlResult result = Sql("select id, note from t order by id", database);
        if (!result.ok) return "error: " + result.errorText;
        std::string out;
        for (size_t i = 0; i < result.rows.size(); ++i) {
            out += result.Text(i, "id") + ":" + result.Text(i, "note") + "\n";
        }
        return out;
    }
    void MakeDatabase(const std::string& name) {
        MustSql("CREATE DATABASE [" + name + "]");
        MustSql("create table t (id integer primary key, note text)", name);
        MustSql("insert into t values (1, 'first'), (2, 'second')", name);
    }
    // Drops a database once the sessions that used it have been closed by the server.
    void DropDatabase(const std::string& name) {
        sql::SqlResult result;
        for (int i = 0; i < 100; ++i) {
            result = Sql("DROP DATABASE [" + name + "]");
            if (result.ok) return;
            usleep(20000);
        }
        FAIL() << "DROP DATABASE " << name << ": " << result.errorText;
    }
    std::string DataPath(const std::string& file) { return root_ + "/data/" + file; }
    std::string SetsDir() { return root_ + "/sets/"; }

    // Reads a pipe that SQL Server writes into a file, to its end.
    bool DrainPipe(const std::string& pipeName, const std::string& file) {
        int fd = -1;
        Status opened =
            pipes::OpenPipeWithRetry(pipeName, pipes::PipeAccess::Read, 20, 3000, {}, &fd);
        if (!opened.ok()) {
            ADD_FAILURE() << "open " << pipeName << ": " << opened.message();
            return false;
        }
        std::ofstream out(file, std::ios::binary);
        std::vector<char> buffer(65536);
        ssize_t got;
        while ((got = pipes::ReadSome(fd, buffer.data(), buffer.size())) > 0) out.write(buffer.data(), got);
        pipes::ClosePipe(fd);
        return got == 0;
    }
    // Writes a file into a pipe that SQL Server reads, then closes it.
    bool FeedPipe(const std::string& pipeName, const std::string& file) {
        int fd = -1;
        Status opened =
            pipes::OpenPipeWithRetry(pipeName, pipes::PipeAccess::Write, 20, 3000, {}, &fd);
        if (!opened.ok()) {
            ADD_FAILURE() << "open " << pipeName << ": " << opened.message();
            return false;
        }
        std::string data = ReadFile(file);
        bool ok = pipes::WriteAll(fd, data.data(), data.size());
        pipes::ClosePipe(fd);
        return ok;
    }
    std::string Moves(const std::string& from, const std::string& to) {
        return "MOVE '" + from + "' TO '" + DataPath(to + ".mdf") + "', MOVE '" + from +
               "_log' TO '" + DataPath(to + "_log.ldf") + "'";
    }
    std::vector<std::pair<std::string, int>> Callbacks() {
        std::lock_guard<std::mutex> lock(gCallbackMutex);
        return gCallbacks;
    }

    std::string root_;
    std::string timeScale_;
    test::StandinProcess server_;
    std::string conn_ = kConn;
    DbPump pump_;
};

// The cases that go through the server, once on each route to it.
class DbPumpRouteTest : public DbPumpStandinTest, public ::testing::WithParamInterface<bool> {
protected:
    bool OverTcp() const override { return GetParam(); }
};

}  // namespace

TEST_P(DbPumpRouteTest, FailingStatementIsTriedFiveTimesAndKeepsTheServersText) {
    // Right after loading: no failure yet.
    EXPECT_STREQ(pump_.get_last_error(), "");
    EXPECT_EQ(pump_.set_callback_status(&RecordStatus, 1234), 0);

    const std::string statement = "frobnicate the database";
    const std::string serverText = Sql(statement).errorText;
    ASSERT_FALSE(serverText.empty());

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pump_.iexecsql(Conn(), statement.c_str()), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(5 * ScaledMs(3000)));
    auto calls = Callbacks();
    ASSERT_EQ(calls.size(), 5u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.first, serverText);
        EXPECT_EQ(call.second, 1234);
    }
    EXPECT_EQ(pump_.get_last_error(), serverText);

    // A fresh load starts empty again, without a callback.
    pump_.Unload();
    std::string error;
    ASSERT_TRUE(pump_.Load(&error)) << error;
    EXPECT_STREQ(pump_.get_last_error(), "");
    EXPECT_EQ(pump_.iexecsql(Conn(), statement.c_str()), 0);
    EXPECT_EQ(Callbacks().size(), 5u);
}

TEST_F(DbPumpStandinTest, RefusedConnection) {
    pump_.set_callback_status(&RecordStatus, 0);
    const std::string refused = "Provider=SQLOLEDB.1;User ID=sa;Password=x;Data Source=127.0.0.1," +
                                std::to_string(ClosedPort());
    const char* conn = refused.c_str();
    struct Case {
        const char* name;
        int result;
    } cases[] = {
        {"iexecsql", pump_.iexecsql(conn, "select 1")},
        {"backup2file", pump_.backup2file(conn, DataPath("x.bak").c_str(), "master", 1)},
        {"backup", pump_.backup(conn, "master", 1)},
        {"begin_execsql_in_thread", pump_.begin_execsql_in_thread(conn, "select 1")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, 0) << c.name;
    }
    EXPECT_STREQ(pump_.get_last_error(), "failed to connect sql server");
    EXPECT_TRUE(Callbacks().empty());
    // Nothing was left running by the failed begin calls.
    EXPECT_EQ(pump_.end_execsql_in_thread(), 1);
    EXPECT_EQ(pump_.iexecsql(kConn, "select name from master..sysdatabases order by name"), 1);
}

TEST_P(DbPumpRouteTest, PipeBackupOfANameWithABlankRestoresToTheSameData) {
    // The end calls wait up to 300 s (scaled) for the statement: leave room on a busy machine.
    setenv("QUENDEL_TIME_SCALE", "0.05", 1);
    MakeDatabase("pump db");
    const std::string fullStream = SetsDir() + "full.stream";

    ASSERT_EQ(pump_.backup(Conn(), "pump db", 1), 1) << pump_.get_last_error();
    // A second backup before end_backup is refused and leaves the first alone.
    EXPECT_EQ(pump_.backup(Conn(), "pump db", 1), 0);
    EXPECT_STRNE(pump_.get_last_error(), "");
    ASSERT_TRUE(DrainPipe("//./pipe/pump_db_full", fullStream));
    EXPECT_EQ(pump_.end_backup(), 1);

    MustSql("insert into t values (3, 'third')", "pump db");
    const std::string diffStream = SetsDir() + "diff.stream";
    ASSERT_EQ(pump_.backup(Conn(), "pump db", 0), 1) << pump_.get_last_error();
    ASSERT_TRUE(DrainPipe("//./pipe/pump_db_diff", diffStream));
    EXPECT_EQ(pump_.end_backup(), 1);

    // The full stream alone gives the first two rows back.
    ASSERT_EQ(pump_.iexecsql(Conn(), ("RESTORE DATABASE [copy] FROM DISK='" + fullStream +
                                     "' WITH RECOVERY, " + Moves("pump db", "copy"))
                                        .c_str()),
              1)
        << pump_.get_last_error();
    EXPECT_EQ(Rows("copy"), "1:first\n2:second\n");

    // Both streams, fed by the caller into pipes the threaded restore statements read.
    ASSERT_EQ(pump_.begin_execsql_in_thread(
                  Conn(), ("RESTORE DATABASE [copy2] FROM PIPE='\\\\.\\pipe\\full' WITH NORECOVERY, " +
                          Moves("pump db", "copy2"))
                             .c_str()),
              1);
    EXPECT_TRUE(FeedPipe("\\\\.\\pipe\\full", fullStream));
    EXPECT_EQ(pump_.end_execsql_in_thread(), 1);
    ASSERT_EQ(pump_.begin_execsql_in_thread(
                  Conn(), "RESTORE DATABASE [copy2] FROM PIPE='\\\\.\\pipe\\diff' WITH RECOVERY"),
              1);
    EXPECT_TRUE(FeedPipe("\\\\.\\pipe\\diff", diffStream));
    EXPECT_EQ(pump_.end_execsql_in_thread(), 1);
    EXPECT_EQ(Rows("copy2"), Rows("pump db"));
    EXPECT_EQ(Rows("copy2"), "1:first\n2:second\n3:third\n");
}

TEST_P(DbPumpRouteTest, FailedPipeBackupEndsThroughTheCallback) {
    pump_.set_callback_status(&RecordStatus, 5);
    // The statement fails at once: the call does not sit out its pipe wait.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(pump_.backup(Conn(), "no such db", 1), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(5 * ScaledMs(3000) + 2000));
    // While it is held, other operations are refused.
    EXPECT_EQ(pump_.iexecsql(Conn(), "select 1"), 0);
    EXPECT_STREQ(pump_.get_last_error(), "another database operation is running");
    EXPECT_EQ(pump_.end_backup(), 1);

    auto calls = Callbacks();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_NE(calls[0].first.find("no such db"), std::string::npos) << calls[0].first;
    EXPECT_EQ(calls[4].second, 5);
    EXPECT_EQ(pump_.iexecsql(Conn(), "select name from master..sysdatabases order by name"), 1);
}

TEST_P(DbPumpRouteTest, BackupToFileAndStandbySyncs) {
    MakeDatabase("sales");
    const std::string full = SetsDir() + "sales";
    ASSERT_EQ(pump_.backup2file(Conn(), full.c_str(), "sales", 1), 1) << pump_.get_last_error();
    MustSql("insert into t values (3, 'third')", "sales");
    ASSERT_EQ(pump_.backup2file(Conn(), (full + "_diff").c_str(), "sales", 0), 1)
        << pump_.get_last_error();
    MustSql("insert into t values (4, 'not backed up')", "sales");

    const std::string dir = SetsDir();
    // Full set alone, into the database named like the set.
    DropDatabase("sales");
    ASSERT_EQ(pump_.syncdb(Conn(), dir.c_str(), "sales", 0, 0, 0, "", ""), 1)
        << pump_.get_last_error();
    EXPECT_EQ(Rows("sales"), "1:first\n2:second\n");
    EXPECT_EQ(ReadFile(root_ + "/home/sql.txt"),
              "restore database \"sales\" from disk='" + full + "' \n");

    // Full and differential sets.
    DropDatabase("sales");
    ASSERT_EQ(pump_.syncdb(Conn(), dir.c_str(), "sales", 1, 0, 0, "", ""), 1)
        << pump_.get_last_error();
    EXPECT_EQ(Rows("sales"), "1:first\n2:second\n3:third\n");

    // With options: another database, its files moved.
    const std::string options = Moves("sales", "standby");
    ASSERT_EQ(pump_.syncdb(Conn(), dir.c_str(), "sales", 1, 1, 0, "standby", options.c_str()), 1)
        << pump_.get_last_error();
    EXPECT_EQ(Rows("standby"), "1:first\n2:second\n3:third\n");
    EXPECT_TRUE(FileExists(DataPath("standby.mdf")));
    EXPECT_EQ(ReadFile(root_ + "/home/sql.txt"),
              "restore database \"standby\" from disk='" + full + "' with norecovery , " + options +
                  "\nrestore database \"standby\" from disk='" + full +
                  "_diff' with recovery\n");

    // Through the pipes: full alone, then full and differential over it.
    const std::string pipeOptions = Moves("sales", "piped");
    ASSERT_EQ(pump_.syncdbpipe(Conn(), dir.c_str(), "sales", 0, 0, "piped", pipeOptions.c_str()), 1)
        << pump_.get_last_error();
    EXPECT_EQ(Rows("piped"), "1:first\n2:second\n");
    ASSERT_EQ(pump_.syncdbpipe(Conn(), dir.c_str(), "sales", 1, 0, "piped",
                               ("REPLACE, " + pipeOptions).c_str()),
              1)
        << pump_.get_last_error();
    EXPECT_EQ(Rows("piped"), "1:first\n2:second\n3:third\n");
    EXPECT_EQ(ReadFile(root_ + "/home/restore.log"), "begin to write to pipe\nwrite to pipe end\n");
}

TEST_F(DbPumpStandinTest, MissingSetsAreNamedBeforeConnecting) {
    std::ofstream(SetsDir() + "only") << "x";
    // A server that refuses would say "failed to connect sql server": the check comes first.
    const std::string refused =
        "Provider=SQLOLEDB.1;User ID=sa;Password=x;Data Source=127.0.0.1," +
        std::to_string(ClosedPort());
    const std::string dir = SetsDir();
    EXPECT_EQ(pump_.syncdb(refused.c_str(), dir.c_str(), "none", 0, 0, 0, "", ""), 0);
    EXPECT_EQ(std::string(pump_.get_last_error()),
              "Full backup set " + dir + "none dosen't exists!");
    EXPECT_EQ(pump_.syncdb(refused.c_str(), dir.c_str(), "only", 1, 1, 0, "t", "REPLACE"), 0);
    EXPECT_EQ(std::string(pump_.get_last_error()),
              "Differential backup set " + dir + "only_diff dosen't exists!");
    EXPECT_EQ(pump_.syncdbpipe(refused.c_str(), dir.c_str(), "only", 1, 0, "t", ""), 0);
    EXPECT_EQ(std::string(pump_.get_last_error()),
              "Differential backup set " + dir + "only_diff dosen't exists!");
    EXPECT_EQ(pump_.syncdb(refused.c_str(), dir.c_str(), "only", 0, 0, 0, "", ""), 0);
    EXPECT_STREQ(pump_.get_last_error(), "failed to connect sql server");
}

// The program and the pump it loads share db-lib: once the pump has run statements and is
// unloaded, the program's own connections still work and still get the server's messages.
TEST_P(DbPumpRouteTest, TheProgramsConnectionsWorkAfterThePumpIsUnloaded) {
    ASSERT_EQ(pump_.iexecsql(Conn(), "select name from master..sysdatabases"), 1)
        << pump_.get_last_error();
    EXPECT_EQ(pump_.iexecsql(Conn(), "select * from no_such_table"), 0);
    pump_.Unload();
    sql::SqlResult refused = Sql("select * from no_such_table");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.errorText.find("Invalid object name 'no_such_table'."), std::string::npos)
        << refused.errorText;
    EXPECT_TRUE(Sql("select name from master..sysdatabases").ok);
}

INSTANTIATE_TEST_SUITE_P(Routes, DbPumpRouteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Tcp") : std::string("Local");
                         });
