#include "jobplan/ScheduleRequest.h"

#include "core/System.h"
#include "jobplan/ScheduleList.h"

#include <cstdlib>

namespace quendel::manager {

namespace {

// A data directory named by QUENDEL_HOME goes into the task: the scheduler starts the agent
// without this environment, and the agent would otherwise run against the program directory's
// job store.
std::string DataDirArgument() {
    const char* home = std::getenv("QUENDEL_HOME");
    if (home == nullptr || *home == '\0') return std::string();
    std::string dir = DataDir();
    // The task runs in the program directory: a relative name would lead elsewhere.
    if (char* real = realpath(dir.c_str(), nullptr)) {
        dir = real;
        std::free(real);
    }
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return " --home \"" + dir + "\"";
}

}  // namespace

ScheduleRequest BackupScheduleRequest(const SQLJOB_PARAM& job, const std::string& now) {
    ScheduleRequest r;
    r.defaultName =
        job.databasename + "_" + LevelWord(job.backuplevel) + "_backup";
    r.application = AgentPath();
    r.parameters = "backup \"" + job.jobname + "\"" + DataDirArgument();
    r.workingDir = ProgramDir();
    r.comment = "Backup Job :" + job.jobname + " , Creation Time : " + now;
    return r;
}

ScheduleRequest RestoreScheduleRequest(const SQLJOB_PARAM& job, const std::string& now) {
    ScheduleRequest r;
    r.defaultName = job.jobname;
    r.application = AgentPath();
    r.parameters = "restore \"" + job.jobname + "\"" + DataDirArgument();
    r.workingDir = ProgramDir();
    r.comment = "Restore Job :" + job.jobname + " , Creation Time : " + now;
    return r;
}

}  // namespace quendel::manager
