#include "agent/Housekeeping.h"

#include "agent/JobThread.h"

namespace quendel::agent {

void PurgeBackupSets(TJobThread&) {}
void PurgeRunRecords(TJobThread&) {}
void PurgeRunLogFiles(TJobThread&) {}
void PurgeStoredLogs(TJobThread&) {}

}  // namespace quendel::agent
