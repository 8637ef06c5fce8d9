#include "dbpump/Pump.h"

#include "dbpump/ExecuteWithRetry.h"
#include "dbpump/PipeFeeder.h"
#include "dbpump/Statements.h"
#include "dbpump/TraceFile.h"
#include "core/FileUtil.h"
#include "core/Wait.h"

namespace quendel::dbpump {
namespace {

// The pipes of a restore through pipes, as SQL Server names them.
const std::string kFullPipe = "\\\\.\\pipe\\full";
const std::string kDiffPipe = "\\\\.\\pipe\\diff";

}  // namespace

Pump::Pump(PumpPlatform& platform) : platform_(platform) {}

Pump::~Pump() {
    if (operation_ == Operation::PipeBackup || operation_ == Operation::ThreadedStatement) {
        FreeBegun();
    }
}

bool Pump::Claim(Operation operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (operation_ != Operation::None) {
        status_.SetLastError(kBusyText);
        return false;
    }
    operation_ = operation;
    status_.ClearCancel();
    return true;
}

bool Pump::ClaimEnd(Operation expected, bool* idle) {
    std::lock_guard<std::mutex> lock(mutex_);
    *idle = operation_ == Operation::None;
    if (operation_ != expected) {
        if (!*idle) status_.SetLastError(kBusyText);
        return false;
    }
    operation_ = Operation::Ending;
    return true;
}

void Pump::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    operation_ = Operation::None;
}

// The library held for one operation from here to the end of the scope, unless Keep hands the
// operation on to its end call (a begun pipe backup or threaded statement).
class Pump::Claimed {
public:
    Claimed(Pump& pump, Operation operation) : pump_(pump), held_(pump.Claim(operation)) {}
    ~Claimed() {
        if (held_) pump_.Release();
    }
    Claimed(const Claimed&) = delete;
    Claimed& operator=(const Claimed&) = delete;

    explicit operator bool() const { return held_; }
    void Keep() { held_ = false; }

private:
    Pump& pump_;
    bool held_;
};

// How both syncs begin: the library held for the call, the set files checked, the connection
// made. No session (and the designed text as the last error) when any of them failed. The
// session is closed before the library is given back.
struct Pump::SyncOpening {
    SyncOpening(Pump& pump, const std::string& connectionString, const std::string& directory,
                const std::string& setName, bool withDifferential)
        : claim(pump, Operation::Call), full(directory + setName), differential(full + "_diff") {
        if (claim && pump.CheckSetFiles(full, differential, withDifferential))
            session = pump.Connect(connectionString);
    }

    Claimed claim;
    const std::string full;
    const std::string differential;
    std::unique_ptr<SqlSession> session;
};

std::unique_ptr<SqlSession> Pump::Connect(const std::string& connectionString) {
    std::string error;
    std::unique_ptr<SqlSession> session = platform_.Connect(connectionString, &error);
    if (!session) status_.SetLastError(kConnectFailedText);
    return session;
}

bool Pump::CheckSetFiles(const std::string& full, const std::string& differential,
                         bool withDifferential) {
    if (!FileExists(full)) {
        status_.SetLastError("Full backup set " + full + " dosen't exists!");
        return false;
    }
    if (withDifferential && !FileExists(differential)) {
        status_.SetLastError("Differential backup set " + differential + " dosen't exists!");
        return false;
    }
    return true;
}

void Pump::WaitForPipe(const std::string& pipeName, const TSqlExecuteThread& worker,
                       int failuresBefore) {
    // A failed attempt ends the wait too: its caller decides whether another one is worth it.
    // The pipe usually appears a few milliseconds after the statement went out: a short poll
    // lets the data flow as soon as it is there (a check is one stat call).
    WaitFor(
        kPipeStartWaitMs,
        [&] {
            return worker.Finished() || status_.Failures() > failuresBefore ||
                   (!pipeName.empty() && platform_.PipeExists(pipeName));
        },
        kPipePollMs);
}

bool Pump::WaitForStatement() {
    // A job the user gave up (before this wait or during it) does not wait for a server that no
    // longer answers: its statement gets a few seconds, then the connection is cut so that the
    // statement's thread can end.
    const bool ended = event_->WaitUnlessAborted(kStatementEndWaitMs, kCancelledStatementWaitMs,
                                                 [this] { return status_.Aborted(); });
    if (!ended && status_.Aborted()) session_->Interrupt();
    return ended;
}

void Pump::FreeBegun() {
    worker_.reset();  // waits for the statement
    session_.reset();
    event_.reset();
}

bool Pump::BackupToFile(const std::string& connectionString, const std::string& path,
                        const std::string& database, int level) {
    return ExecuteStatement(connectionString, BackupToDiskStatement(database, path, level));
}

bool Pump::ExecuteStatement(const std::string& connectionString, const std::string& statement) {
    Claimed claim(*this, Operation::Call);
    if (!claim) return false;
    std::unique_ptr<SqlSession> session = Connect(connectionString);
    if (!session) return false;
    const bool ok = ExecuteWithRetry(*session, statement, status_);
    Wait(kAfterStatementMs);
    return ok;
}

