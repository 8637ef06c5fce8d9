#pragma once
// The backup sets found in a local directory, read from their set headers: which database and
// level each holds, when it was made, and which full set a differential one needs. Used by the
// retention sweep (which must not delete a needed full set or a file that is not a set) and by
// agentjob's inventory. A set's manifest beside it ("<set>.sha256") is not a set.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backupset/SetHeader.h"
#include "core/DateTime.h"
#include "core/Status.h"

namespace quendel::agent {

struct SetFile {
    std::string path;       // directory + name
    std::string name;       // file name
    uint64_t size = 0;      // bytes
    TDateTime modified = 0; // last write, local time
    bool isSet = false;     // carries a set header whose checksum matches
    std::string problem;    // why it is not a set (isSet false)
    std::string database;   // from the set name "[db]_[full|diff|log]_[stamp].bk"; empty if unknown
    int32_t level = -1;     // 0 full, 1 differential, 2 log, -1 unknown
    std::string stamp;      // "yyyy_mm_dd_hh_mm_ss" of the set name
    std::string created;    // the header's creation time
    std::string cipher;     // "none", "TEA", "AES-128", ...
    bool compressed = false;
    std::string baseStamp;  // a differential set's recorded base (stamp of the full set's name);
                            // empty when its header does not name one (sets made before)
    std::optional<SetJobMark> job;  // the job that made it, when its header names one
    // The database's logical file names as the header lists them (empty when it lists none).
    std::vector<std::string> logicalNames;
    // SQL Server's record of the backup (type, LSNs, times, fork), when its header holds one.
    std::optional<SetBackupRecord> backup;
};

// "[db]_[full|diff|log]_[stamp].bk" -> db, level (0 full, 1 differential, 2 log), stamp; false
// for other names.
bool ParseSetName(const std::string& name, std::string* database, int32_t* level,
                  std::string* stamp);

// Reads the set header of one file into *set (path and name already set); false with
// set->problem when the file is not a backup set.
bool ReadSetFile(SetFile* set);

// Describes a set from its first bytes (the set header); false with set->problem when they are
// not a valid set header.
bool DescribeSetHeader(const std::string& headerBytes, SetFile* set);

// Every regular file of dir whose extension is ".bk" or ".fs" (any letter case), in name order,
// each with its header read. Fails (with the system's reason) when the directory cannot be
// listed.
Status ScanSetDirectory(const std::string& dir, std::vector<SetFile>* sets);
// The paths of the set manifests ("<set>.sha256", regular files) of dir, in name order; they are
// never sets. Fails (with the system's reason) when the directory cannot be listed.
Status ScanManifests(const std::string& dir, std::vector<std::string>* paths);

// The index in sets of the full set that the differential set at diffIndex was made against, -1
// when it is not in the list. A set that records its base names it; for a set made before the
// base was recorded it is the newest full set of the same database made before it (SQL Server
// bases a differential backup on the database's last full backup, which this is whenever the
// sets of the database go to one place).
int NeededFullSet(const std::vector<SetFile>& sets, size_t diffIndex);

// The name of a database's full set with that stamp: "[db]_[full]_[stamp].bk".
std::string FullSetName(const std::string& database, const std::string& stamp);

}  // namespace quendel::agent
