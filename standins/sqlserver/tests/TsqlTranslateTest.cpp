// T-SQL as the stand-in runs it: a table of statements with the value or the SQL Server error
// each gives, run through a session on a catalog in a temporary directory.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "standins/sqlserver/Instance.h"
#include "standins/sqlserver/Session.h"
#include "standins/sqlserver/TsqlTranslate.h"

namespace quendel::standin {
namespace {

// Everything a batch gives, in order: result sets (as Outcomes), counts, messages.
class Recorder : public ResultSink {
public:
    void BeginResult(const std::vector<ResultColumn>& columns) override {
        Outcome o;
        for (const auto& c : columns) {
            o.columns.push_back(c.name);
            o.types.push_back(c.type);
            o.decimals.push_back(c.decimal);
        }
        results.push_back(o);
        log.push_back("result");
    }
    void Row(const std::vector<Cell>& row) override {
        std::vector<std::optional<std::string>> r;
        for (size_t c = 0; c < row.size(); ++c) {
            if (!row[c])
                r.emplace_back();
            else if (results.back().types[c] == ColumnType::Binary) {
                static const char* hex = "0123456789ABCDEF";
                std::string s = "0x";
                for (unsigned char b : *row[c]) {
                    s += hex[b >> 4];
                    s += hex[b & 15];
                }
                r.push_back(s);
            } else {
                r.emplace_back(std::string(*row[c]));
            }
        }
        results.back().rows.push_back(r);
    }
    void EndResult(int64_t rows) override { results.back().rowCount = rows; }
    void Done(int64_t rows) override {
        counts.push_back(rows);
        log.push_back("done " + std::to_string(rows));
    }
    void Info(int number, const std::string& text, int severity, int state) override {
        infos.push_back({number, text, severity, state});
        log.push_back("info " + text);
    }
    void Error(int number, const std::string& text, int severity, int state) override {
        errors.push_back({number, text, severity < 0 ? msg::SeverityOf(number) : severity, state});
        log.push_back("error " + text);
    }
    std::vector<Outcome> results;
    std::vector<int64_t> counts;
    std::vector<Message> infos, errors;
    std::vector<std::string> log;
};

class TsqlTranslateTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tsqltest-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        std::string error;
        ASSERT_TRUE(instance_.catalog.Open(dir_, &error)) << error;
        instance_.transport.dataDir = dir_;
        Session setup(instance_, Login{"sa", true});
        ASSERT_TRUE(setup.Execute("create database shop").ok);
        ASSERT_TRUE(setup.UseDatabase("shop").ok);
        Outcome o = setup.Execute(
            "create table t (id int primary key, name varchar(20) not null, m money, "
            "x decimal(10,2), d date, b varbinary(10))");
        ASSERT_TRUE(o.ok) << o.messages[0].text;
        o = setup.Execute(
            "insert into t values (1, 'one', 12.3456, 1.1, '2024-01-01', 0x0102); "
            "insert into t values (2, 'two', -0.5, 99999999.99, '1600-02-29', NULL)");
        ASSERT_TRUE(o.ok) << o.messages[0].text;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The batch's first result set, or its errors.
    Outcome Run(const std::string& sql, bool inMaster) {
        Recorder r = Record(sql, inMaster);
        Outcome o;
        if (!r.errors.empty()) {
            o.ok = false;
            o.messages = r.errors;
            for (const auto& m : r.infos)
                o.messages.push_back(m);  // "The statement has been terminated."
        } else if (!r.results.empty()) {
            o = r.results[0];
        }
        o.infos = r.infos;
        return o;
    }
    Recorder Record(const std::string& sql, bool inMaster) {
        Session s(instance_, Login{"sa", true});
        if (!inMaster) {
            EXPECT_TRUE(s.UseDatabase("shop").ok);
        }
        Recorder r;
        s.Execute(sql, r);
        return r;
    }

