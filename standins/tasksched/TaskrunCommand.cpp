/*
 * Parses the taskrun command line into RunnerOptions. It then prints the task list, runs one
 * Runner pass, or runs the daemon loop until a signal sets the shared stop flag. Progress lines go
 * to stdout only with --verbose or --daemon, and errors always go to stderr. The Runner is built
 * before the list is printed, so the listing uses the runner's clock, including --now.
 */
#include "standins/tasksched/TaskrunCommand.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standins/tasksched/NextRun.h"
#include "standins/tasksched/Runner.h"
#include "standins/tasksched/TaskScheduler.h"
#include "standins/tasksched/TriggerText.h"

namespace quendel {
namespace {

// Set by the signal handler and polled by RunDaemon; it is atomic so the loop sees the handler's
// write.
std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop = true;
}

// Statuses not listed here, such as has-not-run, print as an empty column.
const char* StatusText(HRESULT status) {
    switch (status) {
        case SCHED_S_TASK_READY:
            return "ready";
        case SCHED_S_TASK_RUNNING:
            return "running";
        case SCHED_S_TASK_DISABLED:
            return "disabled";
        case SCHED_S_TASK_NO_MORE_RUNS:
            return "no more runs";
        case SCHED_S_TASK_NOT_SCHEDULED:
            return "not scheduled";
        default:
            return "";
    }
}

// One line per task: name, status, next run, last run, last exit code, schedule.
int List(const RunnerOptions& options, SchedTime now) {
    // --dir overrides the store location; otherwise TasksDir decides.
    TaskScheduler scheduler(options.directory.empty() ? TasksDir() : options.directory);
    for (const std::string& file : ListTaskFiles(scheduler.Directory())) {
        std::unique_ptr<Task> task;
        // A file that fails to activate is skipped, and the listing goes on.
        if (scheduler.Activate(file, &task) != S_OK) continue;
        const TaskRecord& rec = task->Record();
        std::optional<SchedTime> next = NextRunAfter(rec.triggers, rec.flags, now);
        std::string schedule;
        for (const TASK_TRIGGER& t : rec.triggers)
            schedule += (schedule.empty() ? "" : "; ") + TriggerString(t);
        std::printf("%s\t%s\tnext %s\tlast %s\texit %s\t%s\n", task->Name().c_str(),
                    StatusText(TaskStatusAt(rec, now)), next ? FormatSchedTime(*next).c_str() : "-",
                    rec.run.mostRecentRun ? FormatSchedTime(*rec.run.mostRecentRun).c_str() : "-",
                    rec.run.exitCode ? std::to_string(*rec.run.exitCode).c_str() : "-",
                    schedule.c_str());
    }
    return 0;
}

int Usage(FILE* to = stderr) {
    std::fprintf(to,
                 "usage: taskrun [--daemon] [--interval SECONDS] [--now \"yyyy-mm-dd hh:mm:ss\"] "
                 "[--dir DIR] [--verbose] [--list]\n"
                 "  Starts the scheduled tasks that have come due since its last look (one pass,\n"
                 "  or every --interval seconds with --daemon); the tasks live in --dir, else\n"
                 "  $QUENDEL_TASKS_DIR, else (installed) <data directory>/tasks, else\n"
                 "  $XDG_DATA_HOME/quendel/tasks.\n");
    // 0 when help was asked for on stdout, 2 for a wrong command line on stderr.
    return to == stdout ? 0 : 2;
}

}  // namespace

int TaskrunMain(int argc, char** argv) {
    RunnerOptions options;
    bool daemon = false, verbose = false, list = false;
    int interval = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last falls through to Usage.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            return Usage(stdout);
        } else if (arg == "--daemon") {
            daemon = true;
        } else if (arg == "--list") {
            list = true;
        } else if (arg == "--verbose" || arg == "-v") {
            verbose = true;
        } else if (arg == "--interval" && hasValue) {
            // atoi gives 0 for text that is not a number, so such values are rejected along with
            // negatives.
            interval = std::atoi(argv[++i]);
            if (interval <= 0) return Usage();
        } else if (arg == "--now" && hasValue) {
            SchedTime t;
            if (!ParseSchedTime(argv[++i], &t)) {
                std::fprintf(stderr, "taskrun: not a date and time: %s\n", argv[i]);
                return 2;
            }
            options.fixedNow = t;
        } else if (arg == "--dir" && hasValue) {
            options.directory = argv[++i];
        } else {
            return Usage();
        }
    }
    if (verbose || daemon) {
        options.log = [](const std::string& line) {
            std::printf("taskrun: %s\n", line.c_str());
            std::fflush(stdout);
        };
    }
    options.error = [](const std::string& line) {
        std::fprintf(stderr, "taskrun: %s\n", line.c_str());
    };
    Runner runner(options);
    if (list) return List(options, runner.Now());
    // One pass: exit 0 when it succeeded, 1 otherwise.
    if (!daemon) return runner.RunPass().ok ? 0 : 1;

    // SIGINT and SIGTERM only set g_stop; RunDaemon returns once it sees it, and main then exits
    // 0.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    runner.RunDaemon(interval, g_stop);
    return 0;
}

}  // namespace quendel
