// Every statement Quendel's own programs send to SQL Server, in one table: where it is built, the
// text it is built from (still found there, so the table follows the code), and the statement as
// sent. Each must be SQL Server's T-SQL (one of the statements the server answers, nothing only
// SQLite takes), and each runs against a real stand-in, through the product's client over the
// local socket and over TDS (FreeTDS).
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "standins/sqlserver/Lexer.h"
#include "standins/sqlserver/Statement.h"
#include "standins/sqlserver/TsqlTranslate.h"
#include "standins/sqlserver/tests/StandinFixture.h"

namespace {

using namespace quendel::sql;
using namespace quendel::sql::testing;
using quendel::standin::ParseStatement;
using quendel::standin::Statement;
using quendel::standin::Token;
using quendel::standin::Tokenize;

enum class Expect {
    Ok,      // succeeds
    Device,  // accepted, then fails for want of a peer on its pipe or virtual device
};

struct ProductStatement {
    const char* source;    // the file that builds it
    const char* fragment;  // text of that file the statement is made from
    std::string sql;       // as sent ($DIR: the test's data directory)
    Expect expect;
};

std::vector<ProductStatement> Table() {
    return {
        {"jobplan/BackupSource.cpp", "select name from master..sysdatabases order by name",
         "select name from master..sysdatabases order by name", Expect::Ok},
        {"jobplan/BackupSource.cpp", "\"select HAS_DBACCESS ('\"",
         "select HAS_DBACCESS ('sales') as canaccess", Expect::Ok},
        {"jobplan/BackupSource.cpp", "\"select * from  \\\"\"",
         "select * from  \"sales\"..sysfiles", Expect::Ok},
        {"jobplan/BackupSource.cpp", "\" where name='\"",
         "select * from  \"sales\"..sysfiles where name='sales_log'", Expect::Ok},
        {"agent/run/Progress.cpp", "\"select * from \\\"\"", "select * from \"sales\"..sysfiles",
         Expect::Ok},
        {"agent/jobcli/CheckCommand.cpp", "\"select HAS_DBACCESS ('\"",
         "select HAS_DBACCESS ('sales') as canaccess", Expect::Ok},
        {"dbpump/Statements.cpp", "\"BACKUP DATABASE \\\"%s\\\" TO DISK='%s' \"",
         "BACKUP DATABASE \"sales\" TO DISK='$DIR/full.bak' ", Expect::Ok},
        {"dbpump/Statements.cpp", "\"BACKUP DATABASE \\\"%s\\\" TO DISK='%s' with differential\"",
         "BACKUP DATABASE \"sales\" TO DISK='$DIR/diff.bak' with differential", Expect::Ok},
        {"agent/channels/StagedRoute.cpp", "\" TO DISK=\"",
         "BACKUP DATABASE \"sales\" TO DISK='$DIR/staged.bak'", Expect::Ok},
        {"agent/channels/StagedRoute.cpp", "\" WITH DIFFERENTIAL\"",
         "BACKUP DATABASE \"sales\" TO DISK='$DIR/staged-diff.bak' WITH DIFFERENTIAL", Expect::Ok},
        {"dbpump/Statements.cpp", "\"BACKUP LOG \\\"%s\\\" TO DISK='%s' \"",
         "BACKUP LOG \"sales\" TO DISK='$DIR/log.bak' ", Expect::Ok},
        {"agent/channels/StagedRoute.cpp", "\"BACKUP LOG \"",
         "BACKUP LOG \"sales\" TO DISK='$DIR/staged-log.bak'", Expect::Ok},
        {"jobplan/ImportSets.cpp", "\"restore filelistonly from disk='%s'\"",
         "restore filelistonly from disk='$DIR/full.bak'", Expect::Ok},
        {"dbpump/Statements.cpp", "\"restore database \\\"%s\\\" from %s='%s'\"",
         "restore database \"sales2\" from disk='$DIR/full.bak' with norecovery , move 'sales' to "
         "'$DIR/s2.mdf', move 'sales_log' to '$DIR/s2.ldf'",
         Expect::Ok},
        {"dbpump/Pump.cpp", "opening.differential, \"recovery\"",
         "restore database \"sales2\" from disk='$DIR/diff.bak' with recovery", Expect::Ok},
        // The agent's copy of a restore's target, put back when the restore fails.
        {"agent/engine/RestoreEngine.cpp", "\" WITH COPY_ONLY\"",
         "BACKUP DATABASE [sales2] TO DISK='$DIR/copy.bak' WITH COPY_ONLY", Expect::Ok},
        {"agent/run/RestoreCopies.cpp",
         "\"select name, status from master..sysdatabases where name = \"",
         "select name, status from master..sysdatabases where name = 'sales2'", Expect::Ok},
        {"agent/run/RestoreCopies.cpp", "\" WITH REPLACE, RECOVERY\"",
         "RESTORE DATABASE [sales2] FROM DISK='$DIR/copy.bak' WITH REPLACE, RECOVERY", Expect::Ok},
        {"agent/engine/RestoreEngine.cpp", "\"USE master\"", "USE master", Expect::Ok},
        {"agent/run/RestoreCopies.cpp", "\"USE master\"", "USE master", Expect::Ok},
        {"agent/engine/RestoreEngine.cpp", "\"DROP DATABASE [\"", "DROP DATABASE [sales2]", Expect::Ok},
        // A restore drill: the source's files (their logical names and sizes), the scratch
        // database restored with its files moved (here from the full backup above), its check,
        // its tables and their rows, and its drop.
        {"agent/run/Drill.cpp",
         "\"select name, physical_name, type, size from sys.master_files where database_id = \"",
         "select name, physical_name, type, size from sys.master_files where database_id = "
         "db_id(N'sales') order by file_id",
         Expect::Ok},
        {"dbpump/Statements.cpp", "\"restore database \\\"%s\\\" from %s='%s'\"",
         "restore database \"quendel_drill_sales_20261214_040000\" from disk='$DIR/full.bak' with "
         "recovery , move 'sales' to '$DIR/drill_1.mdf', move 'sales_log' to '$DIR/drill_2.ldf'",
         Expect::Ok},
        {"agent/run/Drill.cpp", "\"DBCC CHECKDB (N\"",
         "DBCC CHECKDB (N'quendel_drill_sales_20261214_040000') WITH NO_INFOMSGS", Expect::Ok},
        {"agent/run/Drill.cpp", "\"USE \" + Bracketed(out_.scratch)",
         "USE [quendel_drill_sales_20261214_040000]", Expect::Ok},
        {"agent/run/Drill.cpp", "\"SELECT s.name AS schema_name, t.name AS table_name FROM sys.tables t JOIN \"",
         "SELECT s.name AS schema_name, t.name AS table_name FROM sys.tables t JOIN sys.schemas s "
         "ON s.schema_id = t.schema_id ORDER BY s.name, t.name",
         Expect::Ok},
        {"agent/run/Drill.cpp", "\"SELECT COUNT_BIG(*) AS n FROM \"",
         "SELECT COUNT_BIG(*) AS n FROM [dbo].[t]", Expect::Ok},
        {"agent/run/Drill.cpp", "\"USE master\"", "USE master", Expect::Ok},
        {"agent/run/Drill.cpp", "\"DROP DATABASE \"",
         "DROP DATABASE [quendel_drill_sales_20261214_040000]", Expect::Ok},
        // Devices: accepted, then no peer.
        {"dbpump/Statements.cpp", "\"BACKUP DATABASE \\\"%s\\\" TO PIPE='//./pipe/%s' \"",
         "BACKUP DATABASE \"sales\" TO PIPE='//./pipe/sales_full' ", Expect::Device},
        {"dbpump/Statements.cpp",
         "\"BACKUP DATABASE \\\"%s\\\" TO PIPE='//./pipe/%s' with differential\"",
         "BACKUP DATABASE \"sales\" TO PIPE='//./pipe/sales_diff' with differential",
         Expect::Device},
        {"dbpump/Statements.cpp", "\"BACKUP LOG \\\"%s\\\" TO PIPE='//./pipe/%s' \"",
         "BACKUP LOG \"sales\" TO PIPE='//./pipe/sales_log' ", Expect::Device},
        {"dbpump/Pump.cpp", "\"pipe\", kFullPipe, \"norecovery\", options",
         "restore database \"sales3\" from pipe='\\\\.\\pipe\\full' with norecovery , replace",
         Expect::Device},
        {"jobplan/RestorePlan.cpp", "\"] from pipe='\\\\\\\\.\\\\pipe\\\\full' with norecovery \"",
         "restore database [sales3] from pipe='\\\\.\\pipe\\full' with norecovery  , replace  ,  "
         "move "
         "'sales' to '$DIR/s3.mdf' , move 'sales_log' to '$DIR/s3.ldf' ",
         Expect::Device},
        {"jobplan/RestorePlan.cpp", "\"] from pipe='\\\\\\\\.\\\\pipe\\\\diff' with recovery\"",
         "restore database [sales3] from pipe='\\\\.\\pipe\\diff' with recovery", Expect::Device},
        {"agent/jobcli/JobCommands.cpp", "\" from pipe='\\\\\\\\.\\\\pipe\\\\full' with \"",
         "restore database [sales3] from pipe='\\\\.\\pipe\\full' with recovery , move 'sales' to "
         "'$DIR/s4.mdf' , move 'sales_log' to '$DIR/s4.ldf' ",
         Expect::Device},
        {"agent/channels/DeviceChannel.cpp", "\" TO VIRTUAL_DEVICE=\"",
         "BACKUP DATABASE \"sales\" TO VIRTUAL_DEVICE='QUENDEL_DEV_1'", Expect::Device},
        {"agent/channels/DeviceChannel.cpp", "statement += \" WITH DIFFERENTIAL\"",
         "BACKUP DATABASE \"sales\" TO VIRTUAL_DEVICE='QUENDEL_DEV_2' WITH DIFFERENTIAL",
         Expect::Device},
        {"agent/channels/DeviceChannel.cpp", "\"BACKUP LOG \"",
         "BACKUP LOG \"sales\" TO VIRTUAL_DEVICE='QUENDEL_DEV_3'", Expect::Device},
        {"agent/channels/RestoreDeviceRoute.cpp", "\"from pipe\", \"from VIRTUAL_DEVICE\"",
         "restore database [sales3] from VIRTUAL_DEVICE='SUPERRES_1' with recovery ",
         Expect::Device},
        {"jobplan/RestoreChain.cpp", "\"restore database \"",
         "restore database [sales2] from pipe='\\\\.\\pipe\\full' with norecovery, "
         "stopat='2026-12-14 10:15:00'",
         Expect::Device},
        {"jobplan/RestoreChain.cpp", "\"restore log \"",
         "restore log [sales2] from pipe='\\\\.\\pipe\\log' with recovery, "
         "stopatmark='lsn:150'",
         Expect::Device},
        {"agent/jobcli/CheckCommand.cpp", "\"select recovery_model_desc from sys.databases where name = N\"",
         "select recovery_model_desc from sys.databases where name = N'sales'", Expect::Ok},
        {"agent/jobcli/PointInTimeCommand.cpp", "\"select lsn from msdb.dbo.logmarkhistory where \"",
         "select lsn from msdb.dbo.logmarkhistory where database_name = N'sales' and "
         "mark_name = N'm1' order by lsn desc",
         Expect::Ok},
        {"agent/channels/BackupRecordQuery.cpp",
         "\"select top 1 backup_set_id, type, first_lsn, last_lsn, checkpoint_lsn, \"",
         "select top 1 backup_set_id, type, first_lsn, last_lsn, checkpoint_lsn, "
         "database_backup_lsn, convert(varchar(23), backup_start_date, 121) as backup_start_date, "
         "convert(varchar(23), backup_finish_date, 121) as backup_finish_date, is_copy_only, "
         "first_recovery_fork_guid, last_recovery_fork_guid from msdb.dbo.backupset where "
         "database_name = N'sales' order by backup_set_id desc",
         Expect::Ok},
        {"agent/channels/BackupRecordQuery.cpp",
         "\"select recovery_model_desc from sys.databases where name = \"",
         "select recovery_model_desc from sys.databases where name = N'sales'", Expect::Ok},
        {"agent/channels/BackupRecordQuery.cpp",
         "\"select last_log_backup_lsn from sys.database_recovery_status where \"",
         "select last_log_backup_lsn from sys.database_recovery_status where database_id = "
         "DB_ID(N'sales')",
         Expect::Ok},
        // The tail of the log: each backup leaves the database RESTORING; a restore without a
        // tail only brings it online, one with a tail restores it last.
        {"agent/engine/RestoreEngine.cpp", "\"] TO DISK=\" + SqlQuote(path) + \" WITH NORECOVERY\"",
         "BACKUP LOG [sales] TO DISK='$DIR/tail.trn' WITH NORECOVERY", Expect::Ok},
        {"agent/engine/RestoreEngine.cpp", "\"RESTORE DATABASE [\" + SqlNameText(database) + \"] WITH RECOVERY\"",
         "RESTORE DATABASE [sales] WITH RECOVERY", Expect::Ok},
        // A restore to the latest point over the database: the agent's copy of it, the tail,
        // the sets (here the copy, through the pump's statement), then the tail WITH RECOVERY.
        {"agent/engine/RestoreEngine.cpp", "\" WITH COPY_ONLY\"",
         "BACKUP DATABASE [sales] TO DISK='$DIR/sales-copy.bak' WITH COPY_ONLY", Expect::Ok},
        {"agent/engine/RestoreEngine.cpp", "\"] TO DISK=\" + SqlQuote(path) + \" WITH NORECOVERY\"",
         "BACKUP LOG [sales] TO DISK='$DIR/tail2.trn' WITH NORECOVERY", Expect::Ok},
        {"dbpump/Statements.cpp", "\"restore database \\\"%s\\\" from %s='%s'\"",
         "restore database \"sales\" from disk='$DIR/sales-copy.bak' with norecovery", Expect::Ok},
        {"agent/engine/RestoreEngine.cpp", "\"] FROM DISK=\" + SqlQuote(tailPath_) +",
         "RESTORE LOG [sales] FROM DISK='$DIR/tail2.trn' WITH RECOVERY", Expect::Ok},
    };
}

std::string Source(const std::string& path) {
    std::ifstream in(std::string(QUENDEL_TEST_SOURCE_DIR) + "/" + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string WithDir(std::string sql, const std::string& dir) {
    for (size_t at; (at = sql.find("$DIR")) != std::string::npos;) sql.replace(at, 4, dir);
    return sql;
}

// What only SQLite reads, or T-SQL the server does not answer as SQL Server does.
std::string NotSqlServer(const std::string& sql) {
    std::vector<Token> tokens;
    std::string bad;
    if (!Tokenize(sql, &tokens, &bad)) return "cannot be split into tokens near " + bad;
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        const Token& t = tokens[i];
        const Token& next = tokens[i + 1];
        if (t.IsSymbol('|') && next.IsSymbol('|')) return "'||' concatenation";
        if (t.IsSymbol('`')) return "backquoted name";
        if (t.IsSymbol('=') && next.IsSymbol('=')) return "'==' comparison";
        if (t.kind == Token::Word && (t.text == "x" || t.text == "X") &&
            next.kind == Token::String && next.offset == t.offset + 1)
            return "x'..' blob literal";
        for (const char* w : {"LIMIT", "PRAGMA", "GLOB", "AUTOINCREMENT", "ATTACH", "VACUUM"})
            if (t.Is(w)) return std::string(w) + " is SQLite's";
        if (t.kind == Token::Word && t.text[0] == '$') return "$ parameter";
        if (t.IsSymbol('?')) return "? parameter";
    }
    Statement st = ParseStatement(sql);
    switch (st.kind) {
        case Statement::Use:
        case Statement::DropDatabase:
        case Statement::ListDatabases:
        case Statement::HasDbAccess:
        case Statement::SysFiles:
        case Statement::Backup:
        case Statement::Restore:
        case Statement::RestoreFileList:
        case Statement::CheckDb:
            return "";
        case Statement::Other: {
            // A query of the catalog views, of msdb's history or of a database's own catalog
            // views, answered through the T-SQL rewriting as SQL Server answers it; or a drill's
            // count of a table's rows (COUNT_BIG, which only SQL Server knows).
            quendel::standin::tsql::Translation translation;
            quendel::standin::Message error;
            const bool counts = tokens.size() > 1 && tokens[1].Is("COUNT_BIG");
            if (!tokens.empty() && tokens[0].Is("SELECT") &&
                quendel::standin::tsql::Translate(sql, "master", &translation, &error) &&
                (translation.usesSystemViews || translation.usesObjectViews || counts))
                return "";
            return "not one of the statements the server answers as SQL Server (" + st.near + ")";
        }
        default:
            return "not one of the statements the server answers as SQL Server (" + st.near + ")";
    }
}

// The statement texts in the product's sources: string literals that start a statement, with the
// place they stand. A literal's text is cut at its first printf-style '%'.
struct SourceStatement {
    std::string source;
    int line;
    std::string text;
};

// The forms' texts go on with plain words ("Use Windows Account", "Restore database with a new
// name"); a statement names a database there (master, or quoted, or pieced together).
bool FormText(const std::string& lower) {
    for (const char* k :
         {"use ", "restore database ", "backup database ", "drop database ", "create database "}) {
        size_t n = std::strlen(k);
        if (lower.rfind(k, 0) == 0 && lower.size() > n &&
            std::isalpha(static_cast<unsigned char>(lower[n])) &&
            lower.compare(n, 6, "master") != 0)
            return true;
    }
    return false;
}

std::vector<SourceStatement> StatementsInSources() {
    static const char* const starters[] = {"select ",
                                           "backup database ",
                                           "backup log ",
                                           "restore database ",
                                           "restore log ",
                                           "restore filelistonly",
                                           "restore headeronly",
                                           "restore verifyonly",
                                           "use ",
                                           "drop database ",
                                           "create database ",
                                           "alter database ",
                                           "dbcc ",
                                           "exec ",
                                           "insert into ",
                                           "delete from "};
    const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
    const std::string root = QUENDEL_TEST_SOURCE_DIR;
    std::vector<SourceStatement> found;
    for (const char* dir : {"agent", "dbpump", "jobplan", "manager", "sqlclient", "depot/server"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/" + dir)) {
            std::string path = entry.path().string().substr(root.size() + 1);
            std::string ext = entry.path().extension().string();
            if (path.find("/tests/") != std::string::npos || (ext != ".cpp" && ext != ".h"))
                continue;
            std::ifstream in(entry.path());
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                size_t code = line.find_first_not_of(" \t");
                if (code != std::string::npos && line.compare(code, 2, "//") == 0) continue;
                for (std::sregex_iterator m(line.begin(), line.end(), literal), end; m != end;
                     ++m) {
                    std::string text;
                    const std::string raw = (*m)[1];
                    for (size_t i = 0; i < raw.size(); ++i)
                        text += raw[i] == '\\' && i + 1 < raw.size() ? raw[++i] : raw[i];
                    std::string lower = text;
                    for (char& c : lower)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    bool statement = false;
                    for (const char* s : starters) statement |= lower.rfind(s, 0) == 0;
                    if (statement && !FormText(lower))
                        found.push_back({path, n, text.substr(0, text.find('%'))});
                }
            }
        }
    }
    return found;
}

// The table holds every statement the sources build: each statement literal is the start of an
// entry of its file.
TEST(ProductStatementsTable, CoversEveryStatementInTheSources) {
    std::vector<SourceStatement> found = StatementsInSources();
    EXPECT_GE(found.size(), 20u);  // the scan itself works
    for (const auto& f : found) {
        bool covered = false;
        for (const auto& s : Table()) {
            if (f.source != s.source || s.sql.size() < f.text.size()) continue;
            covered |= strncasecmp(s.sql.c_str(), f.text.c_str(), f.text.size()) == 0;
        }
        EXPECT_TRUE(covered) << f.source << ":" << f.line << " sends \"" << f.text
                             << "...\", which the table does not list";
    }
}

class ProductStatementsTest : public StandinTest {
protected:
    // Devices without a peer give up quickly.
    void SetUp() override { StartServer({"--pipe-timeout", "300"}); }
};

TEST_F(ProductStatementsTest, EveryStatementIsSqlServerTsqlAndRuns) {
    ASSERT_TRUE(server_.AddLogin("sa", "Pw-1"));
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "over TDS" : "over the local socket");
        MustExec("create database sales");
        MustExec("create table t (id int primary key, note varchar(20))", "sales");
        MustExec("insert into t values (1, 'first')", "sales");
        SqlConnection conn;
        ASSERT_TRUE(quendel::test::IsOk(conn.Open(
            tcp ? server_.TcpConnection("sa", "Pw-1") : server_.LocalConnection(), 10000)));
        for (const auto& s : Table()) {
            std::string sql = WithDir(s.sql, dir_);
            if (!tcp) {
                EXPECT_NE(std::string::npos, Source(s.source).find(s.fragment))
                    << s.source << " no longer builds a statement from " << s.fragment;
                EXPECT_EQ("", NotSqlServer(sql)) << s.source << ": " << sql;
            }
            SqlResult r = conn.Execute(sql);
            if (s.expect == Expect::Ok) {
                EXPECT_TRUE(r.ok) << s.source << ": " << sql << "\n" << r.errorText;
            } else {
                EXPECT_FALSE(r.ok) << sql;
                for (int syntax : {102, 105, 156, 137, 208, 40517, 50000})
                    EXPECT_NE(syntax, r.errorNumber) << s.source << ": " << sql << "\n"
                                                     << r.errorText;
            }
        }
        MustExec("drop database sales");
        for (const char* f : {"full.bak", "diff.bak", "staged.bak", "staged-diff.bak", "copy.bak",
                              "tail.trn", "log.bak", "staged-log.bak"})
            std::remove((dir_ + "/" + f).c_str());
    }
    // The check tells SQLite's syntax from SQL Server's.
    EXPECT_NE("", NotSqlServer("select * from t limit 1"));
    EXPECT_NE("", NotSqlServer("select 'a' || 'b'"));
    EXPECT_NE("", NotSqlServer("insert into t values (x'00')"));
    EXPECT_NE("", NotSqlServer("pragma integrity_check"));
}

}  // namespace
