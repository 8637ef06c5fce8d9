#pragma once
// TJobThread: the one worker thread that carries out an agent's job from start to end: loads the
// job, runs the backup or restore engine, records the run, purges old data, stores the run log,
// mails the report and tells its face that the job has finished.
//
// It is the run's context (RunContext.h) for everything it uses, and the one place that builds
// the engines, their channels and sinks and runs them. Everything the thread shows or stores goes
// through WriteLog (run log + window), ShowStatus (window only) and AddReport (report lines
// only). The cancel flag is written by the window thread (or a signal handler) and polled by the
// engines between data chunks; the terminated mark is polled only while waiting for a pipe.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/run/JobView.h"
#include "agent/run/RunContext.h"
#include "agent/run/RunState.h"
#include "core/DateTime.h"

namespace quendel::agent {

struct DrillOutcome;

class TJobThread final : public RunContext {
public:
    // Starts running at once. The view must outlive the thread.
    TJobThread(std::string jobName, JobView* view);
    // Waits for the thread to end.
    ~TJobThread();
    TJobThread(const TJobThread&) = delete;
    TJobThread& operator=(const TJobThread&) = delete;

    // Window side.
    void Terminate() { terminated_.store(true); }
    void SetCancel() { cancel_.store(1); }
    // Async-signal-safe form of SetCancel + Terminate.
    static void CancelFromSignal(TJobThread* thread);
    bool Finished() const { return finished_.load(); }
    // True once the job has ended with "Job Status : [Succeeded]"; the program's exit status.
    bool Succeeded() const { return succeeded_.load(); }
    // True once a drill ended SKIPPED (and the job does not require a pass): not a pass, not
    // a failure.
    bool Skipped() const { return skipped_.load(); }
    // Why the run failed (the engine's last line, else the last log line); read once Finished().
    const std::string& FailureReason() const { return failureReason_.empty() ? lastLine_ : failureReason_; }
    // Joins the thread (once).
    void WaitFor();

    // The run's context, as the engines and helpers see it (RunContext.h).
    bool Cancelled() const override { return cancel_.load() != 0; }
    bool Terminated() const override { return terminated_.load(); }
    void ShowProgress(uint64_t done, uint64_t expected, double seconds) override;
    bool AskPassword(const std::string& setPath, std::string* password) override;
    const std::string& JobName() const override { return jobName_; }
    const std::string& LogPath() const override { return logPath_; }
    const std::vector<std::string>& ReportLines() const override { return report_; }
    SQLJOB_PARAM& Job() override { return *job_; }
    Tdm& Dm() override { return *dm_; }
    int Edition() const override { return edition_; }
    int WorkerThreads() const override { return workerThreads_; }
    int ConfiguredLevel() const override { return configuredLevel_; }
    const std::string& BaseStamp() const override { return baseStamp_; }

protected:
    // The run log and the window (WriteLog), the window only (ShowStatus), the report lines
    // (AddReport).
    void LogLine(const std::string& line) override;
    void StatusLine(const std::string& line) override;
    void ReportLine(const std::string& line) override;

private:
    void Execute();
    bool OpenRunLog();
    void CloseRunLog();
    // After the run log was closed: appends a line to it (when it exists) and shows it.
    void AppendRunLog(const std::string& line);
    bool LoadJobAndHeader(const std::string& dbconn);
    // A differential or log backup without a chain to join: a full backup instead, or (the job
    // says so) no backup at all (chainRefused_).
    void CheckChain(const std::string& dbconn);
    void CompleteRun(bool result);
    // A drill's end: its verdict in the run log, report, job store, run record and run state.
    void CompleteDrill(const DrillOutcome& outcome);
    // Marks the run as going in the job's run state (RunState.h); says so when the last run
    // ended without recording its end.
    void BeginRunState();
    // Says which runs of the job's scheduled tasks came due since its last run and did not
    // start (run log and report, so the mail says it too).
    void NoteMissedRuns(TDateTime previousStart, int64_t now);
    void Show(const std::string& line);

    std::string jobName_;
    JobView* view_;
    std::atomic<uint8_t> cancel_{0};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> succeeded_{false};
    std::atomic<bool> skipped_{false};
    FILE* runLog_ = nullptr;
    std::string logPath_;
    std::string logError_;        // why the run log could not be created
    std::string lastLine_;        // the last line written to the run log
    std::string failureReason_;   // the engine's last line when it failed
    RunStateWriter runState_;
    bool runStateBegun_ = false;
    std::vector<std::string> report_;
    std::unique_ptr<SQLJOB_PARAM> job_;
    Tdm* dm_ = nullptr;
    int configuredLevel_ = 0;
    std::string baseStamp_;
    bool chainRefused_ = false;
    bool passwordNoteShown_ = false;
    int edition_ = 2;
    int workerThreads_ = 0;
    std::thread thread_;
};

}  // namespace quendel::agent
