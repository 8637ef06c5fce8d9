#pragma once
// What the engines, channels, sinks and the run's helpers see of the job run that uses them: the
// job and the few values derived from it, the run log, the progress counters, the cancel flag
// and the password question. The job thread (JobThread.h) is the run's one implementation; a
// test may bring its own, so that an engine can run with a channel and a sink of its choosing.
//
// Each piece is an interface of its own, for the helpers that need only that piece: the cancel
// watch only looks at the cancel flag, the progress watch only shows progress.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Status.h"

namespace quendel {
struct SQLJOB_PARAM;
class Tdm;
}  // namespace quendel

namespace quendel::agent {

// The run's lines: WriteLog (run log and window), ShowStatus (window only) and AddReport (report
// lines only), printf-style into a 1024-byte buffer (longer lines are cut); an empty text does
// nothing.
class RunLog {
public:
    virtual ~RunLog() = default;

    void WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ShowStatus(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AddReport(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // A failed step of a route: with a reason, the step's own line is written now and the
    // reason is the failure's message; without one, the step's line is the message. Once the
    // engine writes the message (LogFailure), the run log reads: step line, reason.
    Status StepFailed(const std::string& step, const std::string& why);
    // Writes a failure's message to the run log, once, where it reaches the engine; nothing for
    // a success.
    void LogFailure(const Status& status);

protected:
    // One finished line, never empty.
    virtual void LogLine(const std::string& line) = 0;
    virtual void StatusLine(const std::string& line) = 0;
    virtual void ReportLine(const std::string& line) = 0;
};

// printf-style text for a failure's message, cut like a run-log line.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The run's cancel: Cancelled is polled by the engines between data chunks, Terminated only
// while waiting for a pipe.
class CancelFlag {
public:
    virtual ~CancelFlag() = default;
    virtual bool Cancelled() const = 0;
    virtual bool Terminated() const = 0;
};

// Progress of the running transfer for the face (window or standard output), never logged.
class ProgressView {
public:
    virtual ~ProgressView() = default;
    virtual void ShowProgress(uint64_t done, uint64_t expected, double seconds) = 0;
};

class RunContext : public RunLog, public CancelFlag, public ProgressView {
public:
    // The job being run (loaded from the job store).
    virtual SQLJOB_PARAM& Job() = 0;
    // The inner database, open for the job's run.
    virtual Tdm& Dm() = 0;
    virtual const std::string& JobName() const = 0;
    virtual const std::string& LogPath() const = 0;
    virtual const std::vector<std::string>& ReportLines() const = 0;
    virtual int Edition() const = 0;
    // Threads that compress and encipher a backup set (agentsetting.ini; 0: one per core).
    virtual int WorkerThreads() const = 0;
    // The backup level as configured in the job, before the full-backup fallback.
    virtual int ConfiguredLevel() const = 0;
    // A differential backup's base: the stamp of the newest full set of the database that this
    // installation made (recorded in the set header); empty for a full backup.
    virtual const std::string& BaseStamp() const = 0;
    // Asks the face for the password of the backup set at setPath; how the answer was had goes to
    // the run log.
    virtual bool AskPassword(const std::string& setPath, std::string* password) = 0;

    // Backup bytes received from SQL Server in this run, before compression (read by the
    // progress watch while the engine runs).
    std::atomic<uint64_t> bytesTransferred{0};
    // Counters of the restore engine (bytes written to SQL Server, bytes from the set reader).
    uint64_t restoreBytesOut = 0;
    std::atomic<uint64_t> restoreBytesIn{0};
    // Bytes of the stored sets read so far: what a restore's progress is measured in, against the
    // sets' sizes (the plain data of a compressed set is larger than the set).
    std::atomic<uint64_t> restoreSetBytesRead{0};
    // What went wrong with the last set a restore read (the set source sets it): it could not be
    // opened (kMissing), or its reader refused its bytes or the key (kDamaged). A failed restore
    // with kNone was refused by SQL Server. A drill's verdict tells these apart.
    enum class SetFault { kNone, kMissing, kDamaged };
    SetFault setFault = SetFault::kNone;
};

}  // namespace quendel::agent
