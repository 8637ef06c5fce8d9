#pragma once
// The exports of libdbpump.so, for programs that load it with dlopen and find its entry points
// with dlsym by these names. The library runs one operation at a time per process.
//
// Texts are zero-terminated 8-bit strings owned by the caller; the text of get_last_error is
// owned by the library. "bool" results are 1 or 0.
//
//   set_callback_status(callback, context)       -> 0; callback(text, context) after every failed
//                                                   statement attempt (may run on a worker thread)
//   get_last_error()                             -> last failure text, never null ("" after load)
//   backup2file(conn, path, database, level)     -> backup to a disk file succeeded
//   iexecsql(conn, statement)                    -> statement succeeded
//   begin_execsql_in_thread(conn, statement)     -> connected and worker started (a restore from a
//                                                   pipe that the caller then feeds)
//   end_execsql_in_thread()                      -> 1 (0 only while another kind of operation runs)
//   backup(conn, database, level)                -> connected and pipe backup started; the caller
//                                                   reads "//./pipe/<database, blanks as '_'>_full"
//                                                   (level 1), "..._log" (level 2) or "..._diff"
//                                                   (other levels)
//   backup_to_pipe(conn, database, level, name)  -> as backup, into "//./pipe/<name>" (a name the
//                                                   caller makes unique per run; no '/')
//   cancel_operation()                           -> 1; the running operation's statement gets no
//                                                   further attempt (call before end_...)
//   abort_operation()                            -> 1; as cancel_operation, for a job the user
//                                                   cancelled: end_backup then waits only a few
//                                                   seconds for the statement before it cuts the
//                                                   connection (a server that stopped answering)
//   end_backup()                                 -> the pipe backup's statement ended in time
//   syncdb(conn, dir, set, withDiff, withOptions, reserved, target, options)
//                                                -> restore from dir+set (and dir+set+"_diff")
//   syncdbpipe(conn, dir, set, withDiff, reserved, target, options)
//                                                -> backup sets written into the restore pipes
//
// Level: 1 full, any other value differential.

#ifdef __cplusplus
extern "C" {
#endif

#define DBPUMP_LIBRARY_NAME "libdbpump.so"

typedef int (*DbPumpStatusCallback)(const char* text, int context);

typedef int (*DbPumpSetCallbackStatusFn)(DbPumpStatusCallback callback, int context);
typedef const char* (*DbPumpGetLastErrorFn)(void);
typedef int (*DbPumpBackup2FileFn)(const char* connectionString, const char* path,
                                   const char* database, int level);
typedef int (*DbPumpIExecSqlFn)(const char* connectionString, const char* statement);
typedef int (*DbPumpBeginExecSqlInThreadFn)(const char* connectionString, const char* statement);
typedef int (*DbPumpEndExecSqlInThreadFn)(void);
typedef int (*DbPumpBackupFn)(const char* connectionString, const char* database, int level);
typedef int (*DbPumpBackupToPipeFn)(const char* connectionString, const char* database,
                                    int level, const char* pipeName);
typedef int (*DbPumpEndBackupFn)(void);
typedef int (*DbPumpCancelOperationFn)(void);
typedef int (*DbPumpAbortOperationFn)(void);
typedef int (*DbPumpSyncDbFn)(const char* connectionString, const char* directory,
                              const char* setName, int withDifferential, int withOptions,
                              int reserved, const char* targetDatabase, const char* options);
typedef int (*DbPumpSyncDbPipeFn)(const char* connectionString, const char* directory,
                                  const char* setName, int withDifferential, int reserved,
                                  const char* targetDatabase, const char* options);

#ifdef __cplusplus
}
#endif
