// The standby sync command end to end: a source SQL Server stand-in makes native backup sets, the
// agent's client library uploads them to a real Depot, and the Depot restores them into a second
// (standby) stand-in through the database pump library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "dbpump/DbPumpApi.h"
#include "depot/client/DepotLink.h"
#include "sqlclient/SqlClient.h"
#include "depot/tests/DepotFixture.h"
#include "testsupport/StandinProcess.h"

using namespace depottest;
namespace fs = std::filesystem;

namespace {

const char* kLocalConn =
    "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Data Source=.";

template <typename Fn>
bool Find(void* lib, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(dlsym(lib, name));
    return *fn != nullptr;
}

// A sqlstandin on its own data directory and local socket, reached through the socket with
// integrated security or over TCP with a SQL login.
class Standin {
public:
    bool Start(const std::string& dir, bool overTcp) {
        socket_ = dir + "sql.sock";
        if (!process_.Start(BinDir(), dir, {"--socket", socket_})) {
            ADD_FAILURE() << process_.error();
            return false;
        }
        conn_ = kLocalConn;
        if (overTcp) {
            if (!process_.AddLogin("syncer", "Sync-Pw1")) {
                ADD_FAILURE() << process_.error();
                return false;
            }
            conn_ = process_.TcpConnection("syncer", "Sync-Pw1");
        }
        quendel::sql::SqlResult probe;
        bool up = WaitUntil([&] { return (probe = Sql("select name from master..sysdatabases")).ok; },
                            20000);
        if (!up) ADD_FAILURE() << probe.errorText;
        return up;
    }
    void Stop() { process_.Stop(); }
    const std::string& Socket() const { return socket_; }
    // The connection string of this server's route.
    const std::string& Conn() const { return conn_; }

    // Runs a statement on this server (the client library finds it through QUENDEL_SQL_SOCKET).
    quendel::sql::SqlResult Sql(const std::string& statement, const std::string& database = "") {
        setenv("QUENDEL_SQL_SOCKET", socket_.c_str(), 1);
        quendel::sql::SqlConnection connection;
        std::string conn = conn_;
        if (!database.empty())
            conn += ";Initial Catalog=" + quendel::test::StandinProcess::Value(database);
        quendel::sql::SqlResult result;
        quendel::Status opened = connection.Open(conn, 5000);
        if (!opened.ok()) {
            result.errorText = opened.message();
            return result;
        }
        return connection.Execute(statement);
    }
    // The rows of table t as "id:text" lines.
    std::string Rows(const std::string& database) {
        auto result = Sql("select id, note from t order by id", database);
        if (!result.ok) return "error: " + result.errorText;
        std::string out;
        for (size_t i = 0; i < result.rows.size(); ++i)
            out += result.Text(i, "id") + ":" + result.Text(i, "note") + "\n";
        return out;
    }

private:
    quendel::test::StandinProcess process_;
    std::string socket_, conn_;
};

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir("sync");
        ASSERT_FALSE(dir_.empty());
        for (const char* sub : {"pipes", "source", "standby", "local", "depot"})
            fs::create_directories(dir_ + sub);
        fs::permissions(dir_ + "pipes", fs::perms::owner_all);
        setenv("QUENDEL_PIPE_DIR", (dir_ + "pipes").c_str(), 1);
        ASSERT_TRUE(source_.Start(dir_ + "source/", OverTcp()));
        ASSERT_TRUE(standby_.Start(dir_ + "standby/", OverTcp()));

        // The Depot reaches the standby server through its local socket, or only over TCP.
        if (OverTcp())
            unsetenv("QUENDEL_SQL_SOCKET");
        else
            setenv("QUENDEL_SQL_SOCKET", standby_.Socket().c_str(), 1);
        depot_ = std::make_unique<DepotProcess>(dir_ + "depot/");
        // Over TCP the Depot also keeps its accounts apart: the set lies in the account's own
        // directory, which is where the sync must find it.
        depot_->WriteConf({{"backup", "secret"}}, OverTcp() ? "peruserdirs=1\n" : "");
        ASSERT_TRUE(depot_->Start()) << depot_->Output();

