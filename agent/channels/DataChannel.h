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
#include <functional>
#include <memory>
#include <string>

#include "core/ByteSink.h"

namespace quendel::agent {

class RunContext;

// Takes the next piece of the backup; a failure stops the transfer.
using DataConsumer = std::function<Status(const uint8_t* data, size_t count)>;

// Memory of the consumer that a route reading from a descriptor fills in place, instead of
// handing over pieces of its own (one copy of every byte less): space gives room for the next
// bytes (*room of them, at least one), commit takes count of them once they are there. A null
// space means the consumer failed (commit then tells why).
struct DataTarget {
    std::function<uint8_t*(size_t* room)> space;
    std::function<Status(size_t count)> commit;
};

class DataChannel {
public:
    virtual ~DataChannel() = default;

    // What the route needs before the set is created (the pump library on the pipe route).
    virtual Status Prepare() = 0;
    // Has SQL Server start the backup and waits until its data can flow.
    virtual Status Start() = 0;
    // Hands every piece of the backup to consume, in order, until the stream ends. Fails when
    // the stream was cut, the consumer refused a piece, or the job was cancelled.
    virtual Status Transfer(const DataConsumer& consume) = 0;
    // The same, for a consumer that also offers its memory: a route that can read into it
    // does; the others hand their pieces to consume.
    virtual Status TransferInto(const DataConsumer& consume, const DataTarget& target) {
        (void)target;
        return Transfer(consume);
    }
    // Ends the statement; ok only when SQL Server itself reports the backup as complete.
    // transferOk false: the data was not all taken, the statement is only wound down.
    virtual Status End(bool transferOk) = 0;
};

// The routes. Each uses the job of thread (database, level) and SQL Server at dbconn.
std::unique_ptr<DataChannel> MakePipeChannel(RunContext& run, const std::string& dbconn);
std::unique_ptr<DataChannel> MakeDeviceChannel(RunContext& run, const std::string& dbconn);
std::unique_ptr<DataChannel> MakeStagedChannel(RunContext& run, const std::string& dbconn);

}  // namespace quendel::agent
