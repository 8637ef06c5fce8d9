#pragma once
// The sets at a place as the restore chain sees them: agentjob's restore to a point in time, the
// recovery windows of info and the checks read them the same way.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/jobcli/Commands.h"
#include "agent/jobcli/DepotAccess.h"
#include "agent/run/ChainSets.h"
#include "agent/run/SetInventory.h"
#include "core/Status.h"
#include "jobplan/RestoreChain.h"
#include "jobstore/JobParam.h"

namespace quendel::jobcli {

// The set files of a place: an s3:// prefix, a directory of this machine (job.localmachine), or
// a directory on the job's storage server (depot then holds the session). An error with the
// reason when the place cannot be listed.
Status ListSetsAt(const std::string& place, const SQLJOB_PARAM& job, DepotAccess* depot,
                  std::vector<agent::SetFile>* files);

using agent::ChainSetsOf;

// What the sets of one database at a place restore: the windows of time (the gaps lie between
// them) and the newest log set.
struct DatabaseRecovery {
    std::string database;
    std::vector<manager::RecoveryWindow> windows;  // oldest first
    const agent::SetFile* lastLog = nullptr;       // into the files given; null: no log set
};

// Per database of the files that record their backup, in name order.
std::vector<DatabaseRecovery> RecoveryOf(const std::vector<agent::SetFile>& files);

// The member "recovery" of a backup job's object: per database its windows ("from", "to",
// "from_lsn", "to_lsn"), the gaps between them ("from", "to") and its last log backup ("path",
// "finished", "last_lsn"; null when there is none).
nlohmann::ordered_json RecoveryJson(const std::vector<agent::SetFile>& files);
// The same as text lines ("  recovery of DB: ..."), for info without --json.
void PrintRecovery(const std::vector<agent::SetFile>& files);

// The restore with --from: plans the chain of sets at the place that reaches the target and
// stores it as the restore job's steps (or, with --plan, only prints it).
int PointInTimeRestoreCommand(const Args& args);

}  // namespace quendel::jobcli