        link_ = dlopen((BinDir() + "libdepotlink.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        pump_ = dlopen((BinDir() + DBPUMP_LIBRARY_NAME).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(link_ && pump_) << dlerror();
        ASSERT_TRUE(Find(link_, "remote_begin_session", &begin_) &&
                    Find(link_, "remote_end_session", &end_) &&
                    Find(link_, "upload_fileex", &upload_) &&
                    Find(link_, "remote_sync_sqlserver", &sync_) &&
                    Find(link_, "get_last_error", &linkError_) &&
                    Find(pump_, "backup2file", &backup2file_) &&
                    Find(pump_, "get_last_error", &pumpError_));
        session_ = begin_("127.0.0.1", depot_->Port(), "backup", "secret");
        ASSERT_TRUE(session_ != nullptr);
    }
    void TearDown() override {
        if (session_) end_(session_);
        if (link_) dlclose(link_);
        if (pump_) dlclose(pump_);
        depot_.reset();
        standby_.Stop();
        source_.Stop();
        fs::remove_all(dir_);
    }

    // Over TCP (FreeTDS and a SQL login) instead of the local socket.
    virtual bool OverTcp() const { return false; }

    void WriteSyncIni(const std::string& text) {
        quendel::AtomicWriteFile(depot_->Dir() + "syncsqls.ini", text, 0600);
    }
    void MakeSalesOnSource() {
        ASSERT_TRUE(source_.Sql("CREATE DATABASE [sales]").ok);
        ASSERT_TRUE(source_.Sql("create table t (id integer primary key, note text)", "sales").ok);
        ASSERT_TRUE(source_.Sql("insert into t values (1, 'first'), (2, 'second')", "sales").ok);
    }
    // A native backup of the source's database into a local file.
    void BackUp(const std::string& database, const std::string& file, int level) {
        setenv("QUENDEL_SQL_SOCKET", source_.Socket().c_str(), 1);
        ASSERT_EQ(backup2file_(source_.Conn().c_str(), (dir_ + "local/" + file).c_str(),
                               database.c_str(), level),
                  1)
            << pumpError_();
    }
    void Upload(const std::string& file, const std::string& remote) {
        ASSERT_EQ(upload_(session_, (dir_ + "local/" + file).c_str(), remote.c_str()), 1)
            << LinkError();
    }
    std::string LinkError() {
        char buffer[4096];
        linkError_(session_, buffer, sizeof buffer);
        return buffer;
    }
    std::string StandbyPath(const std::string& file) { return dir_ + "standby/data/" + file; }

    std::string dir_;
    Standin source_, standby_;
    std::unique_ptr<DepotProcess> depot_;
    void* link_ = nullptr;
    void* pump_ = nullptr;
    DepotSession session_ = nullptr;
    remote_begin_session_fn begin_ = nullptr;
    remote_end_session_fn end_ = nullptr;
    upload_fileex_fn upload_ = nullptr;
    remote_sync_sqlserver_fn sync_ = nullptr;
    get_last_error_fn linkError_ = nullptr;
    DbPumpBackup2FileFn backup2file_ = nullptr;
    DbPumpGetLastErrorFn pumpError_ = nullptr;
};

// The syncs that reach the servers, once on each route to them.
class SyncRouteTest : public SyncTest, public ::testing::WithParamInterface<bool> {
protected:
    bool OverTcp() const override { return GetParam(); }
};

TEST_P(SyncRouteTest, UploadedSetsReachTheStandbyDatabase) {
    MakeSalesOnSource();
    BackUp("sales", "sales", 1);
    ASSERT_TRUE(source_.Sql("insert into t values (3, 'third')", "sales").ok);
    BackUp("sales", "sales_diff", 0);
    ASSERT_TRUE(source_.Sql("insert into t values (4, 'not backed up')", "sales").ok);
    Upload("sales", "sets\\sales");
    Upload("sales_diff", "sets\\sales_diff");
    WriteSyncIni(std::string("[setting]\nconn=") + standby_.Conn() + "\n");
    // The sets name the source's file paths; a standby on another machine finds them free.
    source_.Stop();
    for (const char* file : {"sales.mdf", "sales_log.ldf"}) fs::remove(dir_ + "source/data/" + file);

    // The full set alone into the database named like the set; the directory has no trailing
    // backslash.
    ASSERT_EQ(sync_(session_, "sets", "sales", 0, 0, 0, "", ""), 1) << LinkError();
    EXPECT_EQ(standby_.Rows("sales"), "1:first\n2:second\n");
    EXPECT_TRUE(depot_->WaitForLog("Begin sync database sales ...."));
    EXPECT_TRUE(depot_->WaitForLog("Sync sql server OK!"));
    EXPECT_TRUE(depot_->WaitForLog("OK!"));

    // Full and differential sets into another database with a blank in its name, its files
    // moved by the options text.
    const std::string moves = "MOVE 'sales' TO '" + StandbyPath("standby copy.mdf") +
                              "', MOVE 'sales_log' TO '" + StandbyPath("standby copy_log.ldf") + "'";
    ASSERT_EQ(sync_(session_, "sets\\", "sales", 1, 1, 0, "standby copy", moves.c_str()), 1)
        << LinkError();
    EXPECT_EQ(standby_.Rows("standby copy"), "1:first\n2:second\n3:third\n");
    EXPECT_TRUE(fs::exists(StandbyPath("standby copy.mdf")));
    // The first database was left as it was.
    EXPECT_EQ(standby_.Rows("sales"), "1:first\n2:second\n");
}

TEST_F(SyncTest, FailuresReplyWithTheReasonAndTheSessionGoesOn) {
    RawClient c(depot_->Port());
    ASSERT_TRUE(c.Login("backup", "secret"));

    // Six tokens.
    c.Send("syncsqlserver sets sales 0 0 0 x");
    EXPECT_EQ(c.Receive(), "0bad syncsqlserver command!");
    EXPECT_TRUE(depot_->WaitForLog("bad syncsqlserver command"));
    // Numbers that are not numbers, a directory or set name leaving the storage root.
    for (const char* bad : {"syncsqlserver sets sales x 0 0 a b", "syncsqlserver ..\\.. sales 0 0 0 a b",
                            "syncsqlserver sets ..\\sales 0 0 0 a b",
                            "syncsqlserver sets a/b 0 0 0 a b"}) {
        c.Send(bad);
        EXPECT_EQ(c.Receive(), "0bad syncsqlserver command!") << bad;
    }

    // No settings file: reported before anything else.
    c.Send("syncsqlserver sets sales 0 0 0 \x01 \x01\n");
    EXPECT_EQ(c.Receive(), "0target sql server dosen't exits!");
    EXPECT_TRUE(depot_->WaitForLog("target sql server dosen't exits!"));

    WriteSyncIni("[setting]\nconn=\n");
    c.Send("syncsqlserver sets sales 0 0 0 \x01 \x01");
    EXPECT_EQ(c.Receive(), "0bad connstr!");
    EXPECT_TRUE(depot_->WaitForLog("Begin sync database sales ...."));

    // A full set without its differential set: the library's text, with the directory as sent.
    WriteSyncIni(std::string("[setting]\nconn=") + standby_.Conn() + "\n");
    std::ofstream(dir_ + "local/only") << "not a backup";
    Upload("only", "my sets\\only");
    EXPECT_EQ(sync_(session_, "my sets", "only", 1, 0, 0, "", ""), 0);
    EXPECT_EQ(LinkError(), "Differential backup set my sets\\only_diff dosen't exists!");
    EXPECT_TRUE(depot_->WaitForLog("Failed to sync sql server!"));
    EXPECT_EQ(sync_(session_, "my sets", "missing", 0, 0, 0, "", ""), 0);
    EXPECT_EQ(LinkError(), "Full backup set my sets\\missing dosen't exists!");

    // A set the server cannot restore: the server's own error text.
    EXPECT_EQ(sync_(session_, "my sets", "only", 0, 0, 0, "", ""), 0);
    EXPECT_FALSE(LinkError().empty());

    // The raw session still serves.
    c.Send("filecheck /nothing.bk 2026-01-01");
    EXPECT_EQ(c.Receive(), "1A new file , please send it!");
}

// A Depot installed without the pump library, then with a library that lacks syncdb.
TEST_F(SyncTest, MissingLibraryOrInterfaceIsReported) {
    const std::string bin = dir_ + "bin/";
    fs::create_directories(bin);
    fs::copy_file(BinDir() + "Depot", bin + "Depot");
    const std::string realBin = BinDir();
    setenv("QUENDEL_BIN", bin.c_str(), 1);
    auto other = std::make_unique<DepotProcess>(dir_ + "other/");
    fs::create_directories(other->Dir());
    other->WriteConf({{"backup", "secret"}});
    bool started = other->Start();
    setenv("QUENDEL_BIN", realBin.c_str(), 1);
    ASSERT_TRUE(started) << other->Output();
    quendel::AtomicWriteFile(other->Dir() + "syncsqls.ini",
                             std::string("[setting]\nconn=") + standby_.Conn() + "\n", 0600);

    RawClient c(other->Port());
    ASSERT_TRUE(c.Login("backup", "secret"));
    c.Send("syncsqlserver sets sales 0 0 0 \x01 \x01");
    EXPECT_EQ(c.Receive(), "0sql server sync module dosen't exits!");
    EXPECT_TRUE(other->WaitForLog("sql server sync module dosen't exits!"));

    // Any shared library without the export stands for a wrong one.
    fs::copy_file(realBin + "libdepotlink.so", bin + DBPUMP_LIBRARY_NAME);
    c.Send("syncsqlserver sets sales 0 0 0 \x01 \x01");
    EXPECT_EQ(c.Receive(), "0sql server sync interface dosen't exits!");
    EXPECT_TRUE(other->WaitForLog("sql server sync interface dosen't exits!"));
}

// Two sessions syncing at once: the second waits for the first, both restores succeed.
TEST_P(SyncRouteTest, ConcurrentSyncsRunOneAfterTheOther) {
    MakeSalesOnSource();
    BackUp("sales", "sales", 1);
    Upload("sales", "sets\\sales");
    WriteSyncIni(std::string("[setting]\nconn=") + standby_.Conn() + "\n");
    DepotSession second = begin_("127.0.0.1", depot_->Port(), "backup", "secret");
    ASSERT_TRUE(second != nullptr);

    auto syncInto = [&](DepotSession session, const std::string& db, int* result) {
        const std::string moves = "MOVE 'sales' TO '" + StandbyPath(db + ".mdf") +
                                  "', MOVE 'sales_log' TO '" + StandbyPath(db + "_log.ldf") + "'";
        *result = sync_(session, "sets", "sales", 0, 1, 0, db.c_str(), moves.c_str());
    };
    int first = 0, other = 0;
    std::thread a(syncInto, session_, "copy_a", &first);
    std::thread b(syncInto, second, "copy_b", &other);
    a.join();
    b.join();
    end_(second);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(other, 1);
    EXPECT_EQ(standby_.Rows("copy_a"), "1:first\n2:second\n");
    EXPECT_EQ(standby_.Rows("copy_b"), "1:first\n2:second\n");
    EXPECT_TRUE(WaitUntil([&] { return depot_->CountInLog("Sync sql server OK!") == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Routes, SyncRouteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Tcp") : std::string("Local");
                         });

}  // namespace
