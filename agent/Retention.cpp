#include "agent/Retention.h"

#include <cmath>

#include "agent/SetInventory.h"

namespace quendel::agent {

std::vector<SweepStep> PlanLocalSweep(const std::string& dir, int keepDays, TDateTime now,
                                      std::set<std::string>* gone) {
    std::vector<SetFile> found;
    std::string error;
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
        old[i] = static_cast<long>(std::fabs(now - sets[i].modified)) > keepDays;
        steps[i].path = sets[i].path;
        steps[i].remove = old[i] && sets[i].isSet;
        steps[i].reason = sets[i].isSet ? "older than " + std::to_string(keepDays) + " days"
                                        : "not a backup set (" + sets[i].problem + ")";
    }
    for (size_t i = 0; i < sets.size(); ++i) {
        if (steps[i].remove || sets[i].level != 1) continue;
        const int full = NeededFullSet(sets, i);
        if (full >= 0 && steps[size_t(full)].remove) {
            steps[size_t(full)].remove = false;
            steps[size_t(full)].reason = "needed by the differential set " + sets[i].name;
        }
    }
    std::vector<SweepStep> plan;
    for (size_t i = 0; i < sets.size(); ++i) {
        if (!old[i]) continue;
        if (steps[i].remove) gone->insert(steps[i].path);
        plan.push_back(std::move(steps[i]));
    }
    return plan;
}

}  // namespace quendel::agent
