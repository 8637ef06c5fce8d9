/*
 * Runs one locked pass over the task files. Each record is loaded, a run whose watcher is gone is
 * cleared, and NextRunAfter finds the first run after the last check. A due task is then either
 * skipped because it still runs, or started. A start forks a watcher in its own session, which
 * forks and execs the program and reports the pid or the failing stage over a pipe. The watcher
 * then waits and records the exit code through FinishRun. RunDaemon repeats passes and reaps
 * finished watchers.
 */
#include "standins/tasksched/Runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/FileUtil.h"
#include "core/Io.h"
#include "core/System.h"
#include "core/Wait.h"
#include "standins/tasksched/CommandLine.h"
#include "standins/tasksched/NextRun.h"
#include "standins/tasksched/TaskStore.h"

namespace quendel {
namespace {

long long MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The clock is monotonic, so the test clock built on it advances steadily even when the wall
    // clock is set.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What the watcher tells the runner about a start.
struct StartReport {
    pid_t pid;
    int stage;  // 0 started, 1 fork failed, 2 working directory, 3 exec
    // Holds an errno value when stage is not 0.
    int error;
    unsigned long long pidStart;
};

int WaitExitCode(pid_t pid) {
    int status = 0;
    // Retries when a signal interrupts the wait; any other failure gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A death by signal is reported as 128 plus the signal number, for example 137 for signal 9.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Runner::Runner(RunnerOptions options) : options_(std::move(options)) {
    if (options_.directory.empty()) options_.directory = TasksDir();
    // Paths are built as directory + file name, so the slash must be present.
    options_.directory = WithTrailingSlash(options_.directory);
    startMonotonicMs_ = MonotonicMs();
}

SchedTime Runner::Now() const {
    // Elapsed milliseconds are truncated to whole seconds.
    if (options_.fixedNow) return *options_.fixedNow + (MonotonicMs() - startMonotonicMs_) / 1000;
    return SchedulerNow();
}

void Runner::Log(const std::string& line) const {
    if (options_.log) options_.log(line);
}

void Runner::Error(const std::string& line) const {
    if (options_.error) options_.error(line);
}

PassResult Runner::RunPass() {
    PassResult result;
    const std::string& dir = options_.directory;
    // No tasks yet: the directory is made all the same, for the record of this pass.
    if (!DirectoryExists(dir) && !MakeDirectories(dir, 0700)) {
        Error("cannot make the task store " + dir + ": " + std::strerror(errno));
        result.ok = false;
        return result;
    }
    // The lock is held until the pass returns, so every load, start and write below happens under
    // it.
    StoreLock lock(dir);
    if (!lock.Held()) {
        Error("cannot lock the task store " + dir + ": " + std::strerror(errno));
        result.ok = false;
        return result;
    }
    const SchedTime now = Now();
    for (const std::string& file : ListTaskFiles(dir)) {
        const std::string path = dir + file;
        const std::string name = StripJobExtension(file);
        TaskRecord rec;
        if (!LoadTaskFile(path, &rec)) continue;
        bool dirty = false;
        // Decided once per task and used for the cleanup, the skip and the delete decision.
        const bool alive = IsRunAlive(rec.run);
        if (!alive && rec.run.pid != 0) {
            // The watcher is gone (killed or machine restarted): the run is over, its code unknown.
            rec.run.pid = 0;
            rec.run.pidStart = 0;
            dirty = true;
        }
        if (!rec.application.empty() && !(rec.flags & TASK_FLAG_DISABLED)) {
            // Uses the last check, else the creation time, else now; now makes nothing due in this
            // pass.
            const SchedTime seen = rec.run.checked ? *rec.run.checked : rec.created.value_or(now);
            std::optional<SchedTime> due = NextRunAfter(rec.triggers, rec.flags, seen);
            if (due && *due <= now) {
                // Set even when the run is skipped, so the next pass searches only after now.
                // Several missed runs therefore lead to at most one start.
                rec.run.checked = now;
                dirty = true;
                if (alive) {
                    Log("task " + name + " is still running; the run of " + FormatSchedTime(*due) +
                        " is skipped");
                } else {
                    Started s = Start(path, rec);
                    // Recorded for failed starts too, with the failure text kept in startError.
                    rec.run.mostRecentRun = now;
                    if (s.ok) {
                        rec.run.pid = s.pid;
                        rec.run.pidStart = s.pidStart;
                        rec.run.startError.clear();
                        result.started.push_back(name);
                        Log("started task " + name + " (pid " + std::to_string(s.pid) + ")");
                    } else {
                        rec.run.startError = s.error;
                        Error("cannot start task " + name + ": " + s.error);
                    }
                }
            } else if ((rec.flags & TASK_FLAG_DELETE_WHEN_DONE) && !alive &&
                       !NextRunAfter(rec.triggers, rec.flags, now)) {
                // Reached only when nothing is due, nothing runs and no run remains. The continue
                // skips the record write, since the file is gone.
                if (unlink(path.c_str()) == 0) {
                    result.deleted.push_back(name);
                    Log("deleted finished task " + name);
                }
                continue;
            }
        }
        if (dirty && !WriteTaskFile(path, rec))
            Error("cannot write task " + path + ": " + std::strerror(errno));
    }
    // Written on every pass that got the lock, stating the interval until the next pass.
    if (!WriteRunnerPass(dir, RunnerPass{now, options_.intervalSeconds}))
        Error("cannot record the pass in " + dir + ": " + std::strerror(errno));
    return result;
}

Runner::Started Runner::Start(const std::string& path, const TaskRecord& rec) {
    Started started;
    // Everything the child needs is made before forking.
    std::vector<std::string> args = SplitWindowsCommandLine(rec.parameters);
    args.insert(args.begin(), rec.application);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until execv.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string workDir = rec.workingDirectory;
    const std::string dir = options_.directory;

    int report[2];
    // Close-on-exec keeps the report pipe out of the task program.
    if (pipe2(report, O_CLOEXEC) != 0) {
        started.error = std::strerror(errno);
        return started;
    }
    const pid_t watcher = fork();
    if (watcher < 0) {
        started.error = std::strerror(errno);
        close(report[0]);
        close(report[1]);
        return started;
    }
    if (watcher == 0) {
        // The watcher: its own session, so the task outlives the runner and its terminal. The
        // store lock's descriptor is close-on-exec and shared with the runner: closing our copy
        // leaves the runner's lock in place.
        close(report[0]);
        // Leaves the watcher only stdio and the report pipe, so the task inherits no other
        // descriptors from the runner.
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != report[1]) close(fd);
        }
        setsid();
        StartReport r{};
        int execError[2];
        // This pipe tells exec failure from success. A successful execv closes the write end
        // through close-on-exec, so the watcher reads end-of-file. A failure sends the stage and
        // errno instead.
        if (pipe2(execError, O_CLOEXEC) != 0) {
            r.stage = 1;
            r.error = errno;
            WriteAll(report[1], &r, sizeof r);
            _exit(0);
        }
        const pid_t child = fork();
        if (child == 0) {
            close(execError[0]);
            int fail[2] = {0, 0};
            // Standard input, output and error all go to /dev/null. A descriptor of 2 or below is
            // already one of them and is left open.
            int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                dup2(devnull, 0);
                dup2(devnull, 1);
                dup2(devnull, 2);
                if (devnull > 2) close(devnull);
            }
            if (!workDir.empty() && chdir(workDir.c_str()) != 0) {
                fail[0] = 2;
                fail[1] = errno;
            } else {
                execv(argv[0], argv.data());
                fail[0] = 3;
                fail[1] = errno;
            }
            WriteAll(execError[1], fail, sizeof fail);
            // Exits with 127 after a failed start.
            _exit(127);
        }
        // The watcher must drop its own write end, or the read below would never see end-of-file
        // after a successful exec.
        close(execError[1]);
        if (child < 0) {
            r.stage = 1;
            r.error = errno;
            WriteAll(report[1], &r, sizeof r);
            _exit(0);
        }
        int fail[2] = {0, 0};
        // True only when the child wrote a failure; end-of-file means execv succeeded.
        const bool failed = ReadExactly(execError[0], fail, sizeof fail);
        close(execError[0]);
        r.pid = child;
        if (failed) {
            r.stage = fail[0];
            r.error = fail[1];
            WriteAll(report[1], &r, sizeof r);
            // Reaps the child that failed to start.
            WaitExitCode(child);
            _exit(0);
        }
        r.pidStart = ProcessStartTicks(child);
        // Reported before waiting, so the runner's pass goes on while the task runs.
        WriteAll(report[1], &r, sizeof r);
        close(report[1]);
        const int code = WaitExitCode(child);
        // The watcher holds a copy of this Runner, so Now() continues the same clock, including a
        // fixed test start.
        FinishRun(dir, path, child, code, Now());
        _exit(0);
    }
    close(report[1]);
    StartReport r{};
    // A watcher that dies before writing leaves a short read, which is treated as stage 1 with
    // EPIPE.
    if (!ReadExactly(report[0], &r, sizeof r)) {
        r.stage = 1;
        r.error = EPIPE;
    }
    close(report[0]);
    // Stage 0 is success; stages 2 and 3 name the directory or the program; 1 and anything else
    // give a generic message.
    switch (r.stage) {
        case 0:
            started.ok = true;
            started.pid = r.pid;
            started.pidStart = r.pidStart;
            break;
        case 2:
            started.error = "working directory " + workDir + ": " + std::strerror(r.error);
            break;
        case 3:
            started.error = rec.application + ": " + std::strerror(r.error);
            break;
        default:
            started.error = std::string("cannot start a process: ") + std::strerror(r.error);
    }
    return started;
}

