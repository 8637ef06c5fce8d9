#pragma once
// Whether a differential or log backup has a chain to join, decided before SQL Server is asked
// for it. A log backup has none when the database keeps no log (SIMPLE recovery), when SQL
// Server knows no log chain of it (no full backup since it was created or switched to FULL), or
// when the full set this job's chain rests on is gone from its destination; a differential one
// has none without a full backup recorded here, or when that full set is gone. Without a chain
// the run backs up in full instead (saying why in one line), unless the job says to fail.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quendel::agent {

class RunContext;

struct ChainFacts {
    int32_t level = 0;
    std::string database;
    bool fullRecorded = false;          // a full backup of the database is recorded here
    std::string recoveryModel;          // "FULL", "BULK_LOGGED", "SIMPLE"; empty: unknown
    std::optional<bool> logChain;       // SQL Server has a last log backup LSN; nullopt: unknown
    std::string ownFullSet;             // the job's newest recorded full set; empty: none
    std::optional<bool> ownFullPresent; // whether that set is at its destination; nullopt: unknown
};

// Why the backup has no chain to join; empty when it has one, or when nothing known says it has
// none (SQL Server then decides). Full backups always have what they need.
std::string MissingChain(const ChainFacts& facts);

// What the run knows of the chain of its job's database: the run records, SQL Server at
// connection and the job's destination. What cannot be learnt stays unknown and goes to *notes
// (lines for the run log).
ChainFacts GatherChainFacts(RunContext& run, const std::string& connection,
                            std::vector<std::string>* notes);

}  // namespace quendel::agent
