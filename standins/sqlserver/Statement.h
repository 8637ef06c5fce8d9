#pragma once
// The statements the stand-in answers itself, parsed from T-SQL text. Anything else is `Other`
// (run as SQLite SQL inside a database context, a syntax error outside one).
#include <cstdint>
#include <string>
#include <vector>

namespace quendel::standin {

enum class DeviceKind { Disk, Pipe, VirtualDevice };

struct FileSpec {
    std::string logicalName;
    std::string path;
};

struct MoveClause {
    std::string logicalName;
    std::string path;
};

struct Statement {
    enum Kind {
        Empty,
        Use,
        CreateDatabase,
        DropDatabase,
        ListDatabases,   // select ... from master..sysdatabases
        HasDbAccess,     // select HAS_DBACCESS('x') [as alias]
        SysFiles,        // select ... from [db..]sysfiles [where name='n']
        Backup,
        Restore,
        RestoreFileList,
        RestoreHeaderOnly,
        RestoreVerifyOnly,
        AlterRecovery,   // ALTER DATABASE x SET RECOVERY FULL | BULK_LOGGED | SIMPLE
        ShrinkDatabase,  // DBCC SHRINKDATABASE (x [, percent]) [WITH NO_INFOMSGS]
        CheckDb,         // DBCC CHECKDB [(x | id | 0 [, NOINDEX])] [WITH option, ...]
        WritePage,       // DBCC WRITEPAGE (x | id, file, page, offset, length, 0xbytes [, direct])
        DbccInd,         // DBCC IND (x | id, 'table', index)
        Other,
        SyntaxError,
    } kind = Empty;

    std::string database;              // the database named by the statement
    bool hasDatabasePrefix = false;    // SysFiles: "db..sysfiles" rather than "sysfiles"
    std::vector<std::string> columns;  // select list ("*" = all)
    std::string alias;                 // HasDbAccess column name
    bool hasWhereName = false;
    std::string whereName;
    bool orderDescending = false;

    // CREATE DATABASE ... ON (...) LOG ON (...)
    bool hasDataFile = false, hasLogFile = false;
    FileSpec dataFile, logFile;

    // BACKUP / RESTORE
    DeviceKind device = DeviceKind::Disk;
    std::string deviceName;            // path, pipe name or virtual device name
    bool log = false;                  // BACKUP LOG / RESTORE LOG
    bool differential = false;         // BACKUP ... WITH DIFFERENTIAL
    bool copyOnly = false;             // BACKUP ... WITH COPY_ONLY: the differential base stays
    bool noDevice = false;             // RESTORE DATABASE x WITH RECOVERY (no FROM)
    bool recovery = true;              // RESTORE ... WITH RECOVERY (default) / NORECOVERY
    bool replace = false;
    bool noTruncate = false;           // BACKUP LOG ... WITH NO_TRUNCATE
    bool tail = false;                 // BACKUP LOG ... WITH NORECOVERY: leaves the database RESTORING
    std::string standby;               // RESTORE ... WITH STANDBY = 'file'
    // RESTORE ... WITH STOPAT = 'time' | STOPATMARK = 'name' | STOPBEFOREMARK = 'name'
    // ('lsn:N' names an LSN); stopKind 0 none.
    enum StopKind { NoStop, StopAt, StopAtMark, StopBeforeMark } stopKind = NoStop;
    std::string stopValue;
    std::string stopAfter;             // STOPATMARK = 'name' AFTER 'time': the first such mark after it
    std::string recoveryModel;         // AlterRecovery: FULL, BULK_LOGGED or SIMPLE
    int stats = 0;                     // WITH STATS [= n]: progress every n percent; 0 none
    std::vector<MoveClause> moves;

    // DBCC: the database by id when databaseId >= 0 (0: the one in use; so is an empty name)
    int64_t databaseId = -1;
    bool noInfoMessages = false;       // WITH NO_INFOMSGS
    bool repair = false;               // CHECKDB with a REPAIR_* option
    int64_t fileId = 0, pageId = 0, pageOffset = 0, length = 0;  // WRITEPAGE
    std::string bytes;                 // WRITEPAGE: the bytes to write
    std::string table;                 // DBCC IND: the table
    int64_t indexId = -1;              // DBCC IND: -1 all, -2 allocation pages only, else one index

    std::string near;                  // SyntaxError: the text the error names
};

// Parses one statement (a trailing ';' allowed).
Statement ParseStatement(const std::string& sql, bool quotedIdentifier = true);

}  // namespace quendel::standin
