#pragma once
// Where backup data goes to and comes from: DISK (a file), PIPE (a FIFO the server makes in the
// pipe directory) and VIRTUAL_DEVICE (the client's device set socket <pipe dir>/vdi/NAME).
// Failures come back as SQL Server messages (3201 open, 3202 write, 3203 read).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "standins/sqlserver/Messages.h"
#include "standins/sqlserver/Statement.h"

namespace quendel::standin {

struct TransportSettings {
    std::string dataDir;            // relative DISK paths are taken inside it
    uint32_t transferSize = 65536;  // bytes per virtual device command
    int64_t pipeWaitMs = 60000;     // how long a PIPE waits for its peer
};

class BackupSink {
public:
    virtual ~BackupSink() = default;
    virtual bool Write(const uint8_t* data, size_t n, Message* error) = 0;
    // Writes bytes of a read-only mapping that the caller keeps unchanged until Settle returns:
    // a pipe takes them by reference instead of copying them.
    virtual bool WriteShared(const uint8_t* data, size_t n, Message* error) {
        return Write(data, n, error);
    }
    // Returns once the reader holds no reference to bytes given to WriteShared any more (or is
    // gone). Called after the last WriteShared has returned; not concurrently with writes.
    virtual void Settle() {}
    // Returns true once the reader has taken every byte written so far, false (with the error)
    // when it went away before that. Called before Finish.
    virtual bool Taken(Message*) { return true; }
    // Everything written: flushes, closes and (DISK) moves the file into place.
    virtual bool Finish(Message* error) = 0;
    // The backup failed: drop what was written (DISK: the temporary file).
    virtual void Abort() = 0;
    // The temporary file written until Finish moves it into place; empty when there is none.
    virtual std::string ScratchPath() const { return {}; }
};

class RestoreSource {
public:
    virtual ~RestoreSource() = default;
    // >0 bytes, 0 end of data, -1 error (message set).
    virtual ssize_t Read(uint8_t* buf, size_t n, Message* error) = 0;
    // Done reading (VIRTUAL_DEVICE: tells the client the transfer is over).
    virtual void Finish(bool ok) = 0;
};

// While one is alive on a thread, the backup sinks and restore sources opened on that thread stop
// with 3204 ("The backup or restore was aborted.") at their next read or write once `interrupt`
// is set (the session's interrupt: the client cancelled or went away). Nests.
class StatementInterruptScope {
public:
    explicit StatementInterruptScope(const std::atomic<bool>* interrupt);
    ~StatementInterruptScope();
    StatementInterruptScope(const StatementInterruptScope&) = delete;
    StatementInterruptScope& operator=(const StatementInterruptScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// The name SQL Server shows for a device in its messages.
std::string DeviceDisplayName(DeviceKind kind, const std::string& name);

// `recordScratch` is told the path of a temporary file before it is created, so a server that
// dies at any moment leaves nothing its next start cannot find.
std::unique_ptr<BackupSink> OpenBackupSink(DeviceKind kind, const std::string& name,
                                           const TransportSettings& settings,
                                           const std::function<void(const std::string&)>& recordScratch,
                                           Message* error);
std::unique_ptr<RestoreSource> OpenRestoreSource(DeviceKind kind, const std::string& name,
                                                 const TransportSettings& settings,
                                                 Message* error);

}  // namespace quendel::standin
