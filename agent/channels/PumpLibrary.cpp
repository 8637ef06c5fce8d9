#include "agent/channels/PumpLibrary.h"

#include <atomic>

#include "agent/run/RunContext.h"

namespace quendel::agent {

namespace {
// The callback's context is a 32-bit value, too small for a pointer; the agent runs one job per
// process, so the loaded pump's owner is kept here.
std::atomic<PumpLibrary*> g_pump{nullptr};
std::atomic<RunLog*> g_pumpThread{nullptr};
}  // namespace

bool PumpLibrary::Load() {
    if (!library_.Load("libdbpump.so")) return false;
    setCallback_ = library_.Resolve<SetCallbackFn>("set_callback_status");
    backup_ = library_.Resolve<BackupFn>("backup_to_pipe");
    endBackup_ = library_.Resolve<EndFn>("end_backup");
    cancel_ = library_.Resolve<EndFn>("cancel_operation");
    abort_ = library_.Resolve<EndFn>("abort_operation");
    beginExec_ = library_.Resolve<ExecFn>("begin_execsql_in_thread");
    endExec_ = library_.Resolve<EndFn>("end_execsql_in_thread");
    lastError_ = library_.Resolve<LastErrorFn>("get_last_error");
    if (!setCallback_ || !backup_ || !endBackup_ || !beginExec_ || !endExec_ || !lastError_) {
        library_.Unload();
        return false;
    }
    g_pump.store(this);
    g_pumpThread.store(&thread_);
    setCallback_(&PumpLibrary::StatusCallback, 0);
    return true;
}

void PumpLibrary::Unload() {
    if (!library_.Loaded()) return;
    library_.Unload();
    g_pump.store(nullptr);
    g_pumpThread.store(nullptr);
}

int PumpLibrary::StatusCallback(const char* text, int) {
    if (PumpLibrary* pump = g_pump.load()) ++pump->failedAttempts_;
    if (RunLog* thread = g_pumpThread.load()) thread->ShowStatus("%s", text ? text : "");
    return 1;
}

bool PumpLibrary::Backup(const std::string& connection, const std::string& database, int level,
                         const std::string& pipeName) {
    return backup_(connection.c_str(), database.c_str(), level, pipeName.c_str()) == 1;
}

void PumpLibrary::CancelOperation() {
    if (cancel_ != nullptr) cancel_();
}

void PumpLibrary::AbortOperation() {
    if (abort_ != nullptr) {
        abort_();
    } else {
        CancelOperation();
    }
}

bool PumpLibrary::EndBackup() {
    return endBackup_() != 0;
}

bool PumpLibrary::BeginExecSqlInThread(const std::string& connection,
                                       const std::string& statement) {
    return beginExec_(connection.c_str(), statement.c_str()) == 1;
}

bool PumpLibrary::EndExecSqlInThread() {
    return endExec_() != 0;
}

std::string PumpLibrary::LastError() const {
    const char* text = lastError_ ? lastError_() : nullptr;
    return text ? text : "";
}

}  // namespace quendel::agent
