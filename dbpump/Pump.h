#pragma once
// The database pump: backups to disk and into pipes, statements on a worker thread and standby
// restores, with one process-wide state (last error, callback, the running operation).
//
// One operation at a time per process. A pipe backup runs from BeginPipeBackup to EndPipeBackup,
// a threaded statement from BeginThreadedStatement to EndThreadedStatement; every other call is
// an operation of its own. A call that would start an operation while another one runs (on any
// thread) answers false with kBusyText and leaves the running one alone; so does an end call for
// the other kind of operation.
#include <memory>
#include <mutex>
#include <string>

#include "dbpump/OperationEvent.h"
#include "dbpump/PumpPlatform.h"
#include "dbpump/PumpStatus.h"
#include "dbpump/SqlExecuteThread.h"

namespace quendel::dbpump {

constexpr const char* kConnectFailedText = "failed to connect sql server";
constexpr const char* kBusyText = "another database operation is running";

// Designed waits.
constexpr int kPipeStartWaitMs = 10000;    // for SQL Server to create or open its pipe
constexpr int kStatementEndWaitMs = 300000;
constexpr int kCancelledStatementWaitMs = 3000;  // after a cancel, before the connection is cut
constexpr int kAfterStatementMs = 3000;
constexpr int kSettleMs = 2000;
// How often the wait for the pipe looks for it (not scaled: it only decides how soon the data
// flows once the pipe is there).
constexpr int kPipePollMs = 2;

class Pump {
public:
    explicit Pump(PumpPlatform& platform);
    // Ends a pipe backup or threaded statement left running (waiting for its statement).
    ~Pump();
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    PumpStatus& status() { return status_; }

    bool BackupToFile(const std::string& connectionString, const std::string& path,
                      const std::string& database, int level);
    bool ExecuteStatement(const std::string& connectionString, const std::string& statement);

    // Starts a statement (typically a restore from a pipe the caller then feeds) on the worker.
    bool BeginThreadedStatement(const std::string& connectionString, const std::string& statement);
    // Waits for the statement (up to 300 s) and releases everything. True unless a pipe backup
    // or another call holds the library.
    bool EndThreadedStatement();

    // Starts a backup into the pipe BackupPipeName(database, level), or into pipeName when one
    // is given, which the caller drains.
    bool BeginPipeBackup(const std::string& connectionString, const std::string& database,
                         int level, const std::string& pipeName = std::string());
    // True when the backup statement ended within 300 s; everything is released either way.
    bool EndPipeBackup();

    bool SyncFromFiles(const std::string& connectionString, const std::string& directory,
                       const std::string& setName, bool withDifferential, bool withOptions,
                       const std::string& targetDatabase, const std::string& options);
    bool SyncThroughPipes(const std::string& connectionString, const std::string& directory,
                          const std::string& setName, bool withDifferential,
                          const std::string& targetDatabase, const std::string& options);

private:
    enum class Operation { None, Call, PipeBackup, ThreadedStatement, Ending };

    // Takes the library for an operation; false with kBusyText when another one holds it.
    bool Claim(Operation operation);
    // Moves a begun operation to its end; false with kBusyText when `expected` is not running
    // (and `idle` is set to whether nothing runs at all).
    bool ClaimEnd(Operation expected, bool* idle);
    void Release();
    class Claimed;
    struct SyncOpening;
    // Connects, or sets kConnectFailedText and answers nullptr.
    std::unique_ptr<SqlSession> Connect(const std::string& connectionString);
    // Checks the full and differential set files; false with the designed text.
    bool CheckSetFiles(const std::string& full, const std::string& differential,
                       bool withDifferential);
    // Waits up to 10 s for SQL Server to make the pipe, or for the worker to end early.
    void WaitForPipe(const std::string& pipeName, const TSqlExecuteThread& worker,
                     int failuresBefore);
    // Frees the worker, session and event of a begun operation, waiting for the worker.
    // Waits for the begun statement's end; false when it did not come (and, after an abort,
    // its connection was cut).
    bool WaitForStatement();
    void FreeBegun();

    PumpPlatform& platform_;
    PumpStatus status_;

    std::mutex mutex_;  // guards operation_
    Operation operation_ = Operation::None;

    // The begun operation's parts; touched only by the holder of the operation. The event and
    // the session outlive the worker.
    std::unique_ptr<SqlSession> session_;
    std::unique_ptr<OperationEvent> event_;
    std::unique_ptr<TSqlExecuteThread> worker_;
};

}  // namespace quendel::dbpump
