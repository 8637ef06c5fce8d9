#pragma once
// What a scheduled task of a job runs: the agent with the job's "Run Now" command line. The
// manager's "Schedule" buttons hand it to the scheduling wizard; agentjob makes the task itself.
#include <string>

#include "jobstore/JobParam.h"

namespace quendel::manager {

// What the wizard is handed for one job.
struct ScheduleRequest {
    std::string defaultName;
    std::string application;
    std::string parameters;
    std::string workingDir;
    std::string comment;
};

// `now` is the local time as "yyyy-mm-dd hh:mm:ss". The parameters name the job and, when
// QUENDEL_HOME names the data directory, that directory (--home "DIR").
ScheduleRequest BackupScheduleRequest(const SQLJOB_PARAM& job, const std::string& now);
ScheduleRequest RestoreScheduleRequest(const SQLJOB_PARAM& job, const std::string& now);
ScheduleRequest DrillScheduleRequest(const SQLJOB_PARAM& job, const std::string& now);
// The one of the three for the job's type.
ScheduleRequest JobScheduleRequest(const SQLJOB_PARAM& job, const std::string& now);

}  // namespace quendel::manager
