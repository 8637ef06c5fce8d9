// The transaction log of the stand-in: recovery models, log backups and their chain, restores to
// a point in time, a mark or an LSN, checked against a snapshot of every table after every commit.
// The server's clock is set by the test (--clock-file), so commits lie at known, distinct times.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "standins/sqlserver/Clock.h"
#include "standins/sqlserver/tests/StandinFixture.h"

using namespace quendel;
using namespace quendel::sql;
using namespace quendel::sql::testing;

namespace {

// Base clock reading in milliseconds. Each commit k in the tests runs at kStart + 1000·k, and each
// backup runs 500 ms off a whole second, so commits and backups never share a moment.
constexpr int64_t kStart = 1765000000000;  // 2025-12-06, the clock's first reading

// Fixture that starts the server with a clock file it rewrites before each step. Time-based stop
// points and backup dates then follow from what the test wrote, not from the wall clock.
class TxLogTest : public StandinTest {
protected:
    void SetUp() override {
        // The process id in the name keeps two test processes from sharing one clock file in the
        // same temp directory.
        std::string clock = ::testing::TempDir() + "/txlog-clock-" + std::to_string(getpid());
        clock_ = clock;
        // The file is written before the server starts, so the server's first reading is already
        // kStart.
        SetClock(kStart);
        StartServer({"--clock-file", clock_});
    }
    void TearDown() override {
        // The base teardown runs first; the clock file is removed only after it.
        StandinTest::TearDown();
        unlink(clock_.c_str());
    }
    // The server reads the file as one FormatMs line ending in a newline; every later timestamp
    // the test compares is built with the same FormatMs.
    void SetClock(int64_t ms) { WriteFile(clock_, standin::FormatMs(ms) + "\n"); }

    // A backup into a file of the test's directory; its path in *path.
    SqlResult BackupTo(const std::string& what, const std::string& db, const std::string& with, std::string* path) {
        *path = dir_ + "/b" + std::to_string(counter_++) + ".bak";
        // counter_ grows on every call, so each backup gets its own file and an earlier one is
        // never overwritten. `with` is appended as given, so it must start with a space and WITH,
        // or be empty.
        return Exec("backup " + what + " " + Bracket(db) + " to disk=" + Literal(*path) + with);
    }
    // The msdb.dbo.backupset row of the last backup of `db`, by column name.
    std::map<std::string, std::string> LastBackupSet(const std::string& db) {
        // Ordering by backup_set_id descending and taking the top row picks the newest backup.
        // Style 121 turns the dates into text that can be compared with FormatMs and with RESTORE
        // HEADERONLY output.
        SqlResult r = Exec("select top 1 backup_set_id, type, first_lsn, last_lsn, checkpoint_lsn, database_backup_lsn, "
                           "convert(varchar(23), backup_start_date, 121) as backup_start_date, "
                           "convert(varchar(23), backup_finish_date, 121) as backup_finish_date, is_copy_only, "
                           "first_recovery_fork_guid, last_recovery_fork_guid from msdb.dbo.backupset "
                           "where database_name = N'" + db + "' order by backup_set_id desc");
        std::map<std::string, std::string> row;
        EXPECT_TRUE(r.ok) << r.errorText;
        // On failure or no row the map is empty, so later lookups by column name give empty
        // strings.
        if (!r.ok || r.rows.empty()) return row;
        for (const auto& c : r.columns) row[c] = r.Text(0, c);
        return row;
    }
    std::string LastLogBackupLsn(const std::string& db) {
        SqlResult r = Exec("select last_log_backup_lsn from sys.database_recovery_status where database_id = DB_ID(N'" +
                           db + "')");
        EXPECT_TRUE(r.ok) << r.errorText;
        // A NULL LSN comes back as the text "NULL"; a failed query or a missing database gives
        // "?", so neither can be mistaken for a real LSN.
        return r.ok && !r.rows.empty() ? r.rows[0][0].value_or("NULL") : "?";
    }
    std::string State(const std::string& db) {
        // Rows appears to end each row with a newline, which is why callers compare against
        // "ONLINE\n" and "RESTORING\n".
        return Rows("select state_desc from sys.databases where name = N'" + db + "'", "");
    }
    // Every table's definition and rows (sorted), as text.
    std::string Snapshot(const std::string& db) {
        // sqlite_master is included so that DDL shows up in the snapshot even when no row changes.
        // That covers ALTER TABLE, CREATE INDEX and DROP TABLE.
        std::string out = Rows("select type, name, sql from sqlite_master order by type, name", db);
        SqlResult tables = Exec("select name from sqlite_master where type = 'table' order by name", db);
        EXPECT_TRUE(tables.ok) << tables.errorText;
        for (const auto& t : tables.rows) {
            // No ORDER BY is used; the row lines are sorted below instead. That makes the text
            // independent of row order, and duplicate heap rows survive because they are sorted,
            // not deduplicated.
            SqlResult r = Exec("select * from " + Bracket(t[0].value_or("")), db);
            EXPECT_TRUE(r.ok) << r.errorText;
            std::vector<std::string> lines;
            for (const auto& row : r.rows) {
                std::string line;
                // Each value is followed by "|", so a NULL and an empty string, or values split
                // differently, cannot produce the same line.
                for (const auto& v : row) line += v.value_or("NULL") + "|";
                lines.push_back(line);
            }
            std::sort(lines.begin(), lines.end());
            out += "== " + t[0].value_or("") + "\n";
            for (const auto& l : lines) out += l + "\n";
        }
        return out;
    }
    // RESTORE DATABASE/LOG of a file into `target` (files moved beside the others).
    SqlResult RestoreFile(const std::string& what, const std::string& target, const std::string& path,
                          const std::string& with, const std::string& source) {
        // Only RESTORE DATABASE gets the move clause. The data file is named after the source and
        // the log file after source + "_log". Log restores go into the database the earlier
        // database restore created.
        std::string move = what == "database" ? ", " + MoveTo(target, source, source + "_log") : "";
        return Exec("restore " + what + " " + Bracket(target) + " from disk=" + Literal(path) + " with " + with + move);
    }

