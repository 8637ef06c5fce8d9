// agentjob restore --recover JOB: settles what killed runs of a restore job left, as the job's
// next run does before it restores: the copy of the target taken before the interrupted restore
// is put back while the database is not ONLINE, and removed once it is no longer needed.
#include <cstdio>
#include <string>

#include "agent/run/RestoreCopies.h"
#include "agent/jobcli/Commands.h"
#include "agent/jobcli/JobStoreAccess.h"
#include "core/System.h"
#include "jobstore/Settings.h"

namespace quendel::jobcli {

int RecoverRestoreCommand(const Args& argv) {
    if (argv.size() != 1) return Refuse("restore --recover needs JOB (agentjob --help)");
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    SQLJOB_PARAM job;
    if (Status found = FindJob(dm, argv[0], &job); !found.ok()) return Refuse(found.message());
    if (job.jobtype != kRestoreJob) return Refuse("\"" + argv[0] + "\" is not a restore job");
    int ended = 0;
    for (const agent::RestoreCopy& copy : agent::ReadRestoreCopies()) {
        if (copy.jobId != job.id) continue;
        if (ProcessMayRun(copy.pid)) {
            std::printf("A run of job %s is going on (pid %ld); the copy of database %s in %s is "
                        "its own.\n",
                        job.jobname.c_str(), copy.pid, copy.database.c_str(),
                        copy.agentPath.c_str());
        } else {
            ++ended;
        }
    }
    if (ended == 0) {
        std::printf("Nothing to put back for job %s.\n", job.jobname.c_str());
        return kExitOk;
    }
    const std::string dbconn = AgentSettings().AgentDbConn();
    if (dbconn.empty()) return Fail("no SQL Server connection is set (setting sqlserver dbconn)");
    const bool settled = agent::RecoverInterruptedRestores(
        dbconn, job.id, "", [](const std::string& line) { std::printf("%s\n", line.c_str()); });
    return settled ? kExitOk : kExitFailed;
}

}  // namespace quendel::jobcli
