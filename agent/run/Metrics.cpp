#include "agent/run/Metrics.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <sstream>

#include "agent/run/Retention.h"
#include "agent/run/RunContext.h"
#include "agent/run/RunState.h"
#include "agent/sinks/StorageClient.h"
#include "core/DateTime.h"
#include "core/DurableFile.h"
#include "core/IniFile.h"
#include "core/System.h"
#include "core/Text.h"
#include "jobplan/ScheduleList.h"
#include "jobplan/ScheduledRuns.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"
#include "s3/S3Location.h"
#include "standins/tasksched/SchedTime.h"
#include "standins/tasksched/TaskScheduler.h"

namespace quendel::agent {

namespace {

int64_t UnixOf(TDateTime value) { return static_cast<int64_t>(ToTimeT(value)); }

// A wall-clock time of the task store as Unix seconds.
int64_t UnixOfWallClock(SchedTime t) { return UnixOf(manager::DateTimeOfSchedTime(t)); }

// One family of the text: its HELP and TYPE lines, then its samples.
class Family {
public:
    Family(std::string name, std::string type, std::string help)
        : name_(std::move(name)), type_(std::move(type)), help_(std::move(help)) {}

    void Add(const std::vector<std::pair<std::string, std::string>>& labels, double value) {
        std::string line = name_;
        if (!labels.empty()) {
            line += '{';
            for (size_t i = 0; i < labels.size(); ++i) {
                if (i) line += ',';
                line += labels[i].first + "=\"" + EscapeLabelValue(labels[i].second) + '"';
            }
            line += '}';
        }
        line += ' ' + Number(value) + '\n';
        samples_ += line;
    }

    void AppendTo(std::string* out) const {
        if (samples_.empty()) return;
        *out += "# HELP " + name_ + " " + help_ + "\n# TYPE " + name_ + " " + type_ + "\n" + samples_;
    }

private:
    static std::string Number(double value) {
        if (value == std::floor(value) && std::fabs(value) < 1e15) {
            return std::to_string(static_cast<long long>(value));
        }
        std::ostringstream text;
        text.precision(17);
        text << value;
        return text.str();
    }

