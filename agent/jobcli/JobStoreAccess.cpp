#include "agent/jobcli/JobStoreAccess.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "agent/run/Metrics.h"
#include "jobstore/JobStore.h"

namespace quendel::jobcli {

namespace {

bool HasJob(Tdm& dm, int32_t jobtype, const std::string& name) {
    std::vector<std::string> names;
    return ListJobNames(dm, jobtype, &names) &&
           std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool OpenJobStore(Tdm& dm) {
    dm.SetErrorSink(
        [](const std::string& text) { std::fprintf(stderr, "agentjob: %s\n", text.c_str()); });
    return dm.DataModuleCreate();
}

Status FindJob(Tdm& dm, const std::string& name, SQLJOB_PARAM* job) {
    // A store that cannot be read has said why on standard error already (OpenJobStore).
    const auto loaded = [](bool ok) { return ok ? Status::Ok() : Status::Error(""); };
    if (HasJob(dm, kBackupJob, name)) return loaded(LoadBackupJob(dm, *job, name));
    if (HasJob(dm, kRestoreJob, name)) return loaded(LoadRestoreJob(dm, *job, name));
    if (HasJob(dm, kDrillJob, name)) return loaded(LoadDrillJob(dm, *job, name));
    return Status::Error("there is no job named \"" + name + "\" (agentjob list shows the jobs)");
}

bool NameTakenByOtherKind(Tdm& dm, const std::string& name, int32_t jobtype) {
    for (int32_t other : {kBackupJob, kRestoreJob, kDrillJob}) {
        if (other != jobtype && HasJob(dm, other, name)) return true;
    }
    return false;
}

}  // namespace quendel::jobcli

namespace quendel::jobcli {
std::string DestinationText(const SQLJOB_PARAM& job) { return agent::DestinationText(job); }
}  // namespace quendel::jobcli
