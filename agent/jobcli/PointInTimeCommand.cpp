// agentjob restore NAME DATABASE TARGETDB --from PLACE --to TIME | --to-lsn LSN | --to-mark NAME |
// --latest: the restore job that brings the database back to a point in time, from the chain of
// full, differential and log sets at the place (read from their headers).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/jobcli/CliValues.h"
#include "agent/jobcli/Commands.h"
#include "agent/jobcli/JobOptions.h"
#include "agent/jobcli/JobStoreAccess.h"
#include "agent/jobcli/PointInTime.h"
#include "agent/run/Retention.h"
#include "jobplan/SqlLink.h"
#include "jobstore/FileSets.h"
#include "jobstore/Settings.h"
#include "jobstore/SqlText.h"
#include "s3/S3Location.h"

namespace quendel::jobcli {

Status ListSetsAt(const std::string& place, const SQLJOB_PARAM& job, DepotAccess* depot,
                  std::vector<agent::SetFile>* files) {
    std::string dir = place;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    if (s3::IsS3Url(dir)) return agent::S3SweepPlace(dir).list(files);
    if (job.localmachine) return agent::ScanSetDirectory(dir, files);
    Status connected = depot->Connect(job.remotehost, job.port, job.username, job.password);
    if (!connected.ok()) return connected;
    std::vector<agent::ListedFile> listed;
    if (Status status = depot->ListFiles(dir, &listed); !status.ok()) return status;
    *files = agent::SetFilesOf(listed, dir);
    return Status::Ok();
}

std::vector<DatabaseRecovery> RecoveryOf(const std::vector<agent::SetFile>& files) {
    const std::vector<manager::ChainSet> sets = ChainSetsOf(files);
    std::vector<DatabaseRecovery> out;
    for (const manager::ChainSet& set : sets) {
        bool known = false;
        for (const DatabaseRecovery& r : out) known |= r.database == set.database;
        if (known) continue;
        DatabaseRecovery recovery;
        recovery.database = set.database;
        recovery.windows = manager::RecoveryWindows(sets, set.database);
        std::optional<int64_t> newest;
        for (const agent::SetFile& file : files) {
            if (!file.isSet || !file.backup || file.database != set.database ||
                file.backup->type != 'L')
                continue;
            const std::optional<int64_t> finish = manager::ParseServerTime(file.backup->backupFinish);
            if (finish && (!newest || *finish > *newest)) {
                newest = finish;
                recovery.lastLog = &file;
            }
        }
        out.push_back(std::move(recovery));
    }
    std::sort(out.begin(), out.end(), [](const DatabaseRecovery& a, const DatabaseRecovery& b) {
        return a.database < b.database;
    });
    return out;
}

nlohmann::ordered_json RecoveryJson(const std::vector<agent::SetFile>& files) {
    using Json = nlohmann::ordered_json;
    Json out = Json::array();
    for (const DatabaseRecovery& r : RecoveryOf(files)) {
        Json windows = Json::array();
        for (const manager::RecoveryWindow& w : r.windows) {
            windows.push_back({{"from", manager::FormatServerTime(w.from)},
                               {"to", manager::FormatServerTime(w.to)},
                               {"from_lsn", w.fromLsn.ToString()},
                               {"to_lsn", w.toLsn.ToString()}});
        }
        Json gaps = Json::array();
        for (size_t i = 1; i < r.windows.size(); ++i) {
            gaps.push_back({{"from", manager::FormatServerTime(r.windows[i - 1].to)},
                            {"to", manager::FormatServerTime(r.windows[i].from)}});
        }
        Json lastLog;
        if (r.lastLog != nullptr) {
            lastLog = {{"path", r.lastLog->path},
                       {"finished", r.lastLog->backup->backupFinish},
                       {"last_lsn", r.lastLog->backup->lastLsn.ToString()}};
        }
        out.push_back({{"database", r.database},
                       {"windows", windows},
                       {"gaps", gaps},
                       {"last_log", lastLog}});
    }
    return out;
}

void PrintRecovery(const std::vector<agent::SetFile>& files) {
    for (const DatabaseRecovery& r : RecoveryOf(files)) {
        std::printf("  recovery of %s: %s; last log backup %s\n", r.database.c_str(),
                    manager::WindowsText(r.windows).c_str(),
                    r.lastLog == nullptr ? "none"
                                         : (r.lastLog->name + " (" + r.lastLog->backup->backupFinish +
                                            ")").c_str());
    }
}

namespace {

struct PointInTimeRequest {
    std::string from;
    manager::RestoreTarget target;
    int targets = 0;  // how many of --to, --to-lsn, --to-mark, --latest were given
    bool planOnly = false;
    bool noTail = false;
};

// The LSN of the newest mark of that name in the database's log, from SQL Server's history of
// marks. A name marked more than once is stopped at by the LSN of the newest (by name, the
// restore would stop at the first it meets).
Status ResolveMark(const std::string& database, manager::RestoreTarget* target) {
    AgentSettings settings;
    std::string connection = settings.AgentDbConn();
    if (connection.empty()) connection = settings.ManagerDbConn();
    manager::SqlLink link;
    manager::SqlResult result;
    Status status = link.Open(connection, 15);
    if (status.ok()) {
        status = link.Query("select lsn from msdb.dbo.logmarkhistory where "
                            "database_name = N" +
                                SqlQuote(database) + " and mark_name = N" +
                                SqlQuote(target->mark) + " order by lsn desc",
                            &result);
    }
    if (!status.ok())
        return Status::Error("the marks of " + database + " cannot be read from SQL Server: " +
                             status.message());
    if (result.rows.empty())
        return Status::Error("SQL Server knows no mark \"" + target->mark + "\" in database " +
                             database);
    const std::optional<Lsn> lsn = Lsn::Parse(result.Value(0, "lsn"));
    if (!lsn || lsn->Empty())
        return Status::Error("the mark \"" + target->mark + "\" has no LSN: " +
                             result.Value(0, "lsn"));
    target->lsn = *lsn;
    if (result.rows.size() > 1) {
        std::printf("Mark \"%s\" was set %zu times in %s: the restore stops at the newest, LSN %s\n",
                    target->mark.c_str(), result.rows.size(), database.c_str(),
                    lsn->ToString().c_str());
        target->kind = manager::RestoreTarget::Kind::kLsn;
    }
    return Status::Ok();
}

// Reads the options of the point-in-time form; storage and mail options go to the job.
Status ReadRequest(ArgCursor& args, SQLJOB_PARAM& job, PointInTimeRequest* request) {
    while (!args.AtEnd()) {
        const std::string option = args.Peek();
        std::string value;
        if (option == "--from" || option == "--to" || option == "--to-lsn" ||
            option == "--to-mark") {
            args.Take();
            if (Status status = args.TakeValue(option, &value); !status.ok()) return status;
            if (option == "--from") {
                request->from = value;
                continue;
            }
            ++request->targets;
            manager::RestoreTarget& target = request->target;
            if (option == "--to") {
                const std::optional<int64_t> time = manager::ParseServerTime(value);
                if (!time)
                    return Status::Error("--to takes \"yyyy-mm-dd hh:mm:ss[.mmm]\", not \"" +
                                         value + "\"");
                target.kind = manager::RestoreTarget::Kind::kTime;
                target.time = *time;
            } else if (option == "--to-lsn") {
                const std::optional<Lsn> lsn = Lsn::Parse(value);
                if (!lsn || lsn->Empty() || value.find_first_not_of("0123456789") != std::string::npos)
                    return Status::Error("--to-lsn takes a log sequence number (decimal digits, "
                                         "as SQL Server shows it), not \"" + value + "\"");
                target.kind = manager::RestoreTarget::Kind::kLsn;
                target.lsn = *lsn;
            } else {
                if (Status status = CheckText("--to-mark", value, 32, false); !status.ok())
                    return status;
                target.kind = manager::RestoreTarget::Kind::kMark;
                target.mark = value;
            }
        } else if (option == "--latest") {
            args.Take();
            ++request->targets;
            request->target = manager::RestoreTarget{};
        } else if (option == "--plan") {
            args.Take();
            request->planOnly = true;
        } else if (option == "--no-tail") {
            args.Take();
            request->noTail = true;
        } else if (option == "--replace") {
            args.Take();
            job.withreplace = true;
        } else if (option == "--move") {
            args.Take();
            if (args.Remaining() < 2) return Status::Error("--move needs LOGICAL PATH");
            job.newdbfilelocation = true;
            job.logicalnamelist.push_back(args.Take());
            job.destdbfilelist.push_back(args.Take());
        } else {
            bool taken = false;
            Status status = ApplyJobOption(args, kStorageOptions | kMailOptions, job, &taken);
            if (!status.ok()) return status;
            if (!taken) return Status::Error("unknown option " + option + " (agentjob --help)");
        }
    }
    if (request->from.empty()) return Status::Error("restore needs --from PLACE");
    if (request->targets != 1)
        return Status::Error("restore --from needs one of --to, --to-lsn, --to-mark, --latest");
    return Status::Ok();
}

const char* KindWord(char type) {
    return type == 'D' ? "full" : type == 'I' ? "diff" : "log ";
}

}  // namespace

int PointInTimeRestoreCommand(const Args& argv) {
    if (argv.size() < 3)
        return Refuse("restore needs NAME DATABASE TARGETDB --from PLACE --to TIME (agentjob --help)");
    SQLJOB_PARAM job = NewRestoreJob(argv);
    const std::string targetDb = argv[2];
    PointInTimeRequest request;
    ArgCursor args(Args(argv.begin() + 3, argv.end()));
    Status status = ReadRequest(args, job, &request);
    if (status.ok()) status = CheckText("the target database name", targetDb, kMaxDatabaseName, false);
    if (status.ok()) status = CheckJobComplete(job);
    if (!status.ok()) return Refuse(status.message());
    if (request.target.kind == manager::RestoreTarget::Kind::kMark) {
        if (Status resolved = ResolveMark(job.databasename, &request.target); !resolved.ok())
            return Refuse(resolved.message());
    }

    DepotAccess depot;
    std::vector<agent::SetFile> files;
    if (Status listed = ListSetsAt(request.from, job, &depot, &files); !listed.ok())
        return Fail("cannot read " + request.from + ": " + listed.message());
    const manager::ChainPlan plan =
        manager::PlanRestoreChain(ChainSetsOf(files), job.databasename, request.target);
    if (plan.refusal != manager::ChainRefusal::kNone) return Refuse(plan.message);

    manager::ChainRestoreOptions options;
    options.database = targetDb;
    options.replace = job.withreplace;
    options.logicalNames = job.logicalnamelist;
    options.moveTo = job.destdbfilelist;
    // Over the source database, the log not yet backed up is kept first: the tail-log backup
    // leaves the database RESTORING for the sets.
    options.tailLogFirst = !job.changedbname && !request.noTail;
    const std::vector<FILESET_STEP> steps = ComposeChainSteps(plan, request.target, options);

    std::printf("Restore of %s into %s: %zu set(s)\n", job.databasename.c_str(), targetDb.c_str(),
                plan.sets.size());
    for (const manager::ChainSet& set : plan.sets) {
        std::printf("  %s %s  ended %s  LSN %s to %s%s\n", KindWord(set.backup.type),
                    set.path.c_str(), set.backup.backupFinish.c_str(),
                    set.backup.firstLsn.ToString().c_str(), set.backup.lastLsn.ToString().c_str(),
                    set.backup.copyOnly ? "  copy-only" : "");
    }
    std::printf("Statements:\n");
    for (const FILESET_STEP& step : steps) {
        std::printf("  %s%s\n", step.detail.c_str(),
                    step.extradata == kFileSetTail ? ", backed up into the data directory" : "");
    }
    if (request.planOnly) return kExitOk;
    return StoreRestoreJob(job, steps);
}

}  // namespace quendel::jobcli
