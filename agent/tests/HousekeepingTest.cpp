// Housekeeping after a run: expired backup sets (local, two jobs sharing a directory, upper-case
// extension, directories left alone, keepdays 0, Depot's del and a refused one), run records,
// run-log files and stored logs by their day arithmetic, and a restore run purging no sets.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "agent/tests/AgentFixture.h"
#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"
#include "core/DateTime.h"
#include "core/IniFile.h"
#include "jobstore/JobStore.h"
#include "jobstore/SqlText.h"
#include "jobstore/Tdm.h"

namespace quendel::agent::testing {
namespace {

constexpr double kHour = 1.0 / 24;

class HousekeepingTest : public AgentFixture {
protected:
    // A file (or directory) whose last write lies `days` in the past.
    void Aged(const std::string& path, double days, bool directory = false) {
        if (directory) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else {
            WriteFile(path, "x");
        }
        const time_t when = time(nullptr) - static_cast<time_t>(days * 86400);
        struct timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    }
    // A backup set (a valid set header and a little data) made `days` ago; its header names it
    // as the file is named.
    void AgedSet(const std::string& path, double days) {
        SetHeaderFields fields;
        fields.name = path.substr(path.rfind('/') + 1);
        fields.created = "2026-01-01 00:00:00";
        uint8_t header[setformat::kHeaderSize];
        BuildSetHeader(fields, header);
        WriteFile(path, std::string(reinterpret_cast<char*>(header), sizeof header) + "data");
        const time_t when = time(nullptr) - static_cast<time_t>(days * 86400);
        struct timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    }
    // The paths a dry run of agentjob expire would delete, in its order.
    static std::vector<std::string> Planned(const std::string& dry) {
        std::vector<std::string> planned;
        for (size_t at = dry.find("delete  "); at != std::string::npos;
             at = dry.find("delete  ", at + 1)) {
            planned.push_back(dry.substr(at + 8, dry.find(" (", at) - at - 8));
        }
        return planned;
    }
    // The sets a run's sweep reports as cleaned.
    static size_t Cleaned(const std::string& output) {
        size_t cleaned = 0;
        for (size_t at = output.find(" Cleaned! "); at != std::string::npos;
             at = output.find(" Cleaned! ", at + 1)) {
            ++cleaned;
        }
        return cleaned;
    }
    bool Exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    std::string Dir(const std::string& name) {
        std::string dir = work_ + name + "/";
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
        return dir;
    }
    SQLJOB_PARAM PurgeJob(const std::string& name, const std::string& dir, int keepdays,
                          bool autodelete = true) {
        SQLJOB_PARAM job = BackupJob(name, "sales", dir);
        job.autodelete = autodelete;
        job.keepdays = keepdays;
        SaveJob(job);
        return job;
    }
};

TEST_F(HousekeepingTest, BackupSetsOfEveryJobByTheirOwnKeepDays) {
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    WriteSettings(3);
    const std::string shared = Dir("shared");
    const std::string kept = Dir("kept");
    const std::string manual = Dir("manual");
    AgedSet(shared + "a_40d.bk", 40);
    Aged(shared + "b_40d.fs", 40);
    AgedSet(shared + "c_10d.BK", 10);
    AgedSet(shared + "d_6d1h.bk", 6 + kHour);
    AgedSet(shared + "e_5d23h.bk", 5 + 23 * kHour);
    AgedSet(shared + "f_3d.bk", 3);
    Aged(shared + "g_40d.txt", 40);
    Aged(shared + "h_40d.bk", 40, true);
    Aged(shared + "i_40d_foreign.bk", 40);
    AgedSet(kept + "old.bk", 400);
    AgedSet(manual + "old.bk", 400);

    PurgeJob("keep 30", shared, 30);  // the job that runs
    PurgeJob("keep 5", shared, 5);
    PurgeJob("keep 0", kept, 0);
    PurgeJob("no autodelete", manual, 1, false);

    AgentRun run = RunAgent({"backup", "keep 30"});
    ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Begin to delete backupsets (older than 30 days) of job : keep 30  "
                              "... ..."),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Backup set " + shared + "a_40d.bk Cleaned! "), std::string::npos);
    EXPECT_EQ(run.output.find("of job : keep 0"), std::string::npos);