    std::string clock_;
};

// Produces a deterministic binary literal of n bytes as "0x" plus 2·n hex digits, so each workload
// run writes the same blob contents. Each seed gives its own sequence.
std::string Blob(int seed, size_t n) {
    static const char* hex = "0123456789ABCDEF";
    std::string s = "0x";
    // The seed is scrambled once, then each byte is bits 16..23 of the next step of a linear
    // congruential generator.
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        uint8_t b = static_cast<uint8_t>(x >> 16);
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

// Checks the recovery model each database reports, and how that model decides whether BACKUP LOG
// is allowed and where the log chain starts.
TEST_F(TxLogTest, RecoveryModelsDecideTheLogChain) {
    MustExec("create database c");
    // Joins the two ways of reading the model. Both must agree, so "FULL\n/FULL\n" means
    // sys.databases and DATABASEPROPERTYEX both say FULL.
    auto model = [&](const std::string& db) {
        return Rows("select recovery_model_desc from sys.databases where name = N'" + db + "'", "") + "/" +
               Rows("select DATABASEPROPERTYEX(N'" + db + "', 'Recovery')", "");
    };
    EXPECT_EQ("FULL\n/FULL\n", model("c"));
    EXPECT_EQ("SIMPLE\n/SIMPLE\n", model("master"));
    EXPECT_EQ("SIMPLE\n/SIMPLE\n", model("tempdb"));
    // A new FULL-model database has no log chain until its first full backup.
    EXPECT_EQ("NULL", LastLogBackupLsn("c"));
    std::string path;
    // A log backup before any full backup fails with two messages: 4214 first, then 3013 with the
    // termination text.
    SqlResult r = BackupTo("log", "c", "", &path);
    ASSERT_FALSE(r.ok);
    ASSERT_EQ(2u, r.messages.size());
    EXPECT_EQ(4214, r.messages[0].number) << r.errorText;
    EXPECT_EQ(3013, r.messages[1].number);
    EXPECT_EQ("BACKUP LOG is terminating abnormally.", r.messages[1].text);

    ASSERT_TRUE(BackupTo("database", "c", "", &path).ok);
    auto full = LastBackupSet("c");
    EXPECT_EQ("D", full["type"]);
    // The chain starts at the full backup's last LSN, and that LSN becomes the database's
    // last_log_backup_lsn.
    EXPECT_EQ(full["last_lsn"], LastLogBackupLsn("c")) << "the first full backup starts the chain";
    EXPECT_EQ("0", full["is_copy_only"]);
    MustExec("create table t(id int primary key)", "c");
    MustExec("insert into t values(1)", "c");
    r = BackupTo("log", "c", "", &path);
    ASSERT_TRUE(r.ok) << r.errorText;
    auto log = LastBackupSet("c");
    EXPECT_EQ("L", log["type"]);
    // The log backup starts exactly where the full ended, and it covers at least one LSN because
    // of the DDL and the insert.
    EXPECT_EQ(full["last_lsn"], log["first_lsn"]);
    EXPECT_LT(std::stoull(log["first_lsn"]), std::stoull(log["last_lsn"]));
    // database_backup_lsn of a log backup names the checkpoint of the full backup it is based on.
    EXPECT_EQ(full["checkpoint_lsn"], log["database_backup_lsn"]);
    EXPECT_EQ(log["last_lsn"], LastLogBackupLsn("c"));
    EXPECT_EQ(full["last_recovery_fork_guid"], log["first_recovery_fork_guid"]);
    // The fork GUID is in its 36-character text form.
    EXPECT_EQ(36u, log["last_recovery_fork_guid"].size());

    // SIMPLE breaks the chain; back in FULL a full backup starts a new one. BULK_LOGGED keeps it.
    MustExec("ALTER DATABASE [c] SET RECOVERY BULK_LOGGED");
    EXPECT_EQ("BULK_LOGGED\n/BULK_LOGGED\n", model("c"));
    // Switching to BULK_LOGGED keeps the last log backup LSN, so the chain survives.
    EXPECT_EQ(log["last_lsn"], LastLogBackupLsn("c"));
    MustExec("alter database c set recovery simple with no_wait");
    // SIMPLE clears the chain, so the value reads NULL again.
    EXPECT_EQ("NULL", LastLogBackupLsn("c"));
    r = BackupTo("log", "c", "", &path);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(4208, r.errorNumber);
    EXPECT_EQ("The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use BACKUP DATABASE or "
              "change the recovery model using ALTER DATABASE.\nBACKUP LOG is terminating abnormally.",
              r.errorText);
    MustExec("ALTER DATABASE [c] SET RECOVERY FULL");
    r = BackupTo("log", "c", "", &path);
    // Back in FULL, the log backup is still refused with 4214 until a new full backup exists.
    EXPECT_EQ(4214, r.errorNumber) << r.errorText;
    ASSERT_TRUE(BackupTo("database", "c", " with copy_only", &path).ok);
    EXPECT_EQ("1", LastBackupSet("c")["is_copy_only"]);
    // Only after this non-copy-only full is the chain set again, at this backup's last LSN.
    ASSERT_TRUE(BackupTo("database", "c", "", &path).ok);
    EXPECT_EQ(LastBackupSet("c")["last_lsn"], LastLogBackupLsn("c"));
    // master, which uses SIMPLE, gives 4212. tempdb gives 3147.
    EXPECT_EQ(4212, BackupTo("log", "master", "", &path).errorNumber);
    EXPECT_EQ(3147, BackupTo("log", "tempdb", "", &path).errorNumber);
}

// A workload of inserts, updates, deletes, DDL, a table without a key, a blob table, VACUUM and
// marked transactions, with full, differential and log backups between the commits. Restoring to
// every commit's time, to a mark and to an LSN gives exactly the snapshot taken after that commit.
TEST_F(TxLogTest, RestoringToAnyCommitGivesItsSnapshot) {
    // Runs the workload one commit at a time, snapshots after each commit, then restores to each
    // commit by time, mark and LSN.
    MustExec("create database w");
    // Index k-1 holds commit k. The comments on some entries name the backup taken just before
    // that commit.
    const std::vector<std::string> commits = {
        "create table t(id int primary key, v nvarchar(50))",
        "insert into t values(1, 'one'), (2, 'two')",
        "create table heap(a int, b nvarchar(20))",
        "insert into heap values(1, 'x'), (1, 'x'), (2, 'y')",
        "create table blobs(id int primary key, data image)",
        "insert into blobs values(1, " + Blob(1, 20000) + ")",
        "update t set v = 'uno' where id = 1",  // 7 (after the full backup)
        "delete from heap where a = 2",
        "begin tran m1 with mark 'the first mark'; insert into t values(3, 'three'); update blobs set data = " +
            Blob(2, 30000) + " where id = 1; commit",
        "alter table t add w int",  // 10 (after the first log backup)
        "create index heap_a on heap(a)",
        "insert into heap select a, b from heap",
        "delete from blobs",  // 13 (after the differential)
        "DBCC SHRINKDATABASE (N'w')",
        "begin tran m2 with mark; insert into t values(4, 'four', 4); commit",
        "drop table heap",  // 16 (after the second log backup)
        "insert into t values(5, 'five', 5)",
        "update t set w = id * 10",  // 18 (after the second full backup)
        "insert into blobs values(2, " + Blob(3, 9000) + ")",
    };
    // The backups taken after the commit of that number (1-based).
    const std::map<size_t, std::pair<std::string, std::string>> backups = {
        {6, {"database", ""}}, {9, {"log", ""}}, {12, {"database", " with differential"}},
        {15, {"log", ""}},     {17, {"database", ""}}, {19, {"log", ""}}};
    // One backup taken: kind is the backupset type ("D", "L" or the differential's type), the LSN
    // range comes from backupset, and at is the clock value at the backup.
    struct Taken {
        std::string kind, path;
        uint64_t firstLsn, lastLsn;
        int64_t at;
    };
    std::vector<Taken> taken;
    // snapshots[k] is the state after commit k; slot 0 stays empty.
    std::vector<std::string> snapshots(commits.size() + 1);
    for (size_t k = 1; k <= commits.size(); ++k) {
        // Commit k runs at kStart + 1000·k, and its snapshot is taken before any backup changes
        // the clock.
        SetClock(kStart + 1000 * static_cast<int64_t>(k));
        SqlResult done = Exec(commits[k - 1], "w");
        ASSERT_TRUE(done.ok) << "commit " << k << ": " << done.errorText;
        snapshots[k] = Snapshot("w");
        auto b = backups.find(k);
        if (b == backups.end()) continue;
        // A backup runs 500 ms after its commit, so a stop time of a whole second never falls
        // inside a backup.
        SetClock(kStart + 1000 * static_cast<int64_t>(k) + 500);
        std::string path;
        SqlResult r = BackupTo(b->second.first, "w", b->second.second, &path);
        ASSERT_TRUE(r.ok) << r.errorText;
        auto row = LastBackupSet("w");
        taken.push_back({row["type"], path, std::stoull(row["first_lsn"]), std::stoull(row["last_lsn"]),
                         kStart + 1000 * static_cast<int64_t>(k) + 500});
    }

    // The newest full (and differential on it) before the target, then the logs after it, each
    // with the same stop clause, until the database is online.
    int restores = 0;
    // Restores a new database to the point `stop`, using only backups whose time does not pass
    // beforeMs. It returns that database's snapshot, or a short text naming the step that failed.
    auto restoreTo = [&](int64_t beforeMs, const std::string& stop) {
        // Each call restores into a new name (r0, r1, ...), so no restore sees an earlier one.
        std::string target = "r" + std::to_string(restores++);
        // base ends as the last full or differential taken at or before beforeMs. Example: for
        // commit 13 (+13000) that is the differential at +12500, and the loop below walks back
        // from it to the full at +6500.
        size_t base = taken.size();
        for (size_t i = 0; i < taken.size(); ++i)
            if (taken[i].at <= beforeMs && taken[i].kind != "L") base = i;
        // Every data backup comes after the target, so there is nothing to start from.
        if (base == taken.size()) return std::string("no base");
        size_t full = base;
        while (taken[full].kind != "D") --full;
        SqlResult r = RestoreFile("database", target, taken[full].path, "norecovery", "w");
        if (!r.ok) return "full: " + r.errorText;
        // A differential is applied only on top of the full that was just restored.
        if (full != base) {
            r = RestoreFile("database", target, taken[base].path, "norecovery", "w");
            if (!r.ok) return "differential: " + r.errorText;
        }
        // Each later log is applied with RECOVERY and the same stop clause. The database stays
        // RESTORING while the stop point lies past the log's end, and the loop ends once it is
        // online.
        for (size_t i = base + 1; i < taken.size() && State(target) != "ONLINE\n"; ++i) {
            // Logs that end at or before the base's last LSN hold nothing the base lacks. An
            // example is the log after commit 9 when the base is the differential after commit 12.
            if (taken[i].kind != "L" || taken[i].lastLsn <= taken[base].lastLsn) continue;
            r = RestoreFile("log", target, taken[i].path, "recovery, " + stop, "w");
            if (!r.ok) return "log: " + r.errorText;
        }
        // This string is the expected value when a stop point is never reached.
        if (State(target) != "ONLINE\n") return std::string("still restoring");
        return Snapshot(target);
    };
    for (size_t k = 7; k <= commits.size(); ++k) {
        int64_t at = kStart + 1000 * static_cast<int64_t>(k);
        EXPECT_EQ(snapshots[k], restoreTo(at, "stopat = '" + standin::FormatMs(at) + "'")) << "commit " << k;
    }
    // Between two commits: the earlier one.
    int64_t between = kStart + 1000 * 10 + 700;
    EXPECT_EQ(snapshots[10], restoreTo(between, "stopat = '" + standin::FormatMs(between) + "'"));
    // Marks, by name and by their LSN (from the newest data backup before the marked commit).
    const int64_t m1 = kStart + 9000, m2 = kStart + 15000;
    // Both marks are reached from the full after commit 6 or after commit 12. STOPATMARK includes
    // the marked commit; STOPBEFOREMARK gives the state just before it.
    EXPECT_EQ(snapshots[9], restoreTo(m1, "stopatmark = 'm1'"));
    EXPECT_EQ(snapshots[8], restoreTo(m1, "stopbeforemark = 'm1'"));
    EXPECT_EQ(snapshots[15], restoreTo(m2, "stopatmark = 'm2'"));
    EXPECT_EQ(snapshots[15], restoreTo(m2, "stopatmark = 'm2' after '" + standin::FormatMs(m2 - 1) + "'"));
    // With AFTER one millisecond past m1, the only m1 mark lies before that time, so it is never
    // found and the database stays restoring.
    EXPECT_EQ("still restoring", restoreTo(m1, "stopatmark = 'm1' after '" + standin::FormatMs(m1 + 1) + "'"));
    SqlResult marks = Exec("select mark_name, description, lsn, convert(varchar(23), mark_time, 121) as mark_time "
                           "from msdb.dbo.logmarkhistory where database_name = N'w' order by lsn");
    ASSERT_TRUE(marks.ok) << marks.errorText;
    ASSERT_EQ(2u, marks.rows.size());
    EXPECT_EQ("the first mark", marks.Text(0, "description"));
    // The mark's time is its commit's clock value, commit 9 at +9000.
    EXPECT_EQ(standin::FormatMs(kStart + 9000), marks.Text(0, "mark_time"));
    // Row 1 in LSN order is m2. Its LSN as a stop point must match stopping at the mark by name.
    std::string lsn = marks.Text(1, "lsn");
    EXPECT_EQ(snapshots[15], restoreTo(m2, "stopatmark = 'lsn:" + lsn + "'"));
    EXPECT_EQ(snapshots[14], restoreTo(m2, "stopbeforemark = 'lsn:" + lsn + "'"));
    // Before the first full backup nothing can be reached: the full refuses the stop point.
    SqlResult r = RestoreFile("database", "early", taken[0].path,
                              "norecovery, stopat = '" + standin::FormatMs(kStart + 5000) + "'", "w");
    EXPECT_EQ(4338, r.errorNumber) << r.errorText;
}

// Restore sequences across the chain, each with its result: the data it reaches or the error
// SQL Server gives.
TEST_F(TxLogTest, ChainCasesGiveSqlServersAnswers) {
    // Builds a log chain with a full in the middle of it, a differential, copy-only backups, a
    // break through SIMPLE and a tail backup. It then runs restore sequences against it, and
    // finally a second recovery fork.
    MustExec("create database c");
    MustExec("create table t(id int primary key)", "c");
    int next = 1;
    // files maps a backup name to its file. data maps it to the ids present at backup time. sets
    // maps it to its backupset row.
    std::map<std::string, std::string> files, data;
    std::map<std::string, std::map<std::string, std::string>> sets;
    auto commit = [&] {
        // Insert n runs at kStart + 1000·n, and id n is the count of commits so far.
        SetClock(kStart + 1000 * next);
        MustExec("insert into t values(" + std::to_string(next++) + ")", "c");
    };
    auto backup = [&](const std::string& name, const std::string& what, const std::string& with) {
        // A backup runs 500 ms before the next commit, so the backup_start_date of backup X lies
        // between two commits. boundary(X) relies on this to stop right at X.
        SetClock(kStart + 1000 * next - 500);
        std::string path;
        SqlResult r = BackupTo(what, "c", with, &path);
        ASSERT_TRUE(r.ok) << name << ": " << r.errorText;
        files[name] = path;
        // After a NORECOVERY backup the database is restoring and cannot be read, so no data is
        // recorded for T.
        if (with.find("norecovery") == std::string::npos) data[name] = Rows("select id from t order by id", "c");
        sets[name] = LastBackupSet("c");
    };
    ASSERT_NO_FATAL_FAILURE(backup("F1", "database", ""));
    commit();
    ASSERT_NO_FATAL_FAILURE(backup("L1", "log", ""));
    commit();
    ASSERT_NO_FATAL_FAILURE(backup("D1", "database", " with differential"));
    commit();
    ASSERT_NO_FATAL_FAILURE(backup("L2", "log", ""));
    ASSERT_NO_FATAL_FAILURE(backup("F2", "database", ""));  // a full in the middle of the chain
    commit();
    ASSERT_NO_FATAL_FAILURE(backup("L3", "log", ""));
    ASSERT_NO_FATAL_FAILURE(backup("FC", "database", " with copy_only"));
    commit();
    ASSERT_NO_FATAL_FAILURE(backup("LC", "log", " with copy_only"));
    commit();
    ASSERT_NO_FATAL_FAILURE(backup("L4", "log", ""));
    // LC was copy-only, so L4 still starts where L3 ended; the same is shown for LC below.
    EXPECT_EQ(sets["L3"]["last_lsn"], sets["L4"]["first_lsn"]) << "a copy-only log leaves the chain as it was";
    EXPECT_EQ(sets["LC"]["first_lsn"], sets["L4"]["first_lsn"]);
    // The commit made in SIMPLE is in no log backup of the old chain. L5 therefore cannot follow
    // L4.
    MustExec("alter database c set recovery simple");
    commit();
    MustExec("alter database c set recovery full");
    ASSERT_NO_FATAL_FAILURE(backup("F3", "database", ""));
    commit();
    ASSERT_NO_FATAL_FAILURE(backup("L5", "log", ""));
    commit();
    // Every id committed, including the last one, which only the tail T holds.
    const std::string all = Rows("select id from t order by id", "c");
    // The tail: the database waits for a restore afterwards.
    ASSERT_NO_FATAL_FAILURE(backup("T", "log", " with norecovery"));
    EXPECT_EQ("RESTORING\n", State("c"));
    // With the source in RESTORING, USE c fails with 927.
    EXPECT_EQ(927, Exec("use c").errorNumber);
    // A stop clause at the start time of the named backup, which lies between two commits.
    auto boundary = [&](const std::string& set) { return "stopat = '" + sets[set]["backup_start_date"] + "'"; };

    struct Step {
        std::string set, with;
        // The error number expected from this step's restore, or 0 when it must succeed.
        int error;  // 0: succeeds
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // state is compared when it is not empty. An empty state means the target is not checked,
        // as in cases whose first restore fails.
        std::string reaches;  // the data when the case ends online; empty: checked by state
        std::string state;
    };
    // The cases run in order, and the one at index 9 ("a target after the end") becomes k9, which
    // is brought online after the loop. Reordering the cases changes which database that is.
    const std::vector<Case> cases = {
        {"a full in the middle does not break the chain", {{"F1", "norecovery", 0}, {"L1", "norecovery", 0},
          {"L2", "norecovery", 0}, {"L3", "norecovery", 0}, {"L4", "recovery", 0}}, data["L4"], "ONLINE\n"},
        {"a differential in the middle", {{"F1", "norecovery", 0}, {"D1", "norecovery", 0}, {"L2", "norecovery", 0},
          {"L3", "recovery", 0}}, data["L3"], "ONLINE\n"},
        {"a missing log", {{"F1", "norecovery", 0}, {"L2", "norecovery", 4305}}, "", "RESTORING\n"},
        {"a log applied twice", {{"F1", "norecovery", 0}, {"L1", "norecovery", 0}, {"L1", "norecovery", 4326}},
         "", "RESTORING\n"},
        {"a log older than the full", {{"F2", "norecovery", 0}, {"L2", "norecovery", 4326}, {"L3", "recovery", 0}},
         data["L3"], "ONLINE\n"},
        {"a copy-only full and log", {{"FC", "norecovery", 0}, {"LC", "norecovery", 0}, {"L4", "recovery", 0}},
         data["L4"], "ONLINE\n"},
        {"SIMPLE broke the chain", {{"F1", "norecovery", 0}, {"L1", "norecovery", 0}, {"L2", "norecovery", 0},
          {"L3", "norecovery", 0}, {"L4", "norecovery", 0}, {"L5", "norecovery", 4305}}, "", "RESTORING\n"},
        {"a new full after SIMPLE", {{"F3", "norecovery", 0}, {"L5", "norecovery", 0}, {"T", "recovery", 0}},
         all, "ONLINE\n"},
        {"a target exactly on a log boundary", {{"F1", "norecovery", 0}, {"L1", "recovery, " + boundary("L1"), 0},
          {"L2", "recovery, " + boundary("L1"), 0}}, data["L1"], "ONLINE\n"},
        {"a target after the end", {{"F3", "norecovery", 0},
          {"L5", "recovery, stopat = '" + standin::FormatMs(kStart + 1000000) + "'", 0}}, "", "RESTORING\n"},
        {"a stop point before the full", {{"F2", "norecovery, " + boundary("L1"), 4338}}, "", ""},
        {"a stop point the database has passed", {{"F2", "norecovery", 0}, {"L3", "norecovery, " + boundary("L1"), 4335}},
         "", "RESTORING\n"},
        {"a log restored as a database", {{"L1", "norecovery", 3135}}, "", ""},
        {"an unknown mark leaves it restoring", {{"F3", "norecovery", 0}, {"L5", "recovery, stopatmark = 'nosuch'", 0}},
         "", "RESTORING\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string target = "k" + std::to_string(n++);
        for (const auto& step : c.steps) {
            // Backups whose names begin with L or T are restored as logs, everything else as
            // databases.
            bool log = step.set[0] == 'L' || step.set[0] == 'T';
            // In the one case that expects 3135, the log backup L1 is given to RESTORE DATABASE.
            if (step.set == "L1" && step.error == 3135) log = false;
            SqlResult r = RestoreFile(log ? "log" : "database", target, files[step.set], step.with, "c");
            if (step.error == 0) {
                EXPECT_TRUE(r.ok) << c.name << ", " << step.set << ": " << r.errorText;
            } else {
                EXPECT_EQ(step.error, r.errorNumber) << c.name << ", " << step.set << ": " << r.errorText;
                // When the failure carries messages, the last one must be 3013.
                if (!r.messages.empty()) {
                    EXPECT_EQ(3013, r.messages.back().number) << c.name;
                }
            }
        }
        if (!c.state.empty()) {
            EXPECT_EQ(c.state, State(target)) << c.name;
        }
        if (!c.reaches.empty()) {
            EXPECT_EQ(c.reaches, Rows("select id from t order by id", target)) << c.name;
        }
    }
    // A case left at the end brought online by RESTORE ... WITH RECOVERY.
    MustExec("restore database [k9] with recovery");
    EXPECT_EQ(data["L5"], Rows("select id from t order by id", "k9"));

    // The tail and a second recovery fork: the database restored over itself to the moment of
    // L5, then changed. Its next log spans the fork; a log of the old fork beyond it does not
    // fit the new one.
    ASSERT_TRUE(RestoreFile("database", "c", files["F3"], "norecovery", "c").ok);
    ASSERT_TRUE(RestoreFile("log", "c", files["L5"], "recovery", "c").ok);
    EXPECT_EQ(data["L5"], Rows("select id from t order by id", "c"));
    for (int id : {100, 101, 102}) MustExec("insert into t values(" + std::to_string(id) + ")", "c");
    ASSERT_NO_FATAL_FAILURE(backup("LB", "log", ""));
    // LB begins in the fork that L5 ended in and ends in the new one. It continues directly from
    // L5's last LSN.
    EXPECT_NE(sets["LB"]["first_recovery_fork_guid"], sets["LB"]["last_recovery_fork_guid"]);
    EXPECT_EQ(sets["L5"]["last_recovery_fork_guid"], sets["LB"]["first_recovery_fork_guid"]);
    EXPECT_EQ(sets["L5"]["last_lsn"], sets["LB"]["first_lsn"]);
    // Along the new fork: F3, L5, LB.
    ASSERT_TRUE(RestoreFile("database", "fork", files["F3"], "norecovery", "c").ok);
    ASSERT_TRUE(RestoreFile("log", "fork", files["L5"], "norecovery", "c").ok);
    ASSERT_TRUE(RestoreFile("log", "fork", files["LB"], "recovery", "c").ok);
    EXPECT_EQ(data["LB"], Rows("select id from t order by id", "fork"));
    // The old fork's tail after L5, then the new fork's log: not on one recovery path.
    ASSERT_TRUE(RestoreFile("database", "mixed", files["F3"], "norecovery", "c").ok);
    ASSERT_TRUE(RestoreFile("log", "mixed", files["L5"], "norecovery", "c").ok);
    // T belongs to the old fork beyond L5. After it, LB does not fit the restore path, and
    // restoring it gives 4330.
    ASSERT_TRUE(RestoreFile("log", "mixed", files["T"], "norecovery", "c").ok);
    SqlResult r = RestoreFile("log", "mixed", files["LB"], "recovery", "c");
    EXPECT_EQ(4330, r.errorNumber) << r.errorText;
}

// A log backup whose reader goes away (a killed agent) or whose device aborts leaves the log as
// it was: the next log backup still holds everything since the last one that completed.
TEST_F(TxLogTest, AFailedLogBackupTruncatesNothing) {
    // Aborts two log backups, one per route, and checks that neither moves last_log_backup_lsn. A
    // later log backup must still start at the chain's LSN and restore both rows.
    MustExec("create database k");
    MustExec("create table t(id int primary key, v text)", "k");
    std::string full, path;
    ASSERT_TRUE(BackupTo("database", "k", "", &full).ok);
    // Right after the full this equals the full's last LSN, as the first test shows.
    const std::string chain = LastLogBackupLsn("k");
    // Small enough to fit the pipe's buffer whole: the server is done writing before the reader
    // has taken it, and must still not count it as taken.
    for (int i = 0; i < 2; ++i) MustExec("insert into t values(" + std::to_string(i) + ", 'row')", "k");
    // The same check runs once with a named pipe reader and once with a virtual device client.
    for (Route route : {Route::Pipe, Route::Device}) {
        SqlConnection conn;
        ASSERT_TRUE(test::IsOk(conn.Open(server_.LocalConnection(), 10000)));
        if (route == Route::Pipe) {
            // The backup runs asynchronously on its own connection, so this thread can act as the
            // reader.
            ASSERT_TRUE(test::IsOk(conn.ExecuteAsync("BACKUP LOG [k] TO PIPE='//./pipe/cut'")));
            int fd = -1;
            ASSERT_TRUE(test::IsOk(pipes::OpenPipeWithRetry("//./pipe/cut", pipes::PipeAccess::Read, 200, 3000,
                                                            nullptr, &fd)));
            // The whole stream fits the pipe; once the server has written its trailer there, the
            // reader dies without taking it.
            ASSERT_GT(fcntl(fd, F_SETPIPE_SZ, 1 << 20), 0);
            int copy[2];
            ASSERT_EQ(0, pipe(copy));
            // The copy pipe gets the same size, so tee can copy everything queued in one call.
            ASSERT_GT(fcntl(copy[1], F_SETPIPE_SZ, 1 << 20), 0);
            for (bool written = false; !written;) {
                int queued = 0;
                ASSERT_EQ(0, ioctl(fd, FIONREAD, &queued));
                // tee copies the queued bytes without consuming them from fd. Each pass therefore
                // sees the whole stream written so far, and the read below drains only the copy.
                ssize_t n = queued > 0 ? tee(fd, copy[1], static_cast<size_t>(queued), SPLICE_F_NONBLOCK) : 0;
                std::string seen(n > 0 ? static_cast<size_t>(n) : 0, '\0');
                if (n > 0) {
                    ASSERT_EQ(n, read(copy[0], seen.data(), seen.size()));
                }
                // The stream counts as fully written once its last 48 bytes begin with the 8-byte
                // marker "QSQLEND2". Until then the loop waits 1 ms and looks again.
                written = seen.size() >= 48 && seen.compare(seen.size() - 48, 8, "QSQLEND2") == 0;
                if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            close(copy[0]);
            close(copy[1]);
            // The reader closes the pipe with the stream still queued and never read.
            pipes::ClosePipe(fd);
        } else {
            vdi::ClientVirtualDeviceSet set;
            vdi::VDConfig config{};
            config.deviceCount = 1;
            // Creates a set with one device; "cutdev" must be the name the BACKUP statement uses.
            ASSERT_EQ(vdi::VD_NOERROR, set.CreateEx(nullptr, "cutdev", &config));
            ASSERT_TRUE(test::IsOk(conn.ExecuteAsync("BACKUP LOG [k] TO VIRTUAL_DEVICE='cutdev'")));
            vdi::ClientVirtualDevice* dev = nullptr;
            // Waits up to 30 s for the server to configure the set, then opens the device and
            // takes its first command. The backup is then in progress when the abort comes.
            ASSERT_EQ(vdi::VD_NOERROR, set.GetConfiguration(30000, &config));
            ASSERT_EQ(vdi::VD_NOERROR, set.OpenDevice("cutdev", &dev));
            vdi::VDC_Command* cmd = nullptr;
            ASSERT_EQ(vdi::VD_NOERROR, dev->GetCommand(vdi::INFINITE, &cmd));
            set.SignalAbort();  // the agent goes away in the middle
            set.Close();
        }
        SqlResult r;
        // Waits up to 60 s for the backup's result, which must be a failure that left the chain
        // where it was.
        ASSERT_TRUE(conn.WaitAsync(60000, &r));
        EXPECT_FALSE(r.ok) << RouteName(route);
        EXPECT_EQ(chain, LastLogBackupLsn("k")) << RouteName(route);
    }
    SqlResult r = BackupTo("log", "k", "", &path);
    ASSERT_TRUE(r.ok) << r.errorText;
    // The completed log backup starts at the chain's LSN, so it also holds the two rows written
    // before the failed attempts.
    EXPECT_EQ(chain, LastBackupSet("k")["first_lsn"]);
    ASSERT_TRUE(RestoreFile("database", "k2", full, "norecovery", "k").ok);
    r = RestoreFile("log", "k2", path, "recovery", "k");
    ASSERT_TRUE(r.ok) << r.errorText;
    // Restoring the full plus this one log brings back both rows.
    EXPECT_EQ("2\n", Rows("select count(*) from t", "k2"));
}

// Checks that RESTORE HEADERONLY reports what msdb recorded for the same backup, and that a
// changed byte makes both HEADERONLY and VERIFYONLY refuse the file.
TEST_F(TxLogTest, HeaderOnlyAndVerifyOnlyReadTheBackup) {
    MustExec("create database h");
    std::string full, log;
    SetClock(kStart + 1000);
    ASSERT_TRUE(BackupTo("database", "h", "", &full).ok);
    MustExec("create table t(id int primary key)", "h");
    SetClock(kStart + 2000);
    ASSERT_TRUE(BackupTo("log", "h", "", &log).ok);
    auto set = LastBackupSet("h");
    // A log backup holds one backup set, so the header has a single row, with BackupType 2. A full
    // backup reports 1.
    SqlResult r = Exec("restore headeronly from disk=" + Literal(log));
    ASSERT_TRUE(r.ok) << r.errorText;
    ASSERT_EQ(1u, r.rows.size());
    EXPECT_EQ("2", r.Text(0, "BackupType"));
    EXPECT_EQ("Transaction Log", r.Text(0, "BackupTypeDescription"));
    EXPECT_EQ("h", r.Text(0, "DatabaseName"));
    EXPECT_EQ("0", r.Text(0, "IsCopyOnly"));
    EXPECT_EQ("FULL", r.Text(0, "RecoveryModel"));
    // Each header column must equal the matching backupset column, and the dates must use the same
    // style-121 text.
    for (const auto& [column, field] : std::vector<std::pair<std::string, std::string>>{
             {"FirstLSN", "first_lsn"}, {"LastLSN", "last_lsn"}, {"CheckpointLSN", "checkpoint_lsn"},
             {"DatabaseBackupLSN", "database_backup_lsn"}, {"BackupStartDate", "backup_start_date"},
             {"BackupFinishDate", "backup_finish_date"}, {"RecoveryForkID", "last_recovery_fork_guid"}})
        EXPECT_EQ(set[field], r.Text(0, column)) << column;
    // The log backup started at the clock set just before it.
    EXPECT_EQ(standin::FormatMs(kStart + 2000), r.Text(0, "BackupStartDate"));
    r = Exec("restore headeronly from disk=" + Literal(full));
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ("1", r.Text(0, "BackupType"));
    EXPECT_TRUE(Exec("restore verifyonly from disk=" + Literal(log)).ok);
    // A changed byte: both refuse the stream.
    std::string bytes = ReadFile(log);
    // Flipping the lowest bit of the middle byte changes the stream without changing its length.
    bytes[bytes.size() / 2] ^= 1;
    WriteFile(log, bytes);
    EXPECT_EQ(3241, Exec("restore verifyonly from disk=" + Literal(log)).errorNumber);
    EXPECT_EQ(3241, Exec("restore headeronly from disk=" + Literal(log)).errorNumber);
}

// A database restored WITH STANDBY can be read between log restores and takes the next log.
TEST_F(TxLogTest, StandbyIsReadableBetweenLogRestores) {
    // Takes a full and two log backups. It restores the first log WITH STANDBY, reads the result,
    // then applies the second log with RECOVERY.
    MustExec("create database s");
    MustExec("create table t(id int primary key)", "s");
    std::string full, log1, log2;
    ASSERT_TRUE(BackupTo("database", "s", "", &full).ok);
    MustExec("insert into t values(1)", "s");
    ASSERT_TRUE(BackupTo("log", "s", "", &log1).ok);
    MustExec("insert into t values(2)", "s");
    ASSERT_TRUE(BackupTo("log", "s", "", &log2).ok);
    ASSERT_TRUE(RestoreFile("database", "s2", full, "norecovery", "s").ok);
    // The undo file lives in the test's directory. STANDBY leaves s2 readable and able to take the
    // next log.
    SqlResult r = RestoreFile("log", "s2", log1, "standby = " + Literal(dir_ + "/undo.dat"), "s");
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ("1\n", Rows("select id from t", "s2"));
    // The standby database refuses writes.
    EXPECT_FALSE(Exec("insert into t values(9)", "s2").ok) << "read-only";
    r = RestoreFile("log", "s2", log2, "recovery", "s");
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ("1\n2\n", Rows("select id from t order by id", "s2"));
    // After RECOVERY the database takes writes again.
    MustExec("insert into t values(3)", "s2");
}

}  // namespace

namespace {

// A commit of more than 1000 pages checkpoints the WAL, which then begins anew; the server is
// killed and started again. The log still holds every commit, and a backup taken after the
// checkpoint reads the right pages.
TEST_F(TxLogTest, TheLogOutlivesCheckpointsAndRestarts) {
    // Checks that a large commit, a later server kill and a restart still leave a log backup that
    // restores the database to its latest state.
    MustExec("create database p");
    MustExec("create table t(id int primary key, data image)", "p");
    std::string full, log, copy;
    // The full is taken before the large insert, so the log backup has to carry every later
    // change.
    ASSERT_TRUE(BackupTo("database", "p", "", &full).ok);
    // Inserts 1200 rows of 7000 random bytes each in one statement. That is well over 1000 pages
    // of 8192 bytes, the size the two file checks below use.
    MustExec("with recursive n(i) as (select 1 union all select i + 1 from n where i < 1200) "
             "insert into t select i, randomblob(7000) from n",
             "p");
    MustExec("insert into t values(5000, 0x01)", "p");
    MustExec("update t set data = 0x02 where id = 7", "p");
    struct stat st {};
    // After the commit the data file is larger than 1000 pages and the WAL is smaller, so the
    // pages have moved out of the WAL.
    ASSERT_EQ(0, stat((server_.dataDir() + "/p.mdf").c_str(), &st));
    EXPECT_GT(st.st_size, 1000 * 8192) << "the checkpoint moved the pages into the data file";
    ASSERT_EQ(0, stat((server_.dataDir() + "/p.mdf-wal").c_str(), &st));
    EXPECT_LT(st.st_size, 1000 * 8192) << "the WAL began anew";
    const std::string query = "select id, length(data), hex(substr(data, 1, 16)) from t order by id";
    // Rows are compared by id, length and the first 16 bytes in hex, not by the whole random blob.
    const std::string beforeKill = Rows(query, "p");
    // This copy-only full, taken after the checkpoint, must give back exactly the rows before the
    // kill.
    ASSERT_TRUE(BackupTo("database", "p", " with copy_only", &copy).ok);

    // SIGKILL gives the server no chance to shut down cleanly. Stop is then called, and Start
    // reuses the same data directory and clock file.
    kill(server_.pid(), SIGKILL);
    server_.Stop();
    ASSERT_TRUE(server_.Start(QUENDEL_TEST_BIN_DIR, dir_, {"--clock-file", clock_})) << server_.error();
    // One change after the restart, so the log also has to carry what came after the restart.
    MustExec("delete from t where id = 9", "p");
    const std::string now = Rows(query, "p");
    ASSERT_TRUE(BackupTo("log", "p", "", &log).ok);

    ASSERT_TRUE(RestoreFile("database", "p2", full, "norecovery", "p").ok);
    SqlResult r = RestoreFile("log", "p2", log, "recovery", "p");
    ASSERT_TRUE(r.ok) << r.errorText;
    // The full from before the large insert plus the one log equals the current rows, including
    // the delete after the restart.
    EXPECT_EQ(now, Rows(query, "p2"));
    // The restored file also passes SQLite's integrity check.
    EXPECT_EQ("ok\n", Rows("PRAGMA integrity_check", "p2"));
    ASSERT_TRUE(RestoreFile("database", "p3", copy, "recovery", "p").ok);
    EXPECT_EQ(beforeKill, Rows(query, "p3"));
}

}  // namespace
