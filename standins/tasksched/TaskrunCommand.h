#pragma once

namespace quendel {

// taskrun [--daemon] [--interval SECONDS] [--now "yyyy-mm-dd hh:mm:ss"] [--dir DIR] [--verbose]
//         [--list]
// One pass over the task store (for cron), or passes every SECONDS (default 60) until SIGINT or
// SIGTERM with --daemon. --now sets the runner's clock (it runs on from there); QUENDEL_TASKS_NOW
// does the same for every part of the scheduler. --list prints one line per task (name, status,
// next run, last run, last exit code, schedule) and starts nothing. Exit code 0, 1 when the store cannot be locked,
// 2 for a wrong command line.
int TaskrunMain(int argc, char** argv);

}  // namespace quendel
