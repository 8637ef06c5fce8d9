#pragma once
// Which files a job's retention sweep of a local directory, a storage-server directory or an S3
// prefix deletes. A file goes only when it is
// older than the job's days, carries a valid set header (a foreign "*.bk" is never ours to
// delete) and is not the full set that a differential set staying in the directory needs.
// The agent's sweep and "agentjob expire --dry-run" use the same plan, so the dry run shows
// exactly what the sweep deletes.
#include <set>
#include <string>
#include <vector>

#include "agent/SetInventory.h"
#include "core/DateTime.h"

namespace quendel::agent {

// One file of a storage-server directory listing: what the server tells of it.
struct ListedFile {
    std::string name;
    uint64_t size = 0;
    TDateTime modified = 0;  // last write, local time
    std::string head;        // its first bytes (the set header of a set)
};

// The sets of a database's job among the listed files of dir: names "[db]_..." ending in ".bk"
// (any letter case), in name order, each described from its header. Other jobs' sets and foreign
// files are theirs to keep.
// The storage client's listing callback (depot_list_entry_fn): adds the entry to the
// std::vector<ListedFile> at user.
void AddListedFile(void* user, const char* name, long long size, long long modified,
                   const void* head, int headBytes);

std::vector<SetFile> JobSetsOf(const std::vector<ListedFile>& files, const std::string& dir,
                               const std::string& database);

struct SweepStep {
    std::string path;
    bool remove = false;  // false: an old file that stays, for the reason given
    std::string reason;
};

// The old ".bk"/".fs" files of dir for keepDays (whole days since the last write greater than
// keepDays), in name order. Paths in *gone (deleted by an earlier row of the same sweep) count as
// absent; the paths planned for removal are added to it. An unreadable directory plans nothing.
std::vector<SweepStep> PlanLocalSweep(const std::string& dir, int keepDays, TDateTime now,
                                      std::set<std::string>* gone);
// The same plan for sets described by the caller (in name order), wherever they lie.
std::vector<SweepStep> PlanSweep(std::vector<SetFile> sets, int keepDays, TDateTime now,
                                 std::set<std::string>* gone);

}  // namespace quendel::agent
