#pragma once
// The backup engine: one run of a backup job becomes one backup set. The data comes from the
// channel the engine is handed (SQL Server's named pipe, virtual device or staging file) and goes
// through the backup-set writer into the sink the engine is handed once the set's path is known.
// Once SQL Server has ended the backup, its record of it (type, LSNs, times, fork) completes the
// set header before the set gets its name; without that record there is no set.
//
// What the sink is given is hashed on its way (SetDigest.h, the head as rewritten); once the set
// is under its name the sink stores the manifest beside it, and the run record gets the set's
// size and digest (setsize, setsha256). A manifest that cannot be stored fails the run: the set
// stays (it is sound), and the run log says that its manifest is missing and why.
#include <functional>
#include <memory>
#include <string>

#include "agent/sinks/SetSink.h"

namespace quendel::agent {

class BackupRecordSource;
class DataChannel;
class RunContext;

// Opens the sink of the set at path (the job's backupset, set by the engine); a failure says why.
using SetSinkOpener =
    std::function<Status(const std::string& path, std::unique_ptr<SetSink>* sink)>;

// Runs the backup of the run's job from channel into the sink openSink gives; true when the set
// is complete. The channel is ended and dropped before the set is finished.
bool RunBackupEngine(RunContext& run, std::unique_ptr<DataChannel> channel,
                     const SetSinkOpener& openSink, BackupRecordSource& records);

}  // namespace quendel::agent
