#pragma once
// A restore drill: the run of a drill job. It restores the newest chain of the drilled backup
// job's sets (or a point inside their recovery windows) under a scratch name with every file
// relocated into a scratch directory, checks the result (DBCC CHECKDB and the rows of every
// table), drops it and removes its files. One verdict per drill: PASS, FAIL with the failing step,
// or SKIPPED with why (never a pass).
//
// The steps, each ending the drill when it cannot be done:
//   1. the drilled job and its sets at its destination; the chain to the point (the restore
//      planner of jobplan/RestoreChain.h): no chain is FAIL "set missing";
//   2. the limits, before anything is created: the instance answers ("instance unreachable"),
//      the database is not larger than the job's limit ("size limit": its size as SQL Server at
//      the agent's connection reports its data and log files, but at least the stored size of
//      the chain's sets), the scratch directory has room for that ("scratch space"), and the scratch name is no database yet ("scratch
//      name taken": a scratch database is never restored over, so no restore uses REPLACE);
//   3. the restore through the agent's restore engine and route, with the drilled job's storage
//      and key, every logical file the full set's header lists (else those SQL Server lists for
//      the source database) moved into the scratch directory; the measured recovery time runs from the engine's start to the last set's
//      RECOVERY. A set that cannot be opened is "set missing", one whose reader refused its
//      bytes or key "set damaged", anything else SQL Server refused "restore refused";
//   4. DBCC CHECKDB WITH NO_INFOMSGS ("check failed" with its first errors) and the row count of
//      every table;
//   5. the scratch database dropped and its files gone ("drop failed"), unless the job keeps it.
// The scratch name is recorded in the job's run state before the database is created, so that
// the next drill of the job drops what a killed drill left (and nothing it did not create).
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/DateTime.h"
#include "jobplan/RestoreChain.h"

namespace quendel::agent {

class RunContext;

inline constexpr const char* kDrillPass = "PASS";
inline constexpr const char* kDrillFail = "FAIL";
inline constexpr const char* kDrillSkipped = "SKIPPED";

struct DrillOutcome {
    std::string verdict;  // kDrillPass, kDrillFail, kDrillSkipped
    std::string step;     // FAIL: the failing step; SKIPPED: why
    std::string reason;   // the detail
    std::string point;    // the point restored to, as the drill chose it
    std::vector<std::string> sets;  // in restore order
    double restoreSeconds = -1;     // -1: nothing was restored
    std::vector<std::string> checkErrors;
    std::vector<std::pair<std::string, int64_t>> tables;  // "schema.table", rows
    std::string scratch;     // the scratch database's name
    std::string scratchDir;  // where its files went
};

// The outcome as the run record's drillresult (a JSON object).
std::string DrillResultJson(const DrillOutcome& outcome);
// "PASS", "FAIL (set damaged: ...)", "SKIPPED (size limit: ...)".
std::string DrillVerdictText(const DrillOutcome& outcome);

// "quendel_drill_<db>_<yyyymmdd_hhmmss>".
std::string DrillScratchName(const std::string& database, TDateTime when);

// The point of a drill: "latest" (the end of the newest set), "random" (uniform over the
// recovery windows' time, drawn from random) or a server time. nullopt with *error when the text
// is none of these or there is no window to draw from.
std::optional<manager::RestoreTarget> ChooseDrillPoint(
    const std::string& point, const std::vector<manager::RecoveryWindow>& windows,
    std::mt19937_64& random, std::string* error);

// Runs the run's drill job (run.Job(), loaded with its drill fields). agentConn: the agent's
// own SQL Server connection (the source database's files and size; the instance when the job
// names none). edition chooses the restore route as for a restore job.
DrillOutcome RunDrill(RunContext& run, const std::string& agentConn, int edition);

}  // namespace quendel::agent
