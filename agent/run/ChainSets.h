#pragma once
// The sets of a listing as the restore planner sees them: those whose header records their
// backup (the others cannot be placed in a chain). Shared by the drill and agentjob.
#include <vector>

#include "agent/run/SetInventory.h"
#include "jobplan/RestoreChain.h"

namespace quendel::agent {

std::vector<manager::ChainSet> ChainSetsOf(const std::vector<SetFile>& files);

}  // namespace quendel::agent
