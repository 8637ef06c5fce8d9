#include "jobplan/RestoreChain.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"
#include "jobplan/ImportSets.h"
#include "jobstore/SqlText.h"

namespace quendel::manager {

namespace {

constexpr int64_t kMsPerDay = 86400000;

// Days since 0001-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysOf(int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = year / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 306;  // 0001-01-01 is day 0
}

bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && LeapYear(year) ? 29 : days[month - 1];
}

// The digits of text[at, at+count) as a number; false when any is not a digit.
bool Digits(const std::string& text, size_t at, size_t count, int* value) {
    if (at + count > text.size()) return false;
    *value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        *value = *value * 10 + (text[i] - '0');
    }
    return true;
}

bool IsLog(const ChainSet& set) { return set.backup.type == 'L'; }

// The sets of the database, each with its end time and the last time it restores to; sets whose
// times cannot be read are left out (they cannot be placed in time). A full or differential set
// restores the database as it was when the backup ended. A log holds what was committed before
// its backup began: a stop point at or after that start lies in the next log.
struct Placed {
    const ChainSet* set;
    int64_t finish;
    int64_t reach;
};

std::vector<Placed> SetsOf(const std::vector<ChainSet>& sets, const std::string& database) {
    std::vector<Placed> placed;
    for (const ChainSet& set : sets) {
        if (set.database != database) continue;
        const std::optional<int64_t> finish = ParseServerTime(set.backup.backupFinish);
        const std::optional<int64_t> start = ParseServerTime(set.backup.backupStart);
        if (!finish || !start) continue;
        placed.push_back({&set, *finish, IsLog(set) ? *start - 1 : *finish});
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.finish < b.finish; });
    return placed;
}

bool SameFork(const std::string& a, const std::string& b) {
    return a.empty() || b.empty() || a == b;
}

// Whether log follows a chain that has reached pos on fork: it starts at or before pos and
// ends after it, on the same fork. A log that leads from the chain's fork to a later one
// (taken after a restore brought the database online) continues it only where the restore
// left the chain's end, that is where the log starts exactly.
bool Continues(const ChainSet& log, Lsn pos, const std::string& fork) {
    if (!(log.backup.firstLsn <= pos && pos < log.backup.lastLsn)) return false;
    if (SameFork(fork, log.backup.firstForkGuid)) {
        return SameFork(log.backup.firstForkGuid, log.backup.lastForkGuid) || log.backup.firstLsn == pos ||
               SameFork(fork, log.backup.lastForkGuid);
    }
    return SameFork(fork, log.backup.lastForkGuid);
}

// The logs reached from one base set (a full or a differential set), each with the set before it.
struct Reach {
    size_t log;     // index in the placed sets
    long parent;    // index of the log before it, -1 for the base
};

// Breadth first from the base: logs that are not copy-only are looked at first, so a copy-only
// log joins the chain only where no other log continues it.
std::vector<Reach> ReachFrom(const std::vector<Placed>& placed, const ChainSet& base) {
    std::vector<size_t> logs;
    for (size_t i = 0; i < placed.size(); ++i)
        if (IsLog(*placed[i].set) && !placed[i].set->backup.copyOnly) logs.push_back(i);
    for (size_t i = 0; i < placed.size(); ++i)
        if (IsLog(*placed[i].set) && placed[i].set->backup.copyOnly) logs.push_back(i);
    std::vector<Reach> reached;
    std::vector<bool> seen(placed.size(), false);
    std::deque<long> queue = {-1};
    while (!queue.empty()) {
        const long from = queue.front();
        queue.pop_front();
        const ChainSet& at = from < 0 ? base : *placed[reached[size_t(from)].log].set;
        for (size_t i : logs) {
            if (seen[i] || !Continues(*placed[i].set, at.backup.lastLsn, at.backup.lastForkGuid)) continue;
            seen[i] = true;
            reached.push_back({i, from});
            queue.push_back(long(reached.size()) - 1);
        }
    }
    return reached;
}

// The full sets of the database, and the differential sets made on one.
bool DiffOf(const ChainSet& diff, const ChainSet& full) {
    return diff.backup.type == 'I' && full.backup.type == 'D' &&
           !full.backup.copyOnly && diff.backup.databaseBackupLsn == full.backup.checkpointLsn &&
           SameFork(diff.backup.lastForkGuid, full.backup.lastForkGuid);
}

bool HasFull(const std::vector<Placed>& placed, const ChainSet& diff) {
    for (const Placed& p : placed)
        if (DiffOf(diff, *p.set)) return true;
    return false;
}