    std::string name_, type_, help_, samples_;
};

using Labels = std::vector<std::pair<std::string, std::string>>;

Labels JobLabels(const JobFacts& job) {
    return {{"backup_job", job.job}, {"database", job.database}};
}

}  // namespace

const char* ResultWord(int32_t status) {
    switch (status) {
        case kStatusSucceeded:
            return "succeeded";
        case kStatusFailed:
            return "failed";
        case kStatusCanceled:
            return "cancelled";
        case kStatusRunning:
            return "running";
        default:
            return "none";
    }
}

std::string EscapeLabelValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string PrometheusText(const std::vector<JobFacts>& jobs, int64_t now) {
    Family lastSuccess("quendel_backup_last_success_timestamp_seconds", "gauge",
                       "End of the newest successful run of the backup job (0: none).");
    Family lastStart("quendel_backup_last_run_timestamp_seconds", "gauge",
                     "Start of the last run of the backup job, whatever its result (0: none).");
    Family lastResult("quendel_backup_last_result", "gauge",
                      "1 for the result of the last run of the backup job, 0 for the others.");
    Family lastFailure("quendel_backup_last_failure_timestamp_seconds", "gauge",
                       "Start of the last run of the backup job that failed or was interrupted.");
    Family duration("quendel_backup_last_duration_seconds", "gauge",
                    "How long the last run of the backup job that ended took.");
    Family runBytes("quendel_backup_last_run_bytes", "gauge",
                    "Bytes the last run of the backup job took from SQL Server.");
    Family bytes("quendel_backup_last_set_size_bytes", "gauge",
                 "Size of the newest backup set of the job's database at its destination.");
    Family sets("quendel_backup_sets", "gauge",
                "Backup sets of the job's database at its destination.");
    Family oldest("quendel_backup_oldest_set_timestamp_seconds", "gauge",
                  "Last write of the oldest backup set of the job's database at its destination.");
    Family readable("quendel_backup_destination_readable", "gauge",
                    "1 when the job's destination could be listed, 0 when not.");
    Family taskStart("quendel_schedule_last_start_timestamp_seconds", "gauge",
                     "Last start of the scheduled task (0: never).");
    Family taskExit("quendel_schedule_last_exit_code", "gauge",
                    "Exit code of the last run of the scheduled task that ended (0: succeeded).");
    Family taskNext("quendel_schedule_next_run_timestamp_seconds", "gauge",
                    "Next run of the scheduled task (absent when it never runs again).");
    Family missed("quendel_schedule_missed", "gauge",
                  "1 when a run of the scheduled task came due and did not start, 0 when not.");
    Family missedSince("quendel_schedule_missed_since_timestamp_seconds", "gauge",
                       "First due time of the scheduled task that passed without a start.");
    Family verifyTime("quendel_verify_last_run_timestamp_seconds", "gauge",
                      "When the stored sets of the backup job were last checked.");
    Family verifyChecked("quendel_verify_sets_checked", "gauge",
                         "Stored sets of the backup job that its last check looked at.");
    Family verifyOk("quendel_verify_sets_ok", "gauge",
                    "Stored sets of the backup job that its last check found sound.");
    Family verifyFailed("quendel_verify_sets_failed", "gauge",
                        "Stored sets of the backup job that its last check found damaged, "
                        "truncated or missing.");
    Family verifyUnchecked("quendel_verify_sets_unchecked", "gauge",
                           "Stored sets of the backup job that its last check could not check.");
    Family written("quendel_metrics_written_timestamp_seconds", "gauge",
                   "When this file was written.");

    for (const JobFacts& job : jobs) {
        const Labels labels = JobLabels(job);
        lastSuccess.Add(labels, static_cast<double>(job.lastSuccess.value_or(0)));
        lastStart.Add(labels, static_cast<double>(job.lastStart.value_or(0)));
        for (const char* word : kResultWords) {
            Labels withResult = labels;
            withResult.emplace_back("result", word);
            lastResult.Add(withResult, job.lastResult == word ? 1 : 0);
        }
        if (job.lastFailure) lastFailure.Add(labels, static_cast<double>(*job.lastFailure));
        if (job.lastDuration) duration.Add(labels, *job.lastDuration);
        if (job.lastRunBytes) runBytes.Add(labels, static_cast<double>(*job.lastRunBytes));
        Labels place = labels;
        place.emplace_back("destination", job.destination);
        readable.Add(place, job.destinationRead ? 1 : 0);
        if (job.destinationRead) {
            sets.Add(place, static_cast<double>(job.sets));
            if (job.oldestSet) oldest.Add(place, static_cast<double>(*job.oldestSet));
            if (job.newestSetBytes) bytes.Add(place, static_cast<double>(*job.newestSetBytes));
        }
        if (job.verify) {
            verifyTime.Add(labels, static_cast<double>(job.verify->lastVerify));
            verifyChecked.Add(labels, static_cast<double>(job.verify->checked));
            verifyOk.Add(labels, static_cast<double>(job.verify->ok));
            verifyFailed.Add(labels, static_cast<double>(job.verify->failed));
            verifyUnchecked.Add(labels, static_cast<double>(job.verify->unchecked));
        }
        for (const TaskFacts& task : job.tasks) {
            Labels withTask = labels;
            withTask.emplace_back("task", task.task);
            taskStart.Add(withTask, static_cast<double>(task.lastStart.value_or(0)));
            if (task.lastExitCode) taskExit.Add(withTask, *task.lastExitCode);
            if (task.nextRun) taskNext.Add(withTask, static_cast<double>(*task.nextRun));
            missed.Add(withTask, task.missedSince ? 1 : 0);
            if (task.missedSince) missedSince.Add(withTask, static_cast<double>(*task.missedSince));
        }
    }
    written.Add({}, static_cast<double>(now));

    std::string out;
    for (const Family* family :
         {&lastSuccess, &lastStart, &lastResult, &lastFailure, &duration, &runBytes, &bytes, &sets,
          &oldest, &readable,
          &taskStart, &taskExit, &taskNext, &missed, &missedSince, &verifyTime, &verifyChecked,
          &verifyOk, &verifyFailed, &verifyUnchecked, &written}) {
        family->AppendTo(&out);
    }
    return out;
}

std::string DestinationText(const SQLJOB_PARAM& job) {
    if (job.localmachine) return job.destdir;
    std::string dir = job.destdir;
    if (!dir.empty() && dir.front() != '/') dir = "/" + dir;
    return "depot://" + job.username + "@" + job.remotehost + ":" + std::to_string(job.port) + dir;
}

SetLister DestinationLister(SetLister depot) {
    return [depot = std::move(depot)](const SQLJOB_PARAM& job, std::vector<SetFile>* files) {
        const std::string dir = WithTrailingSlash(job.destdir);
        if (s3::IsS3Url(dir)) return S3SweepPlace(dir).list(files);
        if (job.localmachine) return ScanSetDirectory(dir, files);
        return depot(job, files);
    };
}

namespace {

// The scheduled tasks that run one job (of its own type: a task names the type and the job).
std::vector<TaskFacts> TasksOf(const SQLJOB_PARAM& job, const manager::ScheduledRunListing& listing) {
    std::vector<TaskFacts> out;
    for (const manager::ScheduledRun& run : listing.runs) {
        if (manager::TaskJobType(run.type) != job.jobtype || run.job != job.jobname) continue;
        TaskFacts facts;
        facts.task = run.task;
        facts.running = run.running;
        if (run.lastRun) facts.lastStart = UnixOfWallClock(*run.lastRun);
        facts.lastExitCode = run.exitCode;
        if (run.nextRun) facts.nextRun = UnixOfWallClock(*run.nextRun);
        if (run.missed) facts.missedSince = UnixOfWallClock(*run.missed);
        out.push_back(std::move(facts));
    }
    return out;
}

}  // namespace

std::vector<JobFacts> GatherJobFacts(Tdm& dm, const SetLister& list) {
    std::vector<JobFacts> out;
    std::vector<std::string> names;
    if (!ListJobNames(dm, kBackupJob, &names)) return out;
    std::sort(names.begin(), names.end());
    const manager::ScheduledRunListing tasks =
        manager::ListScheduledRuns(TaskScheduler(), manager::AgentPath(), SchedulerNow());
    for (const std::string& name : names) {
        SQLJOB_PARAM job;
        if (!LoadBackupJob(dm, job, name)) continue;
        JobFacts facts;
        facts.job = job.jobname;
        facts.database = job.databasename;
        facts.destination = DestinationText(job);
        // The last run as the agent recorded it at its start and end; a job run only by an
        // earlier version has the job store's record alone.
        const RunFacts run = ReadRunFacts(job.id);
        auto seconds = [](TDateTime from, TDateTime to) {
            return std::round((to - from) * 86400.0 * 1000) / 1000;
        };
        if (!run.state.empty()) {
            facts.lastResult = run.state == "canceled" ? "cancelled" : run.state;
            if (run.start != 0) facts.lastStart = UnixOf(run.start);
            if (run.end != 0 && run.end >= run.start) facts.lastDuration = seconds(run.start, run.end);
            if (run.bytes != 0) facts.lastRunBytes = run.bytes;
            if (run.lastFailure != 0) facts.lastFailure = UnixOf(run.lastFailure);
            if (run.lastSuccess != 0) facts.lastSuccess = UnixOf(run.lastSuccess);
        } else {
            facts.lastResult = ResultWord(job.status);
            if (job.lastruntime != 0) facts.lastStart = UnixOf(job.lastruntime);
            if (job.lastendtime != 0 && job.lastendtime >= job.lastruntime &&
                job.status != kStatusRunning && job.status != kStatusNewJob)
                facts.lastDuration = seconds(job.lastruntime, job.lastendtime);
        }
        // The newest success: also the job's own record of its last run, or a run record (kept
        // for [options] keepjob days) of a later success.
        auto later = [&](TDateTime end) {
            facts.lastSuccess = std::max(facts.lastSuccess.value_or(0), UnixOf(end));
        };
        if (job.status == kStatusSucceeded && job.lastendtime != 0) later(job.lastendtime);
        if (auto rows = QueryRunRecordsOfJob(dm, job.jobname)) {
            for (rows->First(); !rows->Eof(); rows->Next()) {
                if (rows->AsInt("jobtype") != kBackupJob || rows->AsInt("status") != kStatusSucceeded)
                    continue;
                TDateTime end = 0;
                if (ParseDateTime(rows->AsText("lastendtime"), &end) && end != 0) later(end);
            }
        }
        std::vector<SetFile> files;
        const Status listed = list(job, &files);
        facts.destinationRead = listed.ok();
        facts.destinationError = listed.message();
        TDateTime newest = 0;
        for (const SetFile& file : files) {
            if (!file.isSet || file.database != job.databasename) continue;
            ++facts.sets;
            const int64_t written = UnixOf(file.modified);
            facts.oldestSet = std::min(facts.oldestSet.value_or(written), written);
            if (file.modified >= newest) {
                newest = file.modified;
                facts.newestSetBytes = file.size;
            }
        }
        facts.tasks = TasksOf(job, tasks);
        if (VerifyFacts verify; ReadVerifyFacts(job.id, &verify)) facts.verify = verify;
        out.push_back(std::move(facts));
    }
    return out;
}

std::vector<DrillJobFacts> GatherDrillFacts(Tdm& dm) {
    std::vector<DrillJobFacts> out;
    std::vector<std::string> names;
    if (!ListJobNames(dm, kDrillJob, &names)) return out;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        SQLJOB_PARAM job;
        if (!LoadDrillJob(dm, job, name)) continue;
        DrillJobFacts facts;
        facts.drillJob = job.jobname;
        facts.backupJob = job.drilljob;
        facts.database = job.databasename;
        const DrillFacts drill = ReadDrillFacts(job.id);
        if (!drill.verdict.empty()) {
            std::string word = drill.verdict;
            std::transform(word.begin(), word.end(), word.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            facts.verdict = word;
        }
        if (drill.end != 0) facts.lastDrill = UnixOf(drill.end);
        if (drill.lastPass != 0) facts.lastPass = UnixOf(drill.lastPass);
        if (drill.restoreSeconds >= 0) facts.restoreSeconds = drill.restoreSeconds;
        out.push_back(std::move(facts));
    }
    return out;
}

std::string PrometheusDrillText(const std::vector<DrillJobFacts>& drills) {
    Family verdict("quendel_drill_last_verdict", "gauge",
                   "1 for the verdict of the last restore drill of the drill job, 0 for the others.");
    Family lastPass("quendel_drill_last_pass_timestamp_seconds", "gauge",
                    "End of the newest restore drill of the drill job that passed (0: none).");
    Family lastDrill("quendel_drill_last_run_timestamp_seconds", "gauge",
                     "End of the last restore drill of the drill job, whatever its verdict.");
    Family restore("quendel_drill_restore_seconds", "gauge",
                   "The measured recovery time of the last restore drill that restored.");
    for (const DrillJobFacts& drill : drills) {
        const Labels labels = {{"drill_job", drill.drillJob},
                               {"backup_job", drill.backupJob},
                               {"database", drill.database}};
        for (const char* word : kDrillVerdictWords) {
            Labels withVerdict = labels;
            withVerdict.emplace_back("verdict", word);
            verdict.Add(withVerdict, drill.verdict == word ? 1 : 0);
        }
        lastPass.Add(labels, static_cast<double>(drill.lastPass.value_or(0)));
        if (drill.lastDrill) lastDrill.Add(labels, static_cast<double>(*drill.lastDrill));
        if (drill.restoreSeconds) restore.Add(labels, *drill.restoreSeconds);
    }
    std::string out;
    for (const Family* family : {&verdict, &lastPass, &lastDrill, &restore}) family->AppendTo(&out);
    return out;
}

std::string MetricsDir() {
    const std::string dir =
        Trim(IniFile(DataDir() + "agentsetting.ini", 0600).ReadString("metrics", "dir", ""));
    return dir.empty() ? std::string() : WithTrailingSlash(dir);
}

Status WriteMetricsFile(const std::string& dir, const std::string& text) {
    // The temporary ".quendel.prom.<pid>.part" is a name the collector does not read (it takes
    // "*.prom" only), and it becomes the file in one rename.
    DurableFile file;
    if (!file.Create(WithTrailingSlash(dir) + kMetricsFileName, 0644) ||
        !file.Write(text.data(), text.size()) || !file.Commit(true)) {
        return Status::Error("cannot write the metrics file: " + file.Error());
    }
    return Status::Ok();
}

SetLister RunDestinationLister(RunContext& run) {
    return DestinationLister([&run](const SQLJOB_PARAM& job, std::vector<SetFile>* files) {
        StorageClient storage(run);
        if (Status connected = storage.Connect(job.remotehost, job.username, job.password, job.port);
            !connected.ok())
            return connected;
        std::vector<ListedFile> listed;
        const std::string dir = WithTrailingSlash(job.destdir);
        const bool read = storage.ListFiles(dir, &listed);
        const std::string why = storage.LastError();
        storage.DisconnectStorage();
        if (!read) return Status::Error(why);
        *files = SetFilesOf(listed, dir);
        return Status::Ok();
    });
}

void WriteRunMetrics(RunContext& run) {
    const std::string dir = MetricsDir();
    if (dir.empty()) return;
    const SetLister list = RunDestinationLister(run);
    // The storage client may set the job's message when its library is missing: the run's own
    // message stays.
    const std::string message = run.Job().message;
    const std::string text = PrometheusText(GatherJobFacts(run.Dm(), list), std::time(nullptr)) +
                             PrometheusDrillText(GatherDrillFacts(run.Dm()));
    run.Job().message = message;
    if (Status written = WriteMetricsFile(dir, text); !written.ok())
        run.WriteLog("Failed to write the metrics for monitoring: %s", written.message().c_str());
}

}  // namespace quendel::agent
