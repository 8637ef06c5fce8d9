#pragma once
// Loading and saving job definitions (table jobres). Every function reports a failing
// statement through the Tdm's error sink and answers false or none.
#include <memory>
#include <string>
#include <vector>

#include "jobstore/JobParam.h"
#include "jobstore/Tdm.h"

namespace quendel {

// Manager: load the backup (restore) job of that name; false when the query fails or there is
// no such job. encryptpwd stays in its stored key text form (a long key text read from table
// jobkey, where the job's row names it).
bool LoadBackupJob(Tdm& dm, SQLJOB_PARAM& job, const std::string& jobname);
bool LoadRestoreJob(Tdm& dm, SQLJOB_PARAM& job, const std::string& jobname);
bool LoadDrillJob(Tdm& dm, SQLJOB_PARAM& job, const std::string& jobname);
// Agent: load the job of that name, of any type; a backup job's encryptpwd is decoded to the
// plain password.
bool LoadJob(Tdm& dm, SQLJOB_PARAM& job, const std::string& jobname);

// Save the job into jobres. With keepId false the id becomes JobIdOfName(jobname); with keepId
// true *id is used as given. A row with that id is updated, else one is inserted. A new job
// (keepId false) whose id is held by a job of another name or type is refused ("A job with the
// same id already exists: ..." to the sink); the other job is never overwritten. On success
// *id and job.id hold the id used. encryptpwd is written as held (the stored key text); a long key
// text, too long for the column, goes to table jobkey and the column names its row.
bool SaveBackupJob(Tdm& dm, SQLJOB_PARAM& job, int32_t* id, bool keepId);
bool SaveRestoreJob(Tdm& dm, SQLJOB_PARAM& job, int32_t* id, bool keepId);
// A drill job's row (jobtype becomes kDrillJob).
bool SaveDrillJob(Tdm& dm, SQLJOB_PARAM& job, int32_t* id, bool keepId);
// Agent, after a run: saves a job loaded with LoadJob under its own id, re-encoding a backup
// job's plain encryptpwd into the stored key text first (the record keeps the plain one; an
// empty password stays the empty text).
bool SaveRunJob(Tdm& dm, SQLJOB_PARAM& job);

// Every job row of one type (all columns), in table order ("select * from jobres where
// jobtype = %d"); none on failure.
std::unique_ptr<TQuery> QueryJobs(Tdm& dm, int32_t jobtype);
// The names of the jobs of one type, in table order; false on failure.
bool ListJobNames(Tdm& dm, int32_t jobtype, std::vector<std::string>* names);
// Deletes the job row ("delete from jobres where id = %d "); run records, file sets and stored
// logs stay.
bool DeleteJob(Tdm& dm, int32_t id);

}  // namespace quendel
