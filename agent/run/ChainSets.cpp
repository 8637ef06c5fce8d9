#include "agent/run/ChainSets.h"

namespace quendel::agent {

std::vector<manager::ChainSet> ChainSetsOf(const std::vector<SetFile>& files) {
    std::vector<manager::ChainSet> sets;
    for (const SetFile& file : files) {
        if (!file.isSet || !file.backup || file.database.empty()) continue;
        sets.push_back({file.path, file.database, *file.backup});
    }
    return sets;
}

}  // namespace quendel::agent
