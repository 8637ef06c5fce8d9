// End-to-end backups: the Agent program run headless against the SQL Server stand-in, sets read
// back with the stream reader and restored by the stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "agent/tests/AgentFixture.h"
#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"
#include "jobstore/JobStore.h"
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
    job.encrypt = c.encrypt;
    job.encrypttype = c.encrypttype;
    job.encryptbits = c.encryptbits;
    job.encryptpwd = c.encrypt ? "s3cret-Pa55word" : "";
    SaveJob(job);

    AgentRun run = RunAgent({"backup", "Nightly run"});
    ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("s3cret-Pa55word"), std::string::npos);
    EXPECT_EQ(run.output.find(depotPassword_), std::string::npos);

    std::vector<std::string> files = ListDir(onDisk);
    ASSERT_EQ(files.size(), 1u);
    const std::regex pattern("\\[" + std::string(c.database) +
                             "\\]_\\[full\\]_\\[\\d{4}_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d\\]\\.bk");
    EXPECT_TRUE(std::regex_match(files[0], pattern)) << files[0];
    EXPECT_NE(run.output.find("Backup Set : " + sets + "/" + files[0]), std::string::npos);

    const std::string setBytes = ReadFile(onDisk + "/" + files[0]);
    ASSERT_GE(setBytes.size(), setformat::kHeaderSize);
    const SetHeaderInfo header = ParseSetHeader(reinterpret_cast<const uint8_t*>(setBytes.data()));
    EXPECT_EQ(header.version, uint32_t(c.format));
    EXPECT_EQ(header.Compressed(), c.compress);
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
                      SetCase{"VdiFormat1Tea", 3, false, true, 0, 0, "sales", false, 6, 0, 1}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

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
    sleep(1);  // a new second for the set name
    AgentRun second = RunAgent({"backup", "diffjob"});
    EXPECT_NE(second.output.find("Level :Differential Backup"), std::string::npos);
    ASSERT_NE(second.output.find("Job Status : [Succeeded]"), std::string::npos) << second.output;

    std::string fullSet, diffSet;
    for (const std::string& f : ListDir(sets)) {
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

}  // namespace
}  // namespace quendel::agent::testing