std::string TargetText(const RestoreTarget& target) {
    switch (target.kind) {
        case RestoreTarget::Kind::kTime: return FormatServerTime(target.time);
        case RestoreTarget::Kind::kLsn: return "LSN " + target.lsn.ToString();
        case RestoreTarget::Kind::kMark:
            return "mark \"" + target.mark + "\" (LSN " + target.lsn.ToString() + ")";
        case RestoreTarget::Kind::kLatest: break;
    }
    return "the newest backup";
}

// Whether a set that ended at (finish, last) lies at or before the target.
bool AtOrBefore(int64_t finish, Lsn last, const RestoreTarget& target) {
    if (target.kind == RestoreTarget::Kind::kTime) return finish <= target.time;
    if (target.kind == RestoreTarget::Kind::kLatest) return true;
    return last <= target.lsn;
}

// Whether a log reached after a set that restores to (reach, last) holds the target.
bool Holds(const Placed& log, int64_t reachBefore, Lsn lastBefore, const RestoreTarget& target) {
    if (target.kind == RestoreTarget::Kind::kTime)
        return reachBefore < target.time && target.time <= log.reach;
    return lastBefore <= target.lsn && target.lsn < log.set->backup.lastLsn;
}

}  // namespace

bool ReadChainSetsAt(const std::string& dir, std::vector<ChainSet>* sets) {
    std::vector<std::string> files;
    if (!AppendBackupSetFiles(dir, &files)) return false;
    for (const std::string& path : files) {
        uint8_t header[setformat::kHeaderSize];
        std::optional<SetBackupRecord> record;
        if (!ReadSetHeaderBytes(path, header) ||
            !ReadSetBackupRecord(header, sizeof header, &record).ok() || !record)
            continue;
        const std::string database = DatabaseNameOfSetFile(ParseSetHeader(header).name);
        if (!database.empty()) sets->push_back({path, database, *record});
    }
    return true;
}

std::optional<int64_t> ParseServerTime(const std::string& text) {
    int year, month, day, hour, minute, second;
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':' || !Digits(text, 0, 4, &year) ||
        !Digits(text, 5, 2, &month) || !Digits(text, 8, 2, &day) || !Digits(text, 11, 2, &hour) ||
        !Digits(text, 14, 2, &minute) || !Digits(text, 17, 2, &second)) {
        return std::nullopt;
    }
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    int ms = 0;
    if (text.size() > 19) {
        if (text[19] != '.' || text.size() == 20) return std::nullopt;
        int scale = 100;
        for (size_t i = 20; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            ms += (text[i] - '0') * scale;
            scale /= 10;
        }
    }
    return DaysOf(year, month, day) * kMsPerDay +
           ((hour * 60 + minute) * 60 + second) * int64_t{1000} + ms;
}

std::string FormatServerTime(int64_t ms) {
    int64_t days = ms / kMsPerDay;
    int64_t rest = ms % kMsPerDay;
    // Civil date from days since 0001-01-01.
    const int64_t z = days + 306;
    const int64_t era = z / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    const int millis = int(rest % 1000);
    rest /= 1000;
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(year),
                  month, day, int(rest / 3600), int(rest / 60 % 60), int(rest % 60));
    std::string out = text;
    if (millis != 0) {
        std::snprintf(text, sizeof text, ".%03d", millis);
        out += text;
    }
    return out;
}

std::vector<RecoveryWindow> RecoveryWindows(const std::vector<ChainSet>& sets,
                                            const std::string& database) {
    const std::vector<Placed> placed = SetsOf(sets, database);
    std::vector<RecoveryWindow> stretches;
    for (const Placed& base : placed) {
        const ChainSet& set = *base.set;
        if (set.backup.type == 'L') continue;
        if (set.backup.type == 'I' && !HasFull(placed, set)) continue;
        stretches.push_back({base.finish, base.finish, set.backup.lastLsn, set.backup.lastLsn});
        const std::vector<Reach> reached = ReachFrom(placed, set);
        for (const Reach& r : reached) {
            const Placed& before = r.parent < 0 ? base : placed[reached[size_t(r.parent)].log];
            const Placed& log = placed[r.log];
            stretches.push_back({before.reach, std::max(before.reach, log.reach),
                                 before.set->backup.lastLsn, log.set->backup.lastLsn});
        }
    }
    std::sort(stretches.begin(), stretches.end(),
              [](const RecoveryWindow& a, const RecoveryWindow& b) { return a.from < b.from; });
    std::vector<RecoveryWindow> windows;
    for (const RecoveryWindow& s : stretches) {
        if (!windows.empty() && s.from <= windows.back().to) {
            RecoveryWindow& w = windows.back();
            w.to = std::max(w.to, s.to);
            w.fromLsn = std::min(w.fromLsn, s.fromLsn);
            w.toLsn = std::max(w.toLsn, s.toLsn);
        } else {
            windows.push_back(s);
        }
    }
    return windows;
}

