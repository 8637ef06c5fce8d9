#include "standins/sqlserver/Session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/DateTime.h"
#include "sqlclient/Wire.h"
#include "standins/sqlserver/Dbcc.h"
#include "standins/sqlserver/Engines.h"
#include "standins/sqlserver/SqliteRows.h"
#include "standins/sqlserver/Statement.h"
#include "standins/sqlserver/TsqlText.h"
#include "standins/sqlserver/TsqlWords.h"

namespace quendel::standin {
namespace {

constexpr int kSqliteError = 50000;

Outcome Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return Outcome{};
    std::string text = error ? error : "transaction failed";
    sqlite3_free(error);
    return Outcome::Fail(kSqliteError, text);
}

bool IsMaster(const std::string& name) { return strcasecmp(name.c_str(), "master") == 0; }

// What SQL run inside a database may do: no other files (ATTACH), no settings that would break
// consistent backups (journal mode and the like).
int Authorize(void*, int action, const char* a1, const char* a2, const char*, const char*) {
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
    if (action == SQLITE_PRAGMA) {
        static const char* readOnly[] = {"integrity_check", "quick_check",     "table_info",
                                         "table_xinfo",     "index_list",      "index_info",
                                         "index_xinfo",     "foreign_key_list", "foreign_key_check",
                                         "page_count",      "page_size",       "freelist_count",
                                         "database_list",   "collation_list",  "table_list",
                                         "data_version",    "schema_version",  "application_id"};
        static const char* settable[] = {"user_version", "foreign_keys", "recursive_triggers",
                                         "case_sensitive_like"};
        if (!a1) return SQLITE_DENY;
        for (const char* p : settable)
            if (strcasecmp(a1, p) == 0) return SQLITE_OK;
        for (const char* p : readOnly)
            if (strcasecmp(a1, p) == 0) {
                bool takesArgument = strcasecmp(a1, "page_size") != 0 &&
                                     strcasecmp(a1, "schema_version") != 0 &&
                                     strcasecmp(a1, "application_id") != 0;
                return (a2 == nullptr || takesArgument) ? SQLITE_OK : SQLITE_DENY;
            }
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

std::string PadRight(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

uint32_t BigEndian32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The database size in pages that the last commit in a data file's WAL left, 0 when the WAL holds
// no commit of its current generation. A data file in WAL mode grows only at a checkpoint, so
// until then its own size understates the database. Frames are read by their headers alone: a
// frame counts when it carries the salts of the WAL header (frames of an earlier generation do
// not), and the last commit frame among them tells the size.
int64_t WalCommittedPages(const std::string& dataPath) {
    FILE* wal = std::fopen((dataPath + "-wal").c_str(), "rb");
    if (!wal) return 0;
    unsigned char header[32];
    int64_t pages = 0;
    if (std::fread(header, 1, sizeof header, wal) == sizeof header) {
        const uint32_t pageSize = BigEndian32(header + 8);
        const unsigned char* salts = header + 16;
        unsigned char frame[24];
        for (long offset = 32; pageSize != 0; offset += 24 + static_cast<long>(pageSize)) {
            if (std::fseek(wal, offset, SEEK_SET) != 0 || std::fread(frame, 1, sizeof frame, wal) != sizeof frame) break;
            if (std::memcmp(frame + 8, salts, 8) != 0) break;
            const uint32_t committed = BigEndian32(frame + 4);
            if (committed != 0) pages = committed;
        }
    }
    std::fclose(wal);
    return pages;
}

int64_t SizeInPages(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return std::max((static_cast<int64_t>(st.st_size) + 8191) / 8192, WalCommittedPages(path));
}

// Keeps the listed columns of a full row set ("*" keeps all); 207 for an unknown one.
bool Project(Outcome* o, const std::vector<std::string>& wanted) {
    if (wanted.size() == 1 && wanted[0] == "*") return true;
    std::vector<int> index;
    for (const auto& w : wanted) {
        int found = -1;
        for (size_t i = 0; i < o->columns.size(); ++i)
            if (strcasecmp(o->columns[i].c_str(), w.c_str()) == 0) found = static_cast<int>(i);
        if (found < 0) {
            *o = Outcome::Fail(207, "Invalid column name '" + w + "'.");
            return false;
        }
        index.push_back(found);
    }
    Outcome p;
    for (int i : index) p.columns.push_back(o->columns[i]);
    for (const auto& row : o->rows) {
        std::vector<std::optional<std::string>> r;
        for (int i : index) r.push_back(row[i]);
        p.rows.push_back(r);
    }
    *o = p;
    return true;
}

// Master's own connection holds no tables: it reads the catalog views and computes values.
int AuthorizeMaster(void* internal, int action, const char*, const char*, const char*,
                    const char*) {
    if (*static_cast<bool*>(internal)) return SQLITE_OK;
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_FUNCTION:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        default:
            return SQLITE_DENY;
    }
}

}  // namespace

Session::Session(Instance& instance, Login login) : instance_(instance), login_(std::move(login)) {
    info_.catalog = &instance_.catalog;
    info_.database = [this] { return database(); };
    info_.login = login_.name;
    info_.sysadmin = login_.sysadmin;
}

Session::~Session() {
    LeaveDatabase();
    std::lock_guard<std::mutex> lock(dbMutex_);
    if (master_) sqlite3_close(master_);
    master_ = nullptr;
}

// What every connection of the session has: the interrupt, SQLite's limits and safe settings, the
// T-SQL functions.
void Session::Configure(sqlite3* db) {
    sqlite3_progress_handler(db, 1000, [](void* self) -> int {
        return static_cast<Session*>(self)->interrupted_ ? 1 : 0;
    }, this);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(sql::kMaxStatementLength));
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    tsql::RegisterFunctions(db, &info_);
}

sqlite3* Session::Connection(Outcome* failure) {
    if (db_) return db_;
    if (master_) return master_;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        *failure = Outcome::Fail(701, "There is insufficient system memory to run this query.");
        return nullptr;
    }
    Configure(db);
    sqlite3_set_authorizer(db, AuthorizeMaster, &internal_);
    std::lock_guard<std::mutex> lock(dbMutex_);
    master_ = db;
    return master_;
}

