#include "agent/run/JobThread.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "agent/channels/BackupRecordQuery.h"
#include "agent/engine/BackupEngine.h"
#include "agent/run/BackupChain.h"
#include "agent/run/Drill.h"
#include "agent/run/EngineParts.h"
#include "agent/run/Housekeeping.h"
#include "agent/run/MailReport.h"
#include "agent/run/Metrics.h"
#include "agent/run/Progress.h"
#include "agent/run/RunState.h"
#include "jobplan/ScheduleList.h"
#include "jobplan/ScheduledRuns.h"
#include "agent/engine/RestoreEngine.h"
#include "agent/run/SetInventory.h"
#include "core/DateTime.h"
#include "core/FileUtil.h"
#include "jobstore/FileSets.h"
#include "jobstore/JobParam.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"
#include "jobstore/Settings.h"
#include "core/System.h"
#include "jobstore/Tdm.h"

namespace quendel::agent {

namespace {

// What a restore reads: the stored sizes of its sets when they lie in a folder here (0
// otherwise). Its progress counts the stored bytes read, so the two compare.
uint64_t LocalSetBytes(Tdm& dm, const SQLJOB_PARAM& job) {
    std::vector<FILESET_STEP> steps;
    if (!job.localmachine || !ReadFileSets(dm, job.id, &steps)) return 0;
    uint64_t bytes = 0;
    for (const FILESET_STEP& step : steps) {
        struct stat st;
        if (stat(step.bkset.c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
    }
    return bytes;
}

}  // namespace

namespace {

// The job name as it may stand inside a file name: a '/' would lead the run log into another
// directory.
std::string FileNamePart(std::string name) {
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return name;
}

}  // namespace

TJobThread::TJobThread(std::string jobName, JobView* view)
    : jobName_(std::move(jobName)), view_(view) {
    thread_ = std::thread([this] {
        Execute();
        finished_.store(true);
    });
}

TJobThread::~TJobThread() {
    WaitFor();
}

void TJobThread::WaitFor() {
    if (thread_.joinable()) thread_.join();
}

void TJobThread::CancelFromSignal(TJobThread* thread) {
    thread->cancel_.store(1);
    thread->terminated_.store(true);
}

void TJobThread::Show(const std::string& line) {
    if (view_ != nullptr) view_->ShowLine(line);
}

void TJobThread::LogLine(const std::string& line) {
    lastLine_ = line;
    if (runLog_ != nullptr) {
        std::fputs(line.c_str(), runLog_);
        std::fputc('\n', runLog_);
        std::fflush(runLog_);
    }
    Show(line);
}

void TJobThread::StatusLine(const std::string& line) {
    Show(line);
}

void TJobThread::ShowProgress(uint64_t done, uint64_t expected, double seconds) {
    if (view_ != nullptr) view_->ShowProgress(done, expected, seconds);
}

void TJobThread::ReportLine(const std::string& line) {
    report_.push_back(line);
}

bool TJobThread::AskPassword(const std::string& setPath, std::string* password) {
    std::string note;
    bool answered = view_ != nullptr && view_->AskPassword(setPath, password, &note);
    // How the answer was had is said once per run, not once per try.
    if (!note.empty() && !passwordNoteShown_) {
        WriteLog("%s", note.c_str());
        passwordNoteShown_ = true;
    }
    return answered;
}

bool TJobThread::OpenRunLog() {
    // A new data directory has no Log/ yet: a run that keeps no log leaves nobody knowing why
    // it failed.
    const std::string dir = DataDir() + "Log/";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        logError_ = dir + ": " + std::strerror(errno);
        return false;
    }
    // Each run its own file: a second run of the job started in the same second gets the name
    // with " (2)" and so on, never the first one's file.
    const std::string stem = dir + FileNamePart(jobName_) + "_[" +
                             FormatLogFileStamp(job_->runstart) + "]";
    for (int n = 1; n < 100; ++n) {
        logPath_ = stem + (n == 1 ? std::string() : " (" + std::to_string(n) + ")") + ".log";
        runLog_ = std::fopen(logPath_.c_str(), "wx+");
        if (runLog_ != nullptr) return true;
        if (errno != EEXIST) break;
    }
    logError_ = logPath_ + ": " + std::strerror(errno);
    logPath_.clear();
    return false;
}

void TJobThread::AppendRunLog(const std::string& line) {
    if (FILE* file = std::fopen(logPath_.c_str(), "r")) {
        std::fclose(file);
        if (FILE* log = std::fopen(logPath_.c_str(), "a")) {
            std::fprintf(log, "%s\n", line.c_str());
            std::fclose(log);
        }
    }
    Show(line);
}

void TJobThread::CloseRunLog() {
    if (runLog_ != nullptr) std::fclose(runLog_);
    runLog_ = nullptr;
}

void TJobThread::Execute() {
    report_.clear();
    job_ = std::make_unique<SQLJOB_PARAM>();
    SQLJOB_PARAM& job = *job_;
    job.runstart = Now();
    job.runresult = false;

    if (!OpenRunLog()) {
        job.message = "Failed to create log file  , no action will be recorded during job running.";
        ShowStatus("%s", job.message.c_str());
        ShowStatus("%s", logError_.c_str());
        AddReport("The run log could not be created: %s", logError_.c_str());
    }
    WriteLog("++++++++++ Preparing ... ... ");

    Tdm dm;
    dm.SetErrorSink([this](const std::string& text) { WriteLog("%s", text.c_str()); });
    dm_ = &dm;
    dm.DataModuleCreate();

    AgentSettings settings;
    const std::string dbconn = settings.AgentDbConn();
    edition_ = settings.Edition();
    workerThreads_ = settings.WorkerThreads();

    if (dbconn.empty()) {
        WriteLog("Please configure sql server connection!");
        // The job's state says why its run failed, although no engine ran.
        if (LoadJob(dm, job, jobName_)) BeginRunState();
    } else if (!LoadJobAndHeader(dbconn)) {
        WriteLog("There is no job named \"%s\" in %s; nothing was run.", jobName_.c_str(),
                 (DataDir() + "coredata.dl_").c_str());
        AddReport("There is no job named \"%s\" in %s.", jobName_.c_str(),
                  (DataDir() + "coredata.dl_").c_str());
    } else {
        if (job.jobtype == kBackupJob && chainRefused_) {
            CompleteRun(false);
        } else if (job.jobtype == kBackupJob) {
            bool result = false;
            {
                const std::unique_ptr<BackupRecordSource> records =
                    MakeSqlRecordSource(dbconn, job.databasename);
                ProgressWatch progress(*this, bytesTransferred,
                                       DatabaseSizeBytes(dbconn, job.databasename));
                result = RunBackupEngine(
                    *this, MakeBackupChannel(*this, dbconn, edition_),
                    [this, &job](const std::string& path, std::unique_ptr<SetSink>* sink) {
                        return OpenBackupSink(*this, job.localmachine, path, sink);
                    },
                    *records);
            }
            CompleteRun(result);
            // Old sets of the job go only after it has made a new one: a failed or cancelled
            // run leaves them all (its sets may be the last good ones; a cancelled run may wait
            // on a storage server that just stalled), and the next successful run catches up.
            if (result && !Cancelled()) PurgeBackupSets(*this);
        } else if (job.jobtype == kRestoreJob) {
            restoreBytesOut = 0;
            restoreBytesIn = 0;
            restoreSetBytesRead = 0;
            bool result = false;
            {
                ProgressWatch progress(*this, restoreSetBytesRead, LocalSetBytes(dm, job));
                result = RunRestoreEngine(*this, MakeRestoreRoute(*this, dbconn, edition_), dbconn,
                                          job.localmachine);
            }
            CompleteRun(result);
        } else if (job.jobtype == kDrillJob) {
            restoreBytesIn = 0;
            CompleteDrill(RunDrill(*this, dbconn, edition_));
        }
        PurgeRunRecords(*this);
        PurgeRunLogFiles(*this);
        PurgeStoredLogs(*this);
    }

    if (runStateBegun_) {
        const std::string state = job.runresult                  ? "succeeded"
                                  : job.status == kStatusSkipped ? "skipped"
                                  : Cancelled()                  ? "canceled"
                                                                 : "failed";
        runState_.End(state, job.runend != 0 ? job.runend : Now(),
                      job.runresult ? std::string() : failureReason_.empty() ? lastLine_
                                                                             : failureReason_,
                      job.jobtype == kBackupJob ? bytesTransferred.load() : restoreBytesIn.load(),
                      job.jobtype == kBackupJob && job.runresult ? job.backupset : std::string());
    }
    // A run that failed before any engine (no such job, no connection) fails for its last line.
    if (!job.runresult && failureReason_.empty()) failureReason_ = lastLine_;
    const char* statusLine = job.runresult                  ? "Job Status : [Succeeded]"
                             : job.status == kStatusSkipped ? "Job Status : [Skipped]"
                             : Cancelled()                  ? "Job Status : *****User Cancel!!!"
                                                            : "Job Status : *****Failed!!!";
    WriteLog("%s", statusLine);
    AddReport("%s", statusLine);
    succeeded_.store(job.runresult);
    skipped_.store(job.status == kStatusSkipped);
    // Monitoring sees the run's outcome (when a metrics directory is set).
    WriteRunMetrics(*this);

    if (view_ != nullptr) view_->PostJobFinished();
    WriteLog("++++++++++ Job End");
    CloseRunLog();

    // The mail goes before the log is stored, so that a mail failure written to the run log
    // is in the stored copy too.
    if (job.useemail) {
        const std::string subject = ReportSubject(job, jobName_);
        if (Status sent = SendReport(*this, subject); !sent.ok()) {
            AppendRunLog("Failed to send the mail report: " + sent.message());
        }
    }

    // A run that stopped before its completion has no end time yet; its log is dated now.
    TDateTime logDate = job.runend != 0 ? job.runend : Now();
    if (FileExists(logPath_)) StoreRunLog(dm, jobName_, job.jobtype, logDate, logPath_);

    dm_ = nullptr;
}

bool TJobThread::LoadJobAndHeader(const std::string& dbconn) {
    SQLJOB_PARAM& job = *job_;
    if (!LoadJob(*dm_, job, jobName_)) return false;
    WriteLog("Job : %s", jobName_.c_str());
    AddReport("Job : %s", jobName_.c_str());
    if (job.jobtype == kRestoreJob) {
        WriteLog("Job Type :Restore");
        AddReport("Job Type :Restore");
    } else if (job.jobtype == kDrillJob) {
        WriteLog("Job Type :Drill");
        AddReport("Job Type :Drill");
        WriteLog("Drilled Job : %s", job.drilljob.c_str());
        AddReport("Drilled Job : %s", job.drilljob.c_str());
    } else if (job.jobtype == kBackupJob) {
        WriteLog("Job Type :Backup");
        AddReport("Job Type :Backup");
        configuredLevel_ = job.backuplevel;
        CheckChain(dbconn);
        if (job.backuplevel == kDifferentialBackup) {
            auto fulls = QueryFullBackupRecords(*dm_, job.databasename);
            if (fulls && fulls->RecordCount() > 0) {
                // SQL Server bases the differential on the database's last full backup: the
                // newest full run recorded here, whichever job made it.
                std::string newest, baseSet;
                for (fulls->First(); !fulls->Eof(); fulls->Next()) {
                    const std::string started = fulls->AsText("lastruntime");
                    if (baseSet.empty() || started > newest) {
                        newest = started;
                        baseSet = fulls->AsText("backupset");
                    }
                }
                std::string database, stamp;
                int32_t level = -1;
                if (ParseSetName(FileNameOf(baseSet), &database, &level, &stamp) && level == 0) {
                    baseStamp_ = stamp;
                    WriteLog("Base Full Set : %s", baseSet.c_str());
                }
            }
        }
        const std::string level = LevelText(job.backuplevel);
        WriteLog("Level :%s", level.c_str());
        AddReport("Level :%s", level.c_str());
    }
    job.status = kStatusRunning;
    job.lastruntime = job.runstart;
    WriteLog("Start Time : %s", FormatDateTime(job.runstart).c_str());
    AddReport("Start Time : %s", FormatDateTime(job.runstart).c_str());
    BeginRunState();
    // The job store says the job is running from now on: a run killed before its end does not
    // leave the last run's result standing as if it were this one's.
    const int32_t levelRun = job.backuplevel;
    if (job.jobtype == kBackupJob) job.backuplevel = configuredLevel_;
    SaveRunJob(*dm_, job);
    job.backuplevel = levelRun;
    return true;
}

void TJobThread::CheckChain(const std::string& dbconn) {
    SQLJOB_PARAM& job = *job_;
    if (job.backuplevel != kDifferentialBackup && job.backuplevel != kLogBackup) return;
    std::vector<std::string> notes;
    const std::string missing = MissingChain(GatherChainFacts(*this, dbconn, &notes));
    for (const std::string& note : notes) WriteLog("%s", note.c_str());
    if (missing.empty()) return;
    if (job.failwithoutchain) {
        WriteLog("%s; the job is set to fail without a chain to join!", missing.c_str());
        chainRefused_ = true;
        return;
    }
    WriteLog("%s, Backup Mode is set to [Full Backup]!", missing.c_str());
    job.backuplevel = kFullBackup;
}

void TJobThread::NoteMissedRuns(TDateTime previousStart, SchedTime now) {
    const SQLJOB_PARAM& job = *job_;
    const manager::ScheduledRunListing tasks =
        manager::ListScheduledRuns(TaskScheduler(), manager::AgentPath(), now);
    for (const manager::ScheduledRun& run : tasks.runs) {
        if (run.job != job.jobname || manager::TaskJobType(run.type) != job.jobtype)
            continue;
        std::optional<SchedTime> since;
        if (previousStart != 0) since = manager::SchedTimeOfDateTime(previousStart);
        if (run.created && (!since || *run.created > *since)) since = run.created;
        if (!since) continue;
        const std::vector<SchedTime> due =
            manager::DueTimesBetween(run.triggers, run.disabled ? TASK_FLAG_DISABLED : 0, *since,
                                     now - manager::kMissedAfterSeconds, 20);
        if (due.empty()) continue;
        std::string times;
        for (SchedTime t : due) times += (times.empty() ? "" : ", ") + FormatSchedTime(t);
        const std::string text = "The run" + std::string(due.size() > 1 ? "s" : "") + " of task " +
                                 run.task + " due at " + times +
                                 " did not start at " + (due.size() > 1 ? "their" : "its") +
                                 " time (the machine was off or the scheduler was stopped).";
        WriteLog("%s", text.c_str());
        AddReport("%s", text.c_str());
    }
}

void TJobThread::BeginRunState() {
    // The scheduler's clock (which tests may set) tells due times apart from this start.
    const SchedTime now = SchedulerNow();
    NoteMissedRuns(ReadRunFacts(job_->id).scheduledStart, now);
    TDateTime interrupted = 0;
    runStateBegun_ = runState_.Begin(job_->id, job_->runstart, manager::DateTimeOfSchedTime(now), &interrupted);
    if (interrupted != 0) {
        const std::string text = InterruptedReason(interrupted) + ".";
        WriteLog("%s", text.c_str());
        AddReport("%s", text.c_str());
    }
}

void TJobThread::CompleteDrill(const DrillOutcome& outcome) {
    SQLJOB_PARAM& job = *job_;
    const std::string verdict = DrillVerdictText(outcome);
    WriteLog("Drill result : %s", verdict.c_str());
    AddReport("Drill result : %s", verdict.c_str());
    const bool pass = outcome.verdict == kDrillPass;
    const bool skipped = outcome.verdict == kDrillSkipped;
    if (!pass) failureReason_ = "Drill result : " + verdict;
    job.runresult = pass;
    job.status = pass                                       ? kStatusSucceeded
                 : skipped && !job.drillrequirepass         ? kStatusSkipped
                 : !skipped && Cancelled()                  ? kStatusCanceled
                                                            : kStatusFailed;
    if (skipped && job.drillrequirepass)
        WriteLog("The drill is set to require a pass: a skipped drill fails the run.");
    job.runend = Now();
    job.lastendtime = job.runend;
    job.drillresult = DrillResultJson(outcome);
    SaveRunJob(*dm_, job);
    // Every drill leaves its record, whatever its verdict: a drill that did not pass is what
    // the record is for.
    AddRunRecord(*dm_, job);
    DrillFacts facts;
    facts.verdict = outcome.verdict;
    facts.step = outcome.step;
    facts.reason = outcome.reason;
    facts.restoreSeconds = outcome.restoreSeconds;
    facts.point = outcome.point;
    facts.sets = outcome.sets;
    facts.tables = outcome.restoreSeconds >= 0 && outcome.checkErrors.empty()
                       ? static_cast<int>(outcome.tables.size())
                       : -1;
    facts.end = job.runend;
    if (pass) facts.lastPass = job.runend;
    const DrillFacts before = ReadDrillFacts(job.id);
    facts.scratch = before.scratch;
    facts.scratchDir = before.scratchDir;
    WriteDrillFacts(job.id, facts);
}

void TJobThread::CompleteRun(bool result) {
    SQLJOB_PARAM& job = *job_;
    // The engine's last line is why it failed (the housekeeping after it does not count).
    if (!result) failureReason_ = lastLine_;
    job.runresult = result;
    job.status = result ? kStatusSucceeded : kStatusFailed;
    if (!result && Cancelled()) job.status = kStatusCanceled;
    job.runend = Now();
    job.lastendtime = job.runend;

    if (job.jobtype == kBackupJob) {
        // The definition keeps its configured level; the run record carries the level run.
        const int32_t levelRun = job.backuplevel;
        job.backuplevel = configuredLevel_;
        SaveRunJob(*dm_, job);
        job.backuplevel = levelRun;
        if (job.status == kStatusSucceeded) AddRunRecord(*dm_, job);
    } else {
        WriteLog("total bytes  =%llu", static_cast<unsigned long long>(restoreBytesOut));
        WriteLog("total inbytes  =%llu", static_cast<unsigned long long>(restoreBytesIn));
        SaveRunJob(*dm_, job);
        if (job.status == kStatusSucceeded) AddRunRecord(*dm_, job);
    }
}

}  // namespace quendel::agent
