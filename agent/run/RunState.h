#pragma once
// The last run of each job, as the agent leaves it in the data directory: one small file per job
// (runstate/<job id>.ini), written when a run starts and again when it ends, so that a run that
// never ended (the agent killed, the machine stopped) is told from one that is still going, and
// so that what the job store keeps of successful runs only is completed by the last failure and
// its reason.
//
// Read by agentjob (info, schedule list) and by whatever reports on the jobs (metrics): they call
// ReadRunFacts and nothing else.
#include <cstdint>
#include <string>
#include <vector>

#include "core/DateTime.h"

namespace quendel::agent {

// What is known of a job's runs. Times are local; 0 when there was none.
struct RunFacts {
    // "succeeded", "failed", "canceled", "running" (a run going on now), "interrupted" (a run
    // that started and ended without recording its end), or "" (never ran since this was kept).
    std::string state;
    TDateTime start = 0;         // of the last run
    TDateTime scheduledStart = 0;  // the same on the scheduler's clock (QUENDEL_TASKS_NOW)
    TDateTime end = 0;           // of the last run; 0 while it runs or when it never ended
    std::string reason;          // why the last run failed or was interrupted
    uint64_t bytes = 0;          // the last run's bytes from SQL Server (a backup) or its sets
    std::string set;             // the set the last backup run wrote
    TDateTime lastSuccess = 0;   // end of the last run that succeeded
    TDateTime lastFailure = 0;   // start of the last run that failed or was interrupted
    std::string lastFailureReason;
};

// The file of a job's run state.
std::string RunStatePath(int32_t jobId);

// The facts of one job (an unreadable or missing file: nothing known). A recorded run whose
// agent is gone reads as "interrupted".
RunFacts ReadRunFacts(int32_t jobId);

// A job's last result as the lists show it: the job store's status text for the status, unless
// the last run (started at lastRunTime, as the store has it) never recorded its end:
// "Interrupted".
std::string LastResultText(int32_t status, TDateTime lastRunTime, const RunFacts& facts);

// The text a run that never recorded its end gets as its reason.
std::string InterruptedReason(TDateTime start);

// Kept by the agent for its one run: Begin marks the run as going (and holds the job's run lock
// until the object goes), End records how it ended. An interrupted run found at Begin is
// recorded as the last failure; Begin answers its start (0 when there was none).
// The last drill of a drill job, kept beside its run state (section [drill] of the same file):
// its verdict, the failing step or why it was skipped, the measured restore time, the point, and
// the newest pass. A drill's scratch database is recorded there before it is created and cleared
// once it is gone, so the next drill of the job drops what a killed one left.
struct DrillFacts {
    std::string verdict;       // "PASS", "FAIL", "SKIPPED"; "" when the job never drilled
    std::string step;          // FAIL: the failing step; SKIPPED: why
    std::string reason;        // the detail
    double restoreSeconds = -1;  // the measured recovery time; -1 when nothing was restored
    std::string point;         // the point restored ("yyyy-mm-dd hh:mm:ss[.mmm]" or "latest ...")
    std::vector<std::string> sets;  // the sets restored (kept separated by "|")
    int tables = -1;           // tables counted by the check; -1 when not checked
    TDateTime end = 0;         // when the last drill ended
    TDateTime lastPass = 0;    // end of the newest drill that passed
    std::string scratch;       // a scratch database created and not yet dropped ("" none)
    std::string scratchDir;    // where its files lie
};
DrillFacts ReadDrillFacts(int32_t jobId);
// Records the outcome of a drill (the newest pass carried over; scratch as given).
bool WriteDrillFacts(int32_t jobId, const DrillFacts& facts);
// Records or clears (empty name) the scratch database of a drill, leaving the rest as it is.
bool RecordDrillScratch(int32_t jobId, const std::string& scratch, const std::string& scratchDir);

class RunStateWriter {
public:
    RunStateWriter() = default;
    ~RunStateWriter();
    RunStateWriter(const RunStateWriter&) = delete;
    RunStateWriter& operator=(const RunStateWriter&) = delete;

    // False when the file could not be written (the run goes on; its state is then not kept).
    bool Begin(int32_t jobId, TDateTime start, TDateTime scheduledStart,
               TDateTime* interruptedStart);
    bool End(const std::string& state, TDateTime end, const std::string& reason, uint64_t bytes,
             const std::string& set);

private:
    int32_t jobId_ = 0;
    int lockFd_ = -1;
    TDateTime start_ = 0;
    TDateTime scheduledStart_ = 0;
};

}  // namespace quendel::agent
