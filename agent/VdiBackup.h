#pragma once
// The virtual-device route of the backup engine (edition 3 and up): the agent creates a virtual
// backup device, has SQL Server back up into it and answers the device's commands.
#include <string>

namespace quendel::agent {

class TJobThread;

bool RunVdiBackup(TJobThread& thread, const std::string& dbconn, bool localMachine);

}  // namespace quendel::agent