void Session::Fail(sqlite3* db, const std::string& sqliteText, const std::string& statement,
                   ResultSink& sink) {
    for (const Message& m : tsql::MapError(db, sqliteText, statement, database()))
        SendMessage(m, sink);
}

void Session::LeaveDatabase() {
    {
        std::lock_guard<std::mutex> lock(dbMutex_);
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
    }
    log_.reset();
    hook_ = CommitHook{};
    mark_.reset();
    if (!database_.empty()) instance_.ReleaseUse(database_);
    database_.clear();
}

void Session::Interrupt() {
    std::lock_guard<std::mutex> lock(dbMutex_);
    interrupted_ = true;
    if (db_) sqlite3_interrupt(db_);
    if (master_) sqlite3_interrupt(master_);
}

Outcome Session::CheckUsable(const std::string& name, DbInfo* info) {
    auto db = instance_.catalog.Find(name);
    if (!db) return Outcome::Fail(911, msg::NoSuchDatabase(name));
    if ((db->state != "ONLINE" && db->state != "STANDBY") || instance_.IsExclusive(db->name))
        return Outcome::Fail(927, msg::InRestore(db->name));
    if (!login_.sysadmin && !IsMaster(db->name) && strcasecmp(db->name.c_str(), "tempdb") != 0 &&
        !instance_.catalog.HasAccess(login_.name, db->name))
        return Outcome::Fail(916, msg::NoAccess(login_.name, db->name));
    *info = *db;
    return Outcome{};
}

