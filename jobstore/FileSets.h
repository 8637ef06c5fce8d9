#pragma once
// File sets (table fileset): the prepared steps of a restore job, one row per backup set to be
// read, holding the exact restore statement the agent hands to SQL Server. In the stored
// statement every single quote is the byte 0x01; these helpers convert both ways.
#include <cstdint>
#include <string>
#include <vector>

#include "jobstore/Tdm.h"

namespace quendel {

// extradata of the kinds of step; the statement reads from the pipe "\\.\pipe\" + this.
extern const char* const kFileSetFull;  // "full"
extern const char* const kFileSetDiff;  // "diff"
extern const char* const kFileSetLog;   // "log"
// A step that reads no set: the tail-log backup of the target database (its statement names the
// database; the agent chooses the file) taken before the sets go in.
extern const char* const kFileSetTail;  // "tail"
// A step that reads no set: that tail-log backup restored WITH RECOVERY after the sets (a restore
// to the latest point over the database itself ends with what only the tail holds).
extern const char* const kFileSetTailRestore;  // "tailrestore"

struct FILESET_STEP {
    int32_t id = 0;         // numbered by the database; gives the order
    int32_t jobid = 0;      // id of the restore job
    std::string detail;     // the restore statement, with real single quotes
    std::string bkset;      // full path of the backup set file
    std::string extradata;  // "full" or "diff"
    int32_t ntype = 0;      // always 0
};

// Every single quote replaced by 0x01, and back.
std::string QuotesToMarks(std::string text);
std::string MarksToQuotes(std::string text);
// The bkset path: destdir with a trailing '/' added if missing, then the file name part of the
// run record's backupset.
std::string BackupSetPath(const std::string& destdir, const std::string& backupset);

// Replaces the steps of a restore job: deletes its old rows, inserts the new ones in order (the
// quotes of detail stored as 0x01). editedJob chooses the statement texts of the editing path.
// All in one transaction: on failure the old steps stay and false is answered.
bool WriteFileSets(Tdm& dm, int32_t jobid, const std::vector<FILESET_STEP>& steps,
                   bool editedJob = false);
// The steps of a restore job in ascending id order, quotes restored; false when the query fails.
bool ReadFileSets(Tdm& dm, int32_t jobid, std::vector<FILESET_STEP>* steps);

}  // namespace quendel
