// Housekeeping after a run: the sweep of the job's expired backup sets (only after a successful
// run; only the job's own sets, in a folder shared with other jobs and databases, on Depot and
// by agentjob expire; never its newest chain; sets dated in the future kept; upper-case
// extension, directories, keepdays 0), run records, run-log files and stored logs by their day
// arithmetic, and a restore run purging no sets.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "agent/tests/AgentFixture.h"
#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"
#include "backupset/SetManifest.h"
#include "core/DateTime.h"
#include "core/System.h"
#include "core/IniFile.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"
#include "jobstore/SqlText.h"
#include "jobstore/Tdm.h"

namespace quendel::agent::testing {
namespace {

constexpr double kHour = 1.0 / 24;
constexpr uint64_t kInstallation = 0x0badc0ffee15f00d;

class HousekeepingTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        WriteFile(home_ + "installation.id", "0badc0ffee15f00d\n");
    }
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
    // A backup set (a valid set header and a little data) made `days` ago (negative: dated in
    // the future); its header names it as the file is named, and names the job that made it
    // (none: a set written before sets named their job).
    void AgedSet(const std::string& path, double days, const SQLJOB_PARAM* madeBy = nullptr) {
        SetHeaderFields fields;
        fields.name = path.substr(path.rfind('/') + 1);
        fields.created = "2026-01-01 00:00:00";
        if (madeBy != nullptr) fields.job = SetJobMark{uint32_t(madeBy->id), kInstallation};
        uint8_t header[setformat::kHeaderSize];
        BuildSetHeader(fields, header);
        WriteFile(path, std::string(reinterpret_cast<char*>(header), sizeof header) + "data");
        const time_t when = time(nullptr) - static_cast<time_t>(days * 86400);
        struct timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    }
    // agentjob expire [--dry-run] [JOB]: its exit code, output in *out.
    int Expire(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv = {BinDir() + "agentjob", "expire"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, {{"QUENDEL_HOME", home_}}, out);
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
                          bool autodelete = true, const std::string& database = "sales") {
        SQLJOB_PARAM job = BackupJob(name, database, dir);
        job.autodelete = autodelete;
        job.keepdays = keepdays;
        SaveJob(job);
        return job;
    }
};

