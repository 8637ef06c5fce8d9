#pragma once
// The retention sweep of one backup job: which files of its destination (a local directory, a
// storage-server directory or an S3 prefix) go, and deleting them. A file goes only when all of
// these hold:
//   - it carries a valid set header (a foreign "*.bk" or a "*.fs" is never ours to delete);
//   - it holds the job's database and the job made it: its header names the job (job id and
//     installation), or, for a set written before headers named their job, one of the job's own
//     run records names its path. A set name alone proves nothing: another job, or another
//     installation sharing the folder, makes the same names;
//   - its last write lies more than the job's days in the past (a set dated in the future, as
//     after the clock was set back, is kept and reported);
//   - it is not in the newest restorable chain of the database (the newest full set and the
//     differential sets made against it), nor in the job's own newest chain, whatever their age,
//     so that a job whose runs have failed for longer than its days keeps its last good sets;
//   - no differential set that stays needs it;
//   - it is not a log set that ends after the oldest full set that stays (every point in time
//     from that full set on needs the logs after it).
// The agent's sweep after a successful run and "agentjob expire" (also with --dry-run) use the
// same plan, so the dry run shows exactly what the sweep deletes and why it keeps the rest.
//
// A set's manifest ("<set>.sha256", backupset/SetManifest.h) is never a set; it goes right after
// its set, and a manifest whose set is gone (deleted by hand, or by an agent that knew no
// manifests) goes with the next sweep of its place.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/run/SetInventory.h"
#include "backupset/SetHeader.h"
#include "core/DateTime.h"
#include "jobstore/Tdm.h"

namespace quendel::agent {

// One file of a storage-server directory listing: what the server tells of it.
struct ListedFile {
    std::string name;
    uint64_t size = 0;
    TDateTime modified = 0;  // last write, local time
    std::string head;        // its first bytes (the set header of a set)
};

// The storage client's listing callback (depot_list_entry_fn): adds the entry to the
// std::vector<ListedFile> at user.
void AddListedFile(void* user, const char* name, long long size, long long modified,
                   const void* head, int headBytes);

// The ".bk" and ".fs" files (any letter case) among the listed files of dir, in name order, each
// described from its header.
std::vector<SetFile> SetFilesOf(const std::vector<ListedFile>& files, const std::string& dir);
// The paths (dir + name) of the set manifests among the listed files of dir, in name order.
std::vector<std::string> ManifestPathsOf(const std::vector<ListedFile>& files,
                                         const std::string& dir);

// The installation's id: it tells this installation's jobs from those of another one whose sets
// share a folder. Kept in "installation.id" of the data directory; made (random) on first use
// when create is set. False when there is none and it cannot (or may not) be made.
bool InstallationId(const std::string& dataDir, bool create, uint64_t* id);

// The job a sweep works for, and what shows that a set is its own.
struct SweepJob {
    std::string jobName;
    std::string database;
    int keepDays = 0;
    // The job's id and this installation's: sets whose header names them are the job's. Absent
    // when the installation has no id yet (then no set names this job).
    std::optional<SetJobMark> mark;
    // Paths of the sets the job's run records name: the proof for sets whose header names no job.
    std::set<std::string> recordedPaths;
};

// The sweep job of a backup job of this installation: its mark and its run records' sets.
SweepJob SweepJobOf(Tdm& dm, int32_t jobId, const std::string& jobName,
                    const std::string& database, int keepDays);

struct SweepStep {
    std::string path;
    bool remove = false;  // false: the file stays, for the reason given
    bool future = false;  // a set of the job dated in the future (the run log says so)
    bool manifest = false;  // a set's manifest, going after its set or because its set is gone
    // A manifest kept because its set is gone before the job's retention would have deleted it:
    // the record of a lost set (the run log says so; `agentjob verify` reports it MISSING).
    bool lost = false;
    std::string reason;
};

// The plan for the files of one destination (any order): every file older than the job's days,
// and every set of the job dated in the future, each with what happens to it and why; in name
// order. Younger files are not listed. Paths in *gone (deleted by an earlier job of the same
// sweep) count as absent; the paths planned for removal are added to it.
std::vector<SweepStep> PlanSweep(std::vector<SetFile> files, const SweepJob& job, TDateTime now,
                                 std::set<std::string>* gone);

// A destination as the sweep sees it: its set files, its set manifests (paths; may be left
// unset: a place without manifests) and how one file goes.
struct SweepPlace {
    std::function<Status(std::vector<SetFile>* files)> list;
    std::function<Status(const std::string& path)> remove;
    std::function<Status(std::vector<std::string>* manifests)> manifests;
};

// A local (or mounted network) directory, with its trailing '/'.
SweepPlace LocalSweepPlace(const std::string& dir);
// An S3 prefix "s3://bucket/prefix/": the objects directly below it.
SweepPlace S3SweepPlace(const std::string& url);

enum class SweepOutcome { kKept, kPlanned, kDeleted, kFailed };

// Lists the place, plans and, unless dryRun, deletes. report is called for every step in plan
// order (kPlanned instead of deleting in a dry run; kFailed with the reason), a deleted set's
// manifest right after the set, and last the manifests whose set is gone. Fails with the reason
// when the place cannot be listed (nothing is deleted then).
Status RunSweep(
    const SweepPlace& place, const SweepJob& job, TDateTime now, bool dryRun,
    std::set<std::string>* gone,
    const std::function<void(const SweepStep&, SweepOutcome, const std::string&)>& report);

}  // namespace quendel::agent
