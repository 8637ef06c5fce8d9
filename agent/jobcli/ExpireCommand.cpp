// agentjob expire: the backup-set sweep of a backup run, for every backup job or one, with
// --dry-run showing what it would delete and why.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "agent/Retention.h"
#include "agent/jobcli/DepotAccess.h"
#include "agent/jobcli/CliValues.h"
#include "agent/jobcli/Commands.h"
#include "agent/jobcli/JobStoreAccess.h"
#include "jobstore/JobStore.h"

namespace quendel::jobcli {

int ExpireCommand(const Args& argv) {
    std::string only, error;
    bool dryRun = false;
    if (!ParseNameAndFlag(argv, "--dry-run", &only, &dryRun, &error)) {
        return Refuse("expire " + error);
    }
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    SQLJOB_PARAM wanted;
    if (!only.empty() && (!FindJob(dm, only, &wanted, &error) || wanted.jobtype != kBackupJob)) {
        return Refuse(error.empty() ? "\"" + only + "\" is not a backup job" : error);
    }
    auto rows = QueryJobs(dm, kBackupJob);
    if (!rows) return Fail("cannot read the job store");
    int failures = 0;
    // Rows are visited in the order of a backup run's sweep, so one row sees what the rows
    // before it deleted, in the dry run as in the real one.
    std::set<std::string> gone;
    std::map<std::string, std::set<std::string>> goneOnServer;  // the same per storage server
    for (rows->First(); !rows->Eof(); rows->Next()) {
        const std::string name = rows->AsText("jobname");
        if (!only.empty() && name != only) continue;
        const int keepDays = rows->AsInt("keepdays");
        if (!rows->AsBool("autodelete") || keepDays == 0) {
            std::printf("Job %s keeps all its sets\n", name.c_str());
            continue;
        }
        std::string dir = rows->AsText("destdir");
        if (!dir.empty() && dir.back() != '/') dir += '/';
        std::vector<agent::SweepStep> plan;
        std::unique_ptr<DepotAccess> depot;
        if (rows->AsBool("localmachine")) {
            plan = agent::PlanLocalSweep(dir, keepDays, Now(), &gone);
        } else {
            // The storage server's files of this job, planned as the sweep of a backup run does.
            const std::string host = rows->AsText("remotehost");
            const int port = rows->AsInt("port");
            depot = std::make_unique<DepotAccess>();
            std::vector<agent::ListedFile> files;
            if (!depot->Connect(host, port, rows->AsText("username"), rows->AsText("password"),
                                &error) ||
                !depot->ListFiles(dir, &files, &error)) {
                ++failures;
                std::fprintf(stderr, "agentjob: job %s: cannot read %s on %s:%d: %s\n",
                             name.c_str(), dir.c_str(), host.c_str(), port, error.c_str());
                continue;
            }
            plan = agent::PlanSweep(agent::JobSetsOf(files, dir, rows->AsText("databasename")),
                                    keepDays, Now(), &goneOnServer[host + ":" + std::to_string(port)]);
        }
        for (const agent::SweepStep& step : plan) {
            if (!step.remove) {
                std::printf("keep    %s (%s; job %s)\n", step.path.c_str(), step.reason.c_str(),
                            name.c_str());
            } else if (dryRun) {
                std::printf("delete  %s (%s; job %s)\n", step.path.c_str(), step.reason.c_str(),
                            name.c_str());
            } else if (depot ? depot->DeleteFile(step.path, &error)
                             : unlink(step.path.c_str()) == 0 || errno == ENOENT) {
                std::printf("deleted %s (%s; job %s)\n", step.path.c_str(), step.reason.c_str(),
                            name.c_str());
            } else {
                ++failures;
                std::fprintf(stderr, "agentjob: cannot delete %s: %s\n", step.path.c_str(),
                             depot ? error.c_str() : std::strerror(errno));
            }
        }
    }
    return failures == 0 ? kExitOk : kExitFailed;
}

}  // namespace quendel::jobcli
