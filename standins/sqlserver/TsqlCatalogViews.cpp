#include <sqlite3.h>
#include <sys/stat.h>

#include "standins/sqlserver/Catalog.h"
#include "standins/sqlserver/Dbcc.h"
#include "standins/sqlserver/TsqlTranslate.h"
#include "standins/sqlserver/TsqlWords.h"

namespace quendel::standin::tsql {

bool RefreshSystemViews(sqlite3* db, Catalog& catalog, std::string* error) {
    std::string sql =
        "DROP TABLE IF EXISTS temp.sys_databases; DROP TABLE IF EXISTS temp.sys_master_files; "
        "DROP TABLE IF EXISTS temp.sys_sysdatabases; DROP TABLE IF EXISTS temp.sys_database_recovery_status; "
        "DROP TABLE IF EXISTS temp.msdb_backupset; DROP TABLE IF EXISTS temp.msdb_logmarkhistory; "
        // LSNs are numeric(25,0) in SQL Server; here they are exact integers (bigint).
        "CREATE TEMP TABLE sys_database_recovery_status(database_id int, database_guid uniqueidentifier, "
        "family_guid uniqueidentifier, last_log_backup_lsn bigint, recovery_fork_guid uniqueidentifier, "
        "first_recovery_fork_guid uniqueidentifier, fork_point_lsn bigint); "
        "CREATE TEMP TABLE msdb_backupset(backup_set_id int, name nvarchar(128), description nvarchar(255), "
        "user_name nvarchar(128), database_name nvarchar(128) COLLATE NOCASE, type char(1), first_lsn bigint, "
        "last_lsn bigint, checkpoint_lsn bigint, database_backup_lsn bigint, fork_point_lsn bigint, "
        "backup_start_date datetime, backup_finish_date datetime, is_copy_only bit, "
        "first_recovery_fork_guid uniqueidentifier, last_recovery_fork_guid uniqueidentifier, "
        "recovery_model nvarchar(60), database_guid uniqueidentifier, family_guid uniqueidentifier, "
        "backup_size bigint, compressed_backup_size bigint, server_name nvarchar(128), "
        "machine_name nvarchar(128), is_snapshot bit, has_incomplete_metadata bit, is_damaged bit); "
        "CREATE TEMP TABLE msdb_logmarkhistory(database_name nvarchar(128) COLLATE NOCASE, "
        "mark_name nvarchar(128), description nvarchar(255), user_name nvarchar(128), lsn bigint, "
        "mark_time datetime); "
        "CREATE TEMP TABLE sys_databases(name nvarchar(128) COLLATE NOCASE, database_id int, "
        "source_database_id int, "
        "owner_sid varbinary(85), create_date datetime, compatibility_level tinyint, "
        "collation_name nvarchar(128), user_access tinyint, user_access_desc nvarchar(60), "
        "is_read_only bit, is_auto_close_on bit, is_auto_shrink_on bit, state tinyint, "
        "state_desc nvarchar(60), is_in_standby bit, is_cleanly_shutdown bit, "
        "snapshot_isolation_state tinyint, is_read_committed_snapshot_on bit, recovery_model "
        "tinyint, "
        "recovery_model_desc nvarchar(60), page_verify_option tinyint, "
        "page_verify_option_desc nvarchar(60), is_encrypted bit, is_broker_enabled bit); "
        "CREATE TEMP TABLE sys_master_files(database_id int, file_id int, file_guid "
        "uniqueidentifier, "
        "type tinyint, type_desc nvarchar(60), data_space_id int, name nvarchar(128) COLLATE "
        "NOCASE, "
        "physical_name nvarchar(260), state tinyint, state_desc nvarchar(60), size int, max_size "
        "int, "
        "growth int, is_media_read_only bit, is_read_only bit, is_sparse bit, is_percent_growth "
        "bit); "
        "CREATE TEMP TABLE sys_sysdatabases(name nvarchar(128) COLLATE NOCASE, dbid smallint, sid "
        "varbinary(85), "
        "mode smallint, status int, status2 int, crdate datetime, reserved datetime, category int, "
        "cmptlevel tinyint, filename nvarchar(260), version smallint);";
    auto value = [](const std::optional<std::string>& v) { return v ? Quote(*v, '\'') : std::string("NULL"); };
    auto lsn = [](uint64_t v) { return v ? std::to_string(v) : std::string("NULL"); };
    for (const auto& row : catalog.Query(
             "SELECT backup_set_id, database_name, type, first_lsn, last_lsn, checkpoint_lsn, database_backup_lsn, "
             "nullif(fork_point_lsn, 0), backup_start_date, backup_finish_date, is_copy_only, "
             "first_recovery_fork_guid, last_recovery_fork_guid, recovery_model, database_guid, user_name, "
             "backup_size FROM backupset ORDER BY backup_set_id")) {
        sql += "INSERT INTO temp.msdb_backupset(backup_set_id, database_name, type, first_lsn, last_lsn, "
               "checkpoint_lsn, database_backup_lsn, fork_point_lsn, backup_start_date, backup_finish_date, "
               "is_copy_only, first_recovery_fork_guid, last_recovery_fork_guid, recovery_model, database_guid, "
               "user_name, backup_size, family_guid, compressed_backup_size, server_name, machine_name, "
               "is_snapshot, has_incomplete_metadata, is_damaged) VALUES(";
        for (size_t i = 0; i < row.size(); ++i) {
            bool number = i == 0 || (i >= 3 && i <= 7) || i == 10 || i == 16;
            sql += (i ? ", " : "") + (number && row[i] ? *row[i] : value(row[i]));
        }
        sql += ", " + value(row[14]) + ", " + value(row[16]) + ", " + Quote(ServerName(), '\'') + ", " +
               Quote(ServerName(), '\'') + ", 0, 0, 0);";
    }
    for (const auto& row : catalog.Query("SELECT database_name, mark_name, description, user_name, lsn, mark_time "
                                         "FROM logmarkhistory")) {
        sql += "INSERT INTO temp.msdb_logmarkhistory VALUES(" + value(row[0]) + ", " + value(row[1]) + ", " +
               value(row[2]) + ", " + value(row[3]) + ", " + (row[4] ? *row[4] : "NULL") + ", " + value(row[5]) + ");";
    }
    for (const auto& d : catalog.List()) {
        bool online = d.state == "ONLINE" || d.state == "STANDBY";
        LogState log = catalog.GetLogState(d.name);
        bool simple = log.recovery == "SIMPLE";
        std::string guid = d.guid.size() == 32 ? d.guid.substr(0, 8) + "-" + d.guid.substr(8, 4) + "-" +
                                                     d.guid.substr(12, 4) + "-" + d.guid.substr(16, 4) + "-" +
                                                     d.guid.substr(20)
                                               : d.guid;
        sql += "INSERT INTO temp.sys_database_recovery_status VALUES(" + std::to_string(d.dbid) + ", " +
               Quote(Upper(guid), '\'') + ", " + Quote(Upper(guid), '\'') + ", " +
               (online && !simple ? lsn(log.lastLogBackupLsn) : std::string("NULL")) + ", " +
               Quote(log.forkGuid, '\'') + ", " + Quote(log.forkGuid, '\'') + ", " + lsn(log.forkLsn) + ");";
        std::string n = Quote(d.name, '\'');
        std::string created = Quote(d.created.empty() ? "2000-01-01 00:00:00" : d.created, '\'');
        sql += "INSERT INTO temp.sys_databases VALUES(" + n + ", " + std::to_string(d.dbid) +
               ", NULL, x'01', " + created +
               ", 160, 'SQL_Latin1_General_CP1_CI_AS', 0, 'MULTI_USER', 0, 0, 0, " +
               (online ? "0, 'ONLINE'" : "1, 'RESTORING'") + ", " + (d.state == "STANDBY" ? "1" : "0") +
               ", 0, 0, 0, " +
               (simple ? std::string("3, 'SIMPLE'")
                       : log.recovery == "BULK_LOGGED" ? std::string("2, 'BULK_LOGGED'") : std::string("1, 'FULL'")) +
               ", 2, 'CHECKSUM', 0, 0);";
        sql += "INSERT INTO temp.sys_sysdatabases VALUES(" + n + ", " + std::to_string(d.dbid) +
               ", x'01', 0, " + (online ? "0" : "32") + ", 0, " + created + ", " + created +
               ", 0, 160, " + Quote(d.files.empty() ? std::string() : d.files.front().path, '\'') +
               ", 957);";
        for (const auto& f : d.files) {
            bool data = f.type == 'D';
            struct stat st {};
            int64_t pages = stat(f.path.c_str(), &st) == 0
                                ? (static_cast<int64_t>(st.st_size) + 8191) / 8192
                                : 0;
            sql += "INSERT INTO temp.sys_master_files VALUES(" + std::to_string(d.dbid) + ", " +
                   std::to_string(f.fileId) + ", NULL, " + (data ? "0, 'ROWS', 1" : "1, 'LOG', 0") +
                   ", " + Quote(f.logical, '\'') + ", " + Quote(f.path, '\'') + ", " +
                   (online ? "0, 'ONLINE'" : "1, 'RESTORING'") + ", " + std::to_string(pages) +
                   ", -1, " + (data ? "128, 0, 0, 0, 0" : "10, 0, 0, 0, 1") + ");";
        }
    }
    char* e = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &e) != SQLITE_OK) {
        *error = e ? e : "cannot list the databases";
        sqlite3_free(e);
        return false;
    }
    return true;
}

