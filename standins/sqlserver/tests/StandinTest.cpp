// End-to-end: a real sqlstandin, backups and restores along every route, SQL Server's rules and
// error texts, catalog queries, logins and hostile input.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>

#include "standins/sqlserver/tests/StandinFixture.h"

using namespace quendel;
using namespace quendel::sql;
using namespace quendel::sql::testing;

namespace {

// Error checks match a fragment, because the server's texts include paths and a trailing
// terminating line.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The round-trip case runs once for each Route value given by INSTANTIATE_TEST_SUITE_P below.
class RoundTripTest : public StandinTest, public ::testing::WithParamInterface<Route> {
protected:
    // Replaces the default start, so the server runs with a 262144-byte transfer size. The device
    // checks at the end of the test rely on that size.
    void SetUp() override {
        // Device reads above the agent's 102400-byte staging buffer.
        StartServer({"--transfer-size", "262144"});
    }
};

TEST_P(RoundTripTest, FullThenDifferentialUnderNewNameHoldsExactlyTheChangedRows) {
    Route route = GetParam();
    // 6000 rows of 200-byte payloads is about 1.2 MB of payload, so a differential can be much
    // smaller than the full backup.
    MakeDatabase("sales", 6000);  // about 1.3 MB
    std::string full, diff, error;
    DeviceStats backupStats;
    ASSERT_TRUE(Backup(route, "sales", false, &full, &error, &backupStats)) << error;

    // Changes 61 rows (ids 4200 to 4260), deletes ids 5991 to 6000 and adds id 7000. The changes
    // cluster on a few pages, which is why the next check expects a small differential.
    MustExec("update t set payload='changed' where id between 4200 and 4260; delete from t where id > 5990; "
             "insert into t values(7000, 'new row')",
             "sales");
    ASSERT_TRUE(Backup(route, "sales", true, &diff, &error)) << error;
    EXPECT_LT(diff.size(), full.size() / 4) << "a differential holds only changed pages";

    std::string original = Rows("select count(*), sum(length(payload)) from t", "sales");
    // The origin's data-file timestamp is taken before any restore. Matching it afterwards shows
    // that restoring under another name never touched the origin.
    struct stat before {};
    ASSERT_EQ(0, stat((server_.dataDir() + "/sales.mdf").c_str(), &before));

    DeviceStats restoreStats;
    SqlResult r = Restore(route, "sales copy", full,
                          " with norecovery , " + MoveTo("copy", "sales", "sales_log"), &restoreStats);
    ASSERT_TRUE(r.ok) << r.errorText;
    // While it waits, the catalog shows status 32 and USE is refused with 927. After recovery the
    // same column reads 0, as RestoreRulesGiveSqlServerErrors checks.
    EXPECT_EQ("sales copy|32\n", Rows("select name, status from master..sysdatabases where name='sales copy'", ""));
    r = Exec("use [sales copy]");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(927, r.errorNumber) << r.errorText;  // still restoring
    r = Restore(route, "sales copy", diff, " with recovery");
    ASSERT_TRUE(r.ok) << r.errorText;

    // Row-by-row equality shows that full plus differential rebuilds the changed, deleted and
    // inserted rows.
    EXPECT_EQ(Rows("select * from t order by id", "sales"), Rows("select * from t order by id", "sales copy"));
    EXPECT_EQ("changed\n", Rows("select payload from t where id=4200", "sales copy"));
    EXPECT_EQ("new row\n", Rows("select payload from t where id=7000", "sales copy"));
    EXPECT_EQ(original, Rows("select count(*), sum(length(payload)) from t", "sales"));
    struct stat after {};
    ASSERT_EQ(0, stat((server_.dataDir() + "/sales.mdf").c_str(), &after));
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    // Only the device route fills the stats. Both directions must exceed the 102400 bytes that the
    // flag above makes possible.
    if (route == Route::Device) {
        EXPECT_GT(restoreStats.largestRead, 102400u);
        EXPECT_GT(backupStats.largestWrite, 102400u);
    }
}

// The name generator turns each Route into a readable suffix, such as Routes/RoundTripTest.X/Pipe.
INSTANTIATE_TEST_SUITE_P(Routes, RoundTripTest,
                         ::testing::Values(Route::Disk, Route::Pipe, Route::Device),
                         [](const auto& info) { return std::string(RouteName(info.param)); });

TEST_F(StandinTest, WriterDuringFullBackupLeavesAConsistentImage) {
    // 20000 rows of 300 bytes, so the backup takes long enough to overlap the writer.
    MakeDatabase("busy", 20000, 300);  // about 7 MB
    std::atomic<bool> stop{false};
    std::atomic<int> inserted{0};
    // Each pass inserts a new 500-character row under a generated id and overwrites one existing
    // row, cycling through ids 1 to 20000. An ASSERT here returns only from the lambda.
    std::thread writer([&] {
        SqlConnection conn;
        ASSERT_TRUE(test::IsOk(conn.Open(server_.LocalConnection("busy"), 10000)));
        for (int i = 0; !stop; ++i) {
            SqlResult r = conn.Execute("insert into t(payload) values(printf('%0500d', " +
                                       std::to_string(i) + ")); update t set payload='x' where id=" +
                                       std::to_string(1 + i % 20000));
            ASSERT_TRUE(r.ok) << r.errorText;
            ++inserted;
        }
    });
    // Waits up to about 5000 ms for 20 writes, so the writer is surely running before the backup
    // starts.
    for (int i = 0; i < 5000 && inserted < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string full;
    // The pipe route with a slow reader keeps the backup open while the writer runs.
    SqlConnection conn;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(StartPipeBackup(&conn, "busy", "busy_full", &fd));
    char buf[16384];
    ssize_t n;
    // 16 KiB reads with a 300 µs pause between them stretch the backup out while writes go on.
    while ((n = pipes::ReadSome(fd, buf, sizeof(buf))) > 0) {
        full.append(buf, n);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    pipes::ClosePipe(fd);
    SqlResult r;
    conn.WaitAsync(-1, &r);
    ASSERT_TRUE(r.ok) << r.errorText;
    // If the writer keeps adding rows after the backup, the backup did not leave it blocked.
    int afterBackup = inserted;
    for (int i = 0; i < 5000 && inserted < afterBackup + 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(inserted, afterBackup + 20) << "the writer goes on after the backup";
    stop = true;
    writer.join();

    r = Restore(Route::Disk, "busy copy", full, " with recovery, " + MoveTo("busycopy", "busy", "busy_log"));
    ASSERT_TRUE(r.ok) << r.errorText;
    sqlite3* db = nullptr;
    // The restored file is opened directly with SQLite, read-only. The integrity check then judges
    // the raw image and not only what the server reports.
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((server_.dataDir() + "/busycopy.mdf").c_str(), &db,
                                         SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    EXPECT_STREQ("ok", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    EXPECT_EQ("ok\n", Rows("PRAGMA integrity_check", "busy copy"));
}

// Pages of the data file go into a pipe by reference: the backup must not end (and let writers
// change those pages) before the reader has taken them. The reader here stops short of the end
// until the rows are rewritten or half a second has passed.
TEST_F(StandinTest, PagesInAPipeStayAsTheyWereUntilRead) {
    // Large enough that the file has many pages beyond the pause point.
    MakeDatabase("held", 20000, 300);
    struct stat st {};
    ASSERT_EQ(0, stat((server_.dataDir() + "/held.mdf").c_str(), &st));
    // The reader pauses once, 512 KiB (512 << 10 = 524288 bytes) before the file's size. For an 8
    // MB file that is after about 7.5 MB.
    const size_t pauseAt = static_cast<size_t>(st.st_size) - (512 << 10);
    std::string before = Rows("select count(*), sum(length(payload)) from t", "held");

    std::string stream;
    SqlConnection conn;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(StartPipeBackup(&conn, "held", "held_full", &fd));
    std::atomic<bool> rewritten{false};
    // The reader waits up to 500 ms or until the rewrite is done, then reads the rest of the
    // stream.
    std::thread reader([&] {
        char buf[16384];
        ssize_t n;
        bool paused = false;
        while ((n = pipes::ReadSome(fd, buf, sizeof(buf))) > 0) {
            stream.append(buf, n);
            if (!paused && stream.size() >= pauseAt) {
                paused = true;
                // At most 500 sleeps of 1 ms. If the backup only ends after the reader is
                // finished, the rewrite below can only run after this pause has expired.
                for (int i = 0; i < 500 && !rewritten; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    SqlResult r;
    // Blocks until the backup statement ends. The update therefore follows the server's answer,
    // and any page still unread at that point would show the new values in the stream.
    conn.WaitAsync(-1, &r);
    EXPECT_TRUE(r.ok) << r.errorText;
    // Every page of the table changes, the last ones too.
    MustExec("update t set payload = printf('%0300d', id + 7)", "held");
    rewritten = true;
    reader.join();
    pipes::ClosePipe(fd);

    r = Restore(Route::Disk, "held copy", stream, " with recovery, " + MoveTo("heldcopy", "held", "held_log"));
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ(before, Rows("select count(*), sum(length(payload)) from t", "held copy"));
    EXPECT_EQ("0\n", Rows("select count(*) from t where payload = printf('%0300d', id + 7)",
                          "held copy"));
}

TEST_F(StandinTest, RestoreRulesGiveSqlServerErrors) {
    MakeDatabase("a", 500);
    MakeDatabase("b", 500);
    std::string fullA, fullA2, fullB, diffA, error;

    // 3035: a differential needs a full backup first.
    ASSERT_FALSE(Backup(Route::Disk, "a", true, &diffA, &error));
    EXPECT_EQ("Cannot perform a differential backup for database \"a\", because a current database "
              "backup does not exist. Perform a full database backup by reissuing BACKUP DATABASE, "
              "omitting the WITH DIFFERENTIAL option.\nBACKUP DATABASE is terminating abnormally.",
              error);

    // Order matters: diffA is taken against fullA, then fullA2 becomes the newer full. That makes
    // diffA fit fullA but not fullA2.
    ASSERT_TRUE(Backup(Route::Disk, "a", false, &fullA, &error)) << error;
    ASSERT_TRUE(Backup(Route::Disk, "b", false, &fullB, &error)) << error;
    MustExec("insert into t values(9999, 'later')", "a");
    ASSERT_TRUE(Backup(Route::Disk, "a", true, &diffA, &error)) << error;
    ASSERT_TRUE(Backup(Route::Disk, "a", false, &fullA2, &error)) << error;

    // Each case restores onto its target and expects the error number, a text fragment and the
    // common terminating line.
    struct Case {
        const char* name;
        std::string target, data, clause;
        int number;
        std::string text;
    } cases[] = {
        {"3154 over another database without REPLACE", "b", fullA, " with recovery", 3154,
         "The backup set holds a backup of a database other than the existing 'b' database."},
        {"3156 file used by another database", "a2", fullA, " with recovery", 1834,
         "File 'a' cannot be restored to '" + server_.dataDir() +
             "/a.mdf'. Use WITH MOVE to identify a valid location for the file."},
        {"3117 differential onto an online database", "a", diffA, " with recovery", 3117,
         "The log or differential backup cannot be restored because no files are ready to "
         "rollforward."},
        {"3234 unknown logical name", "a3", fullA, " with recovery, move 'nope' to 'x.mdf'", 3234,
         "Logical file 'nope' is not part of database 'a'. Use RESTORE FILELISTONLY to list the "
         "logical file names."},
    };
    // The disk route is enough here, because these rules are decided from the backup's contents
    // and the catalog, not from the transport.
    for (const auto& c : cases) {
        SqlResult r = Restore(Route::Disk, c.target, c.data, c.clause);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(c.number, r.errorNumber) << c.name << "\n" << r.errorText;
        EXPECT_TRUE(Contains(r.errorText, c.text)) << c.name << "\n" << r.errorText;
        EXPECT_TRUE(Contains(r.errorText, "RESTORE DATABASE is terminating abnormally.")) << c.name;
    }

    // 3136: the differential belongs to the first full backup, the database holds the second.
    SqlResult r = Restore(Route::Disk, "a copy", fullA2, " with norecovery, " + MoveTo("ac", "a", "a_log"));
    ASSERT_TRUE(r.ok) << r.errorText;
    r = Restore(Route::Disk, "a copy", diffA, " with recovery");
    EXPECT_EQ(3136, r.errorNumber) << r.errorText;
    EXPECT_TRUE(Contains(r.errorText, "This differential backup cannot be restored because the "
                                      "database has not been restored to the correct earlier state."));
    // A restoring database comes online without a differential, once.
    r = Exec("restore database [a copy] with recovery");
    EXPECT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ("0\n", Rows("select status from master..sysdatabases where name='a copy'", ""));
    r = Exec("restore database [a copy] with recovery");
    EXPECT_EQ(3153, r.errorNumber) << r.errorText;
    // With REPLACE the copy may be overwritten by another origin, and then the right differential fits.
    r = Restore(Route::Disk, "a copy", fullA, " with norecovery, replace, " + MoveTo("ac", "a", "a_log"));
    ASSERT_TRUE(r.ok) << r.errorText;
    r = Restore(Route::Disk, "a copy", diffA, " with recovery");
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ("later\n", Rows("select payload from t where id=9999", "a copy"));

    // Exclusive access: a session inside the database blocks a restore over it.
    SqlConnection user;
    // This open session inside b is what makes the restore fail with 3101. Closing it lets the
    // same restore succeed.
    ASSERT_TRUE(test::IsOk(user.Open(server_.LocalConnection("b"), 10000)));
    r = Restore(Route::Disk, "b", fullB, " with recovery, replace");
    EXPECT_EQ(3101, r.errorNumber) << r.errorText;
    user.Close();
    r = Restore(Route::Disk, "b", fullB, " with recovery, replace");
    EXPECT_TRUE(r.ok) << r.errorText;
}

// A COPY_ONLY backup is a whole backup that leaves the differential base where it was: a later
// differential still belongs to the full before it.
TEST_F(StandinTest, CopyOnlyBackupLeavesTheDifferentialBase) {
    MakeDatabase("c", 300);
    std::string full, diff, error;
    ASSERT_TRUE(Backup(Route::Disk, "c", false, &full, &error)) << error;
    MustExec("insert into t values(9001, 'after the full')", "c");
    // The copy-only backup is taken after a change. If it moved the base, the later differential
    // would no longer fit the first full backup.
    SqlResult copy = Exec("BACKUP DATABASE \"c\" TO DISK=" + Literal(dir_ + "/copy.bak") +
                          " WITH COPY_ONLY");
    ASSERT_TRUE(copy.ok) << copy.errorText;
    ASSERT_TRUE(Backup(Route::Disk, "c", true, &diff, &error)) << error;
    SqlResult r = Restore(Route::Disk, "cc", full, " with norecovery, " + MoveTo("cc", "c", "c_log"));
    ASSERT_TRUE(r.ok) << r.errorText;
    r = Restore(Route::Disk, "cc", diff, " with recovery");
    ASSERT_TRUE(r.ok) << r.errorText;
    // Count and sum include row 9001, which only the differential carries.
    EXPECT_EQ(Rows("select count(*), sum(id) from t", "c"), Rows("select count(*), sum(id) from t", "cc"));
}

TEST_F(StandinTest, BrokenStreamLeavesThePreviousDatabaseIntact) {
    MakeDatabase("keep", 3000);
    std::string full, error;
    ASSERT_TRUE(Backup(Route::Disk, "keep", false, &full, &error)) << error;
    MustExec("update t set payload='after backup' where id=1", "keep");
    std::string before = Rows("select * from t order by id", "keep");

    std::string altered = full;
    // Flips one bit in the middle byte, keeping the length. Only the checksum can reveal the
    // change.
    altered[altered.size() / 2] ^= 0x40;
    // One extra byte after a valid stream must also be refused.
    std::string extended = full + "x";
    struct Case {
        const char* name;
        std::string data;
        int number;
        const char* text;
    } cases[] = {
        {"truncated", full.substr(0, full.size() - 100), 3203, "failed: 38(Reached the end of the file.)"},
        {"cut in the header", full.substr(0, 20), 3203, "failed: 38(Reached the end of the file.)"},
        {"altered", altered, 3241, "SHA-256 does not match"},
        {"data after the end", extended, 3241, "Data follows the end of the backup stream."},
        {"not a backup", std::string(5000, 'z'), 3241, "is incorrectly formed"},
        {"empty", std::string(), 3203, "Reached the end of the file."},
    };
    // Every damaged stream is tried on every route. After each one, the existing database must
    // read exactly as before.
    for (Route route : {Route::Disk, Route::Pipe, Route::Device}) {
        for (const auto& c : cases) {
            SqlResult r = Restore(route, "keep", c.data, " with recovery, replace");
            EXPECT_FALSE(r.ok) << c.name << " " << RouteName(route);
            EXPECT_EQ(c.number, r.errorNumber) << c.name << " " << RouteName(route) << "\n" << r.errorText;
            EXPECT_TRUE(Contains(r.errorText, c.text)) << c.name << "\n" << r.errorText;
            // before holds the row changed after the backup, so any partial restore that replaced
            // the database would show here.
            EXPECT_EQ(before, Rows("select * from t order by id", "keep")) << c.name;
        }
    }
    // No temporary file is left behind.
    std::string listing;
    // Lists the data directory after all failures, so a restore temporary left behind by any of
    // them is caught.
    for (const auto& e : std::filesystem::directory_iterator(server_.dataDir()))
        listing += e.path().filename().string() + " ";
    EXPECT_FALSE(Contains(listing, "restoring")) << listing;
}

TEST_F(StandinTest, CatalogQueriesGiveTheColumnsTheManagerReads) {
    MakeDatabase("Sales", 10);
    // Only the standin's own master and tempdb plus the new database exist, in name order.
    EXPECT_EQ("master\nSales\ntempdb\n", Rows("select name from master..sysdatabases order by name", ""));
    SqlResult r = Exec("select HAS_DBACCESS ('Sales') as canaccess");
    ASSERT_TRUE(r.ok) << r.errorText;
    ASSERT_EQ(1u, r.columns.size());
    EXPECT_EQ("canaccess", r.columns[0]);
    EXPECT_EQ("1", r.Text(0, "canaccess"));
    r = Exec("select HAS_DBACCESS ('nosuch') as canaccess");
    // A database that does not exist gives NULL rather than 0.
    EXPECT_TRUE(r.IsNull(0, "canaccess"));

    r = Exec("select * from  \"Sales\"..sysfiles");
    ASSERT_TRUE(r.ok) << r.errorText;
    ASSERT_EQ(2u, r.rows.size());
    for (const char* c : {"fileid", "size", "name", "filename"}) EXPECT_GE(r.ColumnIndex(c), 0) << c;
    // The fields are blank-padded to fixed widths: "Sales" plus 123 blanks makes 128 characters.
    EXPECT_EQ(128u, r.Text(0, "name").size());  // blank-padded
    EXPECT_EQ(260u, r.Text(0, "filename").size());
    EXPECT_EQ("Sales" + std::string(123, ' '), r.Text(0, "name"));
    // dataDir size + 10 covers the directory plus "/Sales.mdf", which is 10 characters. The
    // comparison skips the padding.
    EXPECT_EQ(server_.dataDir() + "/Sales.mdf", r.Text(0, "filename").substr(0, server_.dataDir().size() + 10));
    r = Exec("select * from  \"Sales\"..sysfiles where name='Sales_log'");
    ASSERT_EQ(1u, r.rows.size());
    // sysfiles reports size in pages. The filelistonly check below reports the same log file as
    // 8192 bytes.
    EXPECT_EQ("1", r.Text(0, "size"));  // one 8 KiB page
    EXPECT_EQ("2", r.Text(0, "fileid"));

    // Rows still in the WAL, short of a checkpoint, count: 4 MiB of them show as at least 512 pages.
    MakeDatabase("Recent", 4096, 1024);
    r = Exec("select * from  \"Recent\"..sysfiles where name='Recent'");
    ASSERT_EQ(1u, r.rows.size()) << r.errorText;
    EXPECT_GE(std::stoll(r.Text(0, "size")), 512);

    std::string full, error;
    ASSERT_TRUE(Backup(Route::Disk, "Sales", false, &full, &error)) << error;
    WriteFile(dir_ + "/s.bak", full);
    // Reads the file list straight from the backup file: the data file first, then the log.
    r = Exec("restore filelistonly from disk='" + dir_ + "/s.bak'");
    ASSERT_TRUE(r.ok) << r.errorText;
    ASSERT_EQ(2u, r.rows.size());
    EXPECT_EQ("Sales", r.Text(0, "LogicalName"));
    EXPECT_EQ(server_.dataDir() + "/Sales.mdf", r.Text(0, "PhysicalName"));
    EXPECT_EQ("D", r.Text(0, "Type"));
    EXPECT_EQ("Sales_log", r.Text(1, "LogicalName"));
    EXPECT_EQ("L", r.Text(1, "Type"));
    EXPECT_EQ("8192", r.Text(1, "Size"));
    r = Exec("restore filelistonly from disk='" + dir_ + "/missing.bak'");
    EXPECT_EQ(3201, r.errorNumber);
    EXPECT_TRUE(Contains(r.errorText, "Cannot open backup device '" + dir_ +
                                          "/missing.bak'. Operating system error 2(The system cannot "
                                          "find the file specified.)."))
        << r.errorText;
}

TEST_F(StandinTest, LoginsAreChecked) {
    // No server: the connection fails within its timeout.
    {
        SqlConnection conn;
        auto start = std::chrono::steady_clock::now();
        // Port 1 has no listener, so the connection must fail well within the 2000 ms timeout.
        EXPECT_FALSE(conn.Open("Data Source=127.0.0.1,1;User ID=sa;Password=x", 2000).ok());
        // Points local connections at a socket nobody listens on. It is cleared straight after, so
        // later connections are unaffected.
        setenv("QUENDEL_SQL_SOCKET", (dir_ + "/nobody.sock").c_str(), 1);
        Status opened = conn.Open("Data Source=.;Integrated Security=SSPI", 2000);
        unsetenv("QUENDEL_SQL_SOCKET");
        EXPECT_FALSE(opened.ok());
        EXPECT_EQ(kNoServerText, opened.message());
        // Both failed attempts together stay under 5 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // A SQL login added with --add-login (password from standard input).
    std::string cmd = "printf 's3cr;et\\n' | '" + std::string(QUENDEL_TEST_BIN_DIR) +
                      "/sqlstandin' --data '" + server_.dataDir() + "' --add-login sa >/dev/null";
    ASSERT_EQ(0, system(cmd.c_str()));
    // --access limits this login to the shop database, which the HAS_DBACCESS checks below rely
    // on.
    cmd = "printf 'pw\\n' | '" + std::string(QUENDEL_TEST_BIN_DIR) + "/sqlstandin' --data '" +
          server_.dataDir() + "' --add-login reader --access shop >/dev/null";
    ASSERT_EQ(0, system(cmd.c_str()));
    MakeDatabase("shop", 5);
    MakeDatabase("secret", 5);

    struct Case {
        std::string connection;
        bool ok;
        std::string error;
    } cases[] = {
        {server_.TcpConnection("sa", "\"s3cr;et\""), true, ""},
        {server_.TcpConnection("sa", "wrong"), false, "Login failed for user 'sa'."},
        {server_.TcpConnection("nobody", "x"), false, "Login failed for user 'nobody'."},
        {"Data Source=127.0.0.1," + std::to_string(server_.port()) + ";Integrated Security=SSPI",
         false, "Login failed for user '(null)'. Reason: Not associated with a trusted SQL Server connection."},
        {server_.TcpConnection("sa", "\"s3cr;et\"", "nosuch"), false,
         "Cannot open database \"nosuch\" requested by the login. The login failed.\nLogin failed for user 'sa'."},
        {server_.LocalConnection(), true, ""},
    };
    for (const auto& c : cases) {
        SqlConnection conn;
        Status opened = conn.Open(c.connection, 10000);
        EXPECT_EQ(c.ok, opened.ok()) << c.connection << " " << opened.message();
        if (!c.ok) {
            EXPECT_EQ(c.error, opened.message()) << c.connection;
        }
    }
    SqlConnection reader;
    ASSERT_TRUE(test::IsOk(reader.Open(server_.TcpConnection("reader", "pw"), 10000)));
    // HAS_DBACCESS is answered per login: 1 for the allowed database and 0 for a database that
    // exists but is not granted.
    EXPECT_EQ("1", reader.Execute("select HAS_DBACCESS ('shop') as canaccess").Text(0, "canaccess"));
    EXPECT_EQ("0", reader.Execute("select HAS_DBACCESS ('secret') as canaccess").Text(0, "canaccess"));
    SqlResult r = reader.Execute("use [secret]");
    EXPECT_EQ(916, r.errorNumber) << r.errorText;
    // The limited login may not restore, even over the database it can use.
    r = reader.Execute("restore database [shop] from disk='x.bak' with replace");
    EXPECT_EQ(3110, r.errorNumber) << r.errorText;
    EXPECT_TRUE(reader.Execute("use shop").ok);
    EXPECT_EQ("5", reader.Execute("select count(*) as n from t").Text(0, "n"));
}

// A DB-Library login starts with QUOTED_IDENTIFIER off, as on SQL Server; the product's client
// turns it on, so its statements ("x" names a database) read the same on every route.
TEST_F(StandinTest, QuotedIdentifiersFollowTheSessionOption) {
    std::string cmd = "printf 'pw\\n' | '" + std::string(QUENDEL_TEST_BIN_DIR) + "/sqlstandin' --data '" +
                      server_.dataDir() + "' --add-login sa >/dev/null";
    ASSERT_EQ(0, system(cmd.c_str()));
    MakeDatabase("shop", 5);
    // Each connection starts with QUOTED_IDENTIFIER on, so "shop" is read as a database name on
    // TCP and local connections alike.
    for (const std::string& connection : {server_.TcpConnection("sa", "pw"), server_.LocalConnection()}) {
        SCOPED_TRACE(connection);
        SqlConnection conn;
        ASSERT_TRUE(test::IsOk(conn.Open(connection, 10000)));
        EXPECT_EQ("1", conn.Execute("select sessionproperty('QUOTED_IDENTIFIER') as q").Text(0, "q"));
        const std::string backup = "BACKUP DATABASE \"shop\" TO DISK='" + dir_ + "/shop.bak'";
        SqlResult r = conn.Execute(backup);
        EXPECT_TRUE(r.ok) << r.errorText;
        r = conn.Execute("select * from \"shop\"..sysfiles where name='shop'");
        EXPECT_EQ(1u, r.rows.size()) << r.errorText;

        // With the option off, "shop" becomes a string. The same backup then fails with 102, and
        // "abc" is selected as a value.
        EXPECT_TRUE(conn.Execute("SET QUOTED_IDENTIFIER OFF").ok);
        EXPECT_EQ("0", conn.Execute("select sessionproperty('QUOTED_IDENTIFIER') as q").Text(0, "q"));
        r = conn.Execute(backup);
        EXPECT_EQ(102, r.errorNumber) << r.errorText;
        EXPECT_TRUE(conn.Execute("use shop").ok);
        EXPECT_EQ("abc", conn.Execute("select \"abc\" as v").Text(0, "v"));
        // Turning ANSI defaults on switches quoted identifiers back on, which the last backup
        // needs.
        EXPECT_TRUE(conn.Execute("set ansi_defaults on").ok);
        EXPECT_TRUE(conn.Execute(backup).ok);
    }
}

TEST_F(StandinTest, NamesWithQuotesBracketsAndBlanksStayNames) {
    // Names with quotes, brackets and a statement-like tail must pass through Bracket, Quoted and
    // Literal unchanged.
    const std::string names[] = {"it's a \"db\"", "we]ird [name]", "x; drop database victim --"};
    MakeDatabase("victim", 3);
    for (const auto& name : names) {
        MakeDatabase(name, 50);
        std::string full, error;
        for (Route route : {Route::Disk, Route::Pipe, Route::Device}) {
            ASSERT_TRUE(Backup(route, name, false, &full, &error)) << name << " " << error;
            SqlResult r = Restore(route, name + " copy", full,
                                  " with recovery, " + MoveTo("copy" + std::to_string(counter_), name, name + "_log"));
            ASSERT_TRUE(r.ok) << name << " " << RouteName(route) << "\n" << r.errorText;
            EXPECT_EQ("50\n", Rows("select count(*) from t", name + " copy"));
            MustExec("drop database " + Bracket(name + " copy"));
        }
        SqlResult r = Exec("select HAS_DBACCESS (" + Literal(name) + ") as canaccess");
        EXPECT_EQ("1", r.Text(0, "canaccess")) << name;
        r = Exec("select * from " + Quoted(name) + "..sysfiles where name=" + Literal(name + "_log"));
        EXPECT_EQ(1u, r.rows.size()) << name << r.errorText;
    }
    // victim still has its 3 rows, so the third name never ran as a drop statement.
    EXPECT_EQ("3\n", Rows("select count(*) from t", "victim"));
    // A name may not lead the default files out of the data directory.
    SqlResult r = Exec("create database [../../escape]");
    EXPECT_EQ(5123, r.errorNumber) << r.errorText;
}

// All cases share one connection, so any statement that broke the session would fail the checks
// after it.
TEST_F(StandinTest, MalformedOrOverlongStatementsGetErrors) {
    struct Case {
        std::string sql;
        int number;
        std::string text;
    } cases[] = {
        {"frobnicate the server", 102, "Incorrect syntax near 'frobnicate'."},
        {"select * from t", 208, "Invalid object name 't'."},
        {"select 'unclosed", 105, "Unclosed quotation mark after the character string 'unclosed'."},
        {"BACKUP DATABASE", 102, "Incorrect syntax near 'DATABASE'."},
        {"BACKUP DATABASE [x] TO TAPE='a'", 102, "Incorrect syntax near 'TAPE'."},
        {"RESTORE DATABASE [x] FROM DISK='a' WITH MOVE 'a'", 102, "Incorrect syntax near 'a'."},
        {"RESTORE DATABASE [x] FROM DISK='a' WITH FROBNICATE", 102, "Incorrect syntax near 'FROBNICATE'."},
        {"create database [unclosed", 102, "Incorrect syntax near '[unclosed'."},
        {"select HAS_DBACCESS ('x'", 102, "Incorrect syntax near 'x'."},
        {"BACKUP DATABASE [nosuch] TO DISK='x.bak'", 911,
         "Could not locate entry in sysdatabases for database 'nosuch'. No entry found with that "
         "name. Make sure that the name is entered correctly.\nBACKUP DATABASE is terminating abnormally."},
        {"BACKUP DATABASE tempdb TO DISK='x.bak'", 3147,
         "Backup and restore operations are not allowed on database tempdb."},
        {"BACKUP DATABASE master TO DISK='m.bak' WITH DIFFERENTIAL", 3024, "full backup of the master"},
        {"use nosuch", 911, "Could not locate entry in sysdatabases for database 'nosuch'."},
        {"drop database nosuch", 3701,
         "Cannot drop the database 'nosuch', because it does not exist or you do not have permission."},
        {"create database master", 1801, "Database 'master' already exists. Choose a different database name."},
        {"create database [" + std::string(200, 'n') + "]", 103, "is too long. Maximum length is 128."},
        {std::string(2 << 20, ' ') + "select 1", 50000, "The statement is too long"},
        {std::string(5 << 20, 'x'), 50000, "The statement is too long"},
        {std::string("select \0 1", 10), 102, "Incorrect syntax near"},
    };
    SqlConnection conn;
    ASSERT_TRUE(test::IsOk(conn.Open(server_.LocalConnection(), 10000)));
    for (const auto& c : cases) {
        SqlResult r = conn.Execute(c.sql);
        EXPECT_FALSE(r.ok) << c.sql.substr(0, 80);
        EXPECT_EQ(c.number, r.errorNumber) << c.sql.substr(0, 80) << "\n" << r.errorText;
        EXPECT_TRUE(Contains(r.errorText, c.text)) << c.sql.substr(0, 80) << "\n" << r.errorText;
    }
    // The connection and the server are still fine; SQL inside a database is confined to it.
    MakeDatabase("box", 1);
    EXPECT_TRUE(conn.Execute("select name from master..sysdatabases").ok);
    for (const char* sql : {"attach database '/tmp/evil.db' as evil", "pragma journal_mode=wal",
                            "vacuum into '/tmp/evil-copy.db'"}) {
        SqlResult r = Exec(sql, "box");
        EXPECT_FALSE(r.ok) << sql;
    }
    EXPECT_TRUE(server_.Alive());
}

TEST_F(StandinTest, ClientGoneMidTransferLeavesServerRunningAndNoHalfDatabase) {
    MakeDatabase("src", 8000);
    std::string full, error;
    ASSERT_TRUE(Backup(Route::Disk, "src", false, &full, &error)) << error;

    // Mid-restore into a new name: the target never appears ONLINE.
    for (Route route : {Route::Pipe, Route::Device}) {
        // The server notices the end of the data and fails the statement.
        SqlResult cut = Restore(route, "half", full,
                                " with recovery, " + MoveTo("half", "src", "src_log"), nullptr,
                                full.size() / 2);
        EXPECT_FALSE(cut.ok) << RouteName(route);
        EXPECT_EQ("", Rows("select name from master..sysdatabases where name='half'", ""))
            << RouteName(route);
        EXPECT_FALSE(std::filesystem::exists(server_.dataDir() + "/half.mdf"));
    }
    // Mid-restore over an existing database: it stays as it was.
    std::string before = Rows("select count(*), sum(id) from t", "src");
    MustExec("delete from t where id > 10", "src");
    before = Rows("select count(*), sum(id) from t", "src");
    // Cut at a third over an existing database with REPLACE. The data must still match the state
    // after the delete.
    EXPECT_FALSE(
        Restore(Route::Pipe, "src", full, " with recovery, replace", nullptr, full.size() / 3).ok);
    EXPECT_EQ(before, Rows("select count(*), sum(id) from t", "src"));

    // Mid-backup: the reader goes away; no differential base comes of it.
    MakeDatabase("fresh", 8000);
    {
        SqlConnection conn;
        int fd = -1;
        ASSERT_NO_FATAL_FAILURE(StartPipeBackup(&conn, "fresh", "fresh_full", &fd));
        char buf[4096];
        // One 4 KiB read proves the backup started. Closing the read end then abandons it.
        ASSERT_GT(pipes::ReadSome(fd, buf, sizeof(buf)), 0);
        pipes::ClosePipe(fd);
        // The server's answer: the backup failed, so what follows comes after it.
        SqlResult gone;
        ASSERT_TRUE(conn.WaitAsync(60000, &gone));
        EXPECT_FALSE(gone.ok);
        conn.Close();
    }
    // 3035 shows that the abandoned backup did not become a differential base.
    SqlResult r = Exec("BACKUP DATABASE \"fresh\" TO DISK='" + dir_ + "/d.bak' WITH DIFFERENTIAL");
    EXPECT_EQ(3035, r.errorNumber) << r.errorText;
    EXPECT_TRUE(server_.Alive());
    EXPECT_TRUE(Exec("select name from master..sysdatabases").ok);
}

// Temporaries left by a server that died mid-restore and mid-backup are gone after its next
// start; the databases it had are as they were.
TEST_F(StandinTest, TemporariesOfADeadServerAreRemovedAtTheNextStart) {
    MakeDatabase("src", 8000);
    std::string full, error;
    ASSERT_TRUE(Backup(Route::Disk, "src", false, &full, &error)) << error;
    std::string rows = Rows("select count(*), sum(id) from t", "src");

    // A restore that got half its stream...
    SqlConnection restorer;
    ASSERT_TRUE(test::IsOk(restorer.Open(server_.LocalConnection(), 10000)));
    ASSERT_TRUE(test::IsOk(
        restorer.ExecuteAsync("RESTORE DATABASE [copy] FROM PIPE='//./pipe/crash' WITH RECOVERY, " +
                              MoveTo("copy", "src", "src_log"))));
    int fd = -1;
    ASSERT_TRUE(test::IsOk(pipes::OpenPipeWithRetry("//./pipe/crash", pipes::PipeAccess::Write, 200,
                                                    3000, nullptr, &fd)));
    ASSERT_TRUE(pipes::WriteAll(fd, full.data(), full.size() / 2));
    // ...and a backup to a file, waiting for a writer's lock on the data file.
    SqlConnection writer, backer;
    ASSERT_TRUE(test::IsOk(writer.Open(server_.LocalConnection("src"), 10000)));
    // An exclusive transaction holds the data file's lock, so the backup waits with its temporary
    // file open.
    ASSERT_TRUE(writer.Execute("begin exclusive").ok);
    ASSERT_TRUE(test::IsOk(backer.Open(server_.LocalConnection(), 10000)));
    ASSERT_TRUE(test::IsOk(
        backer.ExecuteAsync("BACKUP DATABASE \"src\" TO DISK=" + Literal(dir_ + "/crash.bak"))));

    // Scans both the data directory and dir_ for names containing ".restoring-" or ".tmp-".
    auto temporaries = [&] {
        std::vector<std::string> found;
        for (const auto& dir : {server_.dataDir(), dir_})
            for (const auto& e : std::filesystem::directory_iterator(dir)) {
                std::string name = e.path().filename().string();
                if (name.find(".restoring-") != std::string::npos || name.find(".tmp-") != std::string::npos)
                    found.push_back(name);
            }
        return found;
    };
    // Polls every 10 ms, up to about 10 s, until all three temporaries exist.
    for (int i = 0; i < 1000 && temporaries().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(3u, temporaries().size());  // data and log of the restore, the backup file

    // SIGKILL gives the server no chance to clean up. Stop then reaps the process before the
    // restart on the same directory.
    kill(server_.pid(), SIGKILL);
    server_.Stop();
    pipes::ClosePipe(fd);
    restorer.Close();
    writer.Close();
    backer.Close();
    // Restarted on the same directory without extra flags. The checks then show that start-up
    // removed the temporaries and left src as it was.
    ASSERT_TRUE(server_.Start(QUENDEL_TEST_BIN_DIR, dir_)) << server_.error();
    EXPECT_TRUE(temporaries().empty()) << ::testing::PrintToString(temporaries());
    EXPECT_EQ("", Rows("select name from master..sysdatabases where name='copy'", ""));
    EXPECT_EQ(rows, Rows("select count(*), sum(id) from t", "src"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/crash.bak"));
}

TEST_F(StandinTest, DeviceSetTimesOutWhenNoServerOpensIt) {
    vdi::ClientVirtualDeviceSet set;
    vdi::VDConfig config{};
    config.deviceCount = 1;
    ASSERT_EQ(vdi::VD_NOERROR, set.CreateEx(nullptr, "nobody_comes", &config));
    auto start = std::chrono::steady_clock::now();
    // The timeout is 300 ms. The elapsed check allows 50 ms of slack below that.
    EXPECT_EQ(vdi::VD_E_TIMEOUT, set.GetConfiguration(300, &config));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // A statement naming a device nobody created fails at once.
    SqlResult r = Exec("BACKUP DATABASE master TO VIRTUAL_DEVICE='never_made'");
    EXPECT_EQ(3201, r.errorNumber) << r.errorText;
    EXPECT_TRUE(Contains(r.errorText, "Cannot open backup device 'never_made'.")) << r.errorText;
}

// The result of an asynchronous statement is either collected with WaitAsync or dropped by Close.
TEST_F(StandinTest, AsynchronousResultIsCollectedOrDropped) {
    SqlConnection conn;
    ASSERT_TRUE(test::IsOk(conn.Open(server_.LocalConnection(), 10000)));
    ASSERT_TRUE(
        test::IsOk(conn.ExecuteAsync("select name from master..sysdatabases order by name")));
    SqlResult r;
    ASSERT_TRUE(conn.WaitAsync(10000, &r));
    // master and tempdb are the only two databases on a fresh server.
    EXPECT_EQ(2u, r.rows.size());
    // A statement waiting for a pipe peer; closing drops its result and the server carries on.
    ASSERT_TRUE(
        test::IsOk(conn.ExecuteAsync("BACKUP DATABASE master TO PIPE='//./pipe/never_read'")));
    // With no pipe reader the backup stays running. Closing the connection while it runs must not
    // disturb the server.
    EXPECT_TRUE(conn.IsExecuting());
    conn.Close();
    EXPECT_TRUE(Exec("select name from master..sysdatabases").ok);
}

TEST_F(StandinTest, SqlqueryPrintsRowsOrTheError) {
    std::string bin = QUENDEL_TEST_BIN_DIR;
    std::string out = dir_ + "/out.txt", err = dir_ + "/err.txt";
    std::string cmd = "'" + bin + "/sqlquery' -S '" + server_.LocalConnection() +
                      "' -Q 'select name, dbid from master..sysdatabases order by name' >" + out +
                      " 2>" + err;
    EXPECT_EQ(0, system(cmd.c_str()));
    // Rows are printed tab-separated, with a header line of column names.
    EXPECT_EQ("name\tdbid\nmaster\t1\ntempdb\t2\n", ReadFile(out));
    cmd = "'" + bin + "/sqlquery' -S '" + server_.LocalConnection() + "' -Q 'nonsense' >" + out +
          " 2>" + err;
    int status = system(cmd.c_str());
    // A failed statement exits with status 1, prints the server's text on stderr, and writes
    // nothing to stdout.
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_EQ("Incorrect syntax near 'nonsense'.\n", ReadFile(err));
    EXPECT_EQ("", ReadFile(out));
}

}  // namespace
