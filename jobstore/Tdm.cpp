#include "jobstore/Tdm.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "core/FileUtil.h"
#include "jobstore/Schema.h"
#include "core/System.h"
#include "core/Wait.h"

namespace quendel {

const char* const kCoreDataFileName = "coredata.dl_";

namespace {

// Manager and agents use the file at once; a writer waits this long for another one.
constexpr int kBusyTimeoutMs = 10000;

const char* const kCreateFailed =
    "Failed to Rebuild Catalog (error code = 001 , error msg = Please install the ActiveX Data "
    "Object(ADO) before using Quendel!";
const char* const kConnectFailed = "Failed to Rebuild Catalog (error code = 002)";

bool OnlyBlanks(const char* text) {
    for (; text && *text; ++text) {
        if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n' && *text != ';')
            return false;
    }
    return true;
}

}  // namespace

// ---- TQuery ----

int TQuery::ColumnIndex(const std::string& name) const {
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (strcasecmp(columns_[i].c_str(), name.c_str()) == 0) return static_cast<int>(i);
    }
    return -1;
}

const SqlValue* TQuery::Value(const std::string& name) const {
    if (Eof()) return nullptr;
    int index = ColumnIndex(name);
    if (index < 0) return nullptr;
    return &rows_[row_][static_cast<size_t>(index)];
}

bool TQuery::IsNull(const std::string& name) const {
    const SqlValue* v = Value(name);
    return !v || v->kind == SqlValue::Kind::Null;
}

std::string TQuery::AsText(const std::string& name) const {
    const SqlValue* v = Value(name);
    if (!v) return std::string();
    switch (v->kind) {
        case SqlValue::Kind::Integer:
            return std::to_string(v->integer);
        case SqlValue::Kind::Real: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.15g", v->real);
            return buf;
        }
        case SqlValue::Kind::Text:
        case SqlValue::Kind::Blob:
            return v->bytes;
        default:
            return std::string();
    }
}

int64_t TQuery::AsInteger(const std::string& name) const {
    const SqlValue* v = Value(name);
    if (!v) return 0;
    switch (v->kind) {
        case SqlValue::Kind::Integer:
            return v->integer;
        case SqlValue::Kind::Real:
            return static_cast<int64_t>(v->real);
        case SqlValue::Kind::Text:
            return std::strtoll(v->bytes.c_str(), nullptr, 10);
        default:
            return 0;
    }
}

TDateTime TQuery::AsDateTime(const std::string& name) const {
    const SqlValue* v = Value(name);
    if (!v) return 0;
    if (v->kind == SqlValue::Kind::Real) return v->real;
    if (v->kind != SqlValue::Kind::Text) return 0;
    TDateTime value = 0;
    return ParseDateTime(v->bytes, &value) ? value : 0;
}

std::string TQuery::AsBlob(const std::string& name) const {
    const SqlValue* v = Value(name);
    if (!v || (v->kind != SqlValue::Kind::Blob && v->kind != SqlValue::Kind::Text))
        return std::string();
    return v->bytes;
}

// ---- Tdm ----

// A prepared statement, finalized when it goes out of scope.
struct Tdm::Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

Tdm::Tdm() = default;

Tdm::~Tdm() {
    Close();
}

void Tdm::Close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Tdm::ReportError(const std::string& text) const {
    if (sink_) {
        sink_(text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

bool Tdm::DataModuleCreate() {
    return OpenOrCreate(DataDir() + kCoreDataFileName);
}

Status Tdm::Connect(const std::string& path, bool create) {
    Close();
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Status failed = Status::Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return failed;
    }
    // The rollback journal, not WAL: between statements no connection holds a lock, so the
    // manager losing its POSIX locks (any close of the file in its process drops them) cannot
    // lead another process to checkpoint and delete a journal it still writes. Files made by
    // earlier versions in WAL mode switch back as soon as no other program has them open; the
    // pragma does not wait for that.
    sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    db_ = db;
    return Status::Ok();
}

bool Tdm::OpenOrCreate(const std::string& path) {
    Close();
    path_ = path;
    created_ = false;
    if (FileExists(path)) {
        // An existing file is connected to; the only statements that run add the columns a file
        // made by an earlier version lacks.
        if (Status connected = Connect(path, false); !connected.ok()) {
            ReportError(connected.message());
            return false;
        }
        // A file that cannot take a column is still read (the column reads as empty); saving
        // a job into it then fails with its own message.
        AddMissingColumns();
        return true;
    }
    return CreateDatabase(path);
}

bool Tdm::HasColumn(const std::string& table, const std::string& column) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "PRAGMA table_info(" + table + ")";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
    bool found = false;
    while (!found && sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(stmt, 1);
        found = name != nullptr && column == reinterpret_cast<const char*>(name);
    }
    sqlite3_finalize(stmt);
    return found;
}

bool Tdm::AddMissingColumns() {
    for (const AddedColumn& added : CoreDataAddedColumns()) {
        if (HasColumn(added.table, added.column)) continue;
        const std::string sql = std::string("alter table ") + added.table + " add column " +
                                added.column + " " + added.type;
        char* error = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
        const std::string why = error != nullptr ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        // Another program opening the file at the same moment may have added it first.
        if (rc != SQLITE_OK && !HasColumn(added.table, added.column)) {
            ReportError("Cannot add the column " + std::string(added.column) + " to " +
                        added.table + " of " + path_ + ": " + why);
            return false;
        }
    }
    return true;
}

// The new file is built under a temporary name and linked into place only when complete, so a
// second program starting at the same moment never opens a file without tables: whichever
// program links first wins, the other one opens that file.
bool Tdm::CreateDatabase(const std::string& path) {
    MakeDirectories(DirectoryOf(path), 0755);
    const std::string temp =
        path + ".new-" + std::to_string(getpid()) + "-" + std::to_string(TickCount());
    int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        ReportError(kCreateFailed);
        return false;
    }
    ::close(fd);
    Wait(500);

    if (!Connect(temp, false).ok()) {
        ::unlink(temp.c_str());
        ReportError(kConnectFailed);
        return false;
    }
    // Each step runs even when the one before failed (ExecSql has reported it).
    for (const SchemaStep& step : CoreDataSchema()) {
        try {
            ExecSql(step.statement);
        } catch (const std::exception&) {
            ReportError(step.failureMessage);
            break;
        }
    }
    Wait(500);
    Close();

    if (::link(temp.c_str(), path.c_str()) == 0) {
        created_ = true;
    } else if (errno != EEXIST) {
        ::unlink(temp.c_str());
        ReportError(kCreateFailed);
        return false;
    }
    ::unlink(temp.c_str());
    if (!Connect(path, false).ok()) {
        ReportError(kConnectFailed);
        return false;
    }
    return true;
}

