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

// The agent run of one job: "<type word> "<job>"", in the program directory.
ScheduleRequest AgentRunRequest(int32_t jobtype, const std::string& jobname, const std::string& defaultName,
                                const std::string& kind, const std::string& now) {
    ScheduleRequest r;
    r.defaultName = defaultName;
    r.application = AgentPath();
    r.parameters = std::string(JobTypeWord(jobtype)) + " \"" + jobname + "\"" + DataDirArgument();
    r.workingDir = ProgramDir();
    r.comment = kind + " Job :" + jobname + " , Creation Time : " + now;
    return r;
}

}  // namespace

ScheduleRequest BackupScheduleRequest(const SQLJOB_PARAM& job, const std::string& now) {
    const std::string name = job.databasename + "_" + LevelWord(job.backuplevel) + "_backup";
    return AgentRunRequest(kBackupJob, job.jobname, name, "Backup", now);
}

ScheduleRequest RestoreScheduleRequest(const SQLJOB_PARAM& job, const std::string& now) {
    return AgentRunRequest(kRestoreJob, job.jobname, job.jobname, "Restore", now);
}

ScheduleRequest DrillScheduleRequest(const SQLJOB_PARAM& job, const std::string& now) {
    return AgentRunRequest(kDrillJob, job.jobname, job.jobname, "Drill", now);
}

ScheduleRequest JobScheduleRequest(const SQLJOB_PARAM& job, const std::string& now) {
    switch (job.jobtype) {
        case kBackupJob: return BackupScheduleRequest(job, now);
        case kDrillJob: return DrillScheduleRequest(job, now);
        default: return RestoreScheduleRequest(job, now);
    }
}

}  // namespace quendel::manager
