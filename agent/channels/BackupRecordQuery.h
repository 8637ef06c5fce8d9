#pragma once
// What the agent asks SQL Server about a database's backups, on a short connection of its own:
// the row SQL Server records for every backup (msdb.dbo.backupset), whose values complete the
// set header once the backup statement has ended, and what tells whether a log backup has a
// chain to join (the recovery model, the last log backup's LSN).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backupset/SetBackupRecord.h"
#include "core/Status.h"

namespace quendel::agent {

// Where the backup engine gets SQL Server's record of the backup it runs.
class BackupRecordSource {
public:
    virtual ~BackupRecordSource() = default;
    // Before the backup starts: notes the newest row SQL Server has recorded of the database.
    virtual Status Note() = 0;
    // After the backup statement ended: the row of this backup, which must be newer than the one
    // noted. Fails with why when there is none or it cannot be read.
    virtual Status Read(SetBackupRecord* record) = 0;
};

// The source that asks SQL Server at connection about database.
std::unique_ptr<BackupRecordSource> MakeSqlRecordSource(const std::string& connection,
                                                        const std::string& database);

// "FULL", "BULK_LOGGED", "SIMPLE" (sys.databases.recovery_model_desc); fails when the database
// is not there or SQL Server cannot say.
Status ReadRecoveryModel(const std::string& connection, const std::string& database,
                         std::string* model);
// The LSN of the database's last log backup (sys.database_recovery_status.last_log_backup_lsn);
// nullopt when SQL Server shows NULL: the database has no log chain.
Status ReadLastLogBackupLsn(const std::string& connection, const std::string& database,
                            std::optional<Lsn>* lsn);

}  // namespace quendel::agent
