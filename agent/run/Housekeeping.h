#pragma once
// Housekeeping after a job: expired backup sets, run records, run-log files and stored logs.

namespace quendel::agent {

class TJobThread;

void PurgeBackupSets(TJobThread& thread);
void PurgeRunRecords(TJobThread& thread);
void PurgeRunLogFiles(TJobThread& thread);
void PurgeStoredLogs(TJobThread& thread);

}  // namespace quendel::agent
