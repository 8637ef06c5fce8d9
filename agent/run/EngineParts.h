#pragma once
// What the job thread hands its engines, chosen from the job and the installation's settings as
// the run needs them: the backup's data channel (by the SQL Server edition's route) and the sink
// its set goes into (by where the set is kept); the restore's route into SQL Server.
#include <memory>
#include <string>

#include "agent/channels/DataChannel.h"
#include "agent/channels/RestoreRoute.h"
#include "agent/sinks/SetSink.h"

namespace quendel::agent {

class RunContext;

// The route of the backup data: the named pipe (editions 0-2), the staging file (4) or the
// virtual device (3 and up).
std::unique_ptr<DataChannel> MakeBackupChannel(RunContext& run, const std::string& dbconn,
                                               int edition);

// The route of a restore's sets into SQL Server, by the same editions.
std::unique_ptr<RestoreRoute> MakeRestoreRoute(RunContext& run, const std::string& dbconn,
                                               int edition);

// Opens the sink of the set at path: an object in S3 (an s3:// name), a file here
// (localMachine) or a file on the storage server. A failure says why; the lines of the attempt
// are in the run log.
Status OpenBackupSink(RunContext& run, bool localMachine, const std::string& path,
                      std::unique_ptr<SetSink>* sink);

}  // namespace quendel::agent
