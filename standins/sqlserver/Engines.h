#pragma once
// BACKUP DATABASE, RESTORE DATABASE and RESTORE FILELISTONLY.
#include "standins/sqlserver/Instance.h"
#include "standins/sqlserver/Messages.h"
#include "standins/sqlserver/Statement.h"

namespace quendel::standin {

// Consistent full or differential backup of st.database to st.device.
Outcome RunBackup(Instance& instance, const Statement& st, const Login& login);
// Full or differential restore following SQL Server's rules; files are replaced only after the
// whole stream checked out.
Outcome RunRestore(Instance& instance, const Statement& st, const Login& login);
// LogicalName, PhysicalName, Type, FileGroupName, Size, MaxSize of a backup.
Outcome RunFileList(Instance& instance, const Statement& st, const Login& login);

// Makes the files of a new database (SQLite data file with 8 KiB pages, log file).
bool CreateDatabaseFiles(const std::string& dataPath, const std::string& logPath,
                         const std::string& name, int* osError);

}  // namespace quendel::standin
