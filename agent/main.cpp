#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/window/AgentMain.h"
#include "core/System.h"

int main(int argc, char** argv) {
    if (quendel::AskedForHelp(argc, argv)) {
        std::printf(
            "usage: Agent backup \"JOB\" [--home DIR] | Agent restore \"JOB\" [--home DIR] |\n"
            "       Agent drill \"JOB\" [--home DIR]\n"
            "  Runs one job of coredata.dl_ in the data directory and exits; the kind comes\n"
            "  from the job itself. Scheduled tasks name the data directory with --home. With a\n"
            "  display it shows its window; without one (or QUENDEL_HEADLESS=1) it prints the\n"
            "  window's lines, and SIGINT/SIGTERM cancel the job. Jobs are defined with the\n"
            "  manager (Quendel) or agentjob. Exit status 0 when the job succeeded.\n"
            "  Data directory: %s (--home DIR, else $QUENDEL_HOME, else %s in an\n"
            "  installed tree, else the program directory).\n",
            quendel::DataDir().c_str(), quendel::kInstalledDataDir);
        return 0;
    }
    // The data directory a scheduled task names: the scheduler starts the agent without the
    // environment of whoever made the task.
    for (int i = 3; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--home") == 0 && argv[i + 1][0] != '\0') {
            setenv("QUENDEL_HOME", argv[i + 1], 1);
        }
    }
    return quendel::agent::AgentMain(argc, argv);
}
