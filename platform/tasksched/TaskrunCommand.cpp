/*
 * Turns the taskrun command line into RunnerOptions, then either runs one pass of the Runner or
 * keeps it running as a daemon until SIGINT or SIGTERM. A bad or incomplete option ends with
 * status 2 before any Runner is built. A single pass exits 0 or 1 by its ok flag, and the daemon
 * path exits 0.
 */
#include "platform/tasksched/TaskrunCommand.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/tasksched/Runner.h"

namespace quendel {
namespace {

// Set only by OnSignal; RunDaemon receives it by reference.
std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop = true;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: taskrun [--daemon] [--interval SECONDS] [--now \"yyyy-mm-dd hh:mm:ss\"] "
                 "[--dir DIR] [--verbose]\n");
    return 2;
}

}  // namespace

int TaskrunMain(int argc, char** argv) {
    RunnerOptions options;
    bool daemon = false, verbose = false;
    int interval = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but is the last argument fails this test and falls through
        // to Usage.
        const bool hasValue = i + 1 < argc;
        if (arg == "--daemon") {
            daemon = true;
        } else if (arg == "--verbose" || arg == "-v") {
            verbose = true;
        } else if (arg == "--interval" && hasValue) {
            interval = std::atoi(argv[++i]);
            // atoi yields 0 for text that is not a number, so "--interval abc" is refused here
            // just like "--interval 0".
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
    // A daemon logs to stdout even without --verbose; the error sink below goes to stderr in every
    // mode.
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
    if (!daemon) return runner.RunPass().ok ? 0 : 1;

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    runner.RunDaemon(interval, g_stop);
    return 0;
}

}  // namespace quendel
