#pragma once
// TJobThread: the one worker thread that carries out an agent's job from start to end: loads the
// job, runs the backup or restore engine, records the run, purges old data, stores the run log,
// mails the report and tells its face that the job has finished.
//
// Everything the thread shows or stores goes through WriteLog (run log + window), ShowStatus
// (window only) and AddReport (report lines only). The cancel flag is written by the window
// thread (or a signal handler) and polled by the engines between data chunks; the terminated mark
// is polled only while waiting for a pipe.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/run/JobView.h"

namespace quendel {
struct SQLJOB_PARAM;
class Tdm;
}  // namespace quendel

namespace quendel::agent {

class TJobThread {
public:
    // Starts running at once. The view must outlive the thread.
    TJobThread(std::string jobName, JobView* view);
    // Waits for the thread to end.
    ~TJobThread();
    TJobThread(const TJobThread&) = delete;
    TJobThread& operator=(const TJobThread&) = delete;

    // Window side.
    void Terminate() { terminated_.store(true); }
    bool Terminated() const { return terminated_.load(); }
    void SetCancel() { cancel_.store(1); }
    // Async-signal-safe form of SetCancel + Terminate.
    static void CancelFromSignal(TJobThread* thread);
    bool Finished() const { return finished_.load(); }
    // True once the job has ended with "Job Status : [Succeeded]"; the program's exit status.
    bool Succeeded() const { return succeeded_.load(); }
    // Joins the thread (once).
    void WaitFor();

    // Job side: the three log operations, printf-style into a 1024-byte buffer (longer lines are
    // cut); an empty text does nothing.
    void WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ShowStatus(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AddReport(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Progress of the running transfer for the face (window or standard output), never logged.
    void ShowProgress(uint64_t done, uint64_t expected, double seconds);

    // Asks the face for a backup set's password (the dialog, or its headless stand-in); how the
    // answer was had goes to the run log.
    bool AskPassword(std::string* password);

    bool Cancelled() const { return cancel_.load() != 0; }
    const std::string& JobName() const { return jobName_; }
    const std::string& LogPath() const { return logPath_; }
    const std::vector<std::string>& ReportLines() const { return report_; }
    SQLJOB_PARAM& Job() { return *job_; }
    // The inner database, open for the job's run.
    Tdm& Dm() { return *dm_; }
    int Edition() const { return edition_; }
    // Threads that compress and encipher a backup set (agentsetting.ini; 0: one per core).
    int WorkerThreads() const { return workerThreads_; }
    // The backup level as configured in the job, before the full-backup fallback.
    int ConfiguredLevel() const { return configuredLevel_; }
    // A differential backup's base: the stamp of the newest full set of the database that this
    // installation made (recorded in the set header); empty for a full backup.
    const std::string& BaseStamp() const { return baseStamp_; }
    // Backup bytes received from SQL Server in this run, before compression (read by the
    // progress watch while the engine runs).
    std::atomic<uint64_t> bytesTransferred{0};
    // Counters of the restore engine (bytes written to SQL Server, bytes from the set reader).
    uint64_t restoreBytesOut = 0;
    std::atomic<uint64_t> restoreBytesIn{0};

private:
    void Execute();
    bool OpenRunLog();
    void CloseRunLog();
    // After the run log was closed: appends a line to it (when it exists) and shows it.
    void AppendRunLog(const std::string& line);
    bool LoadJobAndHeader();
    void CompleteRun(bool result);
    void Show(const std::string& line);

    std::string jobName_;
    JobView* view_;
    std::atomic<uint8_t> cancel_{0};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> succeeded_{false};
    FILE* runLog_ = nullptr;
    std::string logPath_;
    std::vector<std::string> report_;
    std::unique_ptr<SQLJOB_PARAM> job_;
    Tdm* dm_ = nullptr;
    int configuredLevel_ = 0;
    std::string baseStamp_;
    bool passwordNoteShown_ = false;
    int edition_ = 2;
    int workerThreads_ = 0;
    std::thread thread_;
};

}  // namespace quendel::agent
