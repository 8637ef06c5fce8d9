#pragma once
// The staging-directory route (edition 4), for servers that cannot feed a pipe or a virtual
// device: SQL Server backs up to a file in a directory both sides reach, which the backup
// engine packs into the set while it grows (its data channel, MakeStagedChannel in
// DataChannel.h); a restore unpacks the set into such a file first. The file is named for this
// run only and removed at the end, also after a failure or a cancel.
#include <string>

namespace quendel::agent {

class TJobThread;

// The per-run file in the staging directory, as SQL Server and as the agent see it. False (with
// the reason in the log) when no staging directory is set or the agent cannot reach it.
bool StagingFile(TJobThread& thread, const std::string& what, std::string* serverPath,
                 std::string* agentPath);

}  // namespace quendel::agent
