#pragma once
// The runner of the task store: starts every task that has come due since its last look, in its
// working directory with its parameters split as a Windows command line, and keeps the run's
// bookkeeping in the task file (run time, pid while it runs, exit code). A task flagged
// TASK_FLAG_DELETE_WHEN_DONE is deleted once it has no more runs and none is running.
//
// A run is due when the task's first run after the runner's last look at it (or after the task
// was made) is not later than now; missed runs are made up by one start. The store lock is held
// for a whole pass, so two runners never start one run twice. A task still running when its next
// run comes due is not started a second time.
//
// Each start forks a small watcher process that starts the program, waits for it and records its
// exit code, so a one-pass runner (from cron) returns at once. Every pass is recorded
// (WriteRunnerPass), so the windows can say whether a runner is at work. Because it forks, RunPass belongs in
// a single-threaded process (taskrun).
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "standins/tasksched/SchedTime.h"
#include "standins/tasksched/TaskStore.h"

namespace quendel {

struct RunnerOptions {
    std::string directory;  // the tasks directory; empty: TasksDir()
    std::optional<SchedTime>
        fixedNow;  // the runner's clock at its start (tests); runs on from there
    std::function<void(const std::string&)> log;    // progress lines; may be empty
    std::function<void(const std::string&)> error;  // failure lines; may be empty
    int intervalSeconds = 60;  // until the next pass, as the pass record states it (cron: 60)
};

struct PassResult {
    bool ok = true;                    // false when the store could not be locked
    std::vector<std::string> started;  // task names started in this pass
    std::vector<std::string> deleted;  // delete-when-done tasks removed
};

class Runner {
public:
    explicit Runner(RunnerOptions options);
    // The runner's clock: the fixed start time plus the time passed since, or SchedulerNow().
    SchedTime Now() const;
    PassResult RunPass();
    // Passes every intervalSeconds (a designed wait, scaled by QUENDEL_TIME_SCALE) until *stop.
    void RunDaemon(int intervalSeconds, const std::atomic<bool>& stop);

private:
    struct Started {
        bool ok = false;
        pid_t pid = 0;
        unsigned long long pidStart = 0;
        std::string error;
    };
    Started Start(const std::string& path, const TaskRecord& record);
    void Log(const std::string& line) const;
    void Error(const std::string& line) const;

    RunnerOptions options_;
    long long startMonotonicMs_ = 0;
};

// Records the end of a run: the exit code, no pid; deletes a delete-when-done task with no more
// runs. Does nothing when the task is gone or records another run's pid.
void FinishRun(const std::string& directory, const std::string& path, pid_t pid, int exitCode,
               SchedTime now);

}  // namespace quendel