Outcome Session::UseDatabase(const std::string& name) {
    DbInfo info;
    Outcome check = CheckUsable(name, &info);
    if (!check.ok) return check;
    if (IsMaster(info.name)) {
        LeaveDatabase();
        return Outcome{};
    }
    if (!instance_.AcquireUse(info.name)) return Outcome::Fail(927, msg::InRestore(info.name));
    sqlite3* db = nullptr;
    std::string dataPath = info.files.empty() ? "" : info.files.front().path;
    if (sqlite3_open_v2(dataPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        instance_.ReleaseUse(info.name);
        return Outcome::Fail(kSqliteError, "Cannot open the data file of '" + info.name + "': " + error);
    }
    // WAL mode, every commit copied into the database's log.
    std::string logError;
    std::shared_ptr<DbLog> log = instance_.Log(info, &logError);
    if (!log || sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string error = log ? sqlite3_errmsg(db) : logError;
        sqlite3_close(db);
        instance_.ReleaseUse(info.name);
        return Outcome::Fail(kSqliteError, "Cannot open the log of '" + info.name + "': " + error);
    }
    // Writers wait while a backup holds the file still, up to 5 minutes, unless interrupted.
    sqlite3_busy_handler(db, [](void* self, int tries) -> int {
        if (static_cast<Session*>(self)->interrupted_) return 0;
        sqlite3_sleep(10);
        return tries < 30000;
    }, this);
    Configure(db);
    // A database in STANDBY between log restores is read-only.
    if (info.state == "STANDBY") sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
    LeaveDatabase();
    log_ = log;
    hook_.log = log_.get();
    DbLog::Attach(db, &hook_);
    sqlite3_set_authorizer(db, Authorize, nullptr);
    {
        std::lock_guard<std::mutex> lock(dbMutex_);
        db_ = db;
    }
    database_ = info.name;
    return Outcome{};
}

Outcome Session::Execute(const std::string& sql) {
    OutcomeCollector collector;
    Execute(sql, collector);
    return collector.Take();
}

void Session::Execute(const std::string& sql, ResultSink& sink) {
    StatementInterruptScope interruptible(&interrupted_);
    if (sql.size() > sql::kMaxStatementLength)
        return sink.Error(kSqliteError, "The statement is too long: " + std::to_string(sql.size()) +
                                            " bytes, at most " +
                                            std::to_string(sql::kMaxStatementLength) + ".");
    if (auto session = SessionStatement(sql)) return Emit(*session, sink);
    Statement st = ParseStatement(sql, info_.quotedIdentifier);
    switch (st.kind) {
        case Statement::Empty: return;
        case Statement::SyntaxError:
            if (!st.near.empty() && st.near[0] == '\'')
                return sink.Error(105, "Unclosed quotation mark after the character string '" +
                                           st.near.substr(1) + "'.");
            return sink.Error(102, msg::IncorrectSyntax(st.near));
        case Statement::Use: return Emit(UseDatabase(st.database), sink);
        case Statement::CreateDatabase: return Emit(CreateDatabase(st), sink);
        case Statement::DropDatabase: return Emit(DropDatabase(st), sink);
        case Statement::ListDatabases: return Emit(ListDatabases(st), sink);
        case Statement::HasDbAccess: return Emit(HasDbAccess(st), sink);
        case Statement::SysFiles: return Emit(SysFiles(st), sink);
        case Statement::Backup:
            if (InTransaction()) {
                Outcome o = Outcome::Fail(3021, "Cannot perform a backup or restore operation within a transaction.");
                return Emit(o.Add(3013, msg::Terminating(st.log ? "BACKUP LOG" : "BACKUP DATABASE")), sink);
            }
            return Emit(RunBackup(instance_, st, login_, [&](const std::string& t) { sink.Info(3211, t); }), sink);
        case Statement::Restore:
            return Emit(RunRestore(instance_, st, login_, [&](const std::string& t) { sink.Info(3211, t); }), sink);
        case Statement::RestoreFileList: return Emit(RunFileList(instance_, st, login_), sink);
        case Statement::RestoreHeaderOnly: return Emit(RunHeaderOnly(instance_, st, login_), sink);
        case Statement::RestoreVerifyOnly: return Emit(RunVerifyOnly(instance_, st, login_), sink);
        case Statement::AlterRecovery: return Emit(AlterRecovery(st), sink);
        case Statement::ShrinkDatabase: return Emit(ShrinkDatabase(st), sink);
        case Statement::CheckDb: return RunCheckDb(instance_, st, login_, database(), &interrupted_, sink);
        case Statement::WritePage: return Emit(RunWritePage(instance_, st, login_, database()), sink);
        case Statement::DbccInd: return Emit(RunDbccInd(instance_, st, login_, database()), sink);
        case Statement::Other:
            return RunSql(sql, nullptr, sink);
    }
    sink.Error(102, msg::IncorrectSyntax(st.near));
}

void Session::Execute(const std::string& sql, std::vector<SqlVariable>& parameters, ResultSink& sink) {
    if (parameters.empty()) return Execute(sql, sink);
    StatementInterruptScope interruptible(&interrupted_);
    if (sql.size() > sql::kMaxStatementLength)
        return sink.Error(kSqliteError, "The statement is too long: " + std::to_string(sql.size()) +
                                            " bytes, at most " +
                                            std::to_string(sql::kMaxStatementLength) + ".");
    RunSql(sql, &parameters, sink);
}

bool Session::InTransaction() const {
    return countedTransaction_ || (db_ && sqlite3_get_autocommit(db_) == 0);
}

uint64_t Session::TransactionId() {
    if (!InTransaction()) {
        if (transactionId_) lastEndRolledBack_ = true;  // ended by SQLite itself: rolled back
        transactionId_ = 0;
    } else if (transactionId_ == 0) {
        transactionId_ = ++transactionSerial_;
    }
    return transactionId_;
}

Outcome Session::BeginTransaction(const LogMark* mark) {
    if (InTransaction()) return Outcome{};  // nested: counted once
    if (!db_) {
        countedTransaction_ = true;
    } else {
        Outcome o = Exec(db_, "BEGIN");
        if (!o.ok) return o;
        if (mark) mark_ = *mark;
    }
    transactionId_ = ++transactionSerial_;
    return Outcome{};
}

Outcome Session::CommitTransaction() { return EndTransaction(false); }
Outcome Session::RollbackTransaction() { return EndTransaction(true); }

Outcome Session::EndTransaction(bool rollback) {
    const char* verb = rollback ? "ROLLBACK" : "COMMIT";
    if (!InTransaction())
        return Outcome::Fail(rollback ? 3903 : 3902, std::string("The ") + verb +
                                                         " TRANSACTION request has no corresponding BEGIN TRANSACTION.");
    countedTransaction_ = false;
    transactionId_ = 0;
    lastEndRolledBack_ = rollback;
    std::optional<LogMark> mark = std::move(mark_);
    mark_.reset();
    if (!db_ || sqlite3_get_autocommit(db_) != 0) return Outcome{};
    if (rollback || !mark || !log_) return Exec(db_, verb);
    // A marked commit: its copy into the log runs before any other commit's, so the mark lands
    // on its own record.
    std::lock_guard<std::recursive_mutex> hold(log_->mutex());
    hook_.mark = &*mark;
    Outcome o = Exec(db_, verb);
    hook_.mark = nullptr;
    return o;
}

// The session options that change how statements read: QUOTED_IDENTIFIER (and ANSI_DEFAULTS,
// which includes it). The others are taken and have no effect here.
void Session::TakeOption(const std::vector<std::string>& words) {
    if (words.size() < 3 || words[0] != "SET") return;
    const std::string& value = words.back();
    if (value != "ON" && value != "OFF") return;
    for (size_t i = 1; i + 1 < words.size(); ++i) {
        std::string name = words[i];
        if (!name.empty() && name.back() == ',') name.pop_back();
        if (name == "QUOTED_IDENTIFIER" || name == "ANSI_DEFAULTS") info_.quotedIdentifier = value == "ON";
    }
}

// What SQL Server clients send around their statements: session options (SET ...) are taken
// and have no effect here beyond TakeOption's; transactions (BEGIN/COMMIT/ROLLBACK TRAN, "IF @@TRANCOUNT > 0 COMMIT
// TRAN") are the connection's.
std::optional<Outcome> Session::SessionStatement(const std::string& sql) {
    std::vector<std::vector<std::string>> parts(1);
    std::string word;
    auto flush = [&] {
        if (!word.empty()) parts.back().push_back(word);
        word.clear();
    };
    for (char c : sql) {
        if (c == ';') {
            flush();
            parts.emplace_back();
        } else if (isspace(static_cast<unsigned char>(c))) {
            flush();
        } else {
            word += static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
    }
    flush();
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    if (parts.empty()) return std::nullopt;
    bool allSet = true;
    for (const auto& p : parts) allSet = allSet && !p.empty() && p[0] == "SET" && p.size() >= 3 && p[1][0] != '@';
    if (allSet) {
        for (const auto& p : parts) TakeOption(p);
        return Outcome{};
    }
    if (parts.size() != 1) return std::nullopt;
    auto w = parts[0];
    bool guarded = w.size() > 4 && w[0] == "IF" && w[1] == "@@TRANCOUNT" && w[2] == ">" && w[3] == "0";
    if (guarded) w.erase(w.begin(), w.begin() + 4);
    bool tran = w.size() == 1 || (w.size() == 2 && (w[1] == "TRAN" || w[1] == "TRANSACTION"));
    if (w.empty() || !tran || (w[0] != "BEGIN" && w[0] != "COMMIT" && w[0] != "ROLLBACK"))
        return std::nullopt;
    if (w[0] == "BEGIN" && w.size() == 1) return std::nullopt;  // a BEGIN ... END block
    if (guarded && !InTransaction()) return Outcome{};
    if (w[0] == "BEGIN") return BeginTransaction();
    return w[0] == "COMMIT" ? CommitTransaction() : RollbackTransaction();
}

void Session::RunSql(const std::string& text, std::vector<SqlVariable>* parameters, ResultSink& sink) {
    Outcome unavailable;
    sqlite3* db = Connection(&unavailable);
    if (!db) return Emit(unavailable, sink);
    tsql::Translation translation;
    Message refused;
    if (!tsql::Translate(text, database(), &translation, &refused, info_.quotedIdentifier))
        return SendMessage(refused, sink);
    // The catalog views the batch reads, filled by the server itself (master's authorizer lets it).
    std::string viewError;
    internal_ = true;
    bool refreshed = (!translation.usesSystemViews || tsql::RefreshSystemViews(db, instance_.catalog, &viewError)) &&
                     (!translation.usesObjectViews || tsql::RefreshObjectViews(db, translation.countsRows, &viewError));
    internal_ = false;
    if (!refreshed) return sink.Error(kSqliteError, viewError);
    std::vector<SqlVariable> local;
    std::vector<SqlVariable>& vars = parameters ? *parameters : local;
    const std::string& sql = translation.sql;
    size_t at = 0;
    int started = 0;
    for (;;) {
        at = tsql::SkipBlank(sql, at);
        if (at >= sql.size() || interrupted_ || sink.Cancelled()) return;
        if (sql[at] == ';') {
            ++at;
            continue;
        }
        if (started++) sink.NextStatement();
        int handled = TsqlStatement(sql, &at, vars, sink);
        if (handled < 0) return;
        if (handled > 0) continue;
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str() + at, static_cast<int>(sql.size() - at), &stmt, &tail) != SQLITE_OK) {
            if (!interrupted_) Fail(db, sqlite3_errmsg(db), sql.substr(at, tsql::StatementEnd(sql, at) - at), sink);
            return;
        }
        const std::string first = tsql::WordAt(sql, at);
        at = static_cast<size_t>(tail - sql.c_str());
        if (!stmt) continue;  // blank or comment
        const std::string statement = sqlite3_sql(stmt);
        std::string missing;
        if (!tsql::BindVariables(stmt, vars, &missing)) {
            sqlite3_finalize(stmt);
            return sink.Error(137, tsql::UndeclaredVariable(missing), 15, 2);
        }
        auto failure = [&](const std::string& error) { Fail(db, error, statement, sink); };
        bool ok;
        const int columns = sqlite3_column_count(stmt);
        const std::string name = columns == 1 ? sqlite3_column_name(stmt, 0) : "";
        if (name == tsql::kPrintColumn || name == tsql::kRaiserrorColumn ||
            name == tsql::kThrowColumn) {
            // PRINT, RAISERROR, THROW: one row, the text (RAISERROR: "number:severity:state:text");
            // THROW fails with its own message.
            int rc = sqlite3_step(stmt);
            ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
            if (!ok) {
                if (!interrupted_) failure(sqlite3_errmsg(db));
            } else {
                const unsigned char* t = rc == SQLITE_ROW ? sqlite3_column_text(stmt, 0) : nullptr;
                std::string value = t ? reinterpret_cast<const char*>(t) : "";
                if (name == tsql::kPrintColumn) {
                    sink.Info(0, value, 0, 1);
                } else {
                    size_t a = value.find(':'), b = value.find(':', a + 1),
                           c = value.find(':', b + 1);
                    SendMessage(
                        {std::atoi(value.c_str()), value.substr(c + 1),
                         std::atoi(value.c_str() + a + 1), std::atoi(value.c_str() + b + 1)},
                        sink);
                }
            }
        } else if (columns > 0) {
            const std::vector<tsql::TypeHint>* hints = nullptr;
            size_t marker = statement.find("/*h:");
            if (marker != std::string::npos) {
                size_t index = std::strtoul(statement.c_str() + marker + 4, nullptr, 10);
                if (index < translation.hints.size()) hints = &translation.hints[index];
            }
            ok = StreamRows(stmt, sink, interrupted_, failure, hints);
        } else {
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {}
            ok = rc == SQLITE_DONE;
            if (!ok && !interrupted_) failure(sqlite3_errmsg(db));
            bool counted = first == "INSERT" || first == "UPDATE" || first == "DELETE" || first == "REPLACE";
            if (ok) sink.Done(counted ? sqlite3_changes64(db) : -1);
        }
        sqlite3_finalize(stmt);
        if (!ok) return;
    }
}