namespace {

// A table's rows counted; NULL when its pages cannot be read (SQL Server answers from its
// metadata even then, which SQLite does not keep).
std::string CountRows(sqlite3* db, const std::string& table) {
    sqlite3_stmt* q = nullptr;
    std::string count = "NULL";
    if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM main." + Quote(table, '"')).c_str(), -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
        count = std::to_string(sqlite3_column_int64(q, 0));
    sqlite3_finalize(q);
    return count;
}

}  // namespace

bool RefreshObjectViews(sqlite3* db, bool countRows, std::string* error) {
    std::vector<SchemaObject> objects;
    if (!ListSchemaObjects(db, &objects, error)) return false;
    // Every table is a user table of schema dbo.
    std::string sql =
        "DROP TABLE IF EXISTS temp.sys_schemas; DROP TABLE IF EXISTS temp.sys_tables; "
        "DROP TABLE IF EXISTS temp.sys_objects; DROP TABLE IF EXISTS temp.sys_indexes; "
        "DROP TABLE IF EXISTS temp.sys_partitions; "
        "CREATE TEMP TABLE sys_schemas(name nvarchar(128) COLLATE NOCASE, schema_id int, principal_id int); "
        "INSERT INTO temp.sys_schemas VALUES('dbo', 1, 1), ('guest', 2, 2), ('INFORMATION_SCHEMA', 3, 3), "
        "('sys', 4, 4); "
        "CREATE TEMP TABLE sys_objects(name nvarchar(128) COLLATE NOCASE, object_id int, principal_id int, "
        "schema_id int, parent_object_id int, type char(2), type_desc nvarchar(60), create_date datetime, "
        "modify_date datetime, is_ms_shipped bit, is_published bit, is_schema_published bit); "
        "CREATE TEMP TABLE sys_tables(name nvarchar(128) COLLATE NOCASE, object_id int, principal_id int, "
        "schema_id int, parent_object_id int, type char(2), type_desc nvarchar(60), create_date datetime, "
        "modify_date datetime, is_ms_shipped bit, is_published bit, is_schema_published bit, "
        "lob_data_space_id int, filestream_data_space_id int, max_column_id_used int, lock_on_bulk_load bit, "
        "uses_ansi_nulls bit, is_replicated bit, has_replication_filter bit, is_merge_published bit, "
        "is_sync_tran_subscribed bit, has_unchecked_assembly_data bit, text_in_row_limit int, "
        "large_value_types_out_of_row bit, is_tracked_by_cdc bit, lock_escalation tinyint, "
        "lock_escalation_desc nvarchar(60), is_filetable bit, is_memory_optimized bit, durability tinyint, "
        "durability_desc nvarchar(60), temporal_type tinyint, temporal_type_desc nvarchar(60), "
        "history_table_id int, is_remote_data_archive_enabled bit, is_external bit); "
        "CREATE TEMP TABLE sys_indexes(object_id int, name nvarchar(128) COLLATE NOCASE, index_id int, type tinyint, "
        "type_desc nvarchar(60), is_unique bit, data_space_id int, is_primary_key bit, is_disabled bit); "
        "CREATE TEMP TABLE sys_partitions(partition_id bigint, object_id int, index_id int, partition_number int, "
        "hobt_id bigint, rows bigint, filestream_filegroup_id smallint, data_compression tinyint, "
        "data_compression_desc nvarchar(60)); ";
    const std::string when = "'2000-01-01 00:00:00'";
    for (const auto& o : objects) {
        std::string id = std::to_string(o.objectId), index = std::to_string(o.indexId);
        std::string partition = std::to_string(PartitionIdOf(o.objectId, o.indexId));
        if (!o.index) {
            std::string common = Quote(o.name, '\'') + ", " + id + ", NULL, 1, 0, 'U ', 'USER_TABLE', " + when + ", " +
                                 when + ", 0, 0, 0";
            sql += "INSERT INTO temp.sys_objects VALUES(" + common + ");";
            sql += "INSERT INTO temp.sys_tables VALUES(" + common +
                   ", 0, NULL, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'TABLE', 0, 0, 0, 'SCHEMA_AND_DATA', 0, "
                   "'NON_TEMPORAL_TABLE', NULL, 0, 0);";
        }
        if (o.index && o.indexId == 1) continue;  // the primary key's index: the clustered index
        bool heap = !o.index && o.indexId == 0;
        sql += "INSERT INTO temp.sys_indexes VALUES(" + id + ", " + (heap ? std::string("NULL") : Quote(o.name, '\'')) +
               ", " + index + ", " + (heap ? "0, 'HEAP'" : o.index ? "2, 'NONCLUSTERED'" : "1, 'CLUSTERED'") + ", " +
               (o.index || heap ? "0" : "1") + ", 1, " + (o.index || heap ? "0" : "1") + ", 0);";
        std::string rows = countRows ? CountRows(db, o.table) : std::string("0");
        sql += "INSERT INTO temp.sys_partitions VALUES(" + partition + ", " + id + ", " + index + ", 1, " + partition +
               ", " + rows + ", 0, 0, 'NONE');";
    }
    char* e = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &e) != SQLITE_OK) {
        *error = e ? e : "cannot list the database's objects";
        sqlite3_free(e);
        return false;
    }
    return true;
}

}  // namespace quendel::standin::tsql
