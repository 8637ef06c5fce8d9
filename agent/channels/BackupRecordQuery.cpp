/*
 * Reads backup facts from SQL Server, opening a connection of its own for every query through
 * Query and turning a refused connect, a failed statement or an unparsable value into an error
 * Status. SqlRecordSource reads the newest msdb.dbo.backupset row of the database twice: Note,
 * before the backup, keeps its backup_set_id; Read, after it, demands a higher id and copies the
 * row's type, LSNs, dates, copy-only flag and fork GUIDs into the record, then has
 * CheckSetBackupRecord validate it. Note must come first: without it the kept id is 0 and any
 * existing row would pass. ReadRecoveryModel and ReadLastLogBackupLsn each read one value from the
 * system views.
 */
#include "agent/channels/BackupRecordQuery.h"

#include <cstdlib>

#include "agent/channels/SqlSession.h"
#include "sqlclient/SqlClient.h"

namespace quendel::agent {

namespace {

// The same limit applies to opening the connection and to the statement.
constexpr int kQueryTimeoutMs = 30000;

// N'name': a database name as a Unicode string literal.
std::string NameLiteral(const std::string& database) { return "N" + QuotedSql(database, '\''); }

// Opens a fresh connection per call; a failed open is prefixed so the log tells a connect failure
// from a query failure.
Status Query(const std::string& connection, const std::string& statement,
             sql::SqlResult* result) {
    sql::SqlConnection conn;
    if (Status opened = conn.Open(connection, kQueryTimeoutMs); !opened.ok())
        return Status::Error("cannot connect to SQL Server: " + opened.message());
    conn.SetCommandTimeout(kQueryTimeoutMs);
    *result = conn.Execute(statement);
    if (!result->ok) return Status::Error(result->errorText);
    return Status::Ok();
}

// Only the first row is read; the error quotes the column and the raw text SQL Server gave.
Status ParseLsn(const sql::SqlResult& rows, const std::string& column, Lsn* lsn) {
    const std::optional<Lsn> parsed = Lsn::Parse(rows.Text(0, column));
    if (!parsed)
        return Status::Error("SQL Server gave " + column + " \"" + rows.Text(0, column) +
                             "\", which is no LSN");
    *lsn = *parsed;
    return Status::Ok();
}

class SqlRecordSource final : public BackupRecordSource {
public:
    SqlRecordSource(std::string connection, std::string database)
        : connection_(std::move(connection)), database_(std::move(database)) {}

    Status Note() override {
        sql::SqlResult rows;
        if (Status read = Latest(&rows); !read.ok()) return read;
        // No row yet leaves 0, so the first backup of a database is accepted by Read.
        before_ = rows.rows.empty() ? 0 : std::strtoll(rows.Text(0, "backup_set_id").c_str(),
                                                       nullptr, 10);
        return Status::Ok();
    }

    Status Read(SetBackupRecord* record) override {
        sql::SqlResult rows;
        if (Status read = Latest(&rows); !read.ok()) return read;
        const long long id =
            rows.rows.empty() ? 0 : std::strtoll(rows.Text(0, "backup_set_id").c_str(), nullptr, 10);
        // Example: Note kept 41; a newest id of 42 is this backup, while 41 again (or no row)
        // means SQL Server recorded nothing for this run.
        if (rows.rows.empty() || id <= before_)
            return Status::Error("SQL Server recorded no backup of database " + database_ +
                                 " in msdb.dbo.backupset");
        const std::string type = rows.Text(0, "type");
        // A type that is not exactly one character becomes '?', which CheckSetBackupRecord then
        // judges.
        record->type = type.size() == 1 ? type[0] : '?';
        for (const auto& [column, lsn] :
             {std::pair<const char*, Lsn*>{"first_lsn", &record->firstLsn},
              {"last_lsn", &record->lastLsn},
              {"checkpoint_lsn", &record->checkpointLsn},
              {"database_backup_lsn", &record->databaseBackupLsn}}) {
            // All four LSNs must parse; the first that fails ends Read with its error.
            if (Status parsed = ParseLsn(rows, column, lsn); !parsed.ok()) return parsed;
        }
        // Style 121 gives 23 characters, "yyyy-mm-dd hh:mi:ss.mmm".
        record->backupStart = rows.Text(0, "backup_start_date");
        record->backupFinish = rows.Text(0, "backup_finish_date");
        // Anything but "1" counts as not copy-only.
        record->copyOnly = rows.Text(0, "is_copy_only") == "1";
        record->firstForkGuid = rows.Text(0, "first_recovery_fork_guid");
        record->lastForkGuid = rows.Text(0, "last_recovery_fork_guid");
        return CheckSetBackupRecord(*record);
    }

private:
    // The highest backup_set_id is taken as the newest row.
    Status Latest(sql::SqlResult* rows) {
        return Query(connection_,
                     "select top 1 backup_set_id, type, first_lsn, last_lsn, checkpoint_lsn, "
                     "database_backup_lsn, convert(varchar(23), backup_start_date, 121) as "
                     "backup_start_date, convert(varchar(23), backup_finish_date, 121) as "
                     "backup_finish_date, is_copy_only, first_recovery_fork_guid, "
                     "last_recovery_fork_guid from msdb.dbo.backupset where database_name = " +
                         NameLiteral(database_) + " order by backup_set_id desc",
                     rows);
    }

    std::string connection_;
    std::string database_;
    long long before_ = 0;
};

}  // namespace

std::unique_ptr<BackupRecordSource> MakeSqlRecordSource(const std::string& connection,
                                                        const std::string& database) {
    return std::make_unique<SqlRecordSource>(connection, database);
}

Status ReadRecoveryModel(const std::string& connection, const std::string& database,
                         std::string* model) {
    sql::SqlResult rows;
    if (Status read = Query(connection,
                            "select recovery_model_desc from sys.databases where name = " +
                                NameLiteral(database),
                            &rows);
        !read.ok())
        return read;
    // No row means the database is not there; the model text is passed on as SQL Server gives it.
    if (rows.rows.empty()) return Status::Error("SQL Server has no database " + database);
    *model = rows.Text(0, "recovery_model_desc");
    return Status::Ok();
}

Status ReadLastLogBackupLsn(const std::string& connection, const std::string& database,
                            std::optional<Lsn>* lsn) {
    sql::SqlResult rows;
    if (Status read = Query(connection,
                            "select last_log_backup_lsn from sys.database_recovery_status where "
                            "database_id = DB_ID(" +
                                NameLiteral(database) + ")",
                            &rows);
        !read.ok())
        return read;
    if (rows.rows.empty()) return Status::Error("SQL Server has no database " + database);
    // Reset only after the query succeeded, so on an error the caller's value is left as it was; a
    // NULL column and an LSN that is Empty both leave nullopt.
    lsn->reset();
    if (rows.IsNull(0, "last_log_backup_lsn")) return Status::Ok();
    Lsn value;
    if (Status parsed = ParseLsn(rows, "last_log_backup_lsn", &value); !parsed.ok()) return parsed;
    if (!value.Empty()) *lsn = value;
    return Status::Ok();
}

}  // namespace quendel::agent