// The statements of T-SQL that SQLite does not know: variables (DECLARE, SET @v = ...,
// SELECT @v = ...), transactions, session options. 1 when the statement at *at was one of them
// and ran (*at moves past it), 0 when it is SQLite's, -1 when it failed (the error went to the sink).
int Session::TsqlStatement(const std::string& sql, size_t* at, std::vector<SqlVariable>& vars,
                           ResultSink& sink) {
    Outcome unavailable;
    sqlite3* db = Connection(&unavailable);
    const size_t start = *at;
    const std::string first = tsql::WordAt(sql, start);
    size_t afterFirst = tsql::SkipBlank(sql, start + first.size());
    std::string second = tsql::WordAt(sql, afterFirst);
    const size_t end = tsql::StatementEnd(sql, start);
    auto done = [&] {
        *at = end < sql.size() && sql[end] == ';' ? end + 1 : end;
        return 1;
    };
    auto fail = [&](const Outcome& o) {
        Emit(o, sink);
        return -1;
    };
    // Runs "SELECT <list> <rest>" and assigns each row's values to `targets` (the last row wins).
    auto assign = [&](const std::vector<SqlVariable*>& targets, const std::string& query) {
        sqlite3_stmt* stmt = nullptr;
        if (!db) {
            Emit(unavailable, sink);
            return -1;
        }
        if (sqlite3_prepare_v2(db, query.c_str(), static_cast<int>(query.size()), &stmt, nullptr) != SQLITE_OK || !stmt) {
            if (!interrupted_) Fail(db, sqlite3_errmsg(db), query, sink);
            sqlite3_finalize(stmt);
            return -1;
        }
        std::string missing;
        if (!tsql::BindVariables(stmt, vars, &missing)) {
            sqlite3_finalize(stmt);
            sink.Error(137, tsql::UndeclaredVariable(missing), 15, 2);
            return -1;
        }
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            for (size_t i = 0; i < targets.size(); ++i) tsql::AssignColumn(targets[i], stmt, static_cast<int>(i));
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) {
            if (!interrupted_) Fail(db, sqlite3_errmsg(db), query, sink);
            return -1;
        }
        return done();
    };
    std::string_view body(sql.data() + afterFirst, end - afterFirst);
    if (first == "SET" && !second.empty() && second[0] == '@') {
        size_t eq = body.find('=');
        std::string name(body.substr(0, second.size()));
        SqlVariable* v = tsql::FindVariable(vars, name);
        if (!v) return fail(Outcome::Fail(137, tsql::UndeclaredVariable(name)));
        if (eq == std::string_view::npos) return fail(Outcome::Fail(102, msg::IncorrectSyntax(name)));
        return assign({v}, "SELECT " + std::string(body.substr(eq + 1)));
    }
    if (first == "SET") {  // a session option
        std::vector<std::string> words{"SET"};
        for (size_t p = afterFirst; p < end;) {
            std::string w = tsql::WordAt(sql, p);
            if (w.empty()) break;
            words.push_back(tsql::Upper(w));
            p = tsql::SkipBlank(sql, p + w.size());
        }
        TakeOption(words);
        return done();
    }
    size_t afterName = tsql::SkipBlank(sql, afterFirst + second.size());
    bool assigns = !second.empty() && second[0] == '@' && second.rfind("@@", 0) != 0 &&
                   afterName < end && sql[afterName] == '=';
    if (first == "SELECT" && assigns) {
        size_t from = tsql::FindWord(body, "FROM");
        std::string_view list = body.substr(0, from == std::string_view::npos ? body.size() : from);
        std::vector<SqlVariable*> targets;
        std::string query = "SELECT ";
        for (const std::string& item : tsql::SplitList(list)) {
            size_t nameEnd = 1;
            while (nameEnd < item.size() && (isalnum(static_cast<unsigned char>(item[nameEnd])) || item[nameEnd] == '_')) ++nameEnd;
            size_t eq = tsql::SkipBlank(item, nameEnd);
            if (item.empty() || item[0] != '@' || eq >= item.size() || item[eq] != '=')
                return fail(Outcome::Fail(141, "A SELECT statement that assigns a value to a variable must not be "
                                               "combined with data-retrieval operations."));
            SqlVariable* v = tsql::FindVariable(vars, item.substr(0, nameEnd));
            if (!v) return fail(Outcome::Fail(137, tsql::UndeclaredVariable(item.substr(0, nameEnd))));
            targets.push_back(v);
            query += (targets.size() > 1 ? ", " : "") + item.substr(eq + 1);
        }
        if (from != std::string_view::npos) query += " " + std::string(body.substr(from));
        return assign(targets, query);
    }
    if (first == "DECLARE") {
        for (const std::string& item : tsql::SplitList(body)) {
            size_t nameEnd = 0;
            while (nameEnd < item.size() && !isspace(static_cast<unsigned char>(item[nameEnd]))) ++nameEnd;
            std::string name = item.substr(0, nameEnd);
            if (name.size() < 2 || name[0] != '@') return fail(Outcome::Fail(102, msg::IncorrectSyntax(name)));
            if (tsql::FindVariable(vars, name))
                return fail(Outcome::Fail(134, "The variable name '" + name + "' has already been declared. "
                                               "Variable names must be unique within a query batch or stored procedure."));
            SqlVariable v;
            v.name = name;
            vars.push_back(v);
            size_t eq = item.find('=');
            if (eq != std::string::npos) {
                size_t keep = *at;
                if (assign({&vars.back()}, "SELECT " + item.substr(eq + 1)) < 0) return -1;
                *at = keep;
            }
        }
        return done();
    }
    if ((first == "EXEC" || first == "EXECUTE") && !second.empty() && second[0] != '@')
        return ExecStatement(std::string(body), vars, sink) ? done() : -1;
    if ((first == "BEGIN" && (second == "TRAN" || second == "TRANSACTION")) || first == "COMMIT" ||
        first == "ROLLBACK") {
        // [TRAN | TRANSACTION | WORK] [name], nothing more.
        size_t p = first == "BEGIN" ? afterFirst + second.size()
                   : (second == "TRAN" || second == "TRANSACTION" || second == "WORK") ? afterFirst + second.size()
                                                                                      : afterFirst;
        p = tsql::SkipBlank(sql, p);
        std::string tranName(sql.substr(p, tsql::WordAt(sql, p).size()));
        p = tsql::SkipBlank(sql, p + tranName.size());
        // BEGIN TRAN name WITH MARK ['description']
        std::optional<LogMark> mark;
        if (first == "BEGIN" && !tranName.empty() && tsql::Upper(tsql::WordAt(sql, p)) == "WITH") {
            size_t q = tsql::SkipBlank(sql, p + 4);
            if (tsql::Upper(tsql::WordAt(sql, q)) == "MARK") {
                mark = LogMark{tranName.substr(0, 128), "", login_.name};
                p = tsql::SkipBlank(sql, q + 4);
                if (p < end && sql[p] == '\'') {
                    size_t close = p + 1;
                    std::string text;
                    while (close < end && !(sql[close] == '\'' && (close + 1 >= end || sql[close + 1] != '\''))) {
                        text += sql[close];
                        close += sql[close] == '\'' ? 2 : 1;
                    }
                    mark->description = text.substr(0, 255);
                    p = tsql::SkipBlank(sql, close + 1);
                }
            }
        }
        if (p < end) return fail(Outcome::Fail(102, msg::IncorrectSyntax(sql.substr(p, std::min<size_t>(end - p, 20)))));
        Outcome o = first == "BEGIN"    ? BeginTransaction(mark ? &*mark : nullptr)
                    : first == "COMMIT" ? CommitTransaction()
                                        : RollbackTransaction();
        if (!o.ok) return fail(o);
        return done();
    }
    return 0;
}

