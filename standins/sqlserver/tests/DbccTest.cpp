// What restore drills ask of SQL Server: DBCC CHECKDB with SQL Server's messages, damage put into
// a page the way DBAs do it (DBCC WRITEPAGE) that reaches backups and restores, the row count of
// every table, and scratch databases whose files go with DROP DATABASE.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "standins/sqlserver/tests/StandinFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/StandinPages.h"

namespace quendel::sql::testing {
namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<int> Numbers(const SqlResult& r) {
    std::vector<int> n;
    for (const auto& m : r.messages) n.push_back(m.number);
    return n;
}

class DbccTest : public StandinTest {
protected:
    // Tables a drill meets: a parent and a child with a named foreign key, and t(id, v) with an
    // index and enough rows for several leaf pages.
    void MakeShop(const std::string& name) {
        MustExec("create database " + Bracket(name));
        MustExec("create table parent(id int primary key, name nvarchar(40))", name);
        MustExec("create table child(id int primary key, pid int, "
                 "constraint FK_child_parent foreign key(pid) references parent(id))",
                 name);
        MustExec("create table t(id integer primary key, v nvarchar(200))", name);
        MustExec("create index ix_t_v on t(v)", name);
        MustExec("insert into parent values (1, N'one'), (2, N'two')", name);
        MustExec("insert into child values (10, 1), (11, 2), (12, 2)", name);
        MustExec("with recursive n(i) as (select 1 union all select i+1 from n where i<2000) "
                 "insert into t select i, printf('%0150d', i) from n",
                 name);
    }
    // A page of one of the table's b-trees, from DBCC IND: a data page (PageType 1), or a leaf
    // of index `indexId`.
    int Page(const std::string& db, const std::string& table, int indexId = -1) {
        SqlResult r = Exec("DBCC IND (" + Literal(db) + ", " + Literal(table) + ", -1)");
        EXPECT_TRUE(r.ok) << r.errorText;
        std::vector<int> found;
        for (size_t i = 0; i < r.rows.size(); ++i) {
            bool leaf = r.Text(i, "IndexLevel") == "0";
            bool data = r.Text(i, "PageType") == "1";
            bool index = std::to_string(indexId) == r.Text(i, "IndexID");
            if (leaf && (indexId < 0 ? data : index)) found.push_back(std::stoi(r.Text(i, "PagePID")));
        }
        EXPECT_GT(found.size(), 2u) << "too few pages in " << table;
        return found.size() > 2 ? found[2] : -1;
    }
    void Damage(const std::string& db, int page, int offset, const std::string& hex) {
        MustExec("DBCC WRITEPAGE (" + Literal(db) + ", 1, " + std::to_string(page) + ", " + std::to_string(offset) +
                 ", " + std::to_string(hex.size() / 2) + ", 0x" + hex + ", 1)");
    }
    // A full backup of `db` restored as `copy` with its files in dir_/scratch.
    void RestoreCopy(const std::string& db, const std::string& copy, bool recovery = true) {
        std::string scratch = dir_ + "/scratch";
        std::filesystem::create_directories(scratch);
        std::string bak = dir_ + "/" + db + ".bak";
        MustExec("BACKUP DATABASE " + Bracket(db) + " TO DISK = " + Literal(bak) + " WITH INIT");
        MustExec("RESTORE DATABASE " + Bracket(copy) + " FROM DISK = " + Literal(bak) + " WITH MOVE " + Literal(db) +
                 " TO " + Literal(scratch + "/" + copy + ".mdf") + ", MOVE " + Literal(db + "_log") + " TO " +
                 Literal(scratch + "/" + copy + "_log.ldf") + (recovery ? ", RECOVERY" : ", NORECOVERY"));
    }
    int Pymssql(const std::string& statement, std::string* out) {
        return quendel::test::RunProgram(
            {"/usr/bin/python3", std::string(QUENDEL_TEST_SOURCE_DIR) + "/standins/sqlserver/tests/dbcc_client.py",
             std::to_string(server_.port()), "sa", "Pw-1", statement},
            {{"FREETDSCONF", dir_ + "/freetds.conf"}}, out);
    }
    void AddLogin(const std::string& name, const std::string& password, const std::string& access) {
        std::string out;
        ASSERT_EQ(0, quendel::test::RunProgram(
                         {"/bin/sh", "-c",
                          "printf '%s\\n' \"$PW\" | \"$BIN/sqlstandin\" --data \"$DATA\" --add-login \"$NAME\"" +
                              std::string(access.empty() ? "" : " --access \"$ACCESS\"")},
                         {{"PW", password}, {"BIN", QUENDEL_TEST_BIN_DIR}, {"DATA", server_.dataDir()},
                          {"NAME", name}, {"ACCESS", access}},
                         &out))
            << out;
    }
};

// DBCC CHECKDB's forms and answers: nothing at all for a sound database; SQL Server's errors for
// a damaged page, an index that lost rows, a row whose parent is gone, a restoring or missing
// database; the statement fails for an outside client (pymssql), and tsql shows the summary.
TEST_F(DbccTest, CheckDbAnswersAsSqlServerDoes) {
    ASSERT_TRUE(server_.AddLogin("sa", "Pw-1"));
    WriteFile(dir_ + "/freetds.conf", "[global]\n\tencryption = off\n");
    MakeShop("clean");
    MakeShop("damaged");
    SqlConnection dba;
    ASSERT_TRUE(test::IsOk(dba.Open(server_.LocalConnection(), 10000)));
    std::string error;
    int64_t dataPage = test::StandinDataPage(dba, "damaged", "t", &error);
    ASSERT_GE(dataPage, 0) << error;
    ASSERT_TRUE(test::DamageStandinPage(dba, "damaged", dataPage, &error)) << error;
    MakeShop("lostrows");
    int indexPage = Page("lostrows", "t", 2);
    Damage("lostrows", indexPage, 200, std::string(4000, '0'));
    MakeShop("orphans");
    MustExec("insert into child values (13, 99)", "orphans");
    MakeShop("src");
    RestoreCopy("src", "restoring", false);
    std::string cleanId = Rows("select database_id from sys.databases where name = 'clean'", "");
    cleanId.pop_back();
    std::string t = Rows("select object_id from sys.tables where name = 't'", "lostrows");
    const int64_t objectId = std::stoll(t);
    const std::string page = "(1:" + std::to_string(dataPage) + ")";

    struct Case {
        std::string name, statement, database;
        std::vector<int> first;  // the errors it begins with, in order (none: it succeeds)
        int alsoNumber;          // another error it gives (0: none)
        std::string text;        // in its messages
        bool outside;            // also through pymssql
    };
    const std::vector<Case> cases = {
        {"sound, by name", "DBCC CHECKDB ('clean') WITH NO_INFOMSGS", "", {}, 0, "", true},
        {"sound, N'' name and ALL_ERRORMSGS", "DBCC CHECKDB (N'clean') WITH NO_INFOMSGS, ALL_ERRORMSGS", "", {}, 0, "", false},
        {"sound, the database in use", "DBCC CHECKDB WITH NO_INFOMSGS", "clean", {}, 0, "", false},
        {"sound, 0 for the one in use", "DBCC CHECKDB (0)", "clean", {}, 0, "", false},
        {"sound, by id", "DBCC CHECKDB (" + cleanId + ") WITH NO_INFOMSGS", "", {}, 0, "", false},
        {"damaged data page", "DBCC CHECKDB ('damaged') WITH NO_INFOMSGS", "", {8939, 8928}, 0, page, true},
        {"damaged index page", "DBCC CHECKDB ([lostrows]) WITH NO_INFOMSGS", "", {8939, 8928}, 8951,
         "index ID 2, partition ID " + std::to_string(72057594037927936LL + objectId * 256 + 2) +
             ", alloc unit ID " + std::to_string(72057594037927936LL + objectId * 256 + 2) +
             " (type In-row data): Page (1:" + std::to_string(indexPage) + ") could not be processed.",
         false},
        {"row without its parent", "DBCC CHECKDB ('orphans') WITH NO_INFOMSGS", "", {547}, 0,
         "FOREIGN KEY constraint \"FK_child_parent\". The conflict occurred in database \"orphans\", table "
         "\"dbo.parent\", column 'id'.",
         true},
        {"restoring", "DBCC CHECKDB ('restoring') WITH NO_INFOMSGS", "", {927}, 0,
         "Database 'restoring' cannot be opened. It is in the middle of a restore.", true},
        {"no such name", "DBCC CHECKDB ('nosuch') WITH NO_INFOMSGS", "", {2520}, 0, "Could not find database 'nosuch'.", false},
        {"no such id", "DBCC CHECKDB (999) WITH NO_INFOMSGS", "", {2521}, 0, "Could not find database ID 999.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SqlResult r = Exec(c.statement, c.database);
        if (c.first.empty()) {
            EXPECT_TRUE(r.ok) << r.errorText;
            EXPECT_TRUE(r.columns.empty() && r.rows.empty() && r.messages.empty());
        } else {
            EXPECT_FALSE(r.ok);
            std::vector<int> numbers = Numbers(r);
            ASSERT_GE(numbers.size(), c.first.size()) << r.errorText;
            EXPECT_EQ(c.first, std::vector<int>(numbers.begin(), numbers.begin() + c.first.size())) << r.errorText;
            if (c.alsoNumber) {
                EXPECT_NE(numbers.end(), std::find(numbers.begin(), numbers.end(), c.alsoNumber)) << r.errorText;
            }
            EXPECT_TRUE(Contains(r.errorText, c.text)) << r.errorText;
        }
        if (!c.outside) continue;
        std::string out;
        int status = Pymssql(c.statement, &out);
        if (c.first.empty()) {
            EXPECT_EQ(0, status) << out;
            EXPECT_TRUE(Contains(out, "ok")) << out;
        } else {
            EXPECT_NE(0, status) << out;
            EXPECT_TRUE(Contains(out, "error " + std::to_string(c.first[0]) + " ")) << out;
        }
    }

    // FreeTDS's tsql shows every message, the summary lines SQL Server adds among them.
    std::string out;
    quendel::test::RunProgram({"/bin/sh", "-c", "printf '%s' \"$SCRIPT\" | tsql -H 127.0.0.1 -p \"$PORT\" -U sa -P Pw-1 2>&1"},
                              {{"SCRIPT", "DBCC CHECKDB ('damaged') WITH NO_INFOMSGS\ngo\nexit\n"},
                               {"PORT", std::to_string(server_.port())},
                               {"FREETDSCONF", dir_ + "/freetds.conf"},
                               {"TDSVER", "7.4"}},
                              &out);
    EXPECT_TRUE(Contains(out, "Msg 8939 (severity 16")) << out;
    EXPECT_TRUE(Contains(out, "Msg 8928 (severity 16")) << out;
    EXPECT_TRUE(Contains(out, "Page " + page + " could not be processed. See other errors for details.")) << out;
    EXPECT_TRUE(Contains(out, "CHECKDB found 0 allocation errors and 2 consistency errors in database 'damaged'.")) << out;
    EXPECT_TRUE(Contains(out, "repair_allow_data_loss is the minimum repair level for the errors found by DBCC CHECKDB (damaged).")) << out;
}

// A page written by DBCC WRITEPAGE is in the data file, stays there through later commits and a
// checkpoint of the WAL (also against a session that had the page cached), and a backup carries
// it into a restored copy whose CHECKDB reports it.
TEST_F(DbccTest, WrittenPageReachesTheFileTheBackupAndTheRestoredCopy) {
    MakeShop("live");
    SqlConnection session;
    ASSERT_TRUE(test::IsOk(session.Open(server_.LocalConnection("live"), 10000)));
    ASSERT_TRUE(session.Execute("select count(*) from t where v like '%7%'").ok);  // every page read
    int page = Page("live", "t");
    Damage("live", page, 0, "4242424242424242");
    std::string file = ReadFile(server_.dataDir() + "/live.mdf");
    ASSERT_GE(file.size(), static_cast<size_t>(page + 1) * 8192);
    EXPECT_EQ("BBBBBBBB", file.substr(static_cast<size_t>(page) * 8192, 8));
    const std::string where = "page (1:" + std::to_string(page) + ")";
    // A backup taken at once (the WAL still as the last commits left it) carries the damage.
    RestoreCopy("live", "early_copy");
    file = ReadFile(dir_ + "/scratch/early_copy.mdf");
    EXPECT_EQ("BBBBBBBB", file.substr(static_cast<size_t>(page) * 8192, 8)) << "the backup took an older copy";
    SqlResult early = Exec("DBCC CHECKDB ('early_copy') WITH NO_INFOMSGS");
    EXPECT_EQ((std::vector<int>{8939, 8928}), Numbers(early)) << early.errorText;

    // More than a checkpoint's worth of WAL frames from the session that read the page before.
    ASSERT_TRUE(session.Execute("insert into parent values (3, N'three')").ok);
    ASSERT_TRUE(session.Execute("create table blobs(b varbinary(8000))").ok);
    SqlResult big = session.Execute("with recursive n(i) as (select 1 union all select i+1 from n where i<1200) "
                                    "insert into blobs select randomblob(6000) from n");
    ASSERT_TRUE(big.ok) << big.errorText;
    session.Close();
    file = ReadFile(server_.dataDir() + "/live.mdf");
    EXPECT_EQ("BBBBBBBB", file.substr(static_cast<size_t>(page) * 8192, 8)) << "a checkpoint wrote the page back";

    // The row counts still answer; the damaged table's cannot be counted.
    EXPECT_EQ("blobs|1200\nchild|3\nparent|3\nt|NULL\n",
              Rows("select t.name, sum(p.rows) from sys.tables t join sys.partitions p on p.object_id = t.object_id "
                   "where p.index_id in (0, 1) group by t.name order by t.name",
                   "live"));
    SqlResult live = Exec("DBCC CHECKDB ('live') WITH NO_INFOMSGS");
    EXPECT_EQ((std::vector<int>{8939, 8928}), Numbers(live)) << live.errorText;
    EXPECT_TRUE(Contains(live.errorText, where)) << live.errorText;

    RestoreCopy("live", "live_copy");
    file = ReadFile(dir_ + "/scratch/live_copy.mdf");
    EXPECT_EQ("BBBBBBBB", file.substr(static_cast<size_t>(page) * 8192, 8));
    SqlResult copy = Exec("DBCC CHECKDB ('live_copy') WITH NO_INFOMSGS");
    EXPECT_EQ((std::vector<int>{8939, 8928}), Numbers(copy)) << copy.errorText;
    EXPECT_TRUE(Contains(copy.errorText, where)) << copy.errorText;
    // What the damage spared is still there.
    EXPECT_EQ("3\n", Rows("select count(*) from parent", "live_copy"));
    EXPECT_EQ("1200\n", Rows("select count(*) from blobs", "live_copy"));
}

// The row count of every table as a drill reads it, and COUNT_BIG over bracketed names.
TEST_F(DbccTest, RowCountsOfEveryTable) {
    MustExec("create database counts");
    MustExec("create table heap(a int, b nvarchar(10))", "counts");
    MustExec("create table keyed(id int primary key, b nvarchar(10))", "counts");
    MustExec("create index ix_keyed_b on keyed(b)", "counts");
    MustExec("create table [order lines](id int)", "counts");
    MustExec("insert into heap values (1, 'a'), (2, 'b'), (3, NULL)", "counts");
    MustExec("insert into keyed values (1, 'x'), (2, 'y')", "counts");
    EXPECT_EQ("dbo|heap|3\ndbo|keyed|2\ndbo|order lines|0\n",
              Rows("select s.name, t.name, sum(p.rows) from sys.tables t "
                   "join sys.schemas s on s.schema_id = t.schema_id "
                   "join sys.partitions p on p.object_id = t.object_id "
                   "where p.index_id in (0, 1) group by s.name, t.name order by s.name, t.name",
                   "counts"));
    EXPECT_EQ("3\n", Rows("select count_big(*) from [dbo].[heap]", "counts"));
    EXPECT_EQ("0\n", Rows("select count_big(*) from [dbo].[order lines]", "counts"));
    EXPECT_EQ("2\n", Rows("select COUNT_BIG(b) from [keyed]", "counts"));
    // The ids agree with DBCC's: a heap is index 0, a table with a key 1, its indexes 2 on.
    EXPECT_EQ("heap|0|HEAP\nkeyed|1|CLUSTERED\nkeyed|2|NONCLUSTERED\norder lines|0|HEAP\n",
              Rows("select t.name, i.index_id, i.type_desc from sys.indexes i join sys.objects t "
                   "on t.object_id = i.object_id order by t.name, i.index_id",
                   "counts"));
    SqlResult ind = Exec("DBCC IND ('counts', 'dbo.keyed', -1)");
    ASSERT_TRUE(ind.ok) << ind.errorText;
    EXPECT_EQ(Rows("select object_id from sys.tables where name = 'keyed'", "counts"), ind.Text(0, "ObjectID") + "\n");
    // In master, no tables of its own.
    EXPECT_EQ("", Rows("select name from sys.tables", ""));
}

// A scratch database's files go with it: DROP DATABASE removes its data file, log file and the
// WAL's files, wherever a restore or CREATE DATABASE put them.
TEST_F(DbccTest, DropDatabaseRemovesItsFilesFromAScratchDirectory) {
    MakeShop("origin");
    RestoreCopy("origin", "drill_copy");
    MustExec("insert into parent values (7, N'seven')", "drill_copy");
    EXPECT_EQ("3\n", Rows("select count(*) from parent", "drill_copy"));
    std::string scratch = dir_ + "/scratch";
    MustExec("create database made on (name = made, filename = " + Literal(scratch + "/made.mdf") +
             ") log on (name = made_log, filename = " + Literal(scratch + "/made_log.ldf") + ")");
    MustExec("create table x(a int)", "made");
    EXPECT_FALSE(std::filesystem::is_empty(scratch));
    MustExec("DROP DATABASE [drill_copy]");
    MustExec("DROP DATABASE [made]");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(scratch)) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ("2\n", Rows("select count(*) from parent", "origin"));
}

// What SQL Server refuses, with its numbers: pages outside the file or in the log, lengths that
// do not match, repair options, DBCC WRITEPAGE and DBCC IND for anyone but sysadmin.
TEST_F(DbccTest, RefusalsGiveSqlServerErrors) {
    MakeShop("x");
    AddLogin("clerk", "Clerk-Pw1", "x");
    struct Case {
        std::string statement;
        int number;
        bool sysadmin;
    };
    const std::vector<Case> cases = {
        {"DBCC WRITEPAGE ('x', 2, 1, 0, 1, 0x00)", 2568, true},
        {"DBCC WRITEPAGE ('x', 1, 999999, 0, 1, 0x00, 1)", 2568, true},
        {"DBCC WRITEPAGE ('x', 1, 1, 8190, 4, 0x00000000)", 2560, true},
        {"DBCC WRITEPAGE ('x', 1, 1, 0, 2, 0x00)", 2560, true},
        {"DBCC WRITEPAGE ('nosuch', 1, 1, 0, 1, 0x00)", 2520, true},
        {"DBCC WRITEPAGE ('x', 1, 1, 0, 1, 0xZZ)", 102, true},
        {"DBCC CHECKDB ('x', REPAIR_ALLOW_DATA_LOSS)", 7919, true},
        {"DBCC CHECKDB ('x') WITH FROBNICATE", 102, true},
        {"DBCC IND ('x', 'nosuch', -1)", 2573, true},
        {"DBCC WRITEPAGE ('x', 1, 1, 0, 1, 0x00)", 2571, false},
        {"DBCC IND ('x', 't', -1)", 2571, false},
    };
    ASSERT_TRUE(server_.AddLogin("sa", "Pw-1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        SqlConnection conn;
        ASSERT_TRUE(test::IsOk(conn.Open(c.sysadmin ? server_.TcpConnection("sa", "Pw-1")
                                                    : server_.TcpConnection("clerk", "Clerk-Pw1", "x"),
                                         10000)));
        SqlResult r = conn.Execute(c.statement);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(c.number, r.errorNumber) << r.errorText;
    }
    // The login may check its own database.
    SqlConnection clerk;
    ASSERT_TRUE(test::IsOk(clerk.Open(server_.TcpConnection("clerk", "Clerk-Pw1", "x"), 10000)));
    SqlResult own = clerk.Execute("DBCC CHECKDB WITH NO_INFOMSGS");
    EXPECT_TRUE(own.ok) << own.errorText;
    EXPECT_EQ("2000\n", Rows("select count(*) from t", "x"));
}

}  // namespace
}  // namespace quendel::sql::testing
