#pragma once
// Restoring a database to a point in time: the chain of backup sets that reaches the point (a
// full set, the newest differential set on it, then the log sets in LSN order up to the first
// that holds the point), the windows of time the sets at a place can reach at all, and the
// restore statements of a chain. Everything is read from the sets' headers, never from their
// names.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backupset/SetBackupRecord.h"
#include "core/Lsn.h"
#include "jobstore/FileSets.h"

namespace quendel::manager {

// A set at the source: where it is, its database, and what its header tells of the backup it
// holds (type, LSNs, times, recovery forks, copy-only).
struct ChainSet {
    std::string path;
    std::string database;
    SetBackupRecord backup;
};

// The sets of a directory of this machine (or below an s3:// prefix) whose headers record their
// backup, each with the database its header names. False when the place cannot be listed.
bool ReadChainSetsAt(const std::string& dir, std::vector<ChainSet>* sets);

// Milliseconds of a server time "yyyy-mm-dd hh:mm:ss[.f...]" since 0001-01-01 00:00:00;
// nullopt when the text is not such a time.
std::optional<int64_t> ParseServerTime(const std::string& text);
// "yyyy-mm-dd hh:mm:ss", with ".mmm" added when the milliseconds are not 0.
std::string FormatServerTime(int64_t ms);

struct RestoreTarget {
    enum class Kind { kLatest, kTime, kLsn, kMark };
    Kind kind = Kind::kLatest;
    int64_t time = 0;  // kTime: ParseServerTime's value
    Lsn lsn;           // kLsn, and kMark: the mark's LSN
    std::string mark;  // kMark: its name
};

// A stretch of time (and of log) to any point of which the sets restore the database.
struct RecoveryWindow {
    int64_t from = 0, to = 0;  // server times, both reachable
    Lsn fromLsn, toLsn;        // the LSNs at its ends (the log holds records below toLsn)
};

// Why a target cannot be reached.
enum class ChainRefusal {
    kNone,
    kNoFullSet,        // no full set of the database at all
    kBeforeFirstFull,  // the point lies before the first full set ended
    kAfterEnd,         // the point lies after the last set
    kInGap,            // the point lies between two windows (a log is missing, the chain broke)
};

struct ChainPlan {
    ChainRefusal refusal = ChainRefusal::kNone;
    std::string message;                 // the refusal, naming the windows that can be reached
    std::vector<ChainSet> sets;          // full, differential (if any), logs, in restore order
    std::vector<RecoveryWindow> windows; // every window of the database's sets, oldest first
};

// The windows of the database's sets (others are ignored), oldest first, merged where they
// touch: a full or differential set is a window of the time its backup ended; the logs that
// follow it without a gap extend it to the last millisecond before each log's backup began (a
// log holds what was committed before that).
std::vector<RecoveryWindow> RecoveryWindows(const std::vector<ChainSet>& sets,
                                            const std::string& database);

// The chain that restores the database to the target, or the refusal. The full set is the
// newest one that ended at or before the point and reaches it; the differential set the newest
// one made on that full that ended at or before the point; then the logs in LSN order, each
// starting at or before the LSN reached so far, of the same recovery fork, until one holds the
// point. A copy-only log goes in only where no other log continues the chain. kLatest is the end
// of the newest set; refused when that cannot be reached.
ChainPlan PlanRestoreChain(const std::vector<ChainSet>& sets, const std::string& database,
                           const RestoreTarget& target);

// "2026-12-14 10:00:00 to 2026-12-14 11:30:00, 2026-12-14 12:00:00 (LSN ...)"-style text of the
// windows, for messages.
std::string WindowsText(const std::vector<RecoveryWindow>& windows);

// What the restore statements of a chain say besides their sets.
struct ChainRestoreOptions {
    std::string database;             // the database restored into
    bool replace = false;
    std::vector<std::string> logicalNames, moveTo;  // MOVE each logical name to a path
    // Over the source database: a first step (kFileSetTail) for the tail-log backup, and for
    // the latest point a last one (kFileSetTailRestore) that restores it WITH RECOVERY.
    bool tailLogFirst = false;
};

// The restore steps of a plan: the full and differential sets WITH NORECOVERY, each log WITH
// NORECOVERY and the target's STOPAT (STOPATMARK for a mark or an LSN), the last set WITH
// RECOVERY; a time target's STOPAT also on the full and differential sets when logs follow
// (a data set with a stop point waits for the logs). Each reads the pipe
// named by its step's extradata ("full", "diff", "log"). The tail step, when asked for, describes
// itself (the agent composes its statement).
std::vector<FILESET_STEP> ComposeChainSteps(const ChainPlan& plan, const RestoreTarget& target,
                                            const ChainRestoreOptions& options);

}  // namespace quendel::manager