// EXEC procedure arg, ... with arguments "[@name =] value [OUTPUT]", the values literals or
// variables; output arguments that are variables take the values that come back.
bool Session::ExecStatement(const std::string& text, std::vector<SqlVariable>& vars, ResultSink& sink) {
    size_t nameEnd = 0;
    while (nameEnd < text.size() && !isspace(static_cast<unsigned char>(text[nameEnd]))) ++nameEnd;
    const std::string procedure = text.substr(0, nameEnd);
    std::vector<ProcArgument> args;
    std::vector<SqlVariable*> sources;  // the variable an output argument came from
    for (std::string item : tsql::SplitList(text.substr(nameEnd))) {
        ProcArgument arg;
        size_t eq = item[0] == '@' ? item.find('=') : std::string::npos;
        if (eq != std::string::npos && item.find('\'') > eq) {
            arg.name = item.substr(0, eq);
            while (!arg.name.empty() && isspace(static_cast<unsigned char>(arg.name.back()))) arg.name.pop_back();
            item = item.substr(tsql::SkipBlank(item, eq + 1));
        }
        bool output = false;
        for (const char* word : {" OUTPUT", " OUT"}) {
            size_t n = strlen(word);
            if (item.size() > n && strcasecmp(item.c_str() + item.size() - n, word) == 0) {
                output = true;
                item.resize(item.size() - n);
                while (!item.empty() && isspace(static_cast<unsigned char>(item.back()))) item.pop_back();
                break;
            }
        }
        SqlVariable& v = arg.value;
        SqlVariable* source = nullptr;
        char* end = nullptr;
        if (item.empty()) {
            sink.Error(102, msg::IncorrectSyntax(","));
            return false;
        } else if (item[0] == '@') {
            source = tsql::FindVariable(vars, item);
            if (!source) {
                sink.Error(137, tsql::UndeclaredVariable(item));
                return false;
            }
            v = *source;
        } else if (item[0] == '\'' || ((item[0] == 'N' || item[0] == 'n') && item.size() > 1 && item[1] == '\'')) {
            size_t open = item.find('\'');
            if (item.size() < open + 2 || item.back() != '\'') {
                sink.Error(105, "Unclosed quotation mark after the character string '" + item.substr(open + 1) + "'.");
                return false;
            }
            v.kind = SqlVariable::Text;
            for (size_t i = open + 1; i + 1 < item.size(); ++i) {
                v.bytes += item[i];
                if (item[i] == '\'' && i + 2 < item.size() && item[i + 1] == '\'') ++i;
            }
        } else if (strcasecmp(item.c_str(), "NULL") == 0) {
            v.kind = SqlVariable::Null;
        } else if (item.size() > 1 && ((item[0] == '0' && (item[1] == 'x' || item[1] == 'X')) ||
                                       ((item[0] == 'x' || item[0] == 'X') && item[1] == '\''))) {
            // 0x0A0B, or x'0A0B' as the translation writes it
            v.kind = SqlVariable::Blob;
            std::string hex = item[1] == '\'' ? item.substr(2, item.size() - 3) : item.substr(2);
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                v.bytes.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
        } else if ((void)std::strtoll(item.c_str(), &end, 10), end && *end == '\0') {
            v.kind = SqlVariable::Integer;
            v.integer = std::strtoll(item.c_str(), nullptr, 10);
        } else if ((void)std::strtod(item.c_str(), &end), end && *end == '\0') {
            v.kind = SqlVariable::Real;
            v.real = std::strtod(item.c_str(), nullptr);
        } else {
            sink.Error(102, msg::IncorrectSyntax(item));
            return false;
        }
        v.output = output;
        v.assigned = false;
        args.push_back(arg);
        sources.push_back(output ? source : nullptr);
    }
    CallProcedure(procedure, args, sink);
    for (size_t i = 0; i < args.size(); ++i)
        if (sources[i] && args[i].value.assigned) {
            std::string name = sources[i]->name;
            *sources[i] = args[i].value;
            sources[i]->name = name;
            sources[i]->output = false;
        }
    return !interrupted_;
}

