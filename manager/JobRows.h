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
// The last drill run of a drill job as its run record tells it (drillresult), or as far as the
// job's status tells it when there is no record of that run.
struct DrillOutcome {
    QString verdict;      // "PASS", "FAIL", "SKIPPED", or empty when the job never ran
    QString step;         // FAIL: the failing step ("check failed", ...)
    QString reason;       // why it failed or was skipped
    QString point;        // the point in time restored to
    QStringList sets;     // the sets restored
    double restoreSeconds = -1;  // the measured restore time; < 0 when not measured
};
// The outcome a drillresult text holds; an empty verdict when it is not one.
DrillOutcome ParseDrillResult(const std::string& json);
// The outcome of the job's last run: its drillresult when that agrees with the job's status
// (a SKIPPED result also with Failed: the drill requires a pass), else the status alone
// (Succeeded: PASS, Failed: FAIL, Skipped: SKIPPED).
DrillOutcome LastDrillOutcome(const SQLJOB_PARAM& job);

// What the verdict column of a drill row shows, and the status whose colours it takes: "PASS"
// (Succeeded), "FAIL: <step>" (Failed), "SKIPPED: <why>" (Skipped, never shown as a success),
// "Running...", "Interrupted" (a run that never recorded its end: Failed), or nothing.
// runState is the agent's run state of the job ("interrupted", ...; agent::RunFacts::state
// as ReadRunFacts gives it), runStart its start.
struct DrillVerdict {
    QString text;
    int32_t status = kStatusNewJob;
};
DrillVerdict DrillVerdictOf(const SQLJOB_PARAM& job, const std::string& runState, TDateTime runStart);

// A measured time as the drill list shows it: "8.4 s", "2 min 05 s", "1 h 02 min"; "" below 0.
QString DurationText(double seconds);

// The tooltip of the verdict cell: the point restored to, the sets, the restore time, the reason
// (one line each, those known).
QString DrillDetailText(const DrillOutcome& outcome);

// The column texts of a row of the drill list: Job Name, Backup Job, Point, Last Run Time,
// Last Verdict, Restore Time, Message.
QStringList DrillRowTexts(const SQLJOB_PARAM& job, const DrillVerdict& verdict);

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
// a job whose last run failed gets that run's error as its message; a drill job gets the
// drillresult of its newest run record.
// False when the list query failed; what was loaded before a failure stays in *jobs.
bool LoadJobs(Tdm& dm, int32_t jobtype, std::vector<std::unique_ptr<SQLJOB_PARAM>>* jobs);

// Whether a job name is already in a list (letter case ignored); its index or -1.
int FindJobName(const QStringList& names, const QString& name);

}  // namespace quendel::manager
