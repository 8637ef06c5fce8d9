#include <sqlite3.h>
#include <sys/stat.h>

#include "standins/sqlserver/Catalog.h"
#include "standins/sqlserver/TsqlTranslate.h"
#include "standins/sqlserver/TsqlWords.h"

namespace quendel::standin::tsql {

bool RefreshSystemViews(sqlite3* db, Catalog& catalog, std::string* error) {
    std::string sql =
        "DROP TABLE IF EXISTS temp.sys_databases; DROP TABLE IF EXISTS temp.sys_master_files; "
        "DROP TABLE IF EXISTS temp.sys_sysdatabases; "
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
    for (const auto& d : catalog.List()) {
        bool online = d.state == "ONLINE";
        bool simple = d.system;
        std::string n = Quote(d.name, '\'');
        std::string created = Quote(d.created.empty() ? "2000-01-01 00:00:00" : d.created, '\'');
        sql += "INSERT INTO temp.sys_databases VALUES(" + n + ", " + std::to_string(d.dbid) +
               ", NULL, x'01', " + created +
               ", 160, 'SQL_Latin1_General_CP1_CI_AS', 0, 'MULTI_USER', 0, 0, 0, " +
               (online ? "0, 'ONLINE'" : "1, 'RESTORING'") + ", 0, 0, 0, 0, " +
               (simple ? "3, 'SIMPLE'" : "1, 'FULL'") + ", 2, 'CHECKSUM', 0, 0);";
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

}  // namespace quendel::standin::tsql