Outcome Session::CreateDatabase(const Statement& st) {
    if (!login_.sysadmin) return Outcome::Fail(262, msg::PermissionDenied("CREATE DATABASE", "master"));
    if (st.database.size() > 128) return Outcome::Fail(103, msg::IdentifierTooLong(st.database));
    if (instance_.catalog.Find(st.database)) return Outcome::Fail(1801, msg::DatabaseExists(st.database));
    const std::string& dir = instance_.catalog.dataDir();
    std::string dataPath, logPath;
    std::string dataLogical = st.database, logLogical = st.database + "_log";
    if (st.hasDataFile) {
        dataPath = instance_.catalog.NormalPath(st.dataFile.path);
        dataLogical = st.dataFile.logicalName;
    } else {
        dataPath = dir + "/" + st.database + ".mdf";
    }
    if (st.hasLogFile) {
        logPath = instance_.catalog.NormalPath(st.logFile.path);
        logLogical = st.logFile.logicalName;
    } else {
        logPath = dir + "/" + st.database + "_log.ldf";
    }
    bool unsafeName = st.database.find('/') != std::string::npos ||
                      st.database.find('\0') != std::string::npos;
    if (unsafeName && (!st.hasDataFile || !st.hasLogFile)) {
        Outcome o = Outcome::Fail(5123, msg::CreateFileError(3, st.hasDataFile ? logPath : dataPath));
        return o.Add(1802, msg::CreateFailed());
    }
    for (const std::string* p : {&dataPath, &logPath}) {
        std::string owner = instance_.catalog.FileOwner(*p, "");
        struct stat s {};
        if (!owner.empty() || lstat(p->c_str(), &s) == 0 || (p == &logPath && logPath == dataPath)) {
            Outcome o = Outcome::Fail(5170, msg::FileExists(*p));
            return o.Add(1802, msg::CreateFailed());
        }
    }
    if (!instance_.AcquireExclusive(st.database)) return Outcome::Fail(1801, msg::DatabaseExists(st.database));
    struct Release {
        Instance& in;
        std::string name;
        ~Release() { in.ReleaseExclusive(name); }
    } release{instance_, st.database};
    int osError = 0;
    if (!CreateDatabaseFiles(dataPath, logPath, st.database, &osError)) {
        Outcome o = Outcome::Fail(5123, msg::CreateFileError(msg::WindowsError(osError), dataPath));
        return o.Add(1802, msg::CreateFailed());
    }
    DbInfo info;
    info.name = st.database;
    info.guid = NewId();
    info.created = FormatDateTime(Now());
    info.files = {{1, dataLogical, dataPath, 'D'}, {2, logLogical, logPath, 'L'}};
    std::string error;
    if (!instance_.catalog.Add(&info, &error)) {
        unlink(dataPath.c_str());
        unlink(logPath.c_str());
        return Outcome::Fail(1801, msg::DatabaseExists(st.database));
    }
    return Outcome{};
}

