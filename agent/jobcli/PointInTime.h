#pragma once
// The sets at a place as the restore chain sees them: agentjob's restore to a point in time, the
// recovery windows of info and the checks read them the same way.
#include <string>
#include <vector>

#include "agent/jobcli/Commands.h"
#include "agent/jobcli/DepotAccess.h"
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

// The sets whose header records their backup (the others cannot be placed in a chain).
std::vector<manager::ChainSet> ChainSetsOf(const std::vector<agent::SetFile>& files);

// The restore with --from: plans the chain of sets at the place that reaches the target and
// stores it as the restore job's steps (or, with --plan, only prints it).
int PointInTimeRestoreCommand(const Args& args);

}  // namespace quendel::jobcli
