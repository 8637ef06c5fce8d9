#include "standins/sqlserver/Session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/DateTime.h"
#include "sqlclient/Wire.h"
#include "standins/sqlserver/Engines.h"
#include "standins/sqlserver/Statement.h"

namespace quendel::standin {
namespace {

constexpr int kSqliteError = 50000;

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

int64_t SizeInPages(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return (static_cast<int64_t>(st.st_size) + 8191) / 8192;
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
int AuthorizeMaster(void* internal, int action, const char*, const char*, const char*, const char*) {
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
    if (master_) sqlite3_close(master_);
}

sqlite3* Session::MasterConnection(Outcome* failure) {
    if (master_) return master_;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        *failure = Outcome::Fail(701, "There is insufficient system memory to run this query.");
        return nullptr;
    }
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(sql::kMaxStatementLength));
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    tsql::RegisterFunctions(db, &info_);
    sqlite3_set_authorizer(db, AuthorizeMaster, &internal_);
    master_ = db;
    return master_;
}

void Session::LeaveDatabase() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    if (!database_.empty()) instance_.ReleaseUse(database_);
    database_.clear();
}

Outcome Session::CheckUsable(const std::string& name, DbInfo* info) {
    auto db = instance_.catalog.Find(name);
    if (!db) return Outcome::Fail(911, msg::NoSuchDatabase(name));
    if (db->state != "ONLINE" || instance_.IsExclusive(db->name))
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
    sqlite3_busy_timeout(db, 300000);  // writers wait while a backup holds the file still
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(sql::kMaxStatementLength));
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_set_authorizer(db, Authorize, nullptr);
    tsql::RegisterFunctions(db, &info_);
    LeaveDatabase();
    db_ = db;
    database_ = info.name;
    return Outcome{};
}

Outcome Session::Execute(const std::string& sql) {
    if (sql.size() > sql::kMaxStatementLength)
        return Outcome::Fail(kSqliteError, "The statement is too long: " + std::to_string(sql.size()) +
                                               " bytes, at most " +
                                               std::to_string(sql::kMaxStatementLength) + ".");
    if (auto session = SessionStatement(sql)) return *session;
    Statement st = ParseStatement(sql);
    switch (st.kind) {
        case Statement::Empty: return Outcome{};
        case Statement::SyntaxError:
            if (!st.near.empty() && st.near[0] == '\'')
                return Outcome::Fail({105, "Unclosed quotation mark after the character string '" +
                                               st.near.substr(1) + "'.", 15, 1});
            return Outcome::Fail(102, msg::IncorrectSyntax(st.near));
        case Statement::Use: return UseDatabase(st.database);
        case Statement::CreateDatabase: return CreateDatabase(st);
        case Statement::DropDatabase: return DropDatabase(st);
        case Statement::ListDatabases: return ListDatabases(st);
        case Statement::HasDbAccess: return HasDbAccess(st);
        case Statement::SysFiles: return SysFiles(st);
        case Statement::Backup: return RunBackup(instance_, st, login_);
        case Statement::Restore: return RunRestore(instance_, st, login_);
        case Statement::RestoreFileList: return RunFileList(instance_, st, login_);
        case Statement::Other: {
            if (db_) return RunSql(db_, sql);
            Outcome failure;
            sqlite3* master = MasterConnection(&failure);
            return master ? RunSql(master, sql) : failure;
        }
    }
    return Outcome::Fail(102, msg::IncorrectSyntax(st.near));
}

// What SQL Server clients send around their statements: session options (SET ...) are taken
// and have no effect here; transactions (BEGIN/COMMIT/ROLLBACK TRAN, "IF @@TRANCOUNT > 0 COMMIT
// TRAN") act on the database in use and do nothing without one.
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
    for (const auto& p : parts) allSet = allSet && !p.empty() && p[0] == "SET" && p.size() >= 3;
    if (allSet) return Outcome{};
    if (parts.size() != 1) return std::nullopt;
    auto w = parts[0];
    bool guarded = w.size() > 4 && w[0] == "IF" && w[1] == "@@TRANCOUNT" && w[2] == ">" && w[3] == "0";
    if (guarded) w.erase(w.begin(), w.begin() + 4);
    bool tran = w.size() == 1 || (w.size() == 2 && (w[1] == "TRAN" || w[1] == "TRANSACTION"));
    if (w.empty() || !tran || (w[0] != "BEGIN" && w[0] != "COMMIT" && w[0] != "ROLLBACK"))
        return std::nullopt;
    if (w[0] == "BEGIN" && w.size() == 1) return std::nullopt;  // a BEGIN ... END block
    if (!db_) return Outcome{};
    bool open = sqlite3_get_autocommit(db_) == 0;
    if (w[0] == "BEGIN" && open) return Outcome{};  // nested: counted once
    if (w[0] != "BEGIN" && !open) {
        if (guarded) return Outcome{};
        return Outcome::Fail(3902, "The " + w[0] + " TRANSACTION request has no corresponding BEGIN TRANSACTION.");
    }
    char* error = nullptr;
    if (sqlite3_exec(db_, w[0].c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error ? error : "transaction failed";
        sqlite3_free(error);
        return Outcome::Fail(kSqliteError, text);
    }
    return Outcome{};
}