Outcome Session::AlterRecovery(const Statement& st) {
    auto db = instance_.catalog.Find(st.database);
    if (!db) return Outcome::Fail(5011, "User does not have permission to alter database '" + st.database +
                                            "', the database does not exist, or the database is not in a "
                                            "state that allows access checks.");
    if (!login_.sysadmin) return Outcome::Fail(5011, "User does not have permission to alter database '" +
                                                         db->name + "', the database does not exist, or the "
                                                         "database is not in a state that allows access checks.");
    if (strcasecmp(db->name.c_str(), "tempdb") == 0)
        return Outcome::Fail(5058, "Option 'RECOVERY' cannot be set in database 'tempdb'.");
    if (db->state != "ONLINE" || instance_.IsExclusive(db->name))
        return Outcome::Fail(5011, "User does not have permission to alter database '" + db->name +
                                       "', the database does not exist, or the database is not in a state "
                                       "that allows access checks.");
    if (!instance_.AcquireUse(db->name)) return Outcome::Fail(927, msg::InRestore(db->name));
    struct Release {
        Instance& in;
        std::string name;
        ~Release() { in.ReleaseUse(name); }
    } release{instance_, db->name};
    std::string error;
    std::shared_ptr<DbLog> log = instance_.Log(*db, &error);
    if (!log) return Outcome::Fail(kSqliteError, "Cannot open the log of '" + db->name + "': " + error);
    std::lock_guard<std::recursive_mutex> hold(log->mutex());
    LogState state = instance_.catalog.GetLogState(db->name);
    bool wasSimple = state.recovery == "SIMPLE";
    state.recovery = st.recoveryModel;
    // SIMPLE ends the log chain; coming back from it, a full backup starts a new one.
    if (st.recoveryModel == "SIMPLE" || wasSimple) state.lastLogBackupLsn = 0;
    if (!instance_.catalog.PutLogState(db->name, state))
        return Outcome::Fail(kSqliteError, "The catalog could not record the recovery model.");
    log->SetChained(state.lastLogBackupLsn != 0 && state.recovery != "SIMPLE");
    if (st.recoveryModel == "SIMPLE") log->Checkpoint(true);
    return Outcome{};
}

