// The exported entry points of libdbpump.so: thin wrappers over the process-wide pump.
#include "core/Export.h"
#include "dbpump/DbPumpApi.h"
#include "dbpump/Pump.h"
#include "dbpump/StandinPlatform.h"

#include <string>
#include <type_traits>


namespace {

using quendel::dbpump::Pump;

// Created when the library is loaded and destroyed when it is unloaded, so every load starts
// with an empty last error and no callback.
quendel::dbpump::StandinPlatform gPlatform;
Pump gPump(gPlatform);

std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

QUENDEL_EXPORT int set_callback_status(DbPumpStatusCallback callback, int context) {
    gPump.status().SetCallback(callback, context);
    return 0;
}

QUENDEL_EXPORT const char* get_last_error(void) { return gPump.status().LastError(); }

QUENDEL_EXPORT int backup2file(const char* connectionString, const char* path,
                              const char* database, int level) {
    return gPump.BackupToFile(Text(connectionString), Text(path), Text(database), level) ? 1 : 0;
}

QUENDEL_EXPORT int iexecsql(const char* connectionString, const char* statement) {
    return gPump.ExecuteStatement(Text(connectionString), Text(statement)) ? 1 : 0;
}

QUENDEL_EXPORT int begin_execsql_in_thread(const char* connectionString, const char* statement) {
    return gPump.BeginThreadedStatement(Text(connectionString), Text(statement)) ? 1 : 0;
}

QUENDEL_EXPORT int end_execsql_in_thread(void) { return gPump.EndThreadedStatement() ? 1 : 0; }

QUENDEL_EXPORT int backup(const char* connectionString, const char* database, int level) {
    return gPump.BeginPipeBackup(Text(connectionString), Text(database), level) ? 1 : 0;
}

QUENDEL_EXPORT int backup_to_pipe(const char* connectionString, const char* database, int level,
                                  const char* pipeName) {
    const std::string name = Text(pipeName);
    // The name stands for a file in the pipe directory: no path may hide in it.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return 0;
    return gPump.BeginPipeBackup(Text(connectionString), Text(database), level, name) ? 1 : 0;
}

QUENDEL_EXPORT int cancel_operation(void) {
    gPump.status().Cancel();
    return 1;
}

QUENDEL_EXPORT int abort_operation(void) {
    gPump.status().Abort();
    return 1;
}

QUENDEL_EXPORT int end_backup(void) { return gPump.EndPipeBackup() ? 1 : 0; }

QUENDEL_EXPORT int syncdb(const char* connectionString, const char* directory, const char* setName,
                         int withDifferential, int withOptions, int /*reserved*/,
                         const char* targetDatabase, const char* options) {
    return gPump.SyncFromFiles(Text(connectionString), Text(directory), Text(setName),
                               withDifferential != 0, withOptions != 0, Text(targetDatabase),
                               Text(options))
               ? 1
               : 0;
}

QUENDEL_EXPORT int syncdbpipe(const char* connectionString, const char* directory,
                             const char* setName, int withDifferential, int /*reserved*/,
                             const char* targetDatabase, const char* options) {
    return gPump.SyncThroughPipes(Text(connectionString), Text(directory), Text(setName),
                                  withDifferential != 0, Text(targetDatabase), Text(options))
               ? 1
               : 0;
}

// The exports keep the signatures callers use through DbPumpApi.h.
static_assert(std::is_same_v<decltype(&set_callback_status), DbPumpSetCallbackStatusFn>);
static_assert(std::is_same_v<decltype(&get_last_error), DbPumpGetLastErrorFn>);
static_assert(std::is_same_v<decltype(&backup2file), DbPumpBackup2FileFn>);
static_assert(std::is_same_v<decltype(&iexecsql), DbPumpIExecSqlFn>);
static_assert(std::is_same_v<decltype(&begin_execsql_in_thread), DbPumpBeginExecSqlInThreadFn>);
static_assert(std::is_same_v<decltype(&end_execsql_in_thread), DbPumpEndExecSqlInThreadFn>);
static_assert(std::is_same_v<decltype(&backup), DbPumpBackupFn>);
static_assert(std::is_same_v<decltype(&end_backup), DbPumpEndBackupFn>);
static_assert(std::is_same_v<decltype(&syncdb), DbPumpSyncDbFn>);
static_assert(std::is_same_v<decltype(&syncdbpipe), DbPumpSyncDbPipeFn>);