    EXPECT_FALSE(Exists(shared + "a_40d.bk"));
    // Files without a set header are not ours to delete.
    EXPECT_TRUE(Exists(shared + "b_40d.fs"));
    EXPECT_TRUE(Exists(shared + "i_40d_foreign.bk"));
    EXPECT_NE(run.output.find("Kept " + shared + "i_40d_foreign.bk: not a backup set"),
              std::string::npos);
    EXPECT_FALSE(Exists(shared + "c_10d.BK"));
    EXPECT_FALSE(Exists(shared + "d_6d1h.bk"));
    EXPECT_TRUE(Exists(shared + "e_5d23h.bk"));
    EXPECT_TRUE(Exists(shared + "f_3d.bk"));
    EXPECT_TRUE(Exists(shared + "g_40d.txt"));
    EXPECT_TRUE(Exists(shared + "h_40d.bk"));
    EXPECT_TRUE(Exists(kept + "old.bk"));
    EXPECT_TRUE(Exists(manual + "old.bk"));
    // This run's own set is new.
    int sets = 0;
    for (const std::string& f : ListDir(shared)) sets += f.rfind("[sales]_[full]_", 0) == 0;
    EXPECT_EQ(sets, 1);
}

TEST_F(HousekeepingTest, NeverAForeignFileOrAFullThatAKeptDifferentialNeeds) {
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    WriteSettings(3);
    const std::string shared = Dir("shared");
    // Oldest first: a full set with its differential, both expired; a full set that the kept
    // differential after it needs; another database's expired full; someone else's dump.
    const std::string oldFull = shared + "[sales]_[full]_[2026_01_01_00_00_00].bk";
    const std::string oldDiff = shared + "[sales]_[diff]_[2026_01_02_00_00_00].bk";
    const std::string neededFull = shared + "[sales]_[full]_[2026_01_10_00_00_00].bk";
    const std::string keptDiff = shared + "[sales]_[diff]_[2026_01_19_00_00_00].bk";
    const std::string otherFull = shared + "[stock]_[full]_[2026_01_10_00_00_00].bk";
    const std::string foreign = shared + "other_app_dump.bk";
    AgedSet(oldFull, 40);
    AgedSet(oldDiff, 39);
    AgedSet(neededFull, 10);
    AgedSet(keptDiff, 1);
    AgedSet(otherFull, 10);
    Aged(foreign, 40);
    PurgeJob("short", shared, 2);  // runs first in the sweep
    PurgeJob("long", shared, 30);

    std::string dry;
    ASSERT_EQ(RunProgram({BinDir() + "agentjob", "expire", "--dry-run"},
                         {{"QUENDEL_HOME", home_}}, &dry),
              0)
        << dry;
    const std::vector<std::string> planned = Planned(dry);
    EXPECT_EQ(planned, (std::vector<std::string>{oldDiff, oldFull, otherFull})) << dry;
    EXPECT_NE(dry.find("keep    " + neededFull + " (needed by the differential set " +
                       keptDiff.substr(shared.size()) + "; job short)"),
              std::string::npos)
        << dry;
    EXPECT_NE(dry.find("keep    " + foreign + " (not a backup set"), std::string::npos) << dry;
    for (const std::string& path : planned) EXPECT_TRUE(Exists(path)) << path;  // a dry run

    AgentRun run = RunAgent({"backup", "short"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (const std::string& path : planned) {
        EXPECT_FALSE(Exists(path)) << path;
        EXPECT_NE(run.output.find("Backup set " + path + " Cleaned! "), std::string::npos);
    }
    EXPECT_TRUE(Exists(neededFull));
    EXPECT_TRUE(Exists(keptDiff));
    EXPECT_TRUE(Exists(foreign));
    EXPECT_EQ(Cleaned(run.output), planned.size()) << run.output;
}

// A Depot destination is swept as a folder is, by set header: only the job's own sets with a valid
// header go, never the full set a kept differential needs; other databases' sets, foreign files
// and a cut file under a set's name stay. The dry run lists exactly what the sweep then deletes.
TEST_F(HousekeepingTest, DepotSweepByHeaderAndItsDryRun) {
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    StartDepot();
    WriteSettings(3);
    const std::string root = depotRoot_ + "remote/";
    ASSERT_EQ(system(("mkdir -p '" + root + "'").c_str()), 0);
    const std::vector<std::pair<std::string, double>> sets = {
        {"[sales]_[full]_[2026_01_01_00_00_00].bk", 40},  // expired with its differential
        {"[sales]_[diff]_[2026_01_02_00_00_00].bk", 39},
        {"[sales]_[full]_[2026_01_10_00_00_00].bk", 10},  // needed by the kept differential
        {"[sales]_[diff]_[2026_01_19_00_00_00].bk", 1},
        {"[stock]_[full]_[2026_01_10_00_00_00].bk", 40},  // another job's
    };
    for (const auto& [name, days] : sets) AgedSet(root + name, days);
    const std::string cut = "[sales]_[full]_[2026_01_03_00_00_00].bk";
    Aged(root + cut, 40);  // no set header
    Aged(root + "other_app_dump.bk", 40);
    SQLJOB_PARAM job = BackupJob("remote", "sales", "/remote/");
    UseDepot(job, "/remote/");
    job.autodelete = true;
    job.keepdays = 2;
    SaveJob(job);

    std::string dry;
    ASSERT_EQ(RunProgram({BinDir() + "agentjob", "expire", "--dry-run"},
                         {{"QUENDEL_HOME", home_}}, &dry),
              0)
        << dry;
    const std::vector<std::string> planned = Planned(dry);
    EXPECT_EQ(planned, (std::vector<std::string>{"/remote/" + sets[1].first,
                                                 "/remote/" + sets[0].first}))
        << dry;
    EXPECT_NE(dry.find("keep    /remote/" + sets[2].first +
                       " (needed by the differential set " + sets[3].first + "; job remote)"),
              std::string::npos)
        << dry;
    EXPECT_NE(dry.find("keep    /remote/" + cut + " (not a backup set"), std::string::npos) << dry;
    EXPECT_EQ(dry.find("stock"), std::string::npos) << dry;
    EXPECT_EQ(dry.find("other_app_dump"), std::string::npos) << dry;
    for (const auto& [name, days] : sets) EXPECT_TRUE(Exists(root + name)) << name;

    AgentRun run = RunAgent({"backup", "remote"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (const std::string& path : planned) {
        EXPECT_FALSE(Exists(depotRoot_ + path.substr(1))) << path;
        EXPECT_NE(run.output.find("Backup set " + path + " Cleaned! "), std::string::npos)
            << run.output;
    }
    EXPECT_EQ(Cleaned(run.output), planned.size()) << run.output;
    for (size_t i = 2; i < sets.size(); ++i) EXPECT_TRUE(Exists(root + sets[i].first));
    EXPECT_TRUE(Exists(root + cut));
    EXPECT_TRUE(Exists(root + "other_app_dump.bk"));
    EXPECT_TRUE(depot_->WaitForLog("/remote/" + sets[0].first + " Cleaned! "));
}

TEST_F(HousekeepingTest, DepotPurgeAndARefusedOneStoppingLaterRows) {
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    StartDepot();
    WriteSettings(3);
    ASSERT_EQ(system(("mkdir -p '" + depotRoot_ + "remote'").c_str()), 0);
    const std::string old = depotRoot_ + "remote/[sales]_[full]_[2026_01_01_00_00_00].bk";
    const std::string young = depotRoot_ + "remote/[sales]_[full]_[2026_01_02_00_00_00].bk";
    AgedSet(old, 40);
    AgedSet(young, 2);
    const std::string later = Dir("later");
    Aged(later + "old.bk", 40);

    SQLJOB_PARAM runner = BackupJob("runner", "sales", Dir("sets"));
    runner.autodelete = false;
    SaveJob(runner);
    SQLJOB_PARAM good = BackupJob("remote good", "sales", "/remote/");
    UseDepot(good, "/remote");
    good.autodelete = true;
    good.keepdays = 10;
    SaveJob(good);
    SQLJOB_PARAM wrongLogin = BackupJob("remote wrong login", "sales", "/remote/");
    UseDepot(wrongLogin, "/remote/");
    wrongLogin.password = "not the password";
    wrongLogin.autodelete = true;
    wrongLogin.keepdays = 1;
    SaveJob(wrongLogin);
    SQLJOB_PARAM refused = BackupJob("remote refused", "sales", "/no/such/dir/");
    UseDepot(refused, "/no/such/dir/");
    refused.autodelete = true;
    refused.keepdays = 1;
    SaveJob(refused);
    PurgeJob("local later", later, 1);

    AgentRun run = RunAgent({"backup", "runner"});
    ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
    EXPECT_FALSE(Exists(old));
    EXPECT_TRUE(Exists(young));
    EXPECT_NE(run.output.find("Job remote wrong login: storage server unreachable (127.0.0.1:" +
                              std::to_string(depotPort_) +
                              "), its sets were not purged (pure_backupset)\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Job remote refused: the storage server 127.0.0.1:" +
                              std::to_string(depotPort_) + " refused to purge /no/such/dir/: "),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Failed to pure remote backup set!\n"), std::string::npos);
    EXPECT_EQ(run.output.find("of job : local later"), std::string::npos);
    EXPECT_TRUE(Exists(later + "old.bk"));
    EXPECT_EQ(run.output.find(depotPassword_), std::string::npos);
    EXPECT_NE(RunLogOf("runner").find("Failed to pure remote backup set!\n"), std::string::npos);
}

TEST_F(HousekeepingTest, RecordsAndLogsByDayArithmeticAfterARestoreRun) {
    IniFile ini(home_ + "agentsetting.ini", 0600);
    ASSERT_TRUE(ini.WriteString("sqlserver", "dbconn", dbconn_));
    ASSERT_TRUE(ini.WriteInteger("options", "keepjob", 7));
    ASSERT_TRUE(ini.WriteInteger("options", "keeplog", 7));
    Aged(home_ + "Log/old job_[2026.01.01_00.00.00].log", 8 + kHour);
    Aged(home_ + "Log/young job_[2026.01.02_00.00.00].log", 7 + 23 * kHour);
    Aged(home_ + "Log/notes.txt", 40);
    const std::string sets = Dir("sets");
    Aged(sets + "old.bk", 400);
    PurgeJob("backup with old sets", sets, 1);

    {
        Tdm dm;
        ASSERT_TRUE(dm.DataModuleCreate());
        const TDateTime now = Now();
        // Records and stored logs go by the exact cut-off: now minus the days to keep.
        for (double age : {7 + kHour, 6 + 23 * kHour}) {
            ASSERT_TRUE(dm.ExecSql("insert into job (jobname, jobtype, lastruntime) values ('r', 0, " +
                                   SqlDateTime(now - age) + ")"));
            ASSERT_TRUE(dm.ExecSql("insert into logs (id, jobname, jobtype, logdate) values (" +
                                   std::to_string(static_cast<int>(age * 100)) + ", 'r', 0, " +
                                   SqlDateTime(now - age) + ")"));
        }
    }
    // A restore job without file sets: it fails, and still does its housekeeping.
    SQLJOB_PARAM restore;
    InitRestoreJob(restore);
    restore.jobname = "restore nothing";
    restore.databasename = "sales";
    SaveRestoreJob(restore, {});
    AgentRun run = RunAgent({"restore", "restore nothing"});
    EXPECT_NE(run.output.find("Job Status : *****Failed!!!"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Begin to clean job record older than 7 days ... ...!"),
              std::string::npos);
    EXPECT_FALSE(Exists(home_ + "Log/old job_[2026.01.01_00.00.00].log"));
    EXPECT_TRUE(Exists(home_ + "Log/young job_[2026.01.02_00.00.00].log"));
    EXPECT_TRUE(Exists(home_ + "Log/notes.txt"));
    EXPECT_TRUE(Exists(sets + "old.bk"));  // a restore run purges no sets

    Tdm dm;
    ASSERT_TRUE(dm.DataModuleCreate());
    auto records = dm.OpenQuery("select * from job where jobname='r'");
    ASSERT_TRUE(records);
    EXPECT_EQ(records->RecordCount(), 1);
    auto logs = dm.OpenQuery("select * from logs where jobname='r'");
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->RecordCount(), 1);

    // Zero days keeps everything and says so.
    ASSERT_TRUE(ini.WriteInteger("options", "keepjob", 0));
    ASSERT_TRUE(ini.WriteInteger("options", "keeplog", 0));
    AgentRun keepAll = RunAgent({"restore", "restore nothing"});
    EXPECT_NE(keepAll.output.find("Do not pure job record!\n"), std::string::npos);
    EXPECT_NE(keepAll.output.find("Do not pure log files!\n"), std::string::npos);
    EXPECT_TRUE(Exists(home_ + "Log/young job_[2026.01.02_00.00.00].log"));
}

}  // namespace
}  // namespace quendel::agent::testing
