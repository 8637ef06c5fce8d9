#pragma once
// Where the backup data comes from: SQL Server writes a backup into a named pipe (through the
// pump library, editions 0-2), into a virtual device (edition 3) or into a file in a staging
// directory that the agent reads while it grows (edition 4). Every route feeds the one backup
// engine (BackupEngine.cpp) through this interface, so the engine's handling of the set, its
// destination, cancel and failures is the same for all.
//
// Order of calls: Prepare, Start, Transfer, End. End is called whenever Start was, also after a
// failed Transfer, so the statement is always brought to its end. A channel writes its own
// route's lines (the designed texts of its steps) to the job's log; a failed Status carries why,
// which the engine writes to the log once it has it (RunContext::StepFailed: a step's line now,
// its reason as the message).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ByteSink.h"

namespace quendel::agent {

class RunContext;

// What a route hands the backup to: a ByteSink, whose Append takes the next piece of the
// backup (a failure stops the transfer), that also lends its own memory. A route that reads
// from a descriptor reads straight into that memory instead of into pieces of its own, which
// saves one copy of every byte: Space gives room for the next bytes (*room of them, at least
// one), Commit takes count of them once they are there. A null Space means the target failed
// (Commit then tells why). Routes only append and commit; finishing or aborting the target
// stays with the engine.
class DataTarget : public ByteSink {
public:
    virtual uint8_t* Space(size_t* room) = 0;
    virtual Status Commit(size_t count) = 0;
};

class DataChannel {
public:
    virtual ~DataChannel() = default;

    // What the route needs before the set is created (the pump library on the pipe route).
    virtual Status Prepare() = 0;
    // Has SQL Server start the backup and waits until its data can flow.
    virtual Status Start() = 0;
    // Hands every piece of the backup to target, in order, until the stream ends (into its
    // memory where the route reads from a descriptor). Fails when the stream was cut, the
    // target refused a piece, or the job was cancelled.
    virtual Status Transfer(DataTarget& target) = 0;
    // Ends the statement; ok only when SQL Server itself reports the backup as complete.
    // transferOk false: the data was not all taken, the statement is only wound down.
    virtual Status End(bool transferOk) = 0;
};

// The routes. Each uses the job of thread (database, level) and SQL Server at dbconn.
std::unique_ptr<DataChannel> MakePipeChannel(RunContext& run, const std::string& dbconn);
std::unique_ptr<DataChannel> MakeDeviceChannel(RunContext& run, const std::string& dbconn);
std::unique_ptr<DataChannel> MakeStagedChannel(RunContext& run, const std::string& dbconn);

}  // namespace quendel::agent
