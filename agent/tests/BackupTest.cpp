// End-to-end backups: the Agent program run headless against the SQL Server stand-in, sets read
// back with the stream reader and restored by the stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>

#include "agent/run/JobKeyCache.h"
#include "agent/tests/AgentFixture.h"
#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"
#include "jobstore/JobStore.h"
#include "jobstore/KeyText.h"
#include "jobstore/RunRecords.h"
#include "jobstore/Settings.h"
#include "jobstore/Tdm.h"

namespace quendel::agent::testing {
namespace {

struct SetCase {
    const char* name;
    int edition;
    bool compress;
    bool encrypt;
    int encrypttype;
    int encryptbits;
    const char* database;
    bool depot = false;
    int level = 6;
    int threads = 0;  // agentsetting.ini workerthreads; 0: not written
    int format = 2;   // [backupset] format
    int codec = kCodecZlib;
};

std::ostream& operator<<(std::ostream& os, const SetCase& c) {
    return os << c.name;
}

class FullBackupTest : public AgentFixture, public ::testing::WithParamInterface<SetCase> {};

TEST_P(FullBackupTest, SetReadsBackToTheStandInsData) {
    const SetCase& c = GetParam();
    StartStandIn();
    CreateSampleDatabase(c.database, 3000);
    WriteSettings(c.edition);
    if (c.threads > 0) {
        ASSERT_TRUE(AgentSettings(home_ + "agentsetting.ini").SetWorkerThreads(c.threads));
    }
    if (c.format == 1) {
        ASSERT_TRUE(AgentSettings(home_ + "agentsetting.ini").SetBackupSetFormat(1));
    }
    std::string sets = work_ + "sets";
    std::string onDisk = sets;  // where the set's file lies
    if (c.depot) {
        StartDepot();
        sets = "/backups/sql";
        onDisk = depotRoot_ + "backups/sql";
        ASSERT_EQ(system(("mkdir -p '" + onDisk + "'").c_str()), 0);
    } else {
        ASSERT_EQ(mkdir(sets.c_str(), 0700), 0);
    }
    SQLJOB_PARAM job = BackupJob("Nightly run", c.database, sets);
    if (c.depot) UseDepot(job, sets);
    job.compress = c.compress;
    job.compresslevel = c.level;
    job.codec = c.codec;
    job.encrypt = c.encrypt;
    job.encrypttype = c.encrypttype;
    job.encryptbits = c.encryptbits;
    job.encryptpwd = c.encrypt ? "s3cret-Pa55word" : "";
    SaveJob(job);

    AgentRun run = RunAgent({"backup", "Nightly run"});
    ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output.find("s3cret-Pa55word"), std::string::npos);
    EXPECT_EQ(run.output.find(depotPassword_), std::string::npos);

    // The set, with its manifest beside it.
    std::vector<std::string> digests;
    std::vector<std::string> files = StoredSets(onDisk, &digests);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ListDir(onDisk).size(), 2u);
    const std::regex pattern("\\[" + std::string(c.database) +
                             "\\]_\\[full\\]_\\[\\d{4}_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d\\]\\.bk");
    EXPECT_TRUE(std::regex_match(files[0], pattern)) << files[0];
    EXPECT_NE(run.output.find("Backup Set : " + sets + "/" + files[0]), std::string::npos);

    const std::string setBytes = ReadFile(onDisk + "/" + files[0]);
    ASSERT_GE(setBytes.size(), setformat::kHeaderSize);
    const SetHeaderInfo header = ParseSetHeader(reinterpret_cast<const uint8_t*>(setBytes.data()));
    EXPECT_EQ(header.version, uint32_t(c.format));
    EXPECT_EQ(header.Compressed(), c.compress);
    if (c.compress) {
        EXPECT_EQ(header.CodecText(), CodecWord(c.codec));
        if (c.format == 2) {
            EXPECT_EQ(header.level, uint32_t(c.level));
        }
    }
    if (c.format == 2 && c.encrypt) {
        EXPECT_EQ(header.CipherText(), "AES-256-GCM");
    }

    std::string plain, extra, name;
    ASSERT_TRUE(ReadSet(onDisk + "/" + files[0], job.encryptpwd, &plain, &extra, &name));
    EXPECT_EQ(name, files[0]);
    EXPECT_EQ(extra, std::string(c.database) + "\r\n" + c.database + "_log\r\n");
    EXPECT_NE(run.output.find("Bytes : " + std::to_string(plain.size())), std::string::npos);

