// agentjob info: what exists. Every job with its type, database, destination, schedules and
// last results (the last run, success and failure with its reason); for a backup job its runs and
// the sets at its destination (read from their headers), with the full set each differential set
// needs and whether that one is still there.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/jobcli/CliValues.h"
#include "agent/jobcli/Commands.h"
#include "agent/jobcli/DepotAccess.h"
#include "agent/jobcli/JobStoreAccess.h"
#include "agent/jobcli/PointInTime.h"
#include "agent/run/Retention.h"
#include "agent/run/RunState.h"
#include "agent/run/SetInventory.h"
#include "backupset/SetFormat.h"
#include "core/DateTime.h"
#include "core/System.h"
#include "core/Text.h"
#include "jobplan/ScheduleList.h"
#include "jobplan/ScheduledRuns.h"
#include "jobstore/FileSets.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"
#include "s3/S3Location.h"

namespace quendel::jobcli {

namespace {

using Json = nlohmann::ordered_json;

struct RunInfo {
    std::string start, end, level, result, set;
    Json drill;  // a drill run's outcome (drillresult), else null
};

// The version of info --json's layout; a change that takes or renames a field counts it up.
constexpr int kInfoJsonFormat = 2;

struct JobInfo {
    SQLJOB_PARAM job;
    std::vector<manager::ScheduledRun> schedules;  // the tasks that run the job
    agent::RunFacts facts;                         // the last run as the agent left it
    std::vector<RunInfo> runs;
    std::vector<agent::SetFile> sets;
    std::vector<std::string> bases;  // per set: the needed full set, "unknown", or empty (a full)
    // per differential set with a known base: whether that full set is gone
    std::vector<std::optional<bool>> baseMissing;
    std::string setsError;           // why the destination could not be read
    // A drill job: its last drill (run state) and the newest drill run record's outcome.
    agent::DrillFacts drill;
    Json lastDrill;
    // A backup job: the drill jobs that drill it, with their last drills.
    std::vector<std::pair<std::string, agent::DrillFacts>> drills;
};

// The job's last result: the job store's, unless its last run never recorded its end.
std::string LastResultText(const JobInfo& info) {
    return agent::LastResultText(info.job.status, info.job.lastruntime, info.facts);
}

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the full set a differential set was made against is gone: it is not among the sets
// here, and the run record that names it (it may lie in another job's folder) names a file that
// is not there. Unknown (none) for a set on a storage server or in object storage elsewhere.
std::optional<bool> BaseMissing(Tdm& dm, const JobInfo& info, const std::string& base) {
    for (const agent::SetFile& set : info.sets) {
        if (set.name != base) continue;
        if (set.isSet) return false;
        // A set the run records name on the storage server that is no longer there.
        if (set.problem.rfind("not on the server", 0) == 0) return true;
    }
    auto rows = QueryFullBackupRecords(dm, info.job.databasename);
    for (rows && (rows->First(), true); rows && !rows->Eof(); rows->Next()) {
        const std::string path = rows->AsText("backupset");
        if (FileNameOf(path) != base) continue;
        if (!rows->AsBool("localmachine") || s3::IsS3Url(path)) return std::nullopt;
        struct stat st;
        return stat(path.c_str(), &st) != 0;
    }
    return true;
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

JobInfo Describe(Tdm& dm, const SQLJOB_PARAM& job, const manager::ScheduledRunListing& tasks) {
    JobInfo info;
    info.job = job;
    for (const manager::ScheduledRun& run : tasks.runs) {
        if (run.job == job.jobname && manager::TaskJobType(run.type) == job.jobtype)
            info.schedules.push_back(run);
    }
    info.facts = agent::ReadRunFacts(job.id);
    if (auto rows = QueryRunRecordsOfJob(dm, job.jobname)) {
        for (rows->First(); !rows->Eof(); rows->Next()) {
            if (rows->AsInt("jobtype") != job.jobtype) continue;
            RunInfo run;
            run.start = rows->AsText("lastruntime");
            run.end = rows->AsText("lastendtime");
            run.level = job.jobtype == kBackupJob ? LevelWord(rows->AsInt("backuplevel")) : "";
            run.result = StatusText(rows->AsInt("status"));
            run.set = rows->AsText("backupset");
            if (job.jobtype == kDrillJob) {
                run.drill = Json::parse(rows->AsText("drillresult"), nullptr, false);
                if (run.drill.is_discarded()) run.drill = Json();
                if (!run.drill.is_null()) info.lastDrill = run.drill;
            }
            info.runs.push_back(run);
        }
    }
    if (job.jobtype == kDrillJob) {
        info.drill = agent::ReadDrillFacts(job.id);
        return info;
    }
    if (job.jobtype == kBackupJob) {
        std::vector<std::string> names;
        ListJobNames(dm, kDrillJob, &names);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            SQLJOB_PARAM drill;
            if (LoadDrillJob(dm, drill, name) && drill.drilljob == job.jobname)
                info.drills.emplace_back(name, agent::ReadDrillFacts(drill.id));
        }
    }
    if (job.jobtype != kBackupJob) {
        std::vector<FILESET_STEP> steps;
        ReadFileSets(dm, job.id, &steps);
        for (const FILESET_STEP& step : steps) {
            // No set: the tail-log backup and its restore.
            if (step.extradata == kFileSetTail || step.extradata == kFileSetTailRestore) continue;
            agent::SetFile set;
            set.path = step.bkset;
            set.name = FileNameOf(step.bkset);
            set.level = step.extradata == kFileSetDiff  ? kDifferentialBackup
                        : step.extradata == kFileSetLog ? kLogBackup
                                                        : kFullBackup;
            info.sets.push_back(set);
        }
        return info;
    }
    if (s3::IsS3Url(job.destdir)) {
        // The objects below the prefix, each with its header read, as the sweep sees them.
        info.setsError = agent::S3SweepPlace(WithTrailingSlash(job.destdir)).list(&info.sets).message();
        std::sort(info.sets.begin(), info.sets.end(),
                  [](const agent::SetFile& a, const agent::SetFile& b) { return a.name < b.name; });
    } else if (job.localmachine) {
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
        info.baseMissing.push_back(base.empty() || base == "unknown"
                                       ? std::nullopt
                                       : BaseMissing(dm, info, base));
    }
    return info;
}

std::string SchedTimeText(const std::optional<SchedTime>& time) {
    return time ? FormatSchedTime(*time) : std::string("-");
}

std::string SecondsText(double seconds) {
    if (seconds < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

std::string DrillFactsText(const agent::DrillFacts& facts) {
    if (facts.verdict.empty()) return "never drilled";
    std::string text = facts.verdict;
    if (!facts.step.empty()) text += " (" + facts.step + ": " + facts.reason + ")";
    text += ", ended " + FormatDateTime(facts.end) + ", restore " + SecondsText(facts.restoreSeconds);
    if (!facts.point.empty()) text += ", point " + facts.point;
    text += "; last pass " + (facts.lastPass == 0 ? std::string("never") : FormatDateTime(facts.lastPass));
    return text;
}

void PrintDrill(const JobInfo& info) {
    const SQLJOB_PARAM& job = info.job;
    std::printf("Drill job \"%s\": drills backup job %s (database %s), point %s%s%s%s\n",
                job.jobname.c_str(), job.drilljob.c_str(), job.databasename.c_str(),
                job.drillpoint.c_str(), job.drillkeep ? ", keeps the scratch database" : "",
                job.drillrequirepass ? ", requires a pass" : "",
                job.drillmaxmb > 0 ? (", at most " + std::to_string(job.drillmaxmb) + " MiB").c_str()
                                   : "");
    std::printf("  last drill: %s\n", DrillFactsText(info.drill).c_str());
    for (const std::string& set : info.drill.sets) std::printf("    set %s\n", set.c_str());
    if (info.lastDrill.is_object() && info.lastDrill.contains("tables")) {
        for (const auto& [name, rows] : info.lastDrill["tables"].items())
            std::printf("    table %s: %s rows\n", name.c_str(), rows.dump().c_str());
    }
    for (const manager::ScheduledRun& run : info.schedules)
        std::printf("  schedule: %s: %s; next %s\n", run.task.c_str(), run.information.c_str(),
                    SchedTimeText(run.nextRun).c_str());
}

void PrintText(const JobInfo& info) {
    const SQLJOB_PARAM& job = info.job;
    if (job.jobtype == kDrillJob) {
        PrintDrill(info);
        return;
    }
    const bool backup = job.jobtype == kBackupJob;
    std::printf("%s job \"%s\": database %s, %s %s\n", backup ? "Backup" : "Restore",
                job.jobname.c_str(), job.databasename.c_str(), backup ? "to" : "into",
                backup ? DestinationText(job).c_str()
                       : (job.changedbname ? job.newdbname : job.databasename).c_str());
    std::printf("  last result: %s%s%s\n", LastResultText(info).c_str(),
                job.lastruntime == 0 ? "" : ", started ",
                job.lastruntime == 0 ? "" : FormatDateTime(job.lastruntime).c_str());
    if (info.facts.lastSuccess != 0)
        std::printf("  last success: %s\n", FormatDateTime(info.facts.lastSuccess).c_str());
    if (info.facts.lastFailure != 0)
        std::printf("  last failure: %s: %s\n", FormatDateTime(info.facts.lastFailure).c_str(),
                    info.facts.lastFailureReason.c_str());
    if (info.schedules.empty()) std::printf("  schedule: none\n");
    for (const manager::ScheduledRun& run : info.schedules) {
        std::printf("  schedule: %s: %s; next %s, last %s, exit %s%s%s\n", run.task.c_str(),
                    run.information.c_str(), SchedTimeText(run.nextRun).c_str(),
                    SchedTimeText(run.lastRun).c_str(),
                    run.running ? "running" : run.exitCode ? std::to_string(*run.exitCode).c_str()
                                                            : "-",
                    run.missed ? "; MISSED the run of " : "",
                    run.missed ? FormatSchedTime(*run.missed).c_str() : "");
    }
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
            std::printf("    %-4s %s\n", LevelWord(set.level), set.path.c_str());
        } else if (!set.isSet) {
            std::printf("    ---- %s  %llu bytes  (%s)\n", set.name.c_str(),
                        static_cast<unsigned long long>(set.size), set.problem.c_str());
        } else {
            std::printf("    %-4s %s  %llu bytes  made %s  %s%s%s\n", LevelWord(set.level),
                        set.name.c_str(), static_cast<unsigned long long>(set.size),
                        set.created.c_str(), set.compressed ? "compressed, " : "",
                        set.cipher == "none" ? "not encrypted" : set.cipher.c_str(),
                        info.bases[i].empty() ? "" : ("; needs full " + info.bases[i] +
                                                      (info.baseMissing[i].value_or(false)
                                                           ? " (base missing)"
                                                           : "")).c_str());
        }
    }
    if (backup) PrintRecovery(info.sets);
    for (const auto& [name, facts] : info.drills)
        std::printf("  drill %s: %s\n", name.c_str(), DrillFactsText(facts).c_str());
}

// --json: one object, {"format": N, "generated": TIME, "jobs": [...]}, each job built from the
// small parts below (README.md, "agentjob info --json", names every field). Times are ISO 8601
// with the local offset; a time that does not exist is null.

Json TimeJson(TDateTime value) { return value == 0 ? Json() : Json(FormatIsoDateTime(value)); }

// A stored "yyyy-mm-dd hh:mm:ss" text as a time; a text that is not one stays as it is.
Json TimeTextJson(const std::string& text) {
    TDateTime value = 0;
    if (text.empty()) return Json();
    if (!ParseDateTime(text, &value)) return Json(text);
    return TimeJson(value);
}

Json SchedTimeJson(const std::optional<SchedTime>& time) {
    return time ? TimeJson(manager::DateTimeOfSchedTime(*time)) : Json();
}

std::string StorageWord(const SQLJOB_PARAM& job) {
    if (s3::IsS3Url(job.destdir)) return "s3";
    return job.localmachine ? "local" : "depot";
}

Json IdentityJson(const SQLJOB_PARAM& job) {
    const bool backup = job.jobtype == kBackupJob;
    Json out = {{"name", job.jobname},
                {"type", JobTypeWord(job.jobtype)},
                {"database", job.databasename},
                {"storage", StorageWord(job)},
                {"destination", backup ? DestinationText(job) : std::string()}};
    if (job.jobtype == kRestoreJob) out["target"] = job.changedbname ? job.newdbname : job.databasename;
    return out;
}

// The last run, the last success and the last failure with its reason.
Json LastRunsJson(const JobInfo& info) {
    const SQLJOB_PARAM& job = info.job;
    const agent::RunFacts& facts = info.facts;
    Json out;
    out["last_result"] = LastResultText(info);
    if (job.lastruntime == 0 && facts.start == 0) {
        out["last_run"] = nullptr;
    } else {
        const bool known = facts.start != 0 && facts.start >= job.lastruntime;
        out["last_run"] = {{"start", TimeJson(known ? facts.start : job.lastruntime)},
                           {"end", TimeJson(known ? facts.end : job.lastendtime)},
                           {"result", LastResultText(info)},
                           {"reason", known && !facts.reason.empty() ? Json(facts.reason) : Json()}};
    }
    // A success the run records know of counts when the run state began after it.
    TDateTime success = facts.lastSuccess;
    for (const RunInfo& run : info.runs) {
        TDateTime end = 0;
        // A drill leaves a record of every verdict; only a pass is a success.
        if (run.result != StatusText(kStatusSucceeded)) continue;
        if (ParseDateTime(run.end, &end) && end > success) success = end;
    }
    out["last_success"] = TimeJson(success);
    out["last_failure"] =
        facts.lastFailure == 0
            ? Json()
            : Json{{"start", TimeJson(facts.lastFailure)}, {"reason", facts.lastFailureReason}};
    return out;
}

const char* TriggerKind(const TASK_TRIGGER& trigger) {
    switch (trigger.TriggerType) {
        case TASK_TIME_TRIGGER_ONCE: return "once";
        case TASK_TIME_TRIGGER_DAILY: return "daily";
        case TASK_TIME_TRIGGER_WEEKLY: return "weekly";
        case TASK_TIME_TRIGGER_MONTHLYDATE: return "monthly_date";
        case TASK_TIME_TRIGGER_MONTHLYDOW: return "monthly_weekday";
        case TASK_EVENT_TRIGGER_ON_IDLE: return "on_idle";
        case TASK_EVENT_TRIGGER_AT_SYSTEMSTART: return "at_system_start";
        case TASK_EVENT_TRIGGER_AT_LOGON: return "at_logon";
    }
    return "unknown";
}

Json WeekDaysJson(uint16_t bits) {
    static const char* const kDays[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    Json days = Json::array();
    for (int i = 0; i < 7; ++i) {
        if (bits & (1u << i)) days.push_back(kDays[i]);
    }
    return days;
}

Json MonthsJson(uint16_t bits) {
    Json months = Json::array();
    for (int i = 0; i < 12; ++i) {
        if (bits & (1u << i)) months.push_back(i + 1);
    }
    return months;
}

std::string DateText(int year, int month, int day) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

Json TriggerJson(const TASK_TRIGGER& t) {
    char at[16];
    std::snprintf(at, sizeof at, "%02u:%02u", unsigned(t.wStartHour), unsigned(t.wStartMinute));
    Json out = {{"kind", TriggerKind(t)},
                {"at", at},
                {"begin", DateText(t.wBeginYear, t.wBeginMonth, t.wBeginDay)},
                {"end", (t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE)
                            ? Json(DateText(t.wEndYear, t.wEndMonth, t.wEndDay))
                            : Json()},
                {"enabled", (t.rgFlags & TASK_TRIGGER_FLAG_DISABLED) == 0}};
    switch (t.TriggerType) {
        case TASK_TIME_TRIGGER_DAILY:
            out["every_days"] = t.Type.Daily.DaysInterval;
            break;
        case TASK_TIME_TRIGGER_WEEKLY:
            out["every_weeks"] = t.Type.Weekly.WeeksInterval;
            out["weekdays"] = WeekDaysJson(t.Type.Weekly.rgfDaysOfTheWeek);
            break;
        case TASK_TIME_TRIGGER_MONTHLYDATE: {
            Json days = Json::array();
            for (int i = 0; i < 31; ++i) {
                if (t.Type.MonthlyDate.rgfDays & (1u << i)) days.push_back(i + 1);
            }
            out["days"] = days;
            out["months"] = MonthsJson(t.Type.MonthlyDate.rgfMonths);
            break;
        }
        case TASK_TIME_TRIGGER_MONTHLYDOW:
            out["week"] = t.Type.MonthlyDOW.wWhichWeek == TASK_LAST_WEEK
                              ? Json("last")
                              : Json(t.Type.MonthlyDOW.wWhichWeek);
            out["weekdays"] = WeekDaysJson(t.Type.MonthlyDOW.rgfDaysOfTheWeek);
            out["months"] = MonthsJson(t.Type.MonthlyDOW.rgfMonths);
            break;
        default:
            break;
    }
    out["repeat_every_minutes"] = t.MinutesInterval == 0 ? Json() : Json(t.MinutesInterval);
    out["repeat_for_minutes"] = t.MinutesInterval == 0 ? Json() : Json(t.MinutesDuration);
    return out;
}

Json ScheduleJson(const manager::ScheduledRun& run) {
    Json triggers = Json::array();
    for (const TASK_TRIGGER& trigger : run.triggers) triggers.push_back(TriggerJson(trigger));
    return {{"task", run.task},
            {"text", run.information},
            {"enabled", !run.disabled},
            {"triggers", triggers},
            {"next_run", SchedTimeJson(run.nextRun)},
            {"last_run", SchedTimeJson(run.lastRun)},
            {"last_exit_code", run.exitCode ? Json(*run.exitCode) : Json()},
            {"running", run.running},
            {"start_error", run.startError.empty() ? Json() : Json(run.startError)},
            {"missed", SchedTimeJson(run.missed)}};
}

Json SchedulesJson(const JobInfo& info) {
    Json out;
    Json list = Json::array();
    std::optional<SchedTime> next;
    for (const manager::ScheduledRun& run : info.schedules) {
        list.push_back(ScheduleJson(run));
        if (run.nextRun && (!next || *run.nextRun < *next)) next = run.nextRun;
    }
    out["next_run"] = SchedTimeJson(next);
    out["schedules"] = list;
    return out;
}

Json RunsJson(const JobInfo& info) {
    const bool backup = info.job.jobtype == kBackupJob;
    Json runs = Json::array();
    for (const RunInfo& run : info.runs) {
        Json one = {{"start", TimeTextJson(run.start)}, {"end", TimeTextJson(run.end)}};
        if (backup) one["level"] = run.level;
        one["result"] = run.result;
        one["set"] = run.set;
        if (info.job.jobtype == kDrillJob) one["drill"] = run.drill;
        runs.push_back(one);
    }
    return runs;
}

Json SetJson(const JobInfo& info, size_t i) {
    const agent::SetFile& set = info.sets[i];
    Json out = {{"name", set.name}, {"path", set.path}, {"level", LevelWord(set.level)}};
    if (info.job.jobtype != kBackupJob) return out;
    out["valid"] = set.isSet;
    out["size"] = set.size;
    if (set.isSet) {
        out["database"] = set.database;
        out["created"] = TimeTextJson(set.created);
        out["compressed"] = set.compressed;
        out["cipher"] = set.cipher;
    } else {
        out["problem"] = set.problem;
    }
    out["needs_full"] = info.bases[i].empty() ? Json() : Json(info.bases[i]);
    out["base_missing"] = info.baseMissing[i] ? Json(*info.baseMissing[i]) : Json();
    return out;
}

Json SetsJson(const JobInfo& info) {
    Json out;
    out["sets_error"] = info.setsError.empty() ? Json() : Json(info.setsError);
    Json sets = Json::array();
    for (size_t i = 0; i < info.sets.size(); ++i) sets.push_back(SetJson(info, i));
    out["sets"] = sets;
    return out;
}

// A drill's last outcome as the run state keeps it, with the tables its run record counted.
Json DrillFactsJson(const agent::DrillFacts& facts, const Json& lastDrill) {
    if (facts.verdict.empty()) return Json();
    Json sets = Json::array();
    for (const std::string& set : facts.sets) sets.push_back(set);
    Json out = {{"verdict", facts.verdict},
                {"step", facts.step.empty() ? Json() : Json(facts.step)},
                {"reason", facts.reason.empty() ? Json() : Json(facts.reason)},
                {"end", TimeJson(facts.end)},
                {"restore_seconds", facts.restoreSeconds < 0 ? Json() : Json(facts.restoreSeconds)},
                {"point", facts.point.empty() ? Json() : Json(facts.point)},
                {"sets", sets},
                {"last_pass", TimeJson(facts.lastPass)}};
    if (lastDrill.is_object()) {
        out["tables"] = lastDrill.value("tables", Json::object());
        out["check_errors"] = lastDrill.value("check_errors", Json::array());
    }
    return out;
}

Json DrillJson(const JobInfo& info) {
    const SQLJOB_PARAM& job = info.job;
    return {{"drilled_job", job.drilljob},
            {"point", job.drillpoint},
            {"instance", job.drillinstance.empty() ? Json() : Json("(own)")},
            {"scratch_dir", job.drillscratch.empty() ? Json() : Json(job.drillscratch)},
            {"max_mb", job.drillmaxmb == 0 ? Json() : Json(job.drillmaxmb)},
            {"keep", job.drillkeep},
            {"require_pass", job.drillrequirepass},
            {"last_drill", DrillFactsJson(info.drill, info.lastDrill)}};
}

Json JobJson(const JobInfo& info) {
    Json job = IdentityJson(info.job);
    job.update(LastRunsJson(info));
    job.update(SchedulesJson(info));
    if (info.job.jobtype == kDrillJob) job["drill"] = DrillJson(info);
    if (info.job.jobtype == kBackupJob) {
        Json drills = Json::array();
        for (const auto& [name, facts] : info.drills)
            drills.push_back({{"drill_job", name}, {"last_drill", DrillFactsJson(facts, Json())}});
        job["drills"] = drills;
    }
    job["runs"] = RunsJson(info);
    job.update(SetsJson(info));
    if (info.job.jobtype == kBackupJob) job["recovery"] = RecoveryJson(info.sets);
    return job;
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
        for (int32_t type : {kBackupJob, kRestoreJob, kDrillJob}) {
            std::vector<std::string> names;
            if (!ListJobNames(dm, type, &names)) return Fail("cannot read the job store");
            for (const std::string& name : names) {
                SQLJOB_PARAM job;
                if (FindJob(dm, name, &job).ok()) jobs.push_back(job);
            }
        }
    }
    const manager::ScheduledRunListing tasks =
        manager::ListScheduledRuns(TaskScheduler(), manager::AgentPath(), SchedulerNow());
    Json all = {{"format", kInfoJsonFormat}, {"generated", FormatIsoDateTime(Now())}};
    Json list = Json::array();
    for (const SQLJOB_PARAM& job : jobs) {
        const JobInfo info = Describe(dm, job, tasks);
        if (asJson) {
            list.push_back(JobJson(info));
        } else {
            PrintText(info);
        }
    }
    all["jobs"] = list;
    if (asJson) std::printf("%s\n", all.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    return kExitOk;
}

}  // namespace quendel::jobcli