    std::string dir_;
    Instance instance_;
};

constexpr bool kMaster = true, kShop = false;

TEST_F(TsqlTranslateTest, ValuesAsSqlServerGivesThem) {
    struct Case {
        bool master;
        std::string sql;
        std::string
            value;  // first row, first column ("NULL" for NULL); a prefix when it ends in "..."
        ColumnType type;
        std::string column = "";  // the column's name
    } cases[] = {
        // What tools send at connect, in master too.
        {kMaster, "SELECT 1", "1", ColumnType::Int},
        {kMaster, "SELECT @@VERSION", "Microsoft SQL Server 2022 (RTM) - 16.0...",
         ColumnType::Text},
        {kMaster, "select SERVERPROPERTY('ProductVersion') as v", "16.0.1000.6", ColumnType::Text,
         "v"},
        {kMaster, "select SERVERPROPERTY('ProductLevel')", "RTM", ColumnType::Text},
        {kMaster, "select SERVERPROPERTY('Edition')", "Developer Edition (64-bit)",
         ColumnType::Text},
        {kMaster, "select SERVERPROPERTY('EngineEdition')", "3", ColumnType::Int},
        {kMaster, "select SERVERPROPERTY('NoSuchProperty')", "NULL", ColumnType::Text},
        {kMaster, "select DB_NAME()", "master", ColumnType::Text},
        {kMaster, "select @@SERVERNAME", tsql::ServerName(), ColumnType::Text},
        {kMaster, "select name from sys.databases where database_id = 2", "tempdb",
         ColumnType::Text, "name"},
        {kMaster, "select count(*) from master.sys.databases", "3", ColumnType::Int},
        {kMaster, "select state_desc, recovery_model_desc from sys.databases where name = 'shop'",
         "ONLINE", ColumnType::Text, "state_desc"},
        {kMaster,
         "select type_desc from sys.master_files where database_id = DB_ID('shop') and file_id = 2",
         "LOG", ColumnType::Text, "type_desc"},
        {kMaster, "select name from master.dbo.sysdatabases where dbid = 1", "master",
         ColumnType::Text, "name"},
        {kShop, "select DB_NAME()", "shop", ColumnType::Text},
        {kShop,
         "select physical_name from sys.master_files where database_id = db_id() and type = 0",
         "/tmp/tsqltest-...", ColumnType::Text, "physical_name"},
        // Strings, arithmetic, conversions.
        {kShop, "select 'a' + 'b'", "ab", ColumnType::Text, ""},
        {kShop, "select N'x' + name from t where id = 1", "xone", ColumnType::Text},
        {kShop, "select 'a' + NULL", "NULL", ColumnType::Text},
        {kShop, "select '5' + 1", "6", ColumnType::Int},
        {kShop, "select 7 / 2", "3", ColumnType::Int},
        {kShop, "select -7 / 2", "-3", ColumnType::Int},
        {kShop, "select 7.0 / 2", "3.5", ColumnType::Float},
        {kShop, "select -1e+300 * 1", "-1e+300", ColumnType::Float},
        {kShop, "select 2.5E-3", "0.0025", ColumnType::Float},
        {kShop, "select 2 + 3 * 4 - 10 / 3", "11", ColumnType::Int},
        {kShop, "select cast(42 as varchar(10)) + 'x'", "42x", ColumnType::Text},
        {kShop, "select cast('2024-01-01' as date)", "2024-01-01", ColumnType::Date},
        {kShop, "select convert(date, '20240229')", "2024-02-29", ColumnType::Date},
        {kShop, "select cast('2024-01-01 10:11:12.5' as datetime)", "2024-01-01 10:11:12.500",
         ColumnType::DateTime},
        {kShop, "select 0x1F", "0x1F", ColumnType::Binary},
        {kShop, "select 0xABC", "0x0ABC", ColumnType::Binary},
        {kShop, "select cast(12.345 as decimal(10,2))", "12.35", ColumnType::Decimal},
        {kShop, "select cast(-2.675 as decimal(5,2))", "-2.68", ColumnType::Decimal},
        {kShop, "select cast(2.675 as money)", "2.6750", ColumnType::Money},
        {kShop, "select m from t where id = 1", "12.3456", ColumnType::Money, "m"},
        {kShop, "select x from t where id = 2", "99999999.99", ColumnType::Decimal, "x"},
        {kShop, "select d from t where id = 2", "1600-02-29", ColumnType::Date, "d"},
        {kShop, "select b from t where id = 1", "0x0102", ColumnType::Binary, "b"},
        {kShop, "select try_cast('nope' as int)", "NULL", ColumnType::Int},
        {kShop, "select isnull(NULL, 'dflt')", "dflt", ColumnType::Text},
        {kShop, "select avg(id) from (select 1 as id union all select 2)", "1", ColumnType::Int},
        // Text compares as SQL Server's default collation: without regard to case.
        {kShop, "select id from t where name = 'TWO'", "2", ColumnType::Int, "id"},
        {kMaster, "select database_id from sys.databases where name = 'MASTER'", "1",
         ColumnType::Int, "database_id"},
        // Shapes of the select list.
        {kShop, "select top 1 id from t order by id desc", "2", ColumnType::Int, "id"},
        {kShop, "select n = count(*) from t", "2", ColumnType::Int, "n"},
        {kShop, "select count(*) as total from dbo.t", "2", ColumnType::Int, "total"},
        {kShop, "select t.name from shop.dbo.t where t.id = 2", "two", ColumnType::Text, "name"},
        {kShop, "select 2 as b select 1 as a", "2", ColumnType::Int, "b"},
    };
    for (const auto& c : cases) {
        Outcome o = Run(c.sql, c.master);
        ASSERT_TRUE(o.ok) << c.sql << ": " << (o.messages.empty() ? "" : o.messages[0].text);
        ASSERT_FALSE(o.rows.empty()) << c.sql;
        std::string got = o.rows[0][0] ? *o.rows[0][0] : "NULL";
        if (c.value.size() > 3 && c.value.compare(c.value.size() - 3, 3, "...") == 0)
            EXPECT_EQ(c.value.substr(0, c.value.size() - 3), got.substr(0, c.value.size() - 3))
                << c.sql;
        else
            EXPECT_EQ(c.value, got) << c.sql;
        ASSERT_EQ(o.columns.size(), o.types.size()) << c.sql;
        if (c.value != "NULL") {
            EXPECT_EQ(static_cast<int>(c.type), static_cast<int>(o.types[0])) << c.sql;
        }
        EXPECT_EQ(c.column, o.columns[0]) << c.sql;
    }
    // Decimal columns carry their precision and scale.
    Outcome o = Run("select x, cast(1 as numeric(38,5)) as n from t where id = 1", kShop);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ("1.10", *o.rows[0][0]);
    EXPECT_EQ(10, o.decimals[0].precision);
    EXPECT_EQ(2, o.decimals[0].scale);
    EXPECT_EQ("1.00000", *o.rows[0][1]);
    EXPECT_EQ(38, o.decimals[1].precision);
}

TEST_F(TsqlTranslateTest, ErrorsAsSqlServerGivesThem) {
    struct Case {
        bool master;
        std::string sql;
        int number;
        int severity;
        int state;
        std::string text;
    } cases[] = {
        {kShop, "select * from nosuch", 208, 16, 1, "Invalid object name 'nosuch'."},
        {kMaster, "select * from t", 208, 16, 1, "Invalid object name 't'."},
        {kMaster, "select * from sys.columns", 208, 16, 1, "Invalid object name 'sys.columns'."},
        {kShop, "select nope from t", 207, 16, 1, "Invalid column name 'nope'."},
        {kShop, "select z.id from t", 4104, 16, 1,
         "The multi-part identifier \"z.id\" could not be bound."},
        {kShop, "selec 1", 102, 15, 1, "Incorrect syntax near 'selec'."},
        {kMaster, "frobnicate the server", 102, 15, 1, "Incorrect syntax near 'frobnicate'."},
        {kShop, "select from t", 156, 15, 1, "Incorrect syntax near the keyword 'from'."},
        {kShop, "select 'unclosed", 105, 15, 1,
         "Unclosed quotation mark after the character string 'unclosed'."},
        {kShop, "select 1/0", 8134, 16, 1, "Divide by zero error encountered."},
        {kShop, "select 1.5 / 0", 8134, 16, 1, "Divide by zero error encountered."},
        {kShop, "select 7 % 0", 8134, 16, 1, "Divide by zero error encountered."},
        {kShop, "select id / 0 from t", 8134, 16, 1, "Divide by zero error encountered."},
        {kShop, "select 'x' + 1", 245, 16, 1,
         "Conversion failed when converting the varchar value 'x' to data type int."},
        {kShop, "select cast('abc' as int)", 245, 16, 1,
         "Conversion failed when converting the varchar value 'abc' to data type int."},
        {kShop, "select 'a' - 'b'", 402, 16, 1,
         "The data types varchar and varchar are incompatible in the subtract operator."},
        {kShop, "select cast('2023-02-29' as date)", 241, 16, 1,
         "Conversion failed when converting date and/or time from character string."},
        {kShop, "select cast(123456 as decimal(5,2))", 8115, 16, 1,
         "Arithmetic overflow error converting int to data type numeric."},
        {kShop, "select 9223372036854775807 + 1", 8115, 16, 1,
         "Arithmetic overflow error converting expression to data type bigint."},
        {kShop, "select 12345678901234567.89", 8115, 16, 1,
         "Arithmetic overflow error converting numeric to data type numeric"},
        {kShop, "insert into t (id, name) values (1, 'again')", 2627, 14, 1,
         "Violation of PRIMARY KEY constraint 'PK_t'. Cannot insert duplicate key in object "
         "'dbo.t'."},
        {kShop, "insert into t (id, name) values (3, NULL)", 515, 16, 2,
         "Cannot insert the value NULL into column 'name', table 'shop.dbo.t'; column does not "
         "allow nulls. INSERT fails."},
        {kShop, "update t set name = NULL where id = 1", 515, 16, 2,
         "Cannot insert the value NULL into column 'name', table 'shop.dbo.t'; column does not "
         "allow nulls. UPDATE fails."},
        {kShop, "create table t (a int)", 2714, 16, 6,
         "There is already an object named 't' in the database."},
        {kShop, "select nosuchfn(1)", 195, 15, 10,
         "'nosuchfn' is not a recognized built-in function name."},
        {kShop, "select @x", 137, 15, 2, "Must declare the scalar variable \"@x\"."},
        {kShop, "select @@nosuch", 137, 15, 2, "Must declare the scalar variable \"@@nosuch\"."},
        {kShop, "exec sp_who", 40517, 16, 1,
         "Keyword or statement option 'EXEC' is not supported in this version of SQL Server."},
        {kShop, "select cast(1 as xml)", 40517, 16, 1,
         "Keyword or statement option 'xml' is not supported"},
        {kShop, "select cast(1 as nosuchtype)", 243, 16, 1,
         "Type nosuchtype is not a defined system type."},
        {kShop, "select * from other.dbo.t", 208, 16, 1, "Invalid object name 'other.dbo.t'."},
        {kMaster, "create table t (a int)", 262, 14, 1,
         "CREATE permission denied in database 'master'."},
        {kShop, "throw 50001, 'boom', 3", 50001, 16, 3, "boom"},
        {kShop, "throw 5, 'low', 1", 35100, 16, 1,
         "Error number 5 in the THROW statement is outside the valid range."},
        {kShop, "throw", 10704, 15, 1,
         "To rethrow an error, a THROW statement must be used inside a CATCH block."},
        {kShop, "raiserror('too severe', 20, 1)", 2754, 16, 1,
         "Error severity levels greater than 18"},
    };
    for (const auto& c : cases) {
        Outcome o = Run(c.sql, c.master);
        ASSERT_FALSE(o.ok) << c.sql;
        ASSERT_FALSE(o.messages.empty()) << c.sql;
        const Message& m = o.messages[0];
        EXPECT_EQ(c.number, m.number) << c.sql << ": " << m.text;
        EXPECT_EQ(c.severity, m.severity >= 0 ? m.severity : msg::SeverityOf(m.number)) << c.sql;
        EXPECT_EQ(c.state, m.state) << c.sql;
        EXPECT_EQ(c.text, m.text.substr(0, c.text.size())) << c.sql;
    }
    // Constraint violations end with "The statement has been terminated." as an informational
    // message.
    Recorder r = Record("insert into t (id, name) values (1, 'again')", kShop);
    ASSERT_EQ(1u, r.errors.size());
    ASSERT_EQ(1u, r.infos.size());
    EXPECT_EQ(3621, r.infos[0].number);
    EXPECT_EQ(0, r.infos[0].severity);
    Outcome o;
    // Nothing was changed by the failed statements.
    o = Run("select count(*) from t", kShop);
    EXPECT_EQ("2", *o.rows[0][0]);
}

TEST_F(TsqlTranslateTest, MessagesAndSeveralResultsPerBatch) {
    Recorder r = Record(
        "print 'hello'; select 1 as a; raiserror('n=%d %s', 10, 1, 5, 'x') "
        "select 2 as b raiserror('bad', 16, 2) print 'goes on'",
        kShop);
    std::vector<std::string> expected = {"info hello", "result",    "info n=5 x",
                                         "result",     "error bad", "info goes on"};
    EXPECT_EQ(expected, r.log);
    ASSERT_EQ(2u, r.results.size());
    EXPECT_EQ("2", *r.results[1].rows[0][0]);
    EXPECT_EQ(0, r.infos[0].number);
    EXPECT_EQ(50000, r.infos[1].number);
    EXPECT_EQ(10, r.infos[1].severity);
    EXPECT_EQ(50000, r.errors[0].number);
    EXPECT_EQ(16, r.errors[0].severity);
    EXPECT_EQ(2, r.errors[0].state);

    // An error that ends the batch; what came before is kept.
    r = Record("select 1 as a; select 1/0; select 3 as c", kShop);
    expected = {"result", "error Divide by zero error encountered."};
    EXPECT_EQ(expected, r.log);

    // PRINT in master; a count per statement, semicolons or not.
    r = Record("print 'in master'", kMaster);
    expected = {"info in master"};
    EXPECT_EQ(expected, r.log);
    r = Record(
        "insert into t (id, name) values (5, 'five') insert into t (id, name) values (6, 'six'), "
        "(7, 'seven')",
        kShop);
    expected = {"done 1", "done 2"};
    EXPECT_EQ(expected, r.log);

    // Variables keep working with the rewritten text.
    r = Record(
        "declare @a int = 6, @b varchar(10) = 'x'; set @a = @a / 4; select @a + 1 as n, @b + 'y' "
        "as s",
        kShop);
    ASSERT_EQ(1u, r.results.size()) << (r.errors.empty() ? "" : r.errors[0].text);
    EXPECT_EQ("2", *r.results[0].rows[0][0]);
    EXPECT_EQ("xy", *r.results[0].rows[0][1]);
    r = Record("select @nope", kShop);
    ASSERT_EQ(1u, r.errors.size());
    EXPECT_EQ(137, r.errors[0].number);
}

TEST_F(TsqlTranslateTest, BackupAndRestoreReportProgressAndCompletion) {
    Outcome o =
        Run("BACKUP DATABASE shop TO DISK='" + dir_ + "/shop.bak' WITH STATS = 50", kMaster);
    ASSERT_TRUE(o.ok) << o.messages[0].text;
    std::vector<std::string> texts;
    for (const auto& m : o.infos) {
        EXPECT_EQ(0, m.severity);
        texts.push_back(std::to_string(m.number) + " " + m.text);
    }
    ASSERT_EQ(5u, texts.size());
    EXPECT_EQ("3211 50 percent processed.", texts[0]);
    EXPECT_EQ("4035 Processed ", texts[1].substr(0, 15));
    EXPECT_NE(std::string::npos,
              texts[1].find(" pages for database 'shop', file 'shop' on file 1."));
    EXPECT_EQ("3211 100 percent processed.", texts[2]);
    EXPECT_NE(std::string::npos, texts[3].find("file 'shop_log' on file 1."));
    EXPECT_EQ("3014 BACKUP DATABASE successfully processed ", texts[4].substr(0, 44));
    EXPECT_NE(std::string::npos, texts[4].find(" seconds ("));

    o = Run("BACKUP DATABASE shop TO DISK='" + dir_ + "/shop-diff.bak' WITH DIFFERENTIAL", kMaster);
    ASSERT_TRUE(o.ok);
    ASSERT_EQ(3u, o.infos.size());  // no STATS: no percentages
    EXPECT_EQ(0u,
              o.infos[2].text.find("BACKUP DATABASE WITH DIFFERENTIAL successfully processed "));

    o = Run("RESTORE DATABASE copy FROM DISK='" + dir_ + "/shop.bak' WITH MOVE 'shop' TO '" + dir_ +
                "/copy.mdf', MOVE 'shop_log' TO '" + dir_ + "/copy.ldf', NORECOVERY",
            kMaster);
    ASSERT_TRUE(o.ok) << o.messages[0].text;
    ASSERT_EQ(3u, o.infos.size());
    EXPECT_NE(std::string::npos,
              o.infos[0].text.find("for database 'copy', file 'shop' on file 1."));
    EXPECT_EQ(0u, o.infos[2].text.find("RESTORE DATABASE successfully processed "));
    o = Run("RESTORE DATABASE copy WITH RECOVERY", kMaster);
    ASSERT_TRUE(o.ok);
    ASSERT_EQ(1u, o.infos.size());
    EXPECT_EQ(0u, o.infos[0].text.find("RESTORE DATABASE successfully processed 0 pages in "));
}

// WITH STATS messages come while the data passes, not all at the end: at each step the set on
// disk is still far from complete.
TEST_F(TsqlTranslateTest, StatsMessagesComeAsTheDataPasses) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/shop.mdf").c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "create table big(b blob); with recursive n(i) as (select 1 "
                                      "union all select i+1 from n where i<5000) insert into big "
                                      "select randomblob(8000) from n",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(db);

    // At each message, the bytes of the file being written (under its final or a temporary name).
    struct Watch : Recorder {
        std::string dir, name;
        std::vector<std::pair<std::string, uintmax_t>> seen;
        void Info(int number, const std::string& text, int severity, int state) override {
            uintmax_t size = 0;
            for (const auto& e : std::filesystem::directory_iterator(dir))
                if (e.path().filename().string().find(name) != std::string::npos)
                    size += e.file_size();
            if (number == 3211) seen.emplace_back(text, size);
            Recorder::Info(number, text, severity, state);
        }
    };
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "backup");
        Session s(instance_, Login{"sa", true});
        Watch f;
        f.dir = dir_;
        f.name = restore ? "copy.mdf" : "big.bak";
        std::string sql = "BACKUP DATABASE shop TO DISK='" + dir_ + "/big.bak' WITH STATS = 10";
        if (restore)
            sql = "RESTORE DATABASE copy FROM DISK='" + dir_ + "/big.bak' WITH MOVE 'shop' TO '" +
                  dir_ + "/copy.mdf', MOVE 'shop_log' TO '" + dir_ + "/copy.ldf', STATS = 10";
        s.Execute(sql, f);
        ASSERT_TRUE(f.errors.empty()) << f.errors[0].text;
        ASSERT_EQ(10u, f.seen.size());
        EXPECT_EQ("10 percent processed.", f.seen[0].first);
        EXPECT_EQ("100 percent processed.", f.seen[9].first);
        uintmax_t final = std::filesystem::file_size(restore ? dir_ + "/copy.mdf" : dir_ + "/big.bak");
        EXPECT_LT(f.seen[0].second, final / 2) << "the first step came when the data had passed";
        EXPECT_LT(f.seen[4].second, final) << "the middle step came when the data had passed";
    }
}

}  // namespace
}  // namespace quendel::standin