// The run's sweep takes its own job's old sets in a folder it shares with other jobs and other
// databases: by whole days since the last write, whatever the letter case of the extension;
// never a file without a set header, a directory, another job's set or another database's.
TEST_F(HousekeepingTest, OnlyTheJobsOwnSetsByTheirAge) {
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    WriteSettings(3);
    const std::string shared = Dir("shared");
    const SQLJOB_PARAM job = PurgeJob("keep 5", shared, 5);
    const SQLJOB_PARAM other = PurgeJob("keep 60", shared, 60);
    const SQLJOB_PARAM stock = PurgeJob("stock", shared, 5, true, "stock");
    const SQLJOB_PARAM keepAll = PurgeJob("keep 0", shared, 0);
    const std::string a = shared + "[sales]_[full]_[2026_01_01_00_00_00].bk";
    const std::string c = shared + "[sales]_[full]_[2026_01_02_00_00_00].BK";
    const std::string d = shared + "[sales]_[full]_[2026_01_03_00_00_00].bk";
    const std::string e = shared + "[sales]_[full]_[2026_01_04_00_00_00].bk";
    const std::string othersSet = shared + "[sales]_[full]_[2026_01_01_10_00_00].bk";
    const std::string stockSet = shared + "[stock]_[full]_[2026_01_01_00_00_00].bk";
    const std::string keepAllSet = shared + "[sales]_[full]_[2026_01_01_20_00_00].bk";
    AgedSet(a, 40, &job);
    AgedSet(c, 10, &job);
    AgedSet(d, 6 + kHour, &job);
    AgedSet(e, 5 + 23 * kHour, &job);
    AgedSet(othersSet, 30, &other);
    AgedSet(stockSet, 30, &stock);
    AgedSet(keepAllSet, 30, &keepAll);
    Aged(shared + "b_40d.fs", 40);
    Aged(shared + "g_40d.txt", 40);
    Aged(shared + "h_40d.bk", 40, true);
    Aged(shared + "i_40d_foreign.bk", 40);

    AgentRun run = RunAgent({"backup", "keep 5"});
    ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Begin to delete backupsets (older than 5 days) of job : keep 5  "
                              "... ..."),
              std::string::npos)
        << run.output;
    // Only the job that ran sweeps.
    EXPECT_EQ(run.output.find("of job : keep 60"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("of job : stock"), std::string::npos) << run.output;
    for (const std::string& gone : {a, c, d}) {
        EXPECT_FALSE(Exists(gone)) << gone;
        EXPECT_NE(run.output.find("Backup set " + gone + " Cleaned! "), std::string::npos);
    }
    EXPECT_EQ(Cleaned(run.output), 3u) << run.output;
    EXPECT_TRUE(Exists(e));
    EXPECT_TRUE(Exists(othersSet));
    EXPECT_NE(run.output.find("Kept " + othersSet + ": made by another job (job id " +
                              std::to_string(uint32_t(other.id)) + ")"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(Exists(stockSet));
    EXPECT_NE(run.output.find("Kept " + stockSet + ": a set of another database (stock)"),
              std::string::npos);
    EXPECT_TRUE(Exists(keepAllSet));
    EXPECT_TRUE(Exists(shared + "b_40d.fs"));
    EXPECT_TRUE(Exists(shared + "i_40d_foreign.bk"));
    EXPECT_NE(run.output.find("Kept " + shared + "i_40d_foreign.bk: not a backup set"),
              std::string::npos);
    EXPECT_TRUE(Exists(shared + "g_40d.txt"));
    EXPECT_TRUE(Exists(shared + "h_40d.bk"));

    // The set the run made names its job: the next sweep knows it as the job's own.
    std::string newest;
    for (const std::string& f : ListDir(shared)) {
        if (f.rfind("[sales]_[full]_", 0) == 0 && shared + f != e && shared + f != othersSet &&
            shared + f != keepAllSet && !IsManifestName(f)) {
            newest = f;
        }
    }
    ASSERT_FALSE(newest.empty());
    const std::string bytes = ReadFile(shared + newest);
    ASSERT_GE(bytes.size(), setformat::kHeaderSize);
    const SetHeaderInfo info = ParseSetHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
    ASSERT_TRUE(info.job.has_value());
    EXPECT_EQ(*info.job, (SetJobMark{uint32_t(job.id), kInstallation}));
    std::string shown;
    EXPECT_EQ(RunProgram({BinDir() + "bkset", "info", shared + newest}, {}, &shown), 0) << shown;
    EXPECT_NE(shown.find("Made by job:     id " + std::to_string(uint32_t(job.id)) +
                         " of installation 0badc0ffee15f00d\n"),
              std::string::npos)
        << shown;

    // keepdays 0 keeps all of a job's sets.
    std::string out;
    EXPECT_EQ(Expire({"keep 0"}, &out), 0) << out;
    EXPECT_EQ(out, "Job keep 0 keeps all its sets\n");
    EXPECT_TRUE(Exists(keepAllSet));
}

// A set's manifest goes with it, right after it, in the dry run as in the run's sweep; a manifest
// whose set is gone goes too; a set that stays keeps its own; the run's new set gets one; no
// listing takes a manifest for a set.
TEST_F(HousekeepingTest, ManifestsGoWithTheirSets) {
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    WriteSettings(3);
    const std::string dir = Dir("sets");
    const SQLJOB_PARAM job = PurgeJob("keep 5", dir, 5);
    const std::string old = dir + "[sales]_[full]_[2026_01_01_00_00_00].bk";
    const std::string young = dir + "[sales]_[full]_[2026_01_05_00_00_00].bk";
    const std::string orphan = dir + "[sales]_[full]_[2025_12_01_00_00_00].bk.sha256";
    AgedSet(old, 40, &job);
    AgedSet(young, 2, &job);
    for (const std::string& manifest : {old + ".sha256", young + ".sha256", orphan})
        Aged(manifest, 40);

    std::string dry;
    ASSERT_EQ(Expire({"--dry-run", "keep 5"}, &dry), 0) << dry;
    EXPECT_EQ(Planned(dry), (std::vector<std::string>{old, old + ".sha256", orphan})) << dry;
    EXPECT_NE(dry.find("delete  " + old + ".sha256 (the manifest of " + FileNameOf(old) +
                       "; job keep 5)\n"),
              std::string::npos)
        << dry;
    EXPECT_NE(dry.find("delete  " + orphan + " (a manifest whose set is gone; job keep 5)\n"),
              std::string::npos)
        << dry;
    EXPECT_EQ(dry.find(young + ".sha256"), std::string::npos) << dry;

    AgentRun run = RunAgent({"backup", "keep 5"});
    ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
    const size_t setLine = run.output.find("Backup set " + old + " Cleaned! ");
    const size_t manifestLine = run.output.find("Manifest " + old + ".sha256 Cleaned! ");
    EXPECT_NE(setLine, std::string::npos) << run.output;
    EXPECT_NE(manifestLine, std::string::npos) << run.output;
    EXPECT_LT(setLine, manifestLine);
    EXPECT_NE(run.output.find("Manifest " + orphan + " Cleaned! "), std::string::npos)
        << run.output;
    for (const std::string& gone : {old, old + ".sha256", orphan}) EXPECT_FALSE(Exists(gone)) << gone;
    EXPECT_TRUE(Exists(young + ".sha256"));
    // The new set has its manifest, naming its bytes; the young one keeps its own.
    std::vector<std::string> files = ListDir(dir);
    ASSERT_EQ(files.size(), 4u) << ::testing::PrintToString(files);
    files.erase(std::remove(files.begin(), files.end(), FileNameOf(young)), files.end());
    files.erase(std::remove(files.begin(), files.end(), FileNameOf(young) + ".sha256"),
                files.end());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1], files[0] + ".sha256");
    test::TempDir only("newest");
    ASSERT_EQ(::link((dir + files[0]).c_str(), (only.Path() + "/" + files[0]).c_str()), 0);
    ASSERT_EQ(::link((dir + files[1]).c_str(), (only.Path() + "/" + files[1]).c_str()), 0);
    EXPECT_EQ(StoredSets(only.Path()), std::vector<std::string>{files[0]});

    // Info lists the two sets, not their manifests.
    std::string out;
    ASSERT_EQ(RunProgram({BinDir() + "agentjob", "info", "--json", "keep 5"},
                         {{"QUENDEL_HOME", home_}}, &out),
              0)
        << out;
    EXPECT_EQ(out.find(".sha256"), std::string::npos) << out;
    EXPECT_NE(out.find(FileNameOf(young)), std::string::npos) << out;
}

