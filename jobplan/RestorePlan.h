#pragma once
// The restore job editor's logic: the backup sets of a database, the rules for choosing a full
// set and a following differential one, and the restore statements composed from the choice.
#include <string>
#include <vector>

#include "core/Status.h"
#include "jobplan/SqlLink.h"
#include "jobstore/FileSets.h"
#include "jobstore/JobParam.h"
#include "jobstore/Tdm.h"

namespace quendel::manager {

// One backup set shown in the editor: one backup run record.
struct BKSETINFO {
    int32_t id = 0;
    int32_t level = 0;       // 0 full, 1 differential
    std::string location;    // the run record's destdir
    std::string file;        // the file name part of the run record's backupset
    TDateTime date = 0;      // the run record's lastruntime
    bool chosen = false;
    TextList logicalnames;
    TextList sourcefiles;
    TextList destfiles;
};

// The path of a set: its location with a trailing '/' added, then its file.
std::string BackupSetFilePath(const BKSETINFO& set);

// The backup run records of a database, oldest first; false when the query failed.
bool LoadBackupSets(Tdm& dm, const std::string& databasename, std::vector<BKSETINFO>* sets);

// The choice is always nothing, one full set, or one full set and one later differential set.
// Toggling a chosen differential set unchooses it; a chosen full set clears every choice. An
// unchosen full set becomes the only choice; an unchosen differential set is chosen together
// with the nearest full set above it, or nothing when there is none.
void ToggleBackupSet(std::vector<BKSETINFO>& sets, int index);
void ClearBackupSetChoice(std::vector<BKSETINFO>& sets);
// The newest set (the last) is toggled after clearing: the newest full set alone, or the newest
// differential set with its full set.
void ChooseNewestBackupSets(std::vector<BKSETINFO>& sets);
// Index of the first chosen full set in list order, -1 when none.
int FirstChosenFullSet(const std::vector<BKSETINFO>& sets);

struct RestoreChoice {
    std::string database;      // the database the sets were made from
    bool newName = false;      // restore under newdbname
    std::string newdbname;
    bool relocate = false;     // move the files to destfiles
    bool replace = false;
    TextList destfiles;        // one destination per logical name
};

// The restore steps of the choice: the full set's statement ("full"), then the statement of a
// chosen differential set after it ("diff"). The full set's logical names and source files go to
// *logicalnames and *sourcefiles. A destination list shorter than the logical names is first
// filled up from the source files. Names and paths are quoted for the statement (a ']' in the
// database name doubled, a quote in a path or logical name doubled). False when no full set is
// chosen (nothing composed).
bool ComposeRestoreSteps(const std::vector<BKSETINFO>& sets, RestoreChoice choice,
                         TextList* logicalnames, TextList* sourcefiles,
                         std::vector<FILESET_STEP>* steps);

// The destination files of a restore under a new name: each file stays in the directory of its
// source file and is named after the new database: the first data file <name>.mdf, the first log
// file <name>_log.ldf, further ones <name>_<n>.ndf and <name>_log<n>.ldf (n from 2). A file is a
// log file when its source file ends in ".ldf" (letter case aside).
TextList NewNameDestinations(const TextList& sourcefiles, const std::string& newdbname);

// A destination file that already belongs to another database.
struct ForeignFile {
    std::string file;
    std::string owner;  // the database it belongs to
};
// The first of destfiles that the recorded backups show as a file of a database other than
// database (names compared without regard to letter case). False when there is none, or when the
// run records cannot be read.
bool FindForeignDestination(Tdm& dm, const std::string& database, const TextList& destfiles,
                            ForeignFile* found);

// The same asked of SQL Server: the first of destfiles that a database other than database has
// as one of its files (databases the login cannot read are passed over). *found is set only when
// one is found; an error when the databases cannot be listed.
Status FindForeignDestinationOnServer(SqlLink& link, const std::string& database,
                                      const TextList& destfiles, ForeignFile* found, bool* hit);

// "" for an acceptable job name, else the message that refuses it.
std::string JobNameProblem(const std::string& name);

}  // namespace quendel::manager
