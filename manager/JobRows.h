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

// A date-time as every list of the manager shows it: "yyyy-MM-dd HH:mm:ss".
QString DisplayDateTime(TDateTime value);

// The column texts of a row of the backup list: Job Name, Database, Level, Server, Destination
// Directory, Last Run Time, Job Status, Message.
QStringList BackupRowTexts(const SQLJOB_PARAM& job);
// The column texts of a row of the restore list: Job Name, Database, Server, Last Run Time,
// Job Status, Message.
QStringList RestoreRowTexts(const SQLJOB_PARAM& job);
// The full text of a row's cell where the column shows less (the Message column shows the first
// line of a failure); else the cell's text.
QString FullCellText(const SQLJOB_PARAM& job, const QString& shown, bool messageColumn);

// Why a failed run failed, read from its run log: the lines from the first one that reports a
// failure to the engine's last line (the line before the failed status line once the lines
// written after the engine -- frame lines, a restore's totals, the clean-ups -- are left out);
// the engine's last line alone when none reads as a failure; empty when the log has no failed
// status. The Message column shows its first line, the tooltip all of it.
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
