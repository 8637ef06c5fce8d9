#include <cstdio>

#include "agent/window/AgentMain.h"
#include "core/System.h"

int main(int argc, char** argv) {
    if (quendel::AskedForHelp(argc, argv)) {
        std::printf(
            "usage: Agent backup \"JOB\" | Agent restore \"JOB\"\n"
            "  Runs one job of coredata.dl_ in the data directory ($QUENDEL_HOME, else the\n"
            "  program directory) and exits; the kind comes from the job itself. With a display\n"
            "  it shows its window; without one (or QUENDEL_HEADLESS=1) it prints the window's\n"
            "  lines, and SIGINT/SIGTERM cancel the job. Jobs are defined with the manager\n"
            "  (Quendel) or agentjob. Exit status 0 when the job succeeded.\n");
        return 0;
    }
    return quendel::agent::AgentMain(argc, argv);
}