std::string WindowsText(const std::vector<RecoveryWindow>& windows) {
    if (windows.empty()) return "none";
    std::string text;
    for (const RecoveryWindow& w : windows) {
        if (!text.empty()) text += ", ";
        text += FormatServerTime(w.from);
        if (w.to != w.from) text += " to " + FormatServerTime(w.to);
        text += " (LSN " + w.fromLsn.ToString();
        if (w.toLsn != w.fromLsn) text += " to " + w.toLsn.ToString();
        text += ")";
    }
    return text;
}

ChainPlan PlanRestoreChain(const std::vector<ChainSet>& sets, const std::string& database,
                           const RestoreTarget& target) {
    ChainPlan plan;
    plan.windows = RecoveryWindows(sets, database);
    const std::vector<Placed> placed = SetsOf(sets, database);
    RestoreTarget goal = target;
    const Placed* newest = nullptr;  // the set kLatest has to reach
    if (target.kind == RestoreTarget::Kind::kLatest) {
        for (const Placed& p : placed)
            if (newest == nullptr || p.finish > newest->finish ||
                (p.finish == newest->finish && newest->set->backup.copyOnly))
                newest = &p;
    }

    // The bases, newest first: each full set at or before the target, with the newest
    // differential set on it at or before the target first, then alone.
    for (size_t f = placed.size(); f-- > 0;) {
        const Placed& full = placed[f];
        if (full.set->backup.type != 'D') continue;
        if (!AtOrBefore(full.finish, full.set->backup.lastLsn, goal)) continue;
        std::vector<const Placed*> bases;
        for (size_t d = placed.size(); d-- > 0;) {
            const Placed& diff = placed[d];
            if (DiffOf(*diff.set, *full.set) && AtOrBefore(diff.finish, diff.set->backup.lastLsn, goal)) {
                bases.push_back(&diff);
                break;
            }
        }
        bases.push_back(&full);
        for (const Placed* base : bases) {
            std::vector<ChainSet> chain = {*full.set};
            if (base != &full) chain.push_back(*base->set);
            // The base itself is the point.
            const bool baseIsPoint =
                newest != nullptr ? newest == base
                                  : goal.kind == RestoreTarget::Kind::kTime && base->reach == goal.time;
            if (baseIsPoint) {
                plan.sets = chain;
                return plan;
            }
            const std::vector<Reach> reached = ReachFrom(placed, *base->set);
            // The log that holds the point: of several (a point on two forks), the one that
            // ended first for a time, the newest for an LSN.
            long found = -1;
            for (size_t r = 0; r < reached.size(); ++r) {
                const Reach& reach = reached[r];
                const Placed& log = placed[reach.log];
                bool holds;
                if (newest != nullptr) {
                    holds = &log == newest;
                } else {
                    const Placed& before =
                        reach.parent < 0 ? *base : placed[reached[size_t(reach.parent)].log];
                    holds = Holds(log, before.reach, before.set->backup.lastLsn, goal);
                }
                if (!holds) continue;
                if (found < 0) {
                    found = long(r);
                    continue;
                }
                const Placed& other = placed[reached[size_t(found)].log];
                const bool better = goal.kind == RestoreTarget::Kind::kTime
                                        ? log.finish < other.finish
                                        : log.finish > other.finish;
                if (better || (log.finish == other.finish && other.set->backup.copyOnly &&
                               !log.set->backup.copyOnly))
                    found = long(r);
            }
            if (found < 0) continue;
            std::vector<ChainSet> logs;
            for (long r = found; r >= 0; r = reached[size_t(r)].parent)
                logs.push_back(*placed[reached[size_t(r)].log].set);
            chain.insert(chain.end(), logs.rbegin(), logs.rend());
            plan.sets = chain;
            return plan;
        }
    }

    // Refused: say where the point lies against the sets.
    const std::string what = TargetText(target);
    const std::string reachable = "the sets restore " + database + " to " + WindowsText(plan.windows);
    bool anyFull = false;
    int64_t firstFull = 0, lastEnd = 0;
    Lsn firstFullLsn, lastLsn;
    for (const Placed& p : placed) {
        if (p.set->backup.type == 'D' && (!anyFull || p.finish < firstFull)) {
            firstFull = p.finish;
            firstFullLsn = p.set->backup.lastLsn;
            anyFull = true;
        }
        lastEnd = std::max(lastEnd, p.reach);
        lastLsn = std::max(lastLsn, p.set->backup.lastLsn);
    }
    if (!anyFull) {
        plan.refusal = ChainRefusal::kNoFullSet;
        plan.message = "No full backup set of database " + database + " is at the source.";
        return plan;
    }
    const bool byTime = target.kind == RestoreTarget::Kind::kTime;
    if (target.kind == RestoreTarget::Kind::kLatest) {
        plan.refusal = ChainRefusal::kInGap;
        plan.message = "The newest backup set of database " + database + " (" + newest->set->path +
                       ") cannot be reached from a full set: a log backup is missing or the log "
                       "chain broke; " + reachable + ".";
    } else if (byTime ? target.time < firstFull : target.lsn < firstFullLsn) {
        plan.refusal = ChainRefusal::kBeforeFirstFull;
        plan.message = what + " lies before the end of the first full backup set of database " +
                       database + "; " + reachable + ".";
    } else if (byTime ? target.time > lastEnd : target.lsn >= lastLsn) {
        plan.refusal = ChainRefusal::kAfterEnd;
        plan.message = what + " lies after the last backup set of database " + database + "; " +
                       reachable + ".";
    } else {
        plan.refusal = ChainRefusal::kInGap;
        plan.message = what + " lies in a gap of the backup sets of database " + database +
                       " (a log backup is missing or the log chain broke); " + reachable + ".";
    }
    return plan;
}