    RestorePlain(plain, "restored");
    EXPECT_EQ(Rows("restored"), Rows(c.database));

    // What the run recorded.
    Tdm dm;
    ASSERT_TRUE(dm.DataModuleCreate());
    SQLJOB_PARAM stored;
    ASSERT_TRUE(LoadJob(dm, stored, "Nightly run"));
    EXPECT_EQ(stored.status, kStatusSucceeded);
    EXPECT_GT(stored.lastendtime, 0);
    auto records = dm.OpenQuery("select * from job");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->RecordCount(), 1);
    EXPECT_EQ(records->AsText("backupset"), sets + "/" + files[0]);
    // The run record holds what was stored: the set's size and digest, as its manifest does.
    EXPECT_EQ(records->AsInteger("setsize"), static_cast<int64_t>(setBytes.size()));
    EXPECT_EQ(records->AsText("setsha256"), digests[0]);
    EXPECT_EQ(records->AsInt("backuplevel"), 0);
    EXPECT_EQ(records->AsInt("status"), 1);
    auto logs = dm.OpenQuery("select * from logs");
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->RecordCount(), 1);
    const std::string runLog = RunLogOf("Nightly run");
    EXPECT_EQ(logs->AsBlob("content"), runLog);
    EXPECT_EQ(runLog.rfind("++++++++++ Preparing ... ... \nJob : Nightly run\nJob Type :Backup\n"
                           "Level :Full Backup\nStart Time : ",
                           0),
              0u)
        << runLog;
    EXPECT_NE(runLog.find("Job Status : [Succeeded]\n++++++++++ Job End\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, FullBackupTest,
    ::testing::Values(SetCase{"PipePlain", 2, false, false, 1, 0, "sales"},
                      SetCase{"PipeZlibTea", 2, true, true, 0, 0, "sales"},
                      SetCase{"PipeAes128", 2, false, true, 1, 0, "sales"},
                      SetCase{"PipeZlibAes256Blank", 2, true, true, 1, 2, "sales db"},
                      SetCase{"PipeZlib1OneThread", 2, true, false, 0, 0, "sales", false, 1, 1},
                      SetCase{"PipeZlib9FourThreads", 2, true, false, 0, 0, "sales", false, 9, 4},
                      SetCase{"VdiPlain", 3, false, false, 1, 0, "sales"},
                      SetCase{"VdiZlibAes192", 3, true, true, 1, 1, "sales", false, 3},
                      SetCase{"VdiTeaBlank", 3, false, true, 0, 0, "sales db"},
                      SetCase{"VdiZlibAes256", 3, true, true, 1, 2, "sales"},
                      SetCase{"PipeDepotZlibAes256", 2, true, true, 1, 2, "sales", true},
                      SetCase{"VdiDepotTea", 3, false, true, 0, 0, "sales db", true},
                      SetCase{"PipeFormat1ZlibAes256", 2, true, true, 1, 2, "sales", false, 6, 0, 1},
                      SetCase{"VdiFormat1Tea", 3, false, true, 0, 0, "sales", false, 6, 0, 1},
                      SetCase{"PipeZstd3", 2, true, false, 0, 0, "sales", false, 3, 0, 2,
                              kCodecZstd},
                      SetCase{"PipeZstd1OneThreadAes256", 2, true, true, 1, 2, "sales", false, 1,
                              1, 2, kCodecZstd},
                      SetCase{"VdiZstd19Aes256", 3, true, true, 1, 2, "sales db", false, 19, 2, 2,
                              kCodecZstd},
                      SetCase{"PipeDepotZstd6", 2, true, false, 0, 0, "sales", true, 6, 0, 2,
                              kCodecZstd}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

// zstd needs set format 2: a zstd job under [backupset] format 1 fails, says why and leaves no
// set behind.
TEST_F(AgentFixture, AZstdJobUnderFormat1FailsAndSaysWhy) {
    StartStandIn();
    CreateSampleDatabase("sales", 200);
    WriteSettings(2);
    ASSERT_TRUE(AgentSettings(home_ + "agentsetting.ini").SetBackupSetFormat(1));
    const std::string sets = work_ + "sets";
    ASSERT_EQ(mkdir(sets.c_str(), 0700), 0);
    SQLJOB_PARAM job = BackupJob("zstd job", "sales", sets);
    job.compress = true;
    SetJobCodec(job, kCodecZstd);
    SaveJob(job);
    AgentRun run = RunAgent({"backup", "zstd job"});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.output.find("Job Status : *****Failed!!!"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Backup-set format 1 compresses with zlib only; zstd needs format 2."),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(ListDir(sets).empty()) << ::testing::PrintToString(ListDir(sets));
}

class DifferentialTest : public AgentFixture, public ::testing::WithParamInterface<int> {};

TEST_P(DifferentialTest, FirstRunFallsBackToFullThenMakesADifferential) {
    StartStandIn();
    CreateSampleDatabase("sales", 2000);
    WriteSettings(GetParam());
    const std::string sets = work_ + "sets/";
    ASSERT_EQ(mkdir(sets.c_str(), 0700), 0);
    SQLJOB_PARAM job = BackupJob("diffjob", "sales", sets);
    job.backuplevel = kDifferentialBackup;
    job.compress = true;
    SaveJob(job);

    AgentRun first = RunAgent({"backup", "diffjob"});
    EXPECT_NE(first.output.find("No Full backup was performed before for database sales, Backup "
                                "Mode is set to [Full Backup]!"),
              std::string::npos)
        << first.output;
    EXPECT_NE(first.output.find("Level :Full Backup"), std::string::npos);
    ASSERT_NE(first.output.find("Job Status : [Succeeded]"), std::string::npos) << first.output;

    Tdm dm;
    ASSERT_TRUE(dm.DataModuleCreate());
    SQLJOB_PARAM stored;
    ASSERT_TRUE(LoadJob(dm, stored, "diffjob"));
    EXPECT_EQ(stored.backuplevel, kDifferentialBackup);
    auto fulls = QueryFullBackupRecords(dm, "sales");
    ASSERT_TRUE(fulls);
    EXPECT_EQ(fulls->RecordCount(), 1);

    std::vector<std::string> before = Rows("sales");
    Sql("update t set name = 'changed' where id % 7 = 0", "sales");
    Sql("insert into t values (99999, 'new row', x'00')", "sales");
    quendel::test::WaitForTheNextSecond();  // a new second for the set name
    AgentRun second = RunAgent({"backup", "diffjob"});
    EXPECT_NE(second.output.find("Level :Differential Backup"), std::string::npos);
    ASSERT_NE(second.output.find("Job Status : [Succeeded]"), std::string::npos) << second.output;

    std::string fullSet, diffSet;
    for (const std::string& f : StoredSets(sets)) {
        if (f.find("_[full]_") != std::string::npos) fullSet = sets + f;
        if (f.find("_[diff]_") != std::string::npos) diffSet = sets + f;
    }
    ASSERT_FALSE(fullSet.empty());
    ASSERT_FALSE(diffSet.empty());
    std::string fullPlain, diffPlain;
    ASSERT_TRUE(ReadSet(fullSet, "", &fullPlain));
    ASSERT_TRUE(ReadSet(diffSet, "", &diffPlain));
    EXPECT_LT(diffPlain.size(), fullPlain.size());

    // The two sets restore the changed rows.
    WriteFile(work_ + "full.plain", fullPlain);
    WriteFile(work_ + "diff.plain", diffPlain);
    Sql("RESTORE DATABASE [copy] FROM DISK='" + work_ +
        "full.plain' WITH NORECOVERY, MOVE 'sales' "
        "TO '" +
        sqlData_ + "copy.mdf', MOVE 'sales_log' TO '" + sqlData_ + "copy_log.ldf'");
    Sql("RESTORE DATABASE [copy] FROM DISK='" + work_ + "diff.plain' WITH RECOVERY");
    EXPECT_EQ(Rows("copy"), Rows("sales"));
    EXPECT_NE(Rows("copy"), before);

    auto records = dm.OpenQuery("select backuplevel from job order by id");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->RecordCount(), 2);
    EXPECT_EQ(records->AsInt("backuplevel"), 0);
    records->Next();
    EXPECT_EQ(records->AsInt("backuplevel"), 1);
}

INSTANTIATE_TEST_SUITE_P(Routes, DifferentialTest, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 2 ? std::string("Pipe") : std::string("Vdi");
                         });

// The header of the one set in dir whose name holds kind ("_[full]_", "_[log]_"), newest first
// when there are several; its path in *path.
SetHeaderInfo NewestSetHeader(const std::string& dir, const std::string& kind,
                              std::string* path = nullptr) {
    std::string newest;
    for (const std::string& f : StoredSets(dir))
        if (f.find(kind) != std::string::npos && f > newest) newest = f;
    EXPECT_FALSE(newest.empty()) << "no set " << kind << " in " << dir;
    const std::string bytes = newest.empty() ? std::string() : ReadFile(dir + newest);
    if (path != nullptr) *path = dir + newest;
    if (bytes.size() < setformat::kHeaderSize) return SetHeaderInfo();
    return ParseSetHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
}

int CountSets(const std::string& dir, const std::string& kind) {
    int count = 0;
    for (const std::string& f : StoredSets(dir)) count += f.find(kind) != std::string::npos;
    return count;
}

// A log job: its first run has no chain and backs up in full, saying why; the runs after it back
// up the log, each set's header carrying SQL Server's record, each log starting where the one
// before ended; the full set and the logs restore the database.
class LogBackupTest : public AgentFixture, public ::testing::WithParamInterface<int> {};

TEST_P(LogBackupTest, AFullThenLogsThatChainAndRestore) {
    StartStandIn();
    CreateSampleDatabase("sales", 800);
    WriteSettings(GetParam());
    const std::string sets = work_ + "sets/";
    ASSERT_EQ(mkdir(sets.c_str(), 0700), 0);
    SQLJOB_PARAM job = BackupJob("logjob", "sales", sets);
    job.backuplevel = kLogBackup;
    job.compress = true;
    SaveJob(job);

    AgentRun first = RunAgent({"backup", "logjob"});
    ASSERT_NE(first.output.find("Job Status : [Succeeded]"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("Database sales has no log chain to join (no full backup since it "
                                "was created or switched to the FULL recovery model), Backup Mode "
                                "is set to [Full Backup]!"),
              std::string::npos)
        << first.output;
    EXPECT_NE(first.output.find("Level :Full Backup"), std::string::npos);
    const SetHeaderInfo full = NewestSetHeader(sets, "_[full]_");
    ASSERT_TRUE(full.backup) << first.output;
    EXPECT_EQ(full.backup->type, 'D');
    EXPECT_NE(first.output.find("Backup type : full"), std::string::npos);

    std::vector<SetHeaderInfo> logs;
    for (int run = 0; run < 2; ++run) {
        Sql("insert into t values (" + std::to_string(90000 + run) + ", 'log run', x'00')",
            "sales");
        Sql("update t set name = 'changed " + std::to_string(run) + "' where id % 5 = 0", "sales");
        quendel::test::WaitForTheNextSecond();  // a new second for the set name
        AgentRun next = RunAgent({"backup", "logjob"});
        ASSERT_NE(next.output.find("Job Status : [Succeeded]"), std::string::npos) << next.output;
        EXPECT_NE(next.output.find("Level :Log Backup"), std::string::npos) << next.output;
        EXPECT_NE(next.output.find("Backup type : log"), std::string::npos) << next.output;
        EXPECT_EQ(next.output.find("Backup Mode is set to"), std::string::npos) << next.output;
        logs.push_back(NewestSetHeader(sets, "_[log]_"));
        ASSERT_TRUE(logs.back().backup);
        EXPECT_EQ(logs.back().backup->type, 'L');
        EXPECT_LE(logs.back().backup->firstLsn, logs.back().backup->lastLsn);
        EXPECT_FALSE(logs.back().backup->lastForkGuid.empty());
        EXPECT_EQ(logs.back().backup->lastForkGuid, full.backup->lastForkGuid);
    }
    EXPECT_EQ(logs[1].backup->firstLsn, logs[0].backup->lastLsn);
    EXPECT_EQ(CountSets(sets, "_[log]_"), 2);

    // The full set with its logs restores the database as it is now.
    std::vector<std::string> files;
    for (const std::string& f : StoredSets(sets)) files.push_back(f);
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.rfind("_[")) < b.substr(b.rfind("_["));  // by stamp
    });
    ASSERT_EQ(files.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) {
        std::string plain;
        ASSERT_TRUE(ReadSet(sets + files[i], "", &plain));
        const std::string file = work_ + "step" + std::to_string(i) + ".plain";
        WriteFile(file, plain, 0600);
        const char* recovery = i + 1 == files.size() ? "RECOVERY" : "NORECOVERY";
        if (i == 0) {
            Sql("RESTORE DATABASE [copy] FROM DISK='" + file + "' WITH " + recovery +
                ", MOVE 'sales' TO '" + sqlData_ + "copy.mdf', MOVE 'sales_log' TO '" +
                sqlData_ + "copy_log.ldf'");
        } else {
            Sql("RESTORE LOG [copy] FROM DISK='" + file + "' WITH " + recovery);
        }
    }
    EXPECT_EQ(Rows("copy"), Rows("sales"));

    // Run records carry the level run: full, then log twice; the job stays a log job.
    Tdm dm;
    ASSERT_TRUE(dm.DataModuleCreate());
    auto records = dm.OpenQuery("select backuplevel from job order by id");
    ASSERT_TRUE(records);
    std::vector<int> levels;
    for (; !records->Eof(); records->Next()) levels.push_back(records->AsInt("backuplevel"));
    EXPECT_EQ(levels, (std::vector<int>{kFullBackup, kLogBackup, kLogBackup}));
    SQLJOB_PARAM stored;
    ASSERT_TRUE(LoadJob(dm, stored, "logjob"));
    EXPECT_EQ(stored.backuplevel, kLogBackup);
}

