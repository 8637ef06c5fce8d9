#pragma once
// Housekeeping after a job: expired backup sets, run records, run-log files and stored logs; and
// whether a set of the job is still at its destination.
#include <string>

#include "core/Status.h"

namespace quendel::agent {

class RunContext;

void PurgeBackupSets(RunContext& run);
void PurgeRunRecords(RunContext& run);
void PurgeRunLogFiles(RunContext& run);
void PurgeStoredLogs(RunContext& run);
// Whether the set at path (as its run record names it) is at the job's destination: a local
// folder, the storage server or S3. Fails when the destination cannot be looked at.
Status SetAtDestination(RunContext& run, const std::string& path, bool* present);

}  // namespace quendel::agent
