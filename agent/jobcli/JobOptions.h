#pragma once
// The options that set the fields of a job, shared by the commands that create and change jobs.
// Every value is checked while it is read; CheckJobComplete then checks what only the whole job
// can tell (a cipher without a password, mail without a server). Passwords come from files.
#include <string>

#include "agent/jobcli/CliValues.h"
#include "jobstore/JobParam.h"

namespace quendel::jobcli {

// Longest texts the job store keeps (column sizes of jobres).
constexpr size_t kMaxJobName = 50;
constexpr size_t kMaxDatabaseName = 50;
constexpr size_t kMaxHostName = 50;
constexpr size_t kMaxUserName = 50;
constexpr size_t kMaxStoragePassword = 50;
constexpr size_t kMaxMailSubject = 250;

// Which options a command takes.
enum OptionGroup : unsigned {
    kBackupOptions = 1,   // level, compression, encryption, logical names, retention, destdir
    kStorageOptions = 2,  // --depot, --local, --storage-password-file
    kMailOptions = 4,     // --mail..., --no-mail
};

// Applies the option at the cursor (and its values) to the job. *taken says whether it was one
// of the groups (when not, the cursor is left on it); an error when a value is refused.
Status ApplyJobOption(ArgCursor& args, unsigned groups, SQLJOB_PARAM& job, bool* taken);

// The checks that need the whole job: names and sizes within the store's limits, an encrypted
// job has a password, a storage-server job has its password, mail has a server, a sender and
// recipients. An error with the first problem.
Status CheckJobComplete(const SQLJOB_PARAM& job);

// The usage lines of the option groups, for --help.
std::string JobOptionsUsage(unsigned groups);

}  // namespace quendel::jobcli
