#include "jobplan/RestorePlan.h"

#include <strings.h>

#include "core/System.h"
#include "jobplan/BackupSource.h"
#include "jobstore/RunRecords.h"
#include "jobstore/SqlText.h"

namespace quendel::manager {
namespace {

// A name inside [ ]: a closing bracket is doubled so it cannot end the name.
std::string BracketName(const std::string& name) {
    return SqlNameText(name);
}

// A value inside ' ': a quote is doubled so it cannot end the literal.
std::string QuotedBody(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

}  // namespace

std::string BackupSetFilePath(const BKSETINFO& set) { return BackupSetPath(set.location, set.file); }

bool LoadBackupSets(Tdm& dm, const std::string& databasename, std::vector<BKSETINFO>* sets) {
    sets->clear();
    std::unique_ptr<TQuery> query = QueryBackupSets(dm, databasename);
    if (!query) return false;
    for (query->First(); !query->Eof(); query->Next()) {
        BKSETINFO set;
        set.id = query->AsInt("id");
        set.level = query->AsInt("backuplevel");
        set.location = query->AsText("destdir");
        set.file = FileNameOf(query->AsText("backupset"));
        set.date = query->AsDateTime("lastruntime");
        set.logicalnames = SplitLines(query->AsText("logicalnamelist"));
        set.sourcefiles = SplitLines(query->AsText("souredbfilelist"));
        set.destfiles = SplitLines(query->AsText("destdbfilelist"));
        sets->push_back(std::move(set));
    }
    return true;
}

void ClearBackupSetChoice(std::vector<BKSETINFO>& sets) {
    for (BKSETINFO& set : sets) set.chosen = false;
}

void ToggleBackupSet(std::vector<BKSETINFO>& sets, int index) {
    if (index < 0 || size_t(index) >= sets.size()) return;
    BKSETINFO& set = sets[size_t(index)];
    if (set.chosen) {
        if (set.level == kFullBackup) {
            ClearBackupSetChoice(sets);
        } else {
            set.chosen = false;
        }
        return;
    }
    ClearBackupSetChoice(sets);
    if (set.level == kFullBackup) {
        set.chosen = true;
        return;
    }
    for (int above = index - 1; above >= 0; --above) {
        if (sets[size_t(above)].level == kFullBackup) {
            sets[size_t(above)].chosen = true;
            set.chosen = true;
            return;
        }
    }
}

void ChooseNewestBackupSets(std::vector<BKSETINFO>& sets) {
    if (sets.empty()) return;
    ClearBackupSetChoice(sets);
    ToggleBackupSet(sets, int(sets.size()) - 1);
}

int FirstChosenFullSet(const std::vector<BKSETINFO>& sets) {
    for (size_t i = 0; i < sets.size(); ++i) {
        if (sets[i].chosen && sets[i].level == kFullBackup) return int(i);
    }
    return -1;
}

bool ComposeRestoreSteps(const std::vector<BKSETINFO>& sets, RestoreChoice choice,
                         TextList* logicalnames, TextList* sourcefiles,
                         std::vector<FILESET_STEP>* steps) {
    steps->clear();
    int full = -1;
    for (int i = int(sets.size()) - 1; i >= 0; --i) {
        if (sets[size_t(i)].chosen && sets[size_t(i)].level == kFullBackup) {
            full = i;
            break;
        }
    }
    if (full < 0) return false;
    int diff = -1;
    for (int i = int(sets.size()) - 1; i > full; --i) {
        if (sets[size_t(i)].chosen && sets[size_t(i)].level == kDifferentialBackup) {
            diff = i;
            break;
        }
    }
    const BKSETINFO& fullSet = sets[size_t(full)];
    *logicalnames = fullSet.logicalnames;
    *sourcefiles = fullSet.sourcefiles;

    std::string database = BracketName(choice.newName ? choice.newdbname : choice.database);
    std::string replace = choice.replace ? " , replace " : "";
    std::string statement;
    if (choice.relocate || choice.newName) {
        for (size_t i = choice.destfiles.size(); i < logicalnames->size(); ++i) {
            choice.destfiles.push_back(i < sourcefiles->size() ? (*sourcefiles)[i] : std::string());
        }
        std::string moves;
        for (size_t i = 0; i < logicalnames->size(); ++i) {
            if (i > 0) moves += ",";
            moves += " move '" + QuotedBody((*logicalnames)[i]) + "' to '" +
                     QuotedBody(choice.destfiles[i]) + "' ";
        }
        statement = diff >= 0 ? "restore database [" + database +
                                    "] from pipe='\\\\.\\pipe\\full' with norecovery " + replace +
                                    " , " + moves
                              : "restore database [" + database +
                                    "] from pipe='\\\\.\\pipe\\full' with recovery " + replace + ", " +
                                    moves;
    } else {
        statement = diff >= 0 ? "restore database [" + database +
                                    "] from pipe='\\\\.\\pipe\\full' with norecovery " + replace
                              : "restore database [" + database +
                                    "] from pipe='\\\\.\\pipe\\full' with recovery " + replace + " ";
    }
    FILESET_STEP step;
    step.detail = statement;
    step.bkset = BackupSetFilePath(fullSet);
    step.extradata = kFileSetFull;
    steps->push_back(step);
    if (diff >= 0) {
        FILESET_STEP second;
        second.detail = "restore database [" + database + "] from pipe='\\\\.\\pipe\\diff' with recovery";
        second.bkset = BackupSetFilePath(sets[size_t(diff)]);
        second.extradata = kFileSetDiff;
        steps->push_back(second);
    }
    return true;
}

TextList NewNameDestinations(const TextList& sourcefiles, const std::string& newdbname) {
    TextList destinations;
    int dataFiles = 0;
    int logFiles = 0;
    for (const std::string& source : sourcefiles) {
        const std::string dir = DirectoryOf(source);
        const bool log = source.size() >= 4 && strcasecmp(source.c_str() + source.size() - 4, ".ldf") == 0;
        const int n = log ? ++logFiles : ++dataFiles;
        std::string name = newdbname;
        if (log) {
            name += n == 1 ? "_log.ldf" : "_log" + std::to_string(n) + ".ldf";
        } else {
            name += n == 1 ? ".mdf" : "_" + std::to_string(n) + ".ndf";
        }
        destinations.push_back(dir + name);
    }
    return destinations;
}

bool FindForeignDestination(Tdm& dm, const std::string& database, const TextList& destfiles,
                            ForeignFile* found) {
    std::unique_ptr<TQuery> query = QueryRecordedSourceFiles(dm);
    if (!query) return false;
    for (query->First(); !query->Eof(); query->Next()) {
        const std::string owner = query->AsText("databasename");
        if (strcasecmp(owner.c_str(), database.c_str()) == 0) continue;
        for (const std::string& file : SplitLines(query->AsText("souredbfilelist"))) {
            for (const std::string& destination : destfiles) {
                if (!file.empty() && destination == file) {
                    *found = {destination, owner};
                    return true;
                }
            }
        }
    }
    return false;
}

Status FindForeignDestinationOnServer(SqlLink& link, const std::string& database,
                                      const TextList& destfiles, ForeignFile* found, bool* hit) {
    *hit = false;
    std::vector<DATABASE_INFO> databases;
    Status listed = ListDatabases(link, &databases);
    if (!listed.ok()) return listed;
    const SQLJOB_PARAM noJob;
    for (const DATABASE_INFO& other : databases) {
        if (other.canaccess != 1 || strcasecmp(other.name.c_str(), database.c_str()) == 0) continue;
        std::vector<DatabaseFile> files;
        if (!ListDatabaseFiles(link, other.name, noJob, &files).ok()) continue;
        for (const DatabaseFile& file : files) {
            for (const std::string& destination : destfiles) {
                if (destination == file.sourcefile) {
                    *found = {destination, other.name};
                    *hit = true;
                    return Status::Ok();
                }
            }
        }
    }
    return Status::Ok();
}

std::string JobNameProblem(const std::string& name) {
    if (name.empty()) return "Job Name empty!";
    if (name.find_first_of("\\/:*?\"<>|") != std::string::npos) {
        return "The job name cann't include \\/:*?\"<>| etc. characters .!  (Illegal file name)";
    }
    return std::string();
}

}  // namespace quendel::manager