// A run that fails sweeps nothing, even when every set of the job is older than its days (SQL
// Server was down for longer than that): those are its last good sets. The dry run shows the
// sweep keeping the newest chain and a set dated in the future (the clock was set back); a
// successful run then catches up, deleting exactly the old sets its new set makes needless.
TEST_F(HousekeepingTest, AFailedRunSweepsNothingAndASuccessfulOneCatchesUp) {
    StartStandIn();
    WriteSettings(3);
    const std::string dir = Dir("sets");
    const SQLJOB_PARAM job = PurgeJob("Nightly", dir, 14);
    const std::string full40 = dir + "[sales]_[full]_[2026_01_01_00_00_00].bk";
    const std::string diff39 = dir + "[sales]_[diff]_[2026_01_02_00_00_00].bk";
    const std::string full30 = dir + "[sales]_[full]_[2026_01_11_00_00_00].bk";
    const std::string diff29 = dir + "[sales]_[diff]_[2026_01_12_00_00_00].bk";
    const std::string future = dir + "[sales]_[full]_[2026_03_01_00_00_00].bk";
    AgedSet(full40, 40, &job);
    AgedSet(diff39, 39, &job);
    AgedSet(full30, 30, &job);
    AgedSet(diff29, 29, &job);
    AgedSet(future, -30, &job);

    // No database "sales" yet: the run fails.
    AgentRun failed = RunAgent({"backup", "Nightly"});
    ASSERT_NE(failed.output.find("Job Status : *****Failed!!!"), std::string::npos)
        << failed.output;
    EXPECT_EQ(failed.output.find("Begin to delete backupsets"), std::string::npos)
        << failed.output;
    for (const std::string& path : {full40, diff39, full30, diff29, future}) {
        EXPECT_TRUE(Exists(path)) << path;
    }

    std::string dry;
    ASSERT_EQ(Expire({"--dry-run", "Nightly"}, &dry), 0) << dry;
    EXPECT_EQ(Planned(dry), (std::vector<std::string>{diff39, full40})) << dry;
    for (const std::string& kept : {full30, diff29}) {
        EXPECT_NE(dry.find("keep    " + kept +
                           " (in the newest restorable chain of database sales; job Nightly)"),
                  std::string::npos)
            << dry;
    }
    EXPECT_NE(dry.find("keep    " + future + " (dated in the future"), std::string::npos) << dry;
    for (const std::string& path : {full40, diff39}) EXPECT_TRUE(Exists(path)) << path;

    CreateSampleDatabase("sales", 50);
    // A run log of its own: one started in the same second as the failed run's gets a name that
    // sorts before it.
    quendel::test::WaitForTheNextSecond();
    AgentRun run = RunAgent({"backup", "Nightly"});
    ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
    for (const std::string& path : {full40, diff39, full30, diff29}) {
        EXPECT_FALSE(Exists(path)) << path;
        EXPECT_NE(run.output.find("Backup set " + path + " Cleaned! "), std::string::npos);
    }
    EXPECT_EQ(Cleaned(run.output), 4u) << run.output;
    EXPECT_TRUE(Exists(future));
    EXPECT_NE(RunLogOf("Nightly").find("Kept " + future + ": dated in the future (last write "),
              std::string::npos)
        << RunLogOf("Nightly");
}

