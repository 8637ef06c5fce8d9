#pragma once
// Copies of a restore's target database, taken before a restore of several sets over an existing
// database, and the records that keep each copy until the restore it guards has finished.
//
// The copy alone does not say whether it is still needed: a run killed after the full set went
// in leaves the database RESTORING, and only the copy holds what it held before. So once the
// copy is complete, and before the first set goes in, the run writes a record of it to
// restorecopy/ of the data directory ("<job id>_<pid>_<tick>.guard", mode 0600, on disk before
// the restore starts). The record goes only when the restore has finished: successfully, or with
// the copy put back (or nothing to put back). A copy without a record is one that was never
// relied on (its run ended while it was made) and may go once its run has ended.
//
// Records of runs that have ended (killed) are settled by the next restore run of the same job
// or over the same database, or by "agentjob restore --recover JOB": the copy is put back while
// the database is not ONLINE; an ONLINE database holds either what it held before or the whole
// restore, and the copy goes. When a copy cannot be put back it is kept, and so is its record.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/Status.h"

namespace quendel::sql {
class SqlConnection;
}

namespace quendel::agent {

using LogLine = std::function<void(const std::string& line)>;

struct RestoreCopy {
    int jobId = 0;
    long pid = 0;              // the run that took the copy
    std::string jobName;       // for the lines that tell the operator what to run
    std::string database;      // the restore's target
    std::string serverPath;    // the copy as SQL Server reads it
    std::string agentPath;     // the same file as the agent reaches it
    std::string recordPath;    // set by RecordRestoreCopy / ReadRestoreCopies
};

// Writes the record of a complete copy (with this process as its run). Fails, with the reason,
// when it is not on disk.
Status RecordRestoreCopy(RestoreCopy* copy);
// Removes the record, then the copy (a copy left without its record by a kill in between is
// one nobody relies on any more).
void DropRestoreCopy(const RestoreCopy& copy);
// Every record in restorecopy/, of running and of ended runs.
std::vector<RestoreCopy> ReadRestoreCopies();
// The agent paths of every recorded copy: never removed as leftovers.
std::set<std::string> RecordedCopyPaths();

// The state of a database as sysdatabases tells it.
enum class DbState { kMissing, kOnline, kRestoring, kUnknown };
DbState DatabaseState(sql::SqlConnection& conn, const std::string& database);
// RESTORE ... FROM DISK=copy WITH REPLACE, RECOVERY; fails with SQL Server's reason.
Status PutBackCopy(sql::SqlConnection& conn, const std::string& database,
                   const std::string& serverPath);

// Settles the records that ended runs left of the job jobId (any database), and of the
// database `database` (any job; empty for none). Each step goes to log with the database and the
// copy. True when none is left unsettled (nothing stands in the way of a new restore).
[[nodiscard]] bool RecoverInterruptedRestores(const std::string& dbconn, int jobId,
                                              const std::string& database, const LogLine& log);

// Files "<prefix><pid>_<number>...<.bak>" in dir (`numbers` numbers, the pid first; the
// prefix ends in "_", an empty prefix takes any name) whose run has ended and that no record
// names: removed, each with a line to log. The files of other databases sharing the directory
// are told apart by the prefix.
void RemoveFilesOfEndedRuns(const std::string& dir, const std::string& prefix, int numbers,
                            const LogLine& log);

}  // namespace quendel::agent
