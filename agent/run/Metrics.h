#pragma once
// Metrics for monitoring: a Prometheus text file (the format node_exporter's textfile collector
// reads) with the state of every backup job, written atomically into the directory that
// agentsetting.ini [metrics] dir names, after each run and by "agentjob metrics".
//
// Per backup job and database (labels backup_job, database; "job" is Prometheus's own label):
// the time of the last success, the last result, its duration, the bytes of the newest set,
// the sets at the destination and the oldest of them; per scheduled task of the job (label task)
// the last start, its exit code, the next run and whether a due run did not start; the last check
// of the job's stored sets (agentjob verify: when, and how many sets were sound, failed or could
// not be checked). Times are
// Unix seconds, sizes bytes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/run/SetInventory.h"
#include "agent/run/VerifyResults.h"
#include "core/Status.h"
#include "jobstore/JobParam.h"
#include "jobstore/Tdm.h"

namespace quendel::agent {

// One scheduled task that runs a job.
struct TaskFacts {
    std::string task;
    std::optional<int64_t> lastStart;     // Unix seconds
    std::optional<int32_t> lastExitCode;  // of the last run that ended
    std::optional<int64_t> nextRun;       // none when it never runs again
    // A due time after the last start (or the task's creation) that passed without a start:
    // the machine was off, the runner stopped (jobplan/ScheduledRuns.h).
    std::optional<int64_t> missedSince;
    bool running = false;
};

struct JobFacts {
    std::string job;
    std::string database;
    std::string destination;               // as agentjob shows it (folder, depot://..., s3://...)
    std::optional<int64_t> lastSuccess;    // end of the newest successful run
    std::optional<int64_t> lastStart;      // start of the last run, whatever its result
    std::optional<double> lastDuration;    // seconds of the last run that ended
    std::string lastResult = "none";       // one of kResultWords
    std::optional<int64_t> lastFailure;    // start of the last run that failed or was interrupted
    std::optional<uint64_t> lastRunBytes;  // what the last run took from SQL Server
    bool destinationRead = false;          // the destination could be listed
    std::string destinationError;          // why not
    uint64_t sets = 0;                     // valid sets of the job's database at the destination
    std::optional<int64_t> oldestSet;      // last write of the oldest of them
    std::optional<uint64_t> newestSetBytes;  // size of the newest of them
    std::vector<TaskFacts> tasks;
    std::optional<VerifyFacts> verify;     // the last check of its stored sets (agentjob verify)
};

// The result words of quendel_backup_last_result, one of which is 1: "interrupted" is a run that
// started and never recorded its end (the agent killed, the machine stopped).
inline constexpr const char* kResultWords[] = {"succeeded", "failed",      "cancelled",
                                               "running",   "interrupted", "none"};
// The word of a job's last status as the job store keeps it (kStatus...).
const char* ResultWord(int32_t status);

// The text of the metrics file for these jobs, written at `now` (Unix seconds).
std::string PrometheusText(const std::vector<JobFacts>& jobs, int64_t now);

// The last drill of a drill job (labels drill_job, backup_job, database).
struct DrillJobFacts {
    std::string drillJob;
    std::string backupJob;
    std::string database;
    std::string verdict = "none";           // one of kDrillVerdictWords
    std::optional<int64_t> lastDrill;       // end of the last drill
    std::optional<int64_t> lastPass;        // end of the newest drill that passed
    std::optional<double> restoreSeconds;   // the last drill's measured recovery time
};
// The verdict words of quendel_drill_last_verdict, one of which is 1.
inline constexpr const char* kDrillVerdictWords[] = {"pass", "fail", "skipped", "none"};
// The drill jobs of the store, from their run state.
std::vector<DrillJobFacts> GatherDrillFacts(Tdm& dm);
// Their families of the metrics text (appended to PrometheusText's).
std::string PrometheusDrillText(const std::vector<DrillJobFacts>& drills);

// A label value in the text format: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(const std::string& value);

// Lists the set files at a job's destination (folder, storage server or S3 prefix).
using SetLister = std::function<Status(const SQLJOB_PARAM& job, std::vector<SetFile>* files)>;
// The lister for folders and S3 prefixes; a storage server's goes through `depot`.
SetLister DestinationLister(SetLister depot);

// The destination as the operator's tools show it.
std::string DestinationText(const SQLJOB_PARAM& job);

// The facts of every backup job of the store: its runs from the agent's run state (runstate/),
// else the job store; its tasks from the task store (those that run this installation's Agent).
std::vector<JobFacts> GatherJobFacts(Tdm& dm, const SetLister& list);

// [metrics] dir of agentsetting.ini, with a trailing '/'; empty when none is set.
std::string MetricsDir();
// The file in it.
inline constexpr const char* kMetricsFileName = "quendel.prom";

// Writes the text as dir/quendel.prom: a temporary file in dir (a name the collector skips),
// synced and renamed over the old one, so a reader sees the old file or the new one, whole.
// The file is mode 0644: node_exporter runs as a user of its own.
Status WriteMetricsFile(const std::string& dir, const std::string& text);

class RunContext;
// The destination lister of a run: a storage server listed through the run's storage client.
SetLister RunDestinationLister(RunContext& run);
// After a run: when [metrics] dir is set, the facts of every backup job into the metrics file
// (a storage server listed through the run's storage client); a failure goes to the run log.
void WriteRunMetrics(RunContext& run);

}  // namespace quendel::agent
