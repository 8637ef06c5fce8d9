// agentjob info: what exists. Every job with its type, database, destination, schedule and last
// result; for a backup job its runs and the sets at its destination (read from their headers),
// with the full set each differential set needs.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "agent/run/SetInventory.h"
#include "agent/jobcli/CliValues.h"
#include "agent/jobcli/Commands.h"
#include "agent/jobcli/DepotAccess.h"
#include "agent/jobcli/JobStoreAccess.h"
#include "agent/jobcli/JsonWriter.h"
#include "agent/jobcli/PointInTime.h"
#include "backupset/SetFormat.h"
#include "core/Text.h"
#include "jobplan/ScheduleList.h"
#include "jobstore/FileSets.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"

namespace quendel::jobcli {

namespace {

struct RunInfo {
    std::string start, end, level, result, set;
};

struct JobInfo {
    SQLJOB_PARAM job;
    std::vector<std::string> schedule;  // one text per task that runs the job
    std::vector<RunInfo> runs;
    std::vector<agent::SetFile> sets;
    std::vector<std::string> bases;  // per set: the needed full set, "unknown", or empty (a full)
    std::string setsError;           // why the destination could not be read
};

// The level the set inventory gives a log set.
constexpr int32_t kLogSetLevel = 2;

std::string LevelWord(int32_t level) {
    return level == kDifferentialBackup ? "diff"
           : level == kFullBackup       ? "full"
           : level == kLogSetLevel      ? "log"
                                        : "unknown";
}

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The sets on a storage server: those the run records name at the job's server and directory
// (the server has no listing), each read through for its header and size.
void ReadDepotSets(Tdm& dm, JobInfo* info) {
    const SQLJOB_PARAM& job = info->job;
    DepotAccess depot;
    Status connected = depot.Connect(job.remotehost, job.port, job.username, job.password);
    if (!connected.ok()) {
        info->setsError = connected.message();
        return;
    }
    std::string dir = job.destdir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::vector<std::string> paths;
    auto rows = QueryBackupSets(dm, job.databasename);
    for (rows && (rows->First(), true); rows && !rows->Eof(); rows->Next()) {
        if (rows->AsBool("localmachine") || rows->AsText("remotehost") != job.remotehost ||
            rows->AsInt("port") != job.port) {
            continue;
        }
        std::string rowDir = rows->AsText("destdir");
        if (!rowDir.empty() && rowDir.back() != '/') rowDir += '/';
        const std::string path = rows->AsText("backupset");
        if (rowDir == dir && std::find(paths.begin(), paths.end(), path) == paths.end()) {
            paths.push_back(path);
        }
    }
    for (const std::string& path : paths) {
        agent::SetFile set;
        set.path = path;
        set.name = FileNameOf(path);
        std::string head;
        Status read = depot.ReadFile(path, setformat::kHeaderSize, &head, &set.size);
        if (!read.ok()) {
            set.problem = "not on the server: " + read.message();
        } else {
            agent::DescribeSetHeader(head, &set);
        }
        info->sets.push_back(std::move(set));
    }
}

JobInfo Describe(Tdm& dm, const SQLJOB_PARAM& job, const manager::TaskListing& tasks) {
    JobInfo info;
    info.job = job;
    for (const manager::TaskRow& row : tasks.rows) {
        if (TrimSpaces(row.job) == job.jobname &&
            (row.type == "backup") == (job.jobtype == kBackupJob)) {
            info.schedule.push_back(row.name + ": " + row.information);
        }
    }
    if (auto rows = QueryRunRecordsOfJob(dm, job.jobname)) {
        for (rows->First(); !rows->Eof(); rows->Next()) {
            if (rows->AsInt("jobtype") != job.jobtype) continue;
            RunInfo run;
            run.start = rows->AsText("lastruntime");
            run.end = rows->AsText("lastendtime");
            run.level = job.jobtype == kBackupJob ? LevelWord(rows->AsInt("backuplevel")) : "";
            run.result = StatusText(rows->AsInt("status"));
            run.set = rows->AsText("backupset");
            info.runs.push_back(run);
        }
    }
    if (job.jobtype != kBackupJob) {
        std::vector<FILESET_STEP> steps;
        ReadFileSets(dm, job.id, &steps);
        for (const FILESET_STEP& step : steps) {
            if (step.extradata == kFileSetTail) continue;  // no set: the tail-log backup
            agent::SetFile set;
            set.path = step.bkset;
            set.name = FileNameOf(step.bkset);
            set.level = step.extradata == kFileSetDiff  ? kDifferentialBackup
                        : step.extradata == kFileSetLog ? kLogSetLevel
                                                        : kFullBackup;
            info.sets.push_back(set);
        }
        return info;
    }
    if (job.localmachine) {
        info.setsError = agent::ScanSetDirectory(job.destdir, &info.sets).message();
    } else {
        ReadDepotSets(dm, &info);
    }
    for (size_t i = 0; i < info.sets.size(); ++i) {
        // The base a differential set recorded when it was made; sets made before say nothing.
        const agent::SetFile& set = info.sets[i];
        std::string base;
        if (set.isSet && set.level == kDifferentialBackup) {
            base = set.baseStamp.empty() ? "unknown"
                                         : agent::FullSetName(set.database, set.baseStamp);
        }
        info.bases.push_back(base);
    }
    return info;
}

void PrintText(const JobInfo& info) {
    const SQLJOB_PARAM& job = info.job;
    const bool backup = job.jobtype == kBackupJob;
    std::printf("%s job \"%s\": database %s, %s %s\n", backup ? "Backup" : "Restore",
                job.jobname.c_str(), job.databasename.c_str(), backup ? "to" : "into",
                backup ? DestinationText(job).c_str()
                       : (job.changedbname ? job.newdbname : job.databasename).c_str());
    std::printf("  last result: %s%s%s\n", StatusText(job.status).c_str(),
                job.lastruntime == 0 ? "" : ", started ",
                job.lastruntime == 0 ? "" : FormatDateTime(job.lastruntime).c_str());
    if (info.schedule.empty()) std::printf("  schedule: none\n");
    for (const std::string& task : info.schedule) std::printf("  schedule: %s\n", task.c_str());
    std::printf("  runs (succeeded, as recorded): %zu\n", info.runs.size());
    for (const RunInfo& run : info.runs) {
        std::printf("    %s .. %s  %-4s  %s  %s\n", run.start.c_str(), run.end.c_str(),
                    run.level.c_str(), run.result.c_str(), run.set.c_str());
    }
    if (!info.setsError.empty()) std::printf("  sets: cannot be read: %s\n", info.setsError.c_str());
    std::printf("  sets: %zu\n", info.sets.size());
    for (size_t i = 0; i < info.sets.size(); ++i) {
        const agent::SetFile& set = info.sets[i];
        if (!backup) {
            std::printf("    %-4s %s\n", LevelWord(set.level).c_str(), set.path.c_str());
        } else if (!set.isSet) {
            std::printf("    ---- %s  %llu bytes  (%s)\n", set.name.c_str(),
                        static_cast<unsigned long long>(set.size), set.problem.c_str());
        } else {
            std::printf("    %-4s %s  %llu bytes  made %s  %s%s%s\n", LevelWord(set.level).c_str(),
                        set.name.c_str(), static_cast<unsigned long long>(set.size),
                        set.created.c_str(), set.compressed ? "compressed, " : "",
                        set.cipher == "none" ? "not encrypted" : set.cipher.c_str(),
                        info.bases[i].empty() ? "" : ("; needs full " + info.bases[i]).c_str());
        }
    }
    if (backup) PrintRecovery(info.sets);
}

void WriteJson(JsonWriter& json, const JobInfo& info) {
    const SQLJOB_PARAM& job = info.job;
    const bool backup = job.jobtype == kBackupJob;
    json.BeginObject();
    json.String("name", job.jobname);
    json.String("type", backup ? "backup" : "restore");
    json.String("database", job.databasename);
    json.String("storage", job.localmachine ? "local" : "depot");
    json.String("destination", backup ? DestinationText(job) : std::string());
    if (!backup) json.String("target", job.changedbname ? job.newdbname : job.databasename);
    json.String("last_result", StatusText(job.status));
    if (job.lastruntime == 0) {
        json.Null("last_run");
    } else {
        json.String("last_run", FormatDateTime(job.lastruntime));
    }
    json.BeginArray("schedule");
    for (const std::string& task : info.schedule) json.String(nullptr, task);
    json.EndArray();
    json.BeginArray("runs");
    for (const RunInfo& run : info.runs) {
        json.BeginObject();
        json.String("start", run.start);
        json.String("end", run.end);
        if (backup) json.String("level", run.level);
        json.String("result", run.result);
        json.String("set", run.set);
        json.EndObject();
    }
    json.EndArray();
    if (info.setsError.empty()) {
        json.Null("sets_error");
    } else {
        json.String("sets_error", info.setsError);
    }
    json.BeginArray("sets");
    for (size_t i = 0; i < info.sets.size(); ++i) {
        const agent::SetFile& set = info.sets[i];
        json.BeginObject();
        json.String("name", set.name);
        json.String("path", set.path);
        json.String("level", LevelWord(set.level));
        if (backup) {
            json.Bool("valid", set.isSet);
            json.Number("size", static_cast<int64_t>(set.size));
            if (set.isSet) {
                json.String("database", set.database);
                json.String("created", set.created);
                json.Bool("compressed", set.compressed);
                json.String("cipher", set.cipher);
            } else {
                json.String("problem", set.problem);
            }
            if (info.bases[i].empty()) {
                json.Null("needs_full");
            } else {
                json.String("needs_full", info.bases[i]);
            }
        }
        json.EndObject();
    }
    json.EndArray();
    if (backup) WriteRecoveryJson(json, info.sets);
    json.EndObject();
}

}  // namespace

int InfoCommand(const Args& argv) {
    std::string only;
    bool asJson = false;
    if (Status status = ParseNameAndFlag(argv, "--json", &only, &asJson); !status.ok())
        return Refuse("info " + status.message());
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    std::vector<SQLJOB_PARAM> jobs;
    if (!only.empty()) {
        SQLJOB_PARAM job;
        if (Status found = FindJob(dm, only, &job); !found.ok()) return Refuse(found.message());
        jobs.push_back(job);
    } else {
        for (int32_t type : {kBackupJob, kRestoreJob}) {
            std::vector<std::string> names;
            if (!ListJobNames(dm, type, &names)) return Fail("cannot read the job store");
            for (const std::string& name : names) {
                SQLJOB_PARAM job;
                if (FindJob(dm, name, &job).ok()) jobs.push_back(job);
            }
        }
    }
    const manager::TaskListing tasks =
        manager::ListAgentTasks(TaskScheduler(), manager::AgentPath());
    JsonWriter json;
    json.BeginObject();
    json.BeginArray("jobs");
    for (const SQLJOB_PARAM& job : jobs) {
        const JobInfo info = Describe(dm, job, tasks);
        if (asJson) {
            WriteJson(json, info);
        } else {
            PrintText(info);
        }
    }
    json.EndArray();
    json.EndObject();
    if (asJson) std::printf("%s\n", json.Text().c_str());
    return kExitOk;
}

}  // namespace quendel::jobcli
