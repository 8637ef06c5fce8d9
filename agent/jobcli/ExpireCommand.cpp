// agentjob expire: the sweep of old sets that a successful backup run makes, for every backup job
// or one, with --dry-run showing what it would delete and why it keeps the rest.
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "agent/run/Retention.h"
#include "agent/jobcli/CliValues.h"
#include "agent/jobcli/Commands.h"
#include "agent/jobcli/DepotAccess.h"
#include "agent/jobcli/JobStoreAccess.h"
#include "core/System.h"
#include "jobstore/JobStore.h"
#include "s3/S3Location.h"

namespace quendel::jobcli {

int ExpireCommand(const Args& argv) {
    std::string only;
    bool dryRun = false;
    if (Status status = ParseNameAndFlag(argv, "--dry-run", &only, &dryRun); !status.ok())
        return Refuse("expire " + status.message());
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    SQLJOB_PARAM wanted;
    if (!only.empty()) {
        Status found = FindJob(dm, only, &wanted);
        if (!found.ok() || wanted.jobtype != kBackupJob) {
            return Refuse(found.message().empty() ? "\"" + only + "\" is not a backup job"
                                                  : found.message());
        }
    }
    auto rows = QueryJobs(dm, kBackupJob);
    if (!rows) return Fail("cannot read the job store");
    int failures = 0;
    // Jobs are swept in the order of the store; a later job sees what the ones before it
    // deleted, in the dry run as in the real one (per storage server for Depot paths).
    std::map<std::string, std::set<std::string>> gone;
    for (rows->First(); !rows->Eof(); rows->Next()) {
        const std::string name = rows->AsText("jobname");
        if (!only.empty() && name != only) continue;
        const int keepDays = rows->AsInt("keepdays");
        if (!rows->AsBool("autodelete") || keepDays == 0) {
            std::printf("Job %s keeps all its sets\n", name.c_str());
            continue;
        }
        const std::string dir = WithTrailingSlash(rows->AsText("destdir"));
        const agent::SweepJob job = agent::SweepJobOf(dm, rows->AsInt("id"), name,
                                                      rows->AsText("databasename"), keepDays);
        agent::SweepPlace place;
        std::unique_ptr<DepotAccess> depot;
        std::string where = dir;
        std::string server;
        if (s3::IsS3Url(dir)) {
            place = agent::S3SweepPlace(dir);
        } else if (rows->AsBool("localmachine")) {
            place = agent::LocalSweepPlace(dir);
        } else {
            // The storage server's files, listed with their headers, planned and deleted one by
            // one as the sweep of a backup run does.
            const std::string host = rows->AsText("remotehost");
            const int port = rows->AsInt("port");
            server = host + ":" + std::to_string(port);
            where = dir + " on " + server;
            depot = std::make_unique<DepotAccess>();
            Status connected =
                depot->Connect(host, port, rows->AsText("username"), rows->AsText("password"));
            if (!connected.ok()) {
                ++failures;
                std::fprintf(stderr, "agentjob: job %s: cannot read %s: %s\n", name.c_str(),
                             where.c_str(), connected.message().c_str());
                continue;
            }
            place.list = [&](std::vector<agent::SetFile>* files) {
                std::vector<agent::ListedFile> listed;
                Status status = depot->ListFiles(dir, &listed);
                if (!status.ok()) return status;
                *files = agent::SetFilesOf(listed, dir);
                return Status::Ok();
            };
            place.remove = [&](const std::string& path) { return depot->DeleteFile(path); };
            place.manifests = [&](std::vector<std::string>* paths) {
                std::vector<agent::ListedFile> listed;
                Status status = depot->ListFiles(dir, &listed);
                if (status.ok()) *paths = agent::ManifestPathsOf(listed, dir);
                return status;
            };
        }
        const auto report = [&](const agent::SweepStep& step, agent::SweepOutcome outcome,
                                const std::string& why) {
            const char* what = outcome == agent::SweepOutcome::kKept      ? "keep   "
                               : outcome == agent::SweepOutcome::kPlanned ? "delete "
                               : outcome == agent::SweepOutcome::kDeleted ? "deleted"
                                                                          : nullptr;
            if (what == nullptr) {
                ++failures;
                std::fprintf(stderr, "agentjob: cannot delete %s: %s\n", step.path.c_str(),
                             why.c_str());
                return;
            }
            std::printf("%s %s (%s; job %s)\n", what, step.path.c_str(), step.reason.c_str(),
                        name.c_str());
        };
        Status swept = agent::RunSweep(place, job, Now(), dryRun, &gone[server], report);
        if (!swept.ok()) {
            ++failures;
            std::fprintf(stderr, "agentjob: job %s: cannot read %s: %s\n", name.c_str(),
                         where.c_str(), swept.message().c_str());
        }
    }
    return failures == 0 ? kExitOk : kExitFailed;
}

}  // namespace quendel::jobcli
