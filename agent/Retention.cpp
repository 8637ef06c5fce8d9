/*
 * Builds the retention plans declared in Retention.h: collecting a storage server's listing into
 * ListedFile rows, picking a database's job sets from them and deciding which old sets a sweep
 * removes. PlanSweep works in three passes: age and validity, then sparing full sets that kept
 * differentials need, then keeping only the old files and recording removals in *gone so later
 * rows of the same sweep skip them.
 */
#include "agent/Retention.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "agent/BackupEngine.h"
#include "agent/SetInventory.h"

namespace quendel::agent {

void AddListedFile(void* user, const char* name, long long size, long long modified,
                   const void* head, int headBytes) {
    ListedFile file;
    file.name = name;
    // A negative size from the server is kept as 0; a non-positive headBytes gives an empty head.
    file.size = size > 0 ? static_cast<uint64_t>(size) : 0;
    file.modified = FromTimeT(static_cast<time_t>(modified));
    file.head.assign(static_cast<const char*>(head), headBytes > 0 ? size_t(headBytes) : 0);
    static_cast<std::vector<ListedFile>*>(user)->push_back(std::move(file));
}

std::vector<SetFile> JobSetsOf(const std::vector<ListedFile>& files, const std::string& dir,
                               const std::string& database) {
    const std::string prefix = SetNamePrefix(database);
    std::vector<SetFile> sets;
    for (const ListedFile& file : files) {
        // The last three characters, lowered, must be ".bk", so "Sales_1.BK" passes and a name
        // shorter than three characters never does.
        std::string ext = file.name.size() >= 3 ? file.name.substr(file.name.size() - 3) : "";
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (file.name.rfind(prefix, 0) != 0 || ext != ".bk") continue;
        SetFile set;
        set.name = file.name;
        // dir is joined as given, so it must already end with a separator.
        set.path = dir + file.name;
        set.size = file.size;
        set.modified = file.modified;
        DescribeSetHeader(file.head, &set);
        sets.push_back(std::move(set));
    }
    std::sort(sets.begin(), sets.end(),
              [](const SetFile& a, const SetFile& b) { return a.name < b.name; });
    return sets;
}

std::vector<SweepStep> PlanLocalSweep(const std::string& dir, int keepDays, TDateTime now,
                                      std::set<std::string>* gone) {
    std::vector<SetFile> found;
    std::string error;
    // An unreadable directory plans nothing and leaves *gone untouched.
    if (!ScanSetDirectory(dir, &found, &error)) return {};
    return PlanSweep(std::move(found), keepDays, now, gone);
}

std::vector<SweepStep> PlanSweep(std::vector<SetFile> found, int keepDays, TDateTime now,
                                 std::set<std::string>* gone) {
    std::vector<SetFile> sets;
    for (SetFile& set : found) {
        if (gone->count(set.path) == 0) sets.push_back(std::move(set));
    }
    std::vector<SweepStep> steps(sets.size());
    std::vector<bool> old(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        // Age is the distance from now in either direction, truncated to whole days: with keepDays
        // 7, 7.9 days counts as 7 and stays out of the plan, while 8.2 counts as 8 and is old.
        old[i] = static_cast<long>(std::fabs(now - sets[i].modified)) > keepDays;
        steps[i].path = sets[i].path;
        steps[i].remove = old[i] && sets[i].isSet;
        steps[i].reason = sets[i].isSet ? "older than " + std::to_string(keepDays) + " days"
                                        : "not a backup set (" + sets[i].problem + ")";
    }
    for (size_t i = 0; i < sets.size(); ++i) {
        // Only differentials that stay protect their full set; one already marked for removal does
        // not.
        if (steps[i].remove || sets[i].level != 1) continue;
        const int full = NeededFullSet(sets, i);
        // The spared full set is old, so it still appears in the plan, with the differential named
        // as the reason.
        if (full >= 0 && steps[size_t(full)].remove) {
            steps[size_t(full)].remove = false;
            steps[size_t(full)].reason = "needed by the differential set " + sets[i].name;
        }
    }
    std::vector<SweepStep> plan;
    for (size_t i = 0; i < sets.size(); ++i) {
        // Files that are not old are dropped here, so the plan lists only old files, removed or
        // kept.
        if (!old[i]) continue;
        if (steps[i].remove) gone->insert(steps[i].path);
        plan.push_back(std::move(steps[i]));
    }
    return plan;
}

}  // namespace quendel::agent
