#pragma once
// The database pump library (libdbpump.so) as the agent uses it: a pipe backup, a restore
// statement run on the pump's worker thread, the status callback and the last error.
#include <atomic>
#include <cstdint>
#include <string>

#include "agent/channels/DynamicLibrary.h"

namespace quendel::agent {

// How a pump route waits for the pipe of its statement: so many tries, so far apart.
constexpr int kPipeAttempts = 20;
constexpr int64_t kPipeRetryMs = 3000;

class RunLog;

class PumpLibrary {
public:
    // The pump's status texts go to ShowStatus of this thread while the library is loaded.
    explicit PumpLibrary(RunLog& log) : thread_(log) {}
    ~PumpLibrary() { Unload(); }

    // Loads the library and registers the status callback; false when the file is missing or
    // an entry point cannot be found.
    bool Load();
    void Unload();

    // Has SQL Server back up into "//./pipe/<pipeName>" (a name unique to this run).
    bool Backup(const std::string& connection, const std::string& database, int level,
                const std::string& pipeName);
    bool EndBackup();
    // The running statement gets no further attempt.
    void CancelOperation();
    // The same for a job the user cancelled: EndBackup then gives a server that stopped
    // answering only a few seconds.
    void AbortOperation();
    bool BeginExecSqlInThread(const std::string& connection, const std::string& statement);
    bool EndExecSqlInThread();
    std::string LastError() const;
    // Failed statement attempts the pump reported since loading (each is shown with ShowStatus).
    int FailedAttempts() const { return failedAttempts_; }

private:
    static int StatusCallback(const char* text, int context);

    using SetCallbackFn = int (*)(int (*)(const char*, int), int);
    using BackupFn = int (*)(const char*, const char*, int, const char*);
    using EndFn = int (*)();
    using ExecFn = int (*)(const char*, const char*);
    using LastErrorFn = const char* (*)();

    RunLog& thread_;
    DynamicLibrary library_;
    BackupFn backup_ = nullptr;
    EndFn endBackup_ = nullptr;
    EndFn cancel_ = nullptr;
    EndFn abort_ = nullptr;
    SetCallbackFn setCallback_ = nullptr;
    ExecFn beginExec_ = nullptr;
    EndFn endExec_ = nullptr;
    LastErrorFn lastError_ = nullptr;
    std::atomic<int> failedAttempts_{0};
};

}  // namespace quendel::agent