// Two jobs of one database and another database's job share a folder. Each job's sweep (the
// dry run and then its run) takes only its own old sets and never a full set that a kept
// differential set needs; a set whose header names no job goes only when a run record of the
// job names it. The dry run lists exactly what the run then deletes.
TEST_F(HousekeepingTest, SharedFolderDryRunMatchesTheRun) {
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    WriteSettings(3);
    const std::string shared = Dir("shared");
    const SQLJOB_PARAM shortJob = PurgeJob("short", shared, 2);
    const SQLJOB_PARAM longJob = PurgeJob("long", shared, 30);
    const SQLJOB_PARAM stockJob = PurgeJob("stock", shared, 30, true, "stock");
    // Oldest first: a full set with its differential, both expired; a full set that the kept
    // differential after it needs; the long job's full and another database's; a set from
    // before sets named their job, which a run record of the job names, and one no record names;
    // someone else's dump.
    const std::string oldFull = shared + "[sales]_[full]_[2026_01_01_00_00_00].bk";
    const std::string oldDiff = shared + "[sales]_[diff]_[2026_01_02_00_00_00].bk";
    const std::string neededFull = shared + "[sales]_[full]_[2026_01_10_00_00_00].bk";
    const std::string keptDiff = shared + "[sales]_[diff]_[2026_01_19_00_00_00].bk";
    const std::string longFull = shared + "[sales]_[full]_[2026_01_05_00_00_00].bk";
    const std::string stockFull = shared + "[stock]_[full]_[2026_01_10_00_00_00].bk";
    const std::string recorded = shared + "[sales]_[full]_[2025_12_01_00_00_00].bk";
    const std::string unrecorded = shared + "[sales]_[full]_[2025_12_02_00_00_00].bk";
    const std::string foreign = shared + "other_app_dump.bk";
    AgedSet(oldFull, 40, &shortJob);
    AgedSet(oldDiff, 39, &shortJob);
    AgedSet(neededFull, 10, &shortJob);
    AgedSet(keptDiff, 1, &shortJob);
    AgedSet(longFull, 20, &longJob);
    AgedSet(stockFull, 40, &stockJob);
    AgedSet(recorded, 50);
    AgedSet(unrecorded, 50);
    Aged(foreign, 40);
    {
        SQLJOB_PARAM record = shortJob;
        record.backupset = recorded;
        record.status = kStatusSucceeded;
        record.lastruntime = record.lastendtime = Now() - 50;
        Tdm dm;
        ASSERT_TRUE(dm.DataModuleCreate());
        ASSERT_TRUE(AddRunRecord(dm, record));
    }

    std::string dry;
    ASSERT_EQ(Expire({"--dry-run"}, &dry), 0) << dry;
    const std::vector<std::string> planned = Planned(dry);
    EXPECT_EQ(planned, (std::vector<std::string>{oldDiff, recorded, oldFull})) << dry;
    EXPECT_NE(dry.find("keep    " + neededFull + " ("), std::string::npos) << dry;
    EXPECT_NE(dry.find("keep    " + longFull + " (made by another job (job id " +
                       std::to_string(uint32_t(longJob.id)) + "); job short)"),
              std::string::npos)
        << dry;
    EXPECT_NE(dry.find("keep    " + stockFull + " (a set of another database (stock); job short)"),
              std::string::npos)
        << dry;
    EXPECT_NE(dry.find("keep    " + unrecorded + " (not shown to be this job's"), std::string::npos)
        << dry;
    EXPECT_NE(dry.find("keep    " + foreign + " (not a backup set"), std::string::npos) << dry;
    // The long job and the stock job have nothing old of their own.
    EXPECT_EQ(dry.find("delete  " + longFull), std::string::npos) << dry;
    EXPECT_EQ(dry.find("delete  " + stockFull), std::string::npos) << dry;
    for (const std::string& path : planned) EXPECT_TRUE(Exists(path)) << path;  // a dry run

    AgentRun run = RunAgent({"backup", "short"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (const std::string& path : planned) {
        EXPECT_FALSE(Exists(path)) << path;
        EXPECT_NE(run.output.find("Backup set " + path + " Cleaned! "), std::string::npos);
    }
    EXPECT_EQ(Cleaned(run.output), planned.size()) << run.output;
    EXPECT_NE(run.output.find("Kept " + neededFull + ": needed by the differential set " +
                              keptDiff.substr(shared.size())),
              std::string::npos)
        << run.output;
    for (const std::string& path :
         {neededFull, keptDiff, longFull, stockFull, unrecorded, foreign}) {
        EXPECT_TRUE(Exists(path)) << path;
    }
}

// A Depot destination is swept as a folder is: the agent lists the directory with each file's
// header and deletes the job's old sets one by one; other databases' sets, foreign files and a
// cut file under a set's name stay. The dry run lists exactly what the sweep then deletes.
TEST_F(HousekeepingTest, DepotSweepByHeaderAndItsDryRun) {
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    StartDepot();
    WriteSettings(3);
    const std::string root = depotRoot_ + "remote/";
    ASSERT_EQ(system(("mkdir -p '" + root + "'").c_str()), 0);
    SQLJOB_PARAM job = BackupJob("remote", "sales", "/remote/");
    UseDepot(job, "/remote/");
    job.autodelete = true;
    job.keepdays = 2;
    SaveJob(job);
    const std::vector<std::pair<std::string, double>> sets = {
        {"[sales]_[full]_[2026_01_01_00_00_00].bk", 40},  // expired with its differential
        {"[sales]_[diff]_[2026_01_02_00_00_00].bk", 39},
        {"[sales]_[full]_[2026_01_10_00_00_00].bk", 10},  // needed by the kept differential
        {"[sales]_[diff]_[2026_01_19_00_00_00].bk", 1},
        {"[stock]_[full]_[2026_01_10_00_00_00].bk", 40},  // another database's
    };
    for (const auto& [name, days] : sets) AgedSet(root + name, days, &job);
    const std::string cut = "[sales]_[full]_[2026_01_03_00_00_00].bk";
    Aged(root + cut, 40);  // no set header
    Aged(root + "other_app_dump.bk", 40);
    // Manifests: the expired full set's goes after it, a kept set's stays, one without its set
    // goes.
    const std::string orphan = "[sales]_[full]_[2025_06_01_00_00_00].bk.sha256";
    Aged(root + sets[0].first + ".sha256", 40);
    Aged(root + sets[3].first + ".sha256", 1);
    Aged(root + orphan, 40);

    std::string dry;
    ASSERT_EQ(Expire({"--dry-run"}, &dry), 0) << dry;
    const std::vector<std::string> planned = Planned(dry);
    EXPECT_EQ(planned, (std::vector<std::string>{"/remote/" + sets[1].first,
                                                 "/remote/" + sets[0].first,
                                                 "/remote/" + sets[0].first + ".sha256",
                                                 "/remote/" + orphan}))
        << dry;
    EXPECT_NE(dry.find("keep    /remote/" + sets[2].first + " ("), std::string::npos) << dry;
    EXPECT_NE(dry.find("keep    /remote/" + cut + " (not a backup set"), std::string::npos) << dry;
    EXPECT_NE(dry.find("keep    /remote/" + sets[4].first + " (a set of another database (stock)"),
              std::string::npos)
        << dry;
    EXPECT_NE(dry.find("keep    /remote/other_app_dump.bk (not a backup set"), std::string::npos)
        << dry;
    for (const auto& [name, days] : sets) EXPECT_TRUE(Exists(root + name)) << name;

    AgentRun run = RunAgent({"backup", "remote"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (const std::string& path : planned) {
        EXPECT_FALSE(Exists(depotRoot_ + path.substr(1))) << path;
        EXPECT_NE(run.output.find((IsManifestName(path) ? "Manifest " : "Backup set ") + path +
                                  " Cleaned! "),
                  std::string::npos)
            << run.output;
    }
    EXPECT_EQ(Cleaned(run.output), planned.size()) << run.output;
    for (size_t i = 2; i < sets.size(); ++i) EXPECT_TRUE(Exists(root + sets[i].first));
    EXPECT_TRUE(Exists(root + sets[3].first + ".sha256"));
    EXPECT_TRUE(Exists(root + cut));
    EXPECT_TRUE(Exists(root + "other_app_dump.bk"));
    EXPECT_TRUE(depot_->WaitForLog("/remote/" + sets[0].first + " Cleaned! "));
}

// agentjob expire sweeps every backup job: one whose storage server cannot be read is reported
// (exit 1, no password shown) and the others are still swept.
TEST_F(HousekeepingTest, ExpireGoesOnPastAStorageServerItCannotRead) {
    StartDepot();
    WriteSettings(3);
    ASSERT_EQ(system(("mkdir -p '" + depotRoot_ + "remote'").c_str()), 0);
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
    const std::string later = Dir("later");
    const SQLJOB_PARAM local = PurgeJob("local later", later, 1);
    const std::string old = depotRoot_ + "remote/[sales]_[full]_[2026_01_01_00_00_00].bk";
    const std::string young = depotRoot_ + "remote/[sales]_[full]_[2026_01_02_00_00_00].bk";
    AgedSet(old, 40, &good);
    AgedSet(young, 2, &good);
    AgedSet(later + "[sales]_[full]_[2026_01_01_00_00_00].bk", 40, &local);
    AgedSet(later + "[sales]_[full]_[2026_01_02_00_00_00].bk", 0, &local);

    std::string out;
    EXPECT_EQ(Expire({}, &out), 1) << out;
    EXPECT_FALSE(Exists(old));
    EXPECT_TRUE(Exists(young));
    const std::string server = "127.0.0.1:" + std::to_string(depotPort_);
    EXPECT_NE(out.find("agentjob: job remote wrong login: cannot read /remote/ on " + server),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("agentjob: job remote refused: cannot read /no/such/dir/ on " + server),
              std::string::npos)
        << out;
    EXPECT_FALSE(Exists(later + "[sales]_[full]_[2026_01_01_00_00_00].bk"));
    EXPECT_TRUE(Exists(later + "[sales]_[full]_[2026_01_02_00_00_00].bk"));
    EXPECT_EQ(out.find(depotPassword_), std::string::npos);
}

TEST_F(HousekeepingTest, RecordsAndLogsByDayArithmeticAfterARestoreRun) {
    IniFile ini(home_ + "agentsetting.ini", 0600);
    ASSERT_TRUE(ini.WriteString("sqlserver", "dbconn", dbconn_));
    ASSERT_TRUE(ini.WriteInteger("options", "keepjob", 7));
    ASSERT_TRUE(ini.WriteInteger("options", "keeplog", 7));
    Aged(home_ + "Log/old job_[2026.01.01_00.00.00].log", 8 + kHour);
    Aged(home_ + "Log/young job_[2026.01.02_00.00.00].log", 7 + 23 * kHour);
    Aged(home_ + "Log/notes.txt", 40);
    Aged(home_ + "Log/future job_[2027.01.01_00.00.00].log", -30);  // the clock was set back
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
    EXPECT_TRUE(Exists(home_ + "Log/future job_[2027.01.01_00.00.00].log"));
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
