#pragma once
// The staging-directory route (edition 4), for servers that cannot feed a pipe or a virtual
// device: SQL Server backs up to a file in a directory both sides reach, which the backup
// engine packs into the set while it grows (its data channel, MakeStagedChannel in
// DataChannel.h); a restore unpacks the set into such a file first. The file is named for this
// run only ("quendel_<database>_<pid>_<tick>_<n>.bak") and removed at the end, also after a
// failure or a cancel; what a killed run left is removed by the next run of the database.
#include <sys/types.h>

#include <string>

#include "core/Status.h"

namespace quendel::agent {

class RunLog;

// The per-run file in the staging directory, as SQL Server and as the agent see it, and the mode
// the agent gives a file it makes there (0600; 0640 in a directory shared through its group).
// Fails (saying why) when no staging directory is set, the agent cannot reach it, or other users
// may enter it.
Status StagingFile(const std::string& what, std::string* serverPath, std::string* agentPath,
                   mode_t* fileMode = nullptr);

// Removes the staging files of `what` that runs which have ended (killed) left, saying so in the
// run log; never a file a running run or a recorded restore copy still needs.
void RemoveStagingLeftovers(RunLog& log, const std::string& what);

}  // namespace quendel::agent
