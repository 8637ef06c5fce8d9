#pragma once
// The backup engine: one run of a backup job becomes one backup set. SQL Server hands out the
// data through a named pipe (pump library, edition 0-2) or a virtual device (edition 3 and up);
// the data goes through the backup-set writer into a local directory or to the storage server.
#include <string>

namespace quendel::agent {

class TJobThread;

// The path of the set: destdir with a trailing '/' (empty stays empty), then
// "[db]_[full|diff]_[yyyy_mm_dd_hh_mm_ss].bk".
std::string BackupSetPath(const std::string& destdir, const std::string& database, int level,
                          double runStart);
// How the names of a database's sets begin: "[db]_".
std::string SetNamePrefix(const std::string& database);
// The database name as it stands in a pipe or device name: every blank replaced by '_'.
std::string BlanksToUnderscores(std::string text);

// Runs the backup of the thread's job; true when the set is complete.
bool RunBackupEngine(TJobThread& thread, const std::string& dbconn, int edition, bool localMachine);

}  // namespace quendel::agent