// DBCC SHRINKDATABASE: SQLite's VACUUM, which rewrites the whole data file (through the WAL,
// so the log takes every page it writes).
Outcome Session::ShrinkDatabase(const Statement& st) {
    DbInfo info;
    Outcome check = CheckUsable(st.database, &info);
    if (!check.ok) return check;
    if (!login_.sysadmin) return Outcome::Fail(262, msg::PermissionDenied("DBCC SHRINKDATABASE", info.name));
    if (IsMaster(info.name) || strcasecmp(info.name.c_str(), "tempdb") == 0 || info.state != "ONLINE")
        return Outcome{};
    if (!instance_.AcquireUse(info.name)) return Outcome::Fail(927, msg::InRestore(info.name));
    struct Release {
        Instance& in;
        std::string name;
        ~Release() { in.ReleaseUse(name); }
    } release{instance_, info.name};
    std::string error;
    std::shared_ptr<DbLog> log = instance_.Log(info, &error);
    if (!log) return Outcome::Fail(kSqliteError, "Cannot open the log of '" + info.name + "': " + error);
    const std::string& dataPath = info.files.front().path;
    sqlite3* db = nullptr;
    CommitHook hook{log.get(), nullptr};
    bool ok = sqlite3_open_v2(dataPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
    if (ok) {
        DbLog::Attach(db, &hook);
        sqlite3_busy_timeout(db, 60000);
        ok = sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    if (!ok) return Outcome::Fail(kSqliteError, "DBCC SHRINKDATABASE of '" + info.name + "' failed: " + why);
    Outcome o;
    o.columns = {"DbId", "FileId", "CurrentSize", "MinimumSize", "UsedPages", "EstimatedPages"};
    for (const auto& f : info.files) {
        std::string pages = std::to_string(SizeInPages(f.path));
        o.rows.push_back({std::to_string(info.dbid), std::to_string(f.fileId), pages, pages, pages, pages});
    }
    return o;
}

Outcome Session::DropDatabase(const Statement& st) {
    auto db = instance_.catalog.Find(st.database);
    if (!db) return Outcome::Fail(3701, msg::CannotDropMissing(st.database));
    if (db->system) return Outcome::Fail(3708, msg::CannotDropSystem(db->name));
    if (!login_.sysadmin) return Outcome::Fail(3701, msg::CannotDropMissing(st.database));
    if (strcasecmp(database_.c_str(), db->name.c_str()) == 0 || !instance_.AcquireExclusive(db->name))
        return Outcome::Fail(3702, msg::CannotDropInUse(db->name));
    instance_.ForgetLog(db->name);
    for (const auto& f : db->files) {
        unlink(f.path.c_str());
        for (const char* suffix : {"-journal", "-wal", "-shm"}) unlink((f.path + suffix).c_str());
    }
    instance_.catalog.Remove(db->name);
    instance_.ReleaseExclusive(db->name);
    return Outcome{};
}

Outcome Session::ListDatabases(const Statement& st) {
    Outcome o;
    o.columns = {"name", "dbid", "status", "crdate", "cmptlevel", "filename"};
    auto list = instance_.catalog.List();
    std::sort(list.begin(), list.end(), [&](const DbInfo& a, const DbInfo& b) {
        int c = strcasecmp(a.name.c_str(), b.name.c_str());
        return st.orderDescending ? c > 0 : c < 0;
    });
    for (const auto& d : list) {
        if (st.hasWhereName && strcasecmp(d.name.c_str(), st.whereName.c_str()) != 0) continue;
        std::vector<std::optional<std::string>> row;
        row.push_back(d.name);
        row.push_back(std::to_string(d.dbid));
        row.push_back(d.state == "ONLINE" ? "0" : d.state == "STANDBY" ? "2098176" : "32");
        row.push_back(d.created);
        row.push_back(std::string("90"));
        row.push_back(d.files.empty() ? std::string() : d.files.front().path);
        o.rows.push_back(row);
    }
    Project(&o, st.columns);
    return o;
}

Outcome Session::HasDbAccess(const Statement& st) {
    Outcome o;
    o.columns = {st.alias};
    auto db = instance_.catalog.Find(st.database);
    std::optional<std::string> value;
    if (db) {
        bool access = (db->state == "ONLINE" || db->state == "STANDBY") &&
                      (login_.sysadmin || IsMaster(db->name) ||
                       strcasecmp(db->name.c_str(), "tempdb") == 0 ||
                       instance_.catalog.HasAccess(login_.name, db->name));
        value = access ? "1" : "0";
    }
    o.rows.push_back({value});
    return o;
}

Outcome Session::SysFiles(const Statement& st) {
    std::string name = st.hasDatabasePrefix ? st.database : (database_.empty() ? "master" : database_);
    DbInfo info;
    Outcome check = CheckUsable(name, &info);
    if (!check.ok) return check;
    Outcome o;
    o.columns = {"fileid", "groupid", "size", "maxsize", "growth", "status", "perf", "name", "filename"};
    for (const auto& f : info.files) {
        if (st.hasWhereName && strcasecmp(f.logical.c_str(), st.whereName.c_str()) != 0) continue;
        bool data = f.type == 'D';
        std::vector<std::optional<std::string>> row;
        row.push_back(std::to_string(f.fileId));
        row.push_back(data ? "1" : "0");
        row.push_back(std::to_string(SizeInPages(f.path)));
        row.push_back(std::string("-1"));
        row.push_back(data ? "128" : "10");
        row.push_back(data ? "2" : "1048642");
        row.push_back(std::string("0"));
        row.push_back(PadRight(f.logical, 128));
        row.push_back(PadRight(f.path, 260));
        o.rows.push_back(row);
    }
    Project(&o, st.columns);
    return o;
}

}  // namespace quendel::standin