void Runner::RunDaemon(int intervalSeconds, const std::atomic<bool>& stop) {
    // Stored so that each pass record states the daemon's interval.
    options_.intervalSeconds = intervalSeconds;
    while (!stop) {
        RunPass();
        // Collect finished watchers.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        // Finished watchers were collected above without blocking. stop is also WaitFor's
        // predicate.
        WaitFor(
            int64_t{intervalSeconds} * 1000, [&] { return stop.load(); }, 100);
    }
}

void FinishRun(const std::string& directory, const std::string& path, pid_t pid, int exitCode,
               SchedTime now) {
    StoreLock lock(directory);
    TaskRecord rec;
    if (!LoadTaskFile(path, &rec)) return;
    // A different pid means a pass already cleared this run or a newer run started, so the record
    // is left alone.
    if (rec.run.pid != pid) return;
    rec.run.pid = 0;
    rec.run.pidStart = 0;
    rec.run.exitCode = exitCode;
    // Same deletion rule as a pass, checked at the time the run ends.
    if ((rec.flags & TASK_FLAG_DELETE_WHEN_DONE) && !NextRunAfter(rec.triggers, rec.flags, now)) {
        unlink(path.c_str());
        return;
    }
    WriteTaskFile(path, rec);
}

}  // namespace quendel
