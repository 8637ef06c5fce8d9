#pragma once
// Run records (table job) and stored run logs (table logs): the writers and the fixed queries
// the agent and the manager use, so that no caller writes SQL. Text values are quoted safely.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jobstore/JobParam.h"
#include "jobstore/Tdm.h"

namespace quendel {

// ---- run records (table job) ----

// Inserts a run record made from the job: jobname, jobtype, backuplevel, databasename,
// localmachine, remotehost, port, username, [password], destdir, lastruntime, lastendtime,
// status, the three lists, backupset, newdbfilelocation, changedbname, newdbname, autodelete,
// keepdays. The compression and encryption columns stay NULL.
bool AddRunRecord(Tdm& dm, const SQLJOB_PARAM& job);
// Removes the run records of one backup set file (import, before re-adding its record).
bool DeleteRunRecordsOfBackupSet(Tdm& dm, const std::string& backupset);
// The full-backup run records of a database (agent, before a differential backup); none when
// the query fails.
std::unique_ptr<TQuery> QueryFullBackupRecords(Tdm& dm, const std::string& databasename);
// Removes run records whose lastruntime is before the cut-off (housekeeping).
bool PurgeRunRecords(Tdm& dm, TDateTime before);
// The databases that have backup run records (restore job editor); false on failure.
bool ListBackedUpDatabases(Tdm& dm, std::vector<std::string>* names);
// The backup run records of a database, oldest first (restore job editor).
std::unique_ptr<TQuery> QueryBackupSets(Tdm& dm, const std::string& databasename);
// The run records of one job name, oldest first (agentjob info).
std::unique_ptr<TQuery> QueryRunRecordsOfJob(Tdm& dm, const std::string& jobname);
// Changes the directory of one run record (restore job editor, moved backup set).
bool UpdateRunRecordDestDir(Tdm& dm, int32_t id, const std::string& destdir);
// The database and source file list of every backup run record (which files belong to which
// database, as far as the recorded backups say).
std::unique_ptr<TQuery> QueryRecordedSourceFiles(Tdm& dm);

// ---- stored run logs (table logs) ----

// Stores the run log file as a logs row: id Crc32 of the log date's "yyyy-mm-dd hh:mm:ss",
// the file's bytes unchanged. Nothing is stored (false) when the file does not exist.
bool StoreRunLog(Tdm& dm, const std::string& jobname, int32_t jobtype, TDateTime logdate,
                 const std::string& logFilePath);
// The id a stored log of that date gets.
int32_t StoredLogId(TDateTime logdate);
// Removes stored logs older than the cut-off (housekeeping).
bool PurgeStoredLogs(Tdm& dm, TDateTime before);
// The job names that have stored logs, each once: backup jobs (jobtype 0) or all others.
bool ListLogJobNames(Tdm& dm, bool backupJobs, std::vector<std::string>* names);

struct STOREDLOG_ENTRY {
    int32_t id = 0;
    TDateTime logdate = 0;
};
// The stored logs of a job name (either type), newest first.
bool ListStoredLogs(Tdm& dm, const std::string& jobname, std::vector<STOREDLOG_ENTRY>* entries);
// The content of a stored log (the first row with that id); false when there is none.
bool ReadStoredLog(Tdm& dm, int32_t id, std::string* content);

}  // namespace quendel
