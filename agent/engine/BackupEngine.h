#pragma once
// The backup engine: one run of a backup job becomes one backup set. The data comes from the
// channel the engine is handed (SQL Server's named pipe, virtual device or staging file) and goes
// through the backup-set writer into the sink the engine is handed once the set's path is known.
// Once SQL Server has ended the backup, its record of it (type, LSNs, times, fork) completes the
// set header before the set gets its name; without that record there is no set.
#include <functional>
#include <memory>
#include <string>

#include "core/ByteSink.h"

namespace quendel::agent {

class BackupRecordSource;
class DataChannel;
class RunContext;

// Opens the sink of the set at path (the job's backupset, set by the engine); a failure says why.
using SetSinkOpener =
    std::function<Status(const std::string& path, std::unique_ptr<ByteSink>* sink)>;

// Runs the backup of the run's job from channel into the sink openSink gives; true when the set
// is complete. The channel is ended and dropped before the set is finished.
bool RunBackupEngine(RunContext& run, std::unique_ptr<DataChannel> channel,
                     const SetSinkOpener& openSink, BackupRecordSource& records);

}  // namespace quendel::agent
