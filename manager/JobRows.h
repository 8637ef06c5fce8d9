#pragma once
// What the job lists and the log tree show, worked out without a window.
#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "jobstore/JobParam.h"
#include "jobstore/Tdm.h"

namespace quendel::manager {

// A date-time in the system's short date and long time format.
QString DisplayDateTime(TDateTime value);

// The column texts of a row of the backup list: Job Name, Database, Level, Server, Destination
// Directory, Last Run Time, Job Status, Message.
QStringList BackupRowTexts(const SQLJOB_PARAM& job);
// The column texts of a row of the restore list: Job Name, Database, Server, Last Run Time,
// Job Status, Message.
QStringList RestoreRowTexts(const SQLJOB_PARAM& job);

// The error that ended a failed run, read from its run log: the last line before the failed
// status line; empty when the log has none.
std::string LastRunError(const std::string& log);
// The same from the newest stored log of the job.
std::string LastRunError(Tdm& dm, const std::string& jobname);

// Every job of one type, in the order the store returns them, each loaded with its typed loader;
// a job whose last run failed gets that run's error as its message.
// False when the list query failed; what was loaded before a failure stays in *jobs.
bool LoadJobs(Tdm& dm, int32_t jobtype, std::vector<std::unique_ptr<SQLJOB_PARAM>>* jobs);

// Whether a job name is already in a list (letter case ignored); its index or -1.
int FindJobName(const QStringList& names, const QString& name);

}  // namespace quendel::manager
