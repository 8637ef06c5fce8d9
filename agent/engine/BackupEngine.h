#pragma once
// The backup engine: one run of a backup job becomes one backup set. SQL Server hands out the
// data through a named pipe (pump library, edition 0-2) or a virtual device (edition 3 and up);
// the data goes through the backup-set writer into a local directory or to the storage server.
#include <string>

namespace quendel::agent {

class TJobThread;

// Runs the backup of the thread's job; true when the set is complete.
bool RunBackupEngine(TJobThread& thread, const std::string& dbconn, int edition, bool localMachine);

}  // namespace quendel::agent