bool Pump::BeginThreadedStatement(const std::string& connectionString,
                                  const std::string& statement) {
    Claimed claim(*this, Operation::ThreadedStatement);
    if (!claim) return false;
    session_ = Connect(connectionString);
    if (!session_) return false;
    event_ = std::make_unique<OperationEvent>();
    const int failuresBefore = status_.Failures();
    worker_ = std::make_unique<TSqlExecuteThread>(*session_, statement, *event_, status_);
    WaitForPipe(PipeNameInStatement(statement), *worker_, failuresBefore);
    claim.Keep();
    return true;
}

bool Pump::EndThreadedStatement() {
    bool idle = false;
    if (!ClaimEnd(Operation::ThreadedStatement, &idle)) return idle;
    if (worker_) {
        // As for a pipe backup (a restore left waiting for a pipe nobody opens ends here). A
        // statement that ended has closed its pipe: the settling pause is for one that did not.
        if (!WaitForStatement()) Wait(kSettleMs);
    }
    FreeBegun();
    Release();
    return true;
}

bool Pump::BeginPipeBackup(const std::string& connectionString, const std::string& database,
                           int level, const std::string& chosenPipeName) {
    // A pipe backup that has not been ended keeps the library: the second call answers false.
    Claimed claim(*this, Operation::PipeBackup);
    if (!claim) return false;
    session_ = Connect(connectionString);
    if (!session_) return false;
    const std::string pipeName =
        chosenPipeName.empty() ? BackupPipeName(database, level) : chosenPipeName;
    event_ = std::make_unique<OperationEvent>();
    const int failuresBefore = status_.Failures();
    worker_ = std::make_unique<TQuendelThread>(
        *session_, BackupToPipeStatement(database, pipeName, level), *event_, status_);
    WaitForPipe("//./pipe/" + pipeName, *worker_, failuresBefore);
    claim.Keep();
    return true;
}

bool Pump::EndPipeBackup() {
    bool idle = false;
    if (!ClaimEnd(Operation::PipeBackup, &idle)) return false;
    const bool ended = WaitForStatement();
    FreeBegun();
    Wait(kSettleMs);
    Release();
    return ended;
}

bool Pump::SyncFromFiles(const std::string& connectionString, const std::string& directory,
                         const std::string& setName, bool withDifferential, bool withOptions,
                         const std::string& targetDatabase, const std::string& options) {
    const SyncOpening opening(*this, connectionString, directory, setName, withDifferential);
    if (!opening.session) return false;

    // Without options the database named like the set is restored; with them the target
    // database, the options going into the first restore statement.
    const std::string& database = withOptions ? targetDatabase : setName;
    const std::string firstOptions = withOptions ? options : std::string();
    TraceFile trace(kStatementTrace);
    auto run = [&](const std::string& statement) {
        trace.Write(statement + "\n");
        return ExecuteWithRetry(*opening.session, statement, status_);
    };

    bool ok;
    if (withDifferential) {
        ok = run(RestoreStatement(database, "disk", opening.full, "norecovery", firstOptions));
        if (ok) {
            Wait(kSettleMs);
            ok = run(RestoreStatement(database, "disk", opening.differential, "recovery",
                                      std::string()));
        }
    } else {
        ok = run(RestoreStatement(database, "disk", opening.full,
                                  withOptions ? "recovery" : nullptr, firstOptions));
    }
    trace.Close();
    Wait(kSettleMs);
    return ok;
}

bool Pump::SyncThroughPipes(const std::string& connectionString, const std::string& directory,
                            const std::string& setName, bool withDifferential,
                            const std::string& targetDatabase, const std::string& options) {
    const SyncOpening opening(*this, connectionString, directory, setName, withDifferential);
    if (!opening.session) return false;

    OperationEvent event;
    TraceFile trace(kStatementTrace);
    // One restore statement on the worker while this thread feeds its pipe. The phase succeeds
    // when the whole file went into the pipe and SQL Server accepted it.
    auto phase = [&](const std::string& statement, const std::string& file,
                     const std::string& pipeName) {
        trace.Write(statement + "\n");
        const int failuresBefore = status_.Failures();
        TSqlExecuteThread worker(*opening.session, statement, event, status_);
        WaitForPipe(pipeName, worker, failuresBefore);
        const bool fed = FeedFileToPipe(platform_, file, pipeName, status_);
        event.Wait(kStatementEndWaitMs);
        Wait(kSettleMs);
        const bool restored = worker.Join();
        return fed && restored;
    };

    bool ok;
    if (withDifferential) {
        ok = phase(RestoreStatement(targetDatabase, "pipe", kFullPipe, "norecovery", options),
                   opening.full, kFullPipe);
        if (ok) {
            Wait(kSettleMs);
            event.Reset();
            ok = phase(RestoreStatement(targetDatabase, "pipe", kDiffPipe, "recovery", options),
                       opening.differential, kDiffPipe);
        }
    } else {
        ok = phase(RestoreStatement(targetDatabase, "pipe", kFullPipe, "recovery", options),
                   opening.full, kFullPipe);
    }
    trace.Close();
    Wait(kSettleMs);
    return ok;
}

}  // namespace quendel::dbpump