INSTANTIATE_TEST_SUITE_P(Routes, LogBackupTest, ::testing::Values(2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 2   ? std::string("Pipe")
                                    : info.param == 3 ? std::string("Vdi")
                                                      : std::string("Staged");
                         });

// A log or differential backup with no chain to join backs up in full with one line saying
// why, or fails (the job says so) leaving no set.
TEST_F(AgentFixture, WithoutAChainToJoinABackupIsFullOrFails) {
    StartStandIn();
    WriteSettings(2);
    struct Case {
        const char* name;
        int level;
        bool failWithoutChain;
        // Brings the database into the case's state (after a full backup of the job when
        // withFull is set).
        bool withFull;
        std::function<void(const std::string& db, const std::string& sets)> state;
        std::string line;  // the run log's line
        bool succeeds;
    };
    auto simple = [this](const std::string& db, const std::string&) {
        Sql("ALTER DATABASE [" + db + "] SET RECOVERY SIMPLE");
    };
    auto fullGone = [](const std::string&, const std::string& sets) {
        for (const std::string& f : ListDir(sets))
            if (f.find("_[full]_") != std::string::npos) std::remove((sets + f).c_str());
    };
    auto nothing = [](const std::string&, const std::string&) {};
    const std::string toFull = ", Backup Mode is set to [Full Backup]!";
    const std::string toFail = "; the job is set to fail without a chain to join!";
    const std::vector<Case> cases = {
        {"log, SIMPLE recovery", kLogBackup, false, true, simple,
         "Database db0 uses the SIMPLE recovery model and keeps no log to back up" + toFull, true},
        {"log, no full yet", kLogBackup, false, false, nothing,
         "Database db1 has no log chain to join (no full backup since it was created or switched "
         "to the FULL recovery model)" + toFull,
         true},
        {"log, the job's full set gone", kLogBackup, false, true, fullGone,
         "this job's backups rest on is gone from its destination" + toFull, true},
        {"differential, no full yet", kDifferentialBackup, false, false, nothing,
         "No Full backup was performed before for database db3" + toFull, true},
        {"differential, the job's full set gone", kDifferentialBackup, false, true, fullGone,
         "this job's backups rest on is gone from its destination" + toFull, true},
        {"log, SIMPLE recovery, failing", kLogBackup, true, true, simple,
         "Database db5 uses the SIMPLE recovery model and keeps no log to back up" + toFail, false},
        {"differential, no full yet, failing", kDifferentialBackup, true, false, nothing,
         "No Full backup was performed before for database db6" + toFail, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string db = "db" + std::to_string(i);
        const std::string sets = work_ + db + "/";
        ASSERT_EQ(mkdir(sets.c_str(), 0700), 0);
        CreateSampleDatabase(db, 50);
        SQLJOB_PARAM job = BackupJob(db + "job", db, sets);
        if (c.withFull) {
            SaveJob(job);
            AgentRun full = RunAgent({"backup", db + "job"});
            ASSERT_NE(full.output.find("Job Status : [Succeeded]"), std::string::npos)
                << full.output;
            quendel::test::WaitForTheNextSecond();
        }
        job.backuplevel = c.level;
        job.failwithoutchain = c.failWithoutChain;
        SaveJob(job);
        c.state(db, sets);
        const int fullsBefore = CountSets(sets, "_[full]_");
        AgentRun run = RunAgent({"backup", db + "job"});
        EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
        if (c.succeeds) {
            EXPECT_NE(run.output.find("Level :Full Backup"), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos)
                << run.output;
            EXPECT_EQ(CountSets(sets, "_[full]_"), fullsBefore + 1);
            EXPECT_EQ(NewestSetHeader(sets, "_[full]_").backup.value_or(SetBackupRecord{}).type,
                      'D');
        } else {
            EXPECT_NE(run.output.find("Job Status : *****Failed!!!"), std::string::npos)
                << run.output;
            EXPECT_NE(run.exitCode, 0);
            EXPECT_EQ(CountSets(sets, "_[full]_"), fullsBefore);
        }
        EXPECT_EQ(CountSets(sets, "_[log]_") + CountSets(sets, "_[diff]_"), 0);
    }
}

// A sealed format-2 job derives its master key on its first run and keeps it (sealed) in
// KeyCache/; later runs take it from there, and every set still gets keys of its own. A changed
// password, or a damaged or foreign entry, makes the next run derive and store a new master.
class JobKeyCacheTest : public AgentFixture {
protected:
    struct SetOnDisk {
        std::string path;
        SetHeaderInfo header;
    };
    // Runs the job once more and returns the set it made (the one new file in sets).
    SetOnDisk RunOnce(std::vector<std::string>* seen) {
        AgentRun run = RunAgent({"backup", kJob});
        EXPECT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
        for (const char* secret : {kFirst, kSecond}) {
            EXPECT_EQ(run.output.find(secret), std::string::npos);
            EXPECT_EQ(RunLogOf(kJob).find(secret), std::string::npos);
        }
        // The set moves out of the way, so that the next run (maybe within the same second,
        // which the set name carries) makes one of its own.
        SetOnDisk out;
        std::vector<std::string> made = StoredSets(sets_);
        EXPECT_EQ(made.size(), 1u);
        if (made.size() != 1) return out;
        out.path = work_ + "set" + std::to_string(seen->size()) + ".bk";
        seen->push_back(made[0]);
        EXPECT_EQ(::rename((sets_ + "/" + made[0]).c_str(), out.path.c_str()), 0);
        EXPECT_EQ(::unlink((sets_ + "/" + made[0] + ".sha256").c_str()), 0);
        std::string bytes = ReadFile(out.path);
        EXPECT_GE(bytes.size(), setformat::kHeaderSize) << out.path;
        if (bytes.size() >= setformat::kHeaderSize)
            out.header = ParseSetHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
        return out;
    }
    std::string CacheFile() const { return JobKeyCachePath(home_ + "KeyCache/", kJob); }
    bool Opens(const SetOnDisk& set, const std::string& password, std::string* plain) {
        return ReadSet(set.path, password, plain);
    }

    static constexpr const char* kJob = "Sealed nightly";
    static constexpr const char* kFirst = "first-Pa55word";
    static constexpr const char* kSecond = "second-Pa55word";
    std::string sets_;
};

TEST_F(JobKeyCacheTest, LaterRunsReuseTheMasterAndEverySetHasKeysOfItsOwn) {
    StartStandIn();
    CreateSampleDatabase("sales", 400);
    WriteSettings(2);
    ASSERT_TRUE(AgentSettings(home_ + "agentsetting.ini").SetScryptCost(10));
    sets_ = work_ + "sets";
    ASSERT_EQ(mkdir(sets_.c_str(), 0700), 0);
    SQLJOB_PARAM job = BackupJob(kJob, "sales", sets_);
    job.compress = true;
    job.compresslevel = 1;
    job.encrypt = true;
    job.encrypttype = 1;
    job.encryptbits = 2;
    job.encryptpwd = kFirst;
    SaveJob(job);
    std::vector<std::string> seen;

    // First run: derives and stores; second run: the entry is used as it is.
    SetOnDisk first = RunOnce(&seen);
    struct stat st {};
    ASSERT_EQ(stat(CacheFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((home_ + "KeyCache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string entry = ReadFile(CacheFile());
    EXPECT_EQ(entry.size(), 144u);
    EXPECT_EQ(entry.find(kFirst), std::string::npos);
    SetOnDisk second = RunOnce(&seen);
    EXPECT_EQ(ReadFile(CacheFile()), entry);  // nothing derived, nothing rewritten

    EXPECT_EQ(KdfText(first.header.kdf), "scrypt (N=2^10, r=8, p=1, set salt)");
    EXPECT_EQ(first.header.salt, second.header.salt);  // one master ...
    EXPECT_NE(first.header.setSalt, second.header.setSalt);  // ... keys of their own
    EXPECT_NE(first.header.keyCheck, second.header.keyCheck);
    std::string plain1, plain2;
    ASSERT_TRUE(Opens(first, kFirst, &plain1));
    ASSERT_TRUE(Opens(second, kFirst, &plain2));
    EXPECT_FALSE(Opens(second, kSecond, &plain2));
    ASSERT_TRUE(Opens(second, kFirst, &plain2));
    RestorePlain(plain2, "restored");
    EXPECT_EQ(Rows("restored"), Rows("sales"));

    // A new password: the entry no longer matches the stored key text, a new master is made.
    {
        Tdm dm;
        ASSERT_TRUE(dm.DataModuleCreate());
        SQLJOB_PARAM stored;
        ASSERT_TRUE(LoadJob(dm, stored, kJob));
        stored.encryptpwd = kSecond;
        ASSERT_TRUE(SaveRunJob(dm, stored));
    }
    SetOnDisk third = RunOnce(&seen);
    const std::string renewed = ReadFile(CacheFile());
    EXPECT_NE(renewed, entry);
    EXPECT_NE(third.header.salt, first.header.salt);
    std::string plain;
    EXPECT_TRUE(Opens(third, kSecond, &plain));
    EXPECT_FALSE(Opens(third, kFirst, &plain));
    EXPECT_TRUE(Opens(first, kFirst, &plain));

    // Damaged, cut short, or another job's entry: ignored, the run succeeds and stores anew.
    MasterKey other;
    JobKeyOutcome outcome;
    const std::string otherDir = work_ + "otherkeys/";
    ASSERT_EQ(mkdir(otherDir.c_str(), 0700), 0);
    std::string keyText;
    ASSERT_TRUE(EncodeKeyText(kSecond, DefaultKeyTextKey(), &keyText));
    Status made = JobMasterKey(otherDir, DefaultKeyTextKey(),
                               JobKeyRequest{"Other job", keyText, kSecond, KdfParams{1, 10, 8, 1}},
                               &other, &outcome);
    ASSERT_TRUE(made.ok()) << made.message();
    ASSERT_TRUE(outcome.derived);
    std::string flipped = renewed;
    flipped[100] ^= 0x01;
    const std::vector<std::pair<const char*, std::string>> damages = {
        {"flipped byte", flipped},
        {"cut short", renewed.substr(0, 100)},
        {"another job's entry", ReadFile(JobKeyCachePath(otherDir, "Other job"))},
    };
    for (const auto& [label, content] : damages) {
        SCOPED_TRACE(label);
        WriteFile(CacheFile(), content, 0600);
        SetOnDisk next = RunOnce(&seen);
        const std::string replaced = ReadFile(CacheFile());
        EXPECT_EQ(replaced.size(), 144u);
        EXPECT_NE(replaced, content);
        EXPECT_NE(next.header.salt, third.header.salt);
        EXPECT_TRUE(Opens(next, kSecond, &plain));
        EXPECT_FALSE(Opens(next, kFirst, &plain));
    }

    // Another derivation cost: the kept master is not reused either.
    const std::string before = ReadFile(CacheFile());
    ASSERT_TRUE(AgentSettings(home_ + "agentsetting.ini").SetScryptCost(11));
    SetOnDisk costlier = RunOnce(&seen);
    EXPECT_NE(ReadFile(CacheFile()), before);
    EXPECT_EQ(KdfText(costlier.header.kdf), "scrypt (N=2^11, r=8, p=1, set salt)");
    EXPECT_TRUE(Opens(costlier, kSecond, &plain));
}

}  // namespace
}  // namespace quendel::agent::testing
