#pragma once
// The restore engine: reads the job's file sets and brings each backup set through the route it
// is handed into SQL Server, with the target database's guard around the run (a copy taken
// before a run of several sets over an existing database, put back after a failure).
#include <memory>
#include <string>
#include <vector>

#include "agent/channels/RestoreRoute.h"
#include "jobstore/FileSets.h"

namespace quendel::agent {

class RunContext;

// Restores the run's job through route (SQL Server at dbconn for the guard and the records of
// interrupted restores); the sets lie here when localMachine, else on the storage server. True
// when every set went in.
bool RunRestoreEngine(RunContext& run, std::unique_ptr<RestoreRoute> route,
                      const std::string& dbconn, bool localMachine);

// The same for steps the caller composed (a drill's chain) instead of the job's file sets.
bool RunRestoreSteps(RunContext& run, std::unique_ptr<RestoreRoute> route,
                     const std::string& dbconn, bool localMachine,
                     const std::vector<FILESET_STEP>& steps);

}  // namespace quendel::agent