std::vector<FILESET_STEP> ComposeChainSteps(const ChainPlan& plan, const RestoreTarget& target,
                                            const ChainRestoreOptions& options) {
    std::string stop;
    if (target.kind == RestoreTarget::Kind::kTime) {
        stop = "stopat='" + FormatServerTime(target.time) + "'";
    } else if (target.kind == RestoreTarget::Kind::kMark) {
        stop = "stopatmark='" + SqlText(target.mark) + "'";
    } else if (target.kind == RestoreTarget::Kind::kLsn) {
        stop = "stopatmark='lsn:" + target.lsn.ToString() + "'";
    }
    const std::string database = "[" + SqlNameText(options.database) + "]";
    std::vector<FILESET_STEP> steps;
    if (options.tailLogFirst) {
        FILESET_STEP tail;
        tail.extradata = kFileSetTail;
        tail.detail = "the tail of the log of " + database + ", WITH NORECOVERY";
        steps.push_back(tail);
    }
    // To the latest point over the database itself, the tail taken first goes in last: it holds
    // what was committed after the newest log set.
    const bool tailLast = options.tailLogFirst && target.kind == RestoreTarget::Kind::kLatest;
    for (size_t i = 0; i < plan.sets.size(); ++i) {
        const ChainSet& set = plan.sets[i];
        const bool last = i + 1 == plan.sets.size() && !tailLast;
        FILESET_STEP step;
        step.bkset = set.path;
        std::string statement;
        if (i == 0) {
            step.extradata = kFileSetFull;
        } else {
            step.extradata = IsLog(set) ? kFileSetLog : kFileSetDiff;
        }
        statement = (IsLog(set) ? "restore log " : "restore database ") + database +
                    " from pipe='\\\\.\\pipe\\" + step.extradata + "' with " +
                    (last ? "recovery" : "norecovery");
        if (i == 0) {
            if (options.replace) statement += ", replace";
            for (size_t m = 0; m < options.logicalNames.size() && m < options.moveTo.size(); ++m)
                statement += ", move '" + SqlText(options.logicalNames[m]) + "' to '" +
                             SqlText(options.moveTo[m]) + "'";
        }
        // A full or differential set with a stop point waits for the logs that reach it: the
        // point goes on a data set only when logs follow.
        if (!stop.empty() && (IsLog(set) || (target.kind == RestoreTarget::Kind::kTime &&
                                             IsLog(plan.sets.back()))))
            statement += ", " + stop;
        step.detail = statement;
        steps.push_back(step);
    }
    if (tailLast) {
        FILESET_STEP tail;
        tail.extradata = kFileSetTailRestore;
        tail.detail = "restore log " + database + " from the tail of its log with recovery";
        steps.push_back(tail);
    }
    return steps;
}

}  // namespace quendel::manager
