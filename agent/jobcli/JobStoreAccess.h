#pragma once
// Opening the job store for a command and finding a job by name, whatever its kind.
#include <string>
#include <vector>

#include "core/Status.h"
#include "jobstore/FileSets.h"
#include "jobstore/JobParam.h"
#include "jobstore/Tdm.h"

namespace quendel::jobcli {

// Opens coredata.dl_ of the data directory (made when missing), its failures printed to standard
// error.
bool OpenJobStore(Tdm& dm);
// Loads the job of that name as the manager does (encryptpwd in its stored form). An error when
// there is no such job (the message says so) or the store cannot be read (an empty message: the
// store's own failure went to standard error).
Status FindJob(Tdm& dm, const std::string& name, SQLJOB_PARAM* job);
// Whether a job of the other kind already has the name (job names are unique across kinds: the
// agent is started with a name alone).
bool NameTakenByOtherKind(Tdm& dm, const std::string& name, int32_t jobtype);

// A new restore job from the words NAME DATABASE TARGETDB (at least three).
SQLJOB_PARAM NewRestoreJob(const std::vector<std::string>& words);
// Stores a restore job with its steps (in place of the job of that name), prints what was
// saved and answers the exit status.
int StoreRestoreJob(SQLJOB_PARAM& job, const std::vector<FILESET_STEP>& steps);

}  // namespace quendel::jobcli

namespace quendel::jobcli {
// Where a job's sets go, for people: the directory, or "depot://USER@HOST:PORT/DIR".
std::string DestinationText(const SQLJOB_PARAM& job);
}  // namespace quendel::jobcli
