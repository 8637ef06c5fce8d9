#pragma once
// The restore engine: reads the job's file sets and feeds each backup set to SQL Server.
#include <string>

namespace quendel::agent {

class TJobThread;

bool RunRestoreEngine(TJobThread& thread, const std::string& dbconn, int edition,
                      bool localMachine);

}  // namespace quendel::agent
