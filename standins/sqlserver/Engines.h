#pragma once
// BACKUP DATABASE, RESTORE DATABASE and RESTORE FILELISTONLY.
#include "standins/sqlserver/Instance.h"
#include "standins/sqlserver/Messages.h"
#include "standins/sqlserver/Statement.h"

namespace quendel::standin {

// Consistent full or differential backup of st.database to st.device. `progress` gets the
// WITH STATS messages while the data passes.
Outcome RunBackup(Instance& instance, const Statement& st, const Login& login,
                  const msg::StatsSteps::Say& progress = {});
// Full or differential restore following SQL Server's rules; files are replaced only after the
// whole stream checked out. A full restore's WITH STATS messages go to `progress` as it reads;
// a differential's, whose size is known only at its end, with the completion.
Outcome RunRestore(Instance& instance, const Statement& st, const Login& login,
                   const msg::StatsSteps::Say& progress = {});
// LogicalName, PhysicalName, Type, FileGroupName, Size, MaxSize of a backup.
Outcome RunFileList(Instance& instance, const Statement& st, const Login& login);
// RESTORE HEADERONLY: the backup's header (BackupType, FirstLSN, LastLSN, ...), read to its end.
Outcome RunHeaderOnly(Instance& instance, const Statement& st, const Login& login);
// RESTORE VERIFYONLY: the whole stream checked.
Outcome RunVerifyOnly(Instance& instance, const Statement& st, const Login& login);

// Makes the files of a new database (SQLite data file with 8 KiB pages, log file).
bool CreateDatabaseFiles(const std::string& dataPath, const std::string& logPath,
                         const std::string& name, int* osError);

}  // namespace quendel::standin
