#pragma once
// Housekeeping after a job: expired backup sets, run records, run-log files and stored logs.

namespace quendel::agent {

class RunContext;

void PurgeBackupSets(RunContext& run);
void PurgeRunRecords(RunContext& run);
void PurgeRunLogFiles(RunContext& run);
void PurgeStoredLogs(RunContext& run);

}  // namespace quendel::agent
