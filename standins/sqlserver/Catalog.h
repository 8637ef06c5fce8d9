#pragma once
// The instance's catalog, DIR/master.db (SQLite): databases (name, id, state, origin, backup
// bases), their files, logins (salted PBKDF2 hashes), database access per login and the page map
// of each database's last full backup. All methods lock one mutex; callers may share the object.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace quendel::standin {

struct DbFile {
    int fileId = 0;
    std::string logical;
    std::string path;
    char type = 'D';  // 'D' data, 'L' log
};

struct DbInfo {
    std::string name;
    int dbid = 0;
    std::string state = "ONLINE";  // ONLINE or RESTORING
    std::string guid;              // origin: kept by backups and restores of this database
    std::string created;           // yyyy-mm-dd hh:mm:ss
    std::string diffBase;          // backup id of the last full backup (differential base)
    std::string restoreBase;       // RESTORING: backup id of the full backup restored
    std::vector<DbFile> files;
    bool system = false;
};

// Where a database's transaction log stands (the catalog's dblog row).
struct LogState {
    std::string recovery;           // FULL, BULK_LOGGED or SIMPLE
    uint64_t nextLsn = 0;           // no LSN below it is handed out again
    uint64_t lastLogBackupLsn = 0;  // 0: no log chain (sys.database_recovery_status shows NULL)
    uint64_t baseLsn = 0;           // CheckpointLSN of the last full backup; 0 none
    std::string forkGuid;           // the recovery fork the database is on
    std::string prevForkGuid;       // the fork before the last restore that brought it online
    uint64_t forkLsn = 0;           // where forkGuid began; 0 at creation
    uint64_t redoLsn = 0;           // RESTORING: the first LSN not yet applied
    int64_t redoMs = 0;             // RESTORING: the commit time the data has reached (ms)
};

// One msdb.dbo.backupset row.
struct BackupSetRow {
    std::string databaseName;
    char type = 'D';  // D full, I differential, L log
    uint64_t firstLsn = 0, lastLsn = 0, checkpointLsn = 0, databaseBackupLsn = 0, forkPointLsn = 0;
    int64_t startMs = 0, finishMs = 0;
    bool copyOnly = false;
    std::string firstForkGuid, lastForkGuid, recoveryModel, databaseGuid, userName, device;
    uint64_t size = 0;
};

class Catalog {
public:
    Catalog() = default;
    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    // Opens or creates DIR/master.db (mode 0600) and makes sure master and tempdb are listed.
    bool Open(const std::string& dataDir, std::string* error);
    const std::string& dataDir() const { return dataDir_; }

    std::vector<DbInfo> List();
    std::optional<DbInfo> Find(const std::string& name);  // name compared without case
    // The database (other than `except`) one of whose files is `path`; empty when none.
    std::string FileOwner(const std::string& path, const std::string& except);
    // Adds a new database (assigns dbid); false when the name exists.
    bool Add(DbInfo* info, std::string* error);
    // Puts a restored database in place of the old row (keeping its dbid) or as a new one.
    // pageMaps: per file (same order as info->files) the page hashes of the restored full backup.
    bool PutRestored(DbInfo* info, const std::vector<std::string>& pageMaps, std::string* error);
    bool Remove(const std::string& name);
    bool SetState(const std::string& name, const std::string& state);
    // Records a finished full backup: differential base and page map per file (same order as
    // the database's files).
    bool SetFullBackup(const std::string& name, const std::string& backupId,
                       const std::vector<std::string>& pageMaps);
    // The page map of the last full backup of a file; false when there is none.
    bool PageMap(const std::string& name, int fileId, std::string* hashes);

    // Logins.
    bool AddLogin(const std::string& name, const std::string& password, bool sysadmin,
                  const std::vector<std::string>& databases, std::string* error);
    // True when the password matches; *sysadmin tells the login's rights.
    bool CheckLogin(const std::string& name, const std::string& password, bool* sysadmin);
    bool HasAccess(const std::string& login, const std::string& database);
    void GrantAccess(const std::string& login, const std::string& database);

    // Scratch files: the temporaries a backup or a restore writes beside their targets, listed
    // while they may exist so that a start after a crash removes what a dead run left behind.
    void AddScratch(const std::string& path);
    void DropScratch(const std::string& path);
    // Every listed path, the list then emptied.
    std::vector<std::string> TakeScratch();

    // The log state of a database; defaults (and a first fork GUID, stored) when none is kept.
    LogState GetLogState(const std::string& name);
    bool PutLogState(const std::string& name, const LogState& state);
    // msdb: a finished backup; a committed marked transaction.
    bool AddBackupSet(const BackupSetRow& row);
    bool AddLogMark(const std::string& db, const std::string& mark, const std::string& description,
                    const std::string& user, uint64_t lsn, int64_t ms);
    // Rows of a query on the catalog (msdb's tables), values as text.
    std::vector<std::vector<std::optional<std::string>>> Query(const std::string& sql);

    // Lexically normal absolute form of a path (relative paths are taken inside the data dir).
    std::string NormalPath(const std::string& path) const;

private:
    bool Exec(const char* sql);
    std::vector<DbFile> FilesOf(const std::string& name);
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::string dataDir_;
};

// 16 random bytes as 32 hexadecimal digits.
std::string NewId();
// A new GUID in uniqueidentifier text form (8-4-4-4-12 upper-case hexadecimal digits).
std::string NewGuid();

}  // namespace quendel::standin
