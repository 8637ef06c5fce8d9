#pragma once
// The task store: one INI file "<name>.job" per task in the tasks directory, mode 0600.
//
//   [task]     application, parameters, workingdirectory, comment, creator, accountname, flags,
//              created, triggercount
//   [triggerN] every field of TASK_TRIGGER (N = 0 .. triggercount-1)
//   [run]      mostrecentrun, exitcode, pid, pidstart, checked, starterror: written by the
//              runner; a save of the task's settings keeps them.
// Text values are written in double quotes with C escapes, so blanks at either end and line
// breaks survive. No password is ever stored: tasks run as the runner's user.
//
// Writers take the store lock (StoreLock), so a save of the settings and the runner's bookkeeping
// never undo each other, and two runners never start one run twice.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "standins/tasksched/SchedTime.h"
#include "standins/tasksched/TaskTypes.h"

namespace quendel {

// $QUENDEL_TASKS_DIR, else <data directory>/tasks in an installed tree, else
// $XDG_DATA_HOME/quendel/tasks, else ~/.local/share/quendel/tasks; with a trailing '/'. Read on
// every call.
std::string TasksDir();

// A task name without a trailing ".job" (any letter case).
std::string StripJobExtension(const std::string& name);
// A name can be a file name on every system the design knows: not empty, not "." or "..", no
// path separator, none of < > : " | ? * and no control characters, no trailing blank or dot.
bool IsValidTaskName(const std::string& name);

struct TaskRunState {
    std::optional<SchedTime> mostRecentRun;
    std::optional<int32_t> exitCode;
    pid_t pid = 0;                    // of the running instance; 0 when none runs
    unsigned long long pidStart = 0;  // its start time in clock ticks after boot (guards pid reuse)
    std::optional<SchedTime> checked;  // runner's last look at the task that started a run
    std::string startError;            // why the last start failed; empty after a good start
};

struct TaskRecord {
    std::string application;
    std::string parameters;
    std::string workingDirectory;
    std::string comment;
    std::string creator;
    std::string accountName;
    uint32_t flags = 0;
    std::vector<TASK_TRIGGER> triggers;
    std::optional<SchedTime> created;
    TaskRunState run;
};

bool LoadTaskFile(const std::string& path, TaskRecord* record);
std::string TaskFileText(const TaskRecord& record);
// Atomic replace; a new file gets mode 0600. False with errno set on failure.
bool WriteTaskFile(const std::string& path, const TaskRecord& record);

// Path of the existing task file of this name (the ".job" file whose name matches without regard
// to letter case, an exact match first); empty when there is none.
std::string FindTaskFile(const std::string& dir, const std::string& taskName);
// Names (with ".job") of all task files, sorted without regard to letter case.
std::vector<std::string> ListTaskFiles(const std::string& dir);

// The runner's latest pass over the store, kept in "<dir>/.taskrun.pass" so that the windows can
// tell whether anything starts the tasks: the time of the pass (the runner's clock) and the
// seconds until its next one.
struct RunnerPass {
    SchedTime time = 0;
    int intervalSeconds = 60;
};
bool WriteRunnerPass(const std::string& dir, const RunnerPass& pass);
std::optional<RunnerPass> ReadRunnerPass(const std::string& dir);

// Whether the recorded instance is still alive.
bool IsRunAlive(const TaskRunState& run);
// The start time of a process in clock ticks after boot (field 22 of /proc/PID/stat); 0 if gone.
unsigned long long ProcessStartTicks(pid_t pid);

// Exclusive lock of the tasks directory, held while the object lives (flock on
// "<dir>/.taskrun.lock", close-on-exec).
class StoreLock {
public:
    explicit StoreLock(const std::string& dir);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool Held() const { return fd_ >= 0; }
    // For a forked child: forget the descriptor without unlocking the parent's lock.
    void CloseInChild();

private:
    int fd_ = -1;
};

}  // namespace quendel
