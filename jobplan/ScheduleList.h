#pragma once
// The scheduled tasks that run this installation's agent, as the "Scheduled Task" tab lists them,
// and the calls behind its buttons, without any window.
#include <string>
#include <vector>

#include "standins/tasksched/TaskScheduler.h"

namespace quendel::manager {

// One row of the task list.
struct TaskRow {
    std::string name;  // without its extension
    std::string type;  // "backup", "restore" or "drill"
    std::string job;   // the job name as the parameters hold it, quotes turned into blanks
    std::string information;
    std::string nextRun;
    std::string lastRun;
    std::string status;
    std::string creator;
    bool problem = false;  // a missed or failed run, or a start that failed: shown as a fault
};

struct TaskListing {
    std::vector<TaskRow> rows;
    bool enumerated = false;  // the listing got as far as the enumeration of tasks
    std::string error;        // the message of the call that ended the listing early; else empty
};

// The agent program of this installation: "Agent" in the program directory, unless a test named
// another program. The "Schedule" buttons make tasks that run it; the tab lists only those.
std::string AgentPath();
void SetAgentPathForTests(const std::string& path);

// The name with the text from its last dot on removed ("a.b.job" -> "a.b").
std::string StripExtension(const std::string& name);

// Splits "backup \"Sales\"" into type "backup" and job " Sales ". A quoted job name keeps its
// blanks. False (and both left empty) unless there are two words.
bool SplitParameters(const std::string& parameters, std::string* type, std::string* job);

// "%u-%u-%u %u:%02u" (year, month, day, hour, minute); empty when the year is 0.
std::string FormatRunTime(const SYSTEMTIME& time);

// "Ready", "Running", the not-scheduled text, or empty.
std::string TaskStatusText(HRESULT status);

// The status of a ready task whose runs did not happen or did not succeed, for the task as it is
// stored and the scheduler's clock `now`; empty when there is nothing to say: "Missed: ..." for a
// run that came due more than a runner's minute ago and was not started ("Missed run of <time>"), "Could not start: ..."
// and "Last run failed (exit code N)".
std::string RunProblemText(const TaskRecord& record, SchedTime now);

// Whether the task runner (taskrun) looks at the task store, and how to start it when it does not.
struct RunnerStatus {
    bool running = false;  // it made a pass within twice its interval (at least 3 minutes)
    std::string text;      // one line for the windows
};
// For the store in `tasksDir`; `taskrunPath` is the program named in the advice.
RunnerStatus TaskRunnerStatus(const std::string& tasksDir, SchedTime now,
                              const std::string& taskrunPath);
// taskrun in the program directory.
std::string TaskrunPath();

// Lists the tasks whose program is `agentPath` (letter case ignored). The first failing call after
// the enumeration ends the listing with its message; the rows read so far stay.
TaskListing ListAgentTasks(const TaskScheduler& scheduler, const std::string& agentPath);

// Index of the first name equal to `jobText` without its surrounding blanks, letter case ignored;
// -1 when there is none.
int FindJobIndex(const std::vector<std::string>& jobNames, const std::string& jobText);

// The names of the tasks of `agentPath` that run this job: the type word of its job type
// (TaskJobType), the job name equal to `jobName`, letter case ignored.
std::vector<std::string> JobTaskNames(const TaskScheduler& scheduler, const std::string& agentPath,
                                      int32_t jobtype, const std::string& jobName);

// The job type a task's type word names: "backup", "restore" or "drill" (JobTypeWord), letter
// case ignored; -1 for any other word (a task the agent refuses to run).
int32_t TaskJobType(const std::string& type);

// True when the row's type names the backup list ("backup", letter case ignored).
bool IsBackupType(const std::string& type);

}  // namespace quendel::manager
