// agentjob: the operator's command line for jobs, schedules, the storage server's users, the
// inventory of runs and sets, checks and retention. The commands live in agent/jobcli.
#include "agent/jobcli/Commands.h"

int main(int argc, char** argv) {
    return quendel::jobcli::RunAgentJob(argc, argv);
}