Outcome Session::RunSql(sqlite3* db, const std::string& text) {
    tsql::Translation tr;
    Message refused;
    if (!tsql::Translate(text, database(), &tr, &refused)) return Outcome::Fail(refused);
    if (tr.usesSystemViews) {
        std::string error;
        internal_ = true;
        bool ok = tsql::RefreshSystemViews(db, instance_.catalog, &error);
        internal_ = false;
        if (!ok) return Outcome::Fail(kSqliteError, error);
    }
    const std::string& sql = tr.sql;
    std::vector<Outcome> parts;  // each statement's result, in order
    std::vector<Message> infos;  // messages for the next part
    auto fail = [&](std::vector<Message> messages) {
        Outcome o;
        o.ok = false;
        o.messages = std::move(messages);
        o.earlier = std::move(parts);
        o.infos = std::move(infos);
        return o;
    };
    const char* tail = sql.c_str();
    const char* end = sql.c_str() + sql.size();
    size_t resultBytes = 0;
    while (tail < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* start = tail;
        if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &stmt, &tail) != SQLITE_OK)
            return fail(tsql::MapError(db, sqlite3_errmsg(db), std::string(start, tail > start ? tail : end), database()));
        if (!stmt) continue;  // blank or comment
        std::string stmtSql = sqlite3_sql(stmt);
        int columns = sqlite3_column_count(stmt);
        const std::vector<tsql::TypeHint>* hints = nullptr;
        size_t marker = stmtSql.find("/*h:");
        if (marker != std::string::npos) {
            size_t index = std::strtoul(stmtSql.c_str() + marker + 4, nullptr, 10);
            if (index < tr.hints.size()) hints = &tr.hints[index];
        }
        std::string first = columns == 1 ? sqlite3_column_name(stmt, 0) : "";
        bool message = first == tsql::kPrintColumn || first == tsql::kRaiserrorColumn ||
                       first == tsql::kThrowColumn;
        Outcome part;
        tsql::ColumnTyper typer(stmt, hints);
        for (int i = 0; i < columns; ++i) part.columns.push_back(sqlite3_column_name(stmt, i));
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::vector<std::optional<std::string>> row;
            for (int i = 0; i < columns; ++i) {
                int type = sqlite3_column_type(stmt, i);
                if (type == SQLITE_NULL) {
                    row.push_back(std::nullopt);
                } else if (type == SQLITE_BLOB) {
                    const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
                    int n = sqlite3_column_bytes(stmt, i);
                    static const char* hex = "0123456789ABCDEF";
                    std::string s = "0x";
                    for (int k = 0; k < n; ++k) {
                        s += hex[b[k] >> 4];
                        s += hex[b[k] & 15];
                    }
                    row.push_back(s);
                } else {
                    const unsigned char* t = sqlite3_column_text(stmt, i);
                    row.push_back(std::string(reinterpret_cast<const char*>(t),
                                              sqlite3_column_bytes(stmt, i)));
                }
                if (row.back()) typer.Seen(i, type, *row.back(), sqlite3_column_int64(stmt, i));
                resultBytes += row.back() ? row.back()->size() + 8 : 1;
            }
            if (resultBytes > sql::kMaxFrame / 2) {
                sqlite3_finalize(stmt);
                return fail({{kSqliteError, "The result is too large to send."}});
            }
            part.rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) {
            std::string error = sqlite3_errmsg(db);
            sqlite3_finalize(stmt);
            return fail(tsql::MapError(db, error, stmtSql, database()));
        }
        bool readOnly = sqlite3_stmt_readonly(stmt) != 0;
        sqlite3_finalize(stmt);
        if (message) {
            // PRINT and RAISERROR: one row, the text (RAISERROR: "number:severity:state:text").
            std::string value = part.rows.empty() || !part.rows[0][0] ? "" : *part.rows[0][0];
            Message m{0, value, 0, 1};
            if (first == tsql::kRaiserrorColumn) {
                size_t a = value.find(':'), b = value.find(':', a + 1), c = value.find(':', b + 1);
                m.number = std::atoi(value.c_str());
                m.severity = std::atoi(value.c_str() + a + 1);
                m.state = std::atoi(value.c_str() + b + 1);
                m.text = value.substr(c + 1);
            }
            infos.push_back(m);
        } else if (columns > 0) {
            typer.Finish(&part);
            part.rowCount = static_cast<int64_t>(part.rows.size());
            part.infos = std::move(infos);
            infos.clear();
            parts.push_back(std::move(part));
        } else if (!readOnly) {
            Outcome count;
            count.rowCount = sqlite3_changes64(db);
            count.infos = std::move(infos);
            infos.clear();
            parts.push_back(std::move(count));
        }
    }
    if (!infos.empty() || parts.empty()) {
        Outcome last;
        last.infos = std::move(infos);
        parts.push_back(std::move(last));
    }
    Outcome result = std::move(parts.back());
    parts.pop_back();
    result.earlier = std::move(parts);
    return result;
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

Outcome Session::DropDatabase(const Statement& st) {
    auto db = instance_.catalog.Find(st.database);
    if (!db) return Outcome::Fail(3701, msg::CannotDropMissing(st.database));
    if (db->system) return Outcome::Fail(3708, msg::CannotDropSystem(db->name));
    if (!login_.sysadmin) return Outcome::Fail(3701, msg::CannotDropMissing(st.database));
    if (strcasecmp(database_.c_str(), db->name.c_str()) == 0 || !instance_.AcquireExclusive(db->name))
        return Outcome::Fail(3702, msg::CannotDropInUse(db->name));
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
        row.push_back(d.state == "ONLINE" ? "0" : "32");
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
        bool access = db->state == "ONLINE" &&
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
