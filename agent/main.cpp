#include <cstdio>

#include "agent/window/AgentMain.h"
#include "core/System.h"

int main(int argc, char** argv) {
    if (quendel::AskedForHelp(argc, argv)) {
        std::printf(
            "usage: Agent backup \"JOB\" | Agent restore \"JOB\"\n"
            "  Runs one job of coredata.dl_ in the data directory and exits; the kind comes\n"
            "  from the job itself. With a display it shows its window; without one (or\n"
            "  QUENDEL_HEADLESS=1) it prints the window's lines, and SIGINT/SIGTERM cancel the\n"
            "  job. Jobs are defined with the manager (Quendel) or agentjob. Exit status 0 when\n"
            "  the job succeeded.\n"
            "  Data directory: %s ($QUENDEL_HOME, else %s in an installed tree, else the\n"
            "  program directory).\n",
            quendel::DataDir().c_str(), quendel::kInstalledDataDir);
        return 0;
    }
    return quendel::agent::AgentMain(argc, argv);
}
