#pragma once
// What the scheduler knows of the runs of each task that starts this installation's agent: its
// job, its triggers, the next run, the last start and its exit code, and a run that came due and
// did not start (the machine was off, the runner stopped). The one place these facts are worked
// out: agentjob's schedule list and info, the agent's note of runs missed since its job's last
// run, and the metrics read them here.
#include <optional>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "standins/tasksched/SchedTime.h"
#include "standins/tasksched/TaskScheduler.h"

namespace quendel::manager {

// A run that has not started this long after its time is missed (the runner looks every
// minute; a machine under load may start it a little late).
constexpr SchedTime kMissedAfterSeconds = 5 * 60;

struct ScheduledRun {
    std::string task;  // the task's name
    std::string type;  // "backup", "restore" or "drill"
    std::string job;   // the job's name, without surrounding blanks
    std::string information;  // the triggers as text ("At 1:30 every day, ...")
    std::vector<TASK_TRIGGER> triggers;
    bool disabled = false;
    std::optional<SchedTime> created;
    std::optional<SchedTime> nextRun;    // none when no trigger fires again
    std::optional<SchedTime> lastRun;    // the runner's last start of the task
    std::optional<int32_t> exitCode;     // of the last run that ended
    bool running = false;
    std::string startError;              // why the last start failed
    std::optional<SchedTime> missed;     // the time of a run that came due and did not start
};

struct ScheduledRunListing {
    std::vector<ScheduledRun> runs;
    std::string error;  // why the listing ended early; empty when it did not
};

// The tasks whose program is agentPath, as at `now` (the scheduler's clock).
ScheduledRunListing ListScheduledRuns(const TaskScheduler& scheduler, const std::string& agentPath,
                                      SchedTime now);

// A scheduler time as the job store's date-time value (both local wall-clock time), and back.
TDateTime DateTimeOfSchedTime(SchedTime time);
SchedTime SchedTimeOfDateTime(TDateTime value);

// The times in (after, before] at which the triggers fired, oldest first, at most `limit` of
// them.
std::vector<SchedTime> DueTimesBetween(const std::vector<TASK_TRIGGER>& triggers, uint32_t flags,
                                       SchedTime after, SchedTime before, size_t limit = 100);

}  // namespace quendel::manager
