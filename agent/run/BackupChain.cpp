#include "agent/run/BackupChain.h"

#include "agent/channels/BackupRecordQuery.h"
#include "agent/run/Housekeeping.h"
#include "agent/run/RunContext.h"
#include "jobstore/JobParam.h"
#include "jobstore/RunRecords.h"
#include "jobstore/Tdm.h"

namespace quendel::agent {

std::string MissingChain(const ChainFacts& facts) {
    const std::string& db = facts.database;
    if (facts.level == kDifferentialBackup && !facts.fullRecorded)
        return "No Full backup was performed before for database " + db;
    if (facts.level == kLogBackup) {
        if (facts.recoveryModel == "SIMPLE")
            return "Database " + db + " uses the SIMPLE recovery model and keeps no log to back up";
        if (facts.logChain == false)
            return "Database " + db + " has no log chain to join (no full backup since it was "
                   "created or switched to the FULL recovery model)";
    }
    if ((facts.level == kDifferentialBackup || facts.level == kLogBackup) &&
        !facts.ownFullSet.empty() && facts.ownFullPresent == false)
        return "The full set " + facts.ownFullSet + " this job's backups rest on is gone from "
               "its destination";
    return std::string();
}

ChainFacts GatherChainFacts(RunContext& run, const std::string& connection,
                            std::vector<std::string>* notes) {
    const SQLJOB_PARAM& job = run.Job();
    ChainFacts facts;
    facts.level = job.backuplevel;
    facts.database = job.databasename;
    if (job.backuplevel != kDifferentialBackup && job.backuplevel != kLogBackup) return facts;
    // The full runs recorded here: any of the database, and the newest of this job.
    std::string newest;
    if (auto fulls = QueryFullBackupRecords(run.Dm(), job.databasename)) {
        for (fulls->First(); !fulls->Eof(); fulls->Next()) {
            facts.fullRecorded = true;
            const std::string started = fulls->AsText("lastruntime");
            if (fulls->AsText("jobname") == run.JobName() &&
                (facts.ownFullSet.empty() || started > newest)) {
                newest = started;
                facts.ownFullSet = fulls->AsText("backupset");
            }
        }
    }
    if (job.backuplevel == kLogBackup) {
        if (Status read = ReadRecoveryModel(connection, job.databasename, &facts.recoveryModel);
            !read.ok())
            notes->push_back("Cannot read the recovery model of database " + job.databasename +
                             ": " + read.message());
        std::optional<Lsn> last;
        if (Status read = ReadLastLogBackupLsn(connection, job.databasename, &last); read.ok())
            facts.logChain = last.has_value();
        else
            notes->push_back("Cannot read the log chain of database " + job.databasename + ": " +
                             read.message());
    }
    if (!facts.ownFullSet.empty()) {
        bool present = false;
        if (Status looked = SetAtDestination(run, facts.ownFullSet, &present); looked.ok())
            facts.ownFullPresent = present;
        else
            notes->push_back("Cannot tell whether the full set " + facts.ownFullSet +
                             " is still at its destination: " + looked.message());
    }
    return facts;
}

}  // namespace quendel::agent