bool Tdm::CheckText(const std::string& sql, size_t limit) {
    if (sql.empty()) return false;
    if (sql.size() > limit) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "SQL text too long: %zu characters (at most %zu).",
                      sql.size(), limit);
        ReportError(buf);
        return false;
    }
    // A zero byte would end the text early, inside a literal.
    if (sql.find('\0') != std::string::npos) {
        ReportError("The SQL text holds a zero byte.");
        return false;
    }
    if (!db_) {
        ReportError("The inner database is not open.");
        return false;
    }
    return true;
}

bool Tdm::Prepare(const std::string& sql, size_t limit, Statement* s) {
    if (!CheckText(sql, limit)) return false;
    ++statements_;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s->stmt, &tail) !=
        SQLITE_OK) {
        ReportError(sqlite3_errmsg(db_));
        return false;
    }
    if (!s->stmt || !OnlyBlanks(tail)) {
        ReportError(s->stmt ? "The SQL text holds more than one statement."
                            : "The SQL text holds no statement.");
        return false;
    }
    return true;
}

std::unique_ptr<TQuery> Tdm::OpenQuery(const std::string& sql) {
    Statement s;
    if (!Prepare(sql, kMaxQueryText, &s)) return nullptr;
    std::vector<std::string> columns;
    int count = sqlite3_column_count(s.stmt);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(s.stmt, i);
        columns.push_back(name ? name : "");
    }
    std::vector<std::vector<SqlValue>> rows;
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        std::vector<SqlValue> row(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            SqlValue& v = row[static_cast<size_t>(i)];
            switch (sqlite3_column_type(s.stmt, i)) {
                case SQLITE_INTEGER:
                    v.kind = SqlValue::Kind::Integer;
                    v.integer = sqlite3_column_int64(s.stmt, i);
                    break;
                case SQLITE_FLOAT:
                    v.kind = SqlValue::Kind::Real;
                    v.real = sqlite3_column_double(s.stmt, i);
                    break;
                case SQLITE_TEXT:
                case SQLITE_BLOB: {
                    v.kind = sqlite3_column_type(s.stmt, i) == SQLITE_TEXT ? SqlValue::Kind::Text
                                                                           : SqlValue::Kind::Blob;
                    const void* data = sqlite3_column_blob(s.stmt, i);
                    int len = sqlite3_column_bytes(s.stmt, i);
                    if (data && len > 0) v.bytes.assign(static_cast<const char*>(data), len);
                    break;
                }
                default:
                    break;
            }
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        ReportError(sqlite3_errmsg(db_));
        return nullptr;
    }
    return std::make_unique<TQuery>(std::move(columns), std::move(rows));
}

bool Tdm::ExecSql(const std::string& sql) {
    return ExecSqlWithBlob(sql, std::string(), {});
}

bool Tdm::ExecSqlWithBlob(const std::string& sql, const std::string& paramName,
                          const std::string& blob) {
    Statement s;
    if (!Prepare(sql, kMaxStatementText, &s)) return false;
    if (!paramName.empty()) {
        int index = sqlite3_bind_parameter_index(s.stmt, paramName.c_str());
        if (index > 0 && sqlite3_bind_blob64(s.stmt, index, blob.data(), blob.size(),
                                             SQLITE_TRANSIENT) != SQLITE_OK) {
            ReportError(sqlite3_errmsg(db_));
            return false;
        }
    }
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        ReportError(sqlite3_errmsg(db_));
        return false;
    }
    return true;
}

int64_t Tdm::Changes() const {
    return db_ ? sqlite3_changes64(db_) : 0;
}

}  // namespace quendel
