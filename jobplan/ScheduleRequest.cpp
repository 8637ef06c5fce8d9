#include "jobplan/ScheduleRequest.h"

#include "core/System.h"
#include "jobplan/ScheduleList.h"

namespace quendel::manager {

ScheduleRequest BackupScheduleRequest(const SQLJOB_PARAM& job, const std::string& now) {
    ScheduleRequest r;
    r.defaultName =
        job.databasename + "_" + LevelWord(job.backuplevel) + "_backup";
    r.application = AgentPath();
    r.parameters = "backup \"" + job.jobname + "\"";
    r.workingDir = ProgramDir();
    r.comment = "Backup Job :" + job.jobname + " , Creation Time : " + now;
    return r;
}

ScheduleRequest RestoreScheduleRequest(const SQLJOB_PARAM& job, const std::string& now) {
    ScheduleRequest r;
    r.defaultName = job.jobname;
    r.application = AgentPath();
    r.parameters = "restore \"" + job.jobname + "\"";
    r.workingDir = ProgramDir();
    r.comment = "Restore Job :" + job.jobname + " , Creation Time : " + now;
    return r;
}

}  // namespace quendel::manager
