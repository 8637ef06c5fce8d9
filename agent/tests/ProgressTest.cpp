// Progress of a long run: the line's figures, and a headless backup of a 200 MiB database that
// shows its share rising, on standard output and not in the run log.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "agent/run/Progress.h"
#include "agent/tests/AgentFixture.h"

namespace quendel::agent::testing {
namespace {

TEST(ProgressLineTest, ShareSpeedAndTimeLeft) {
    const uint64_t MiB = 1024 * 1024;
    EXPECT_EQ(ProgressLine(90 * MiB, 200 * MiB, 9),
              "Progress : 45% of 200.0 MiB (90.0 MiB), 10.0 MiB/s, about 0:11 left");
    // The expected size is an estimate: never 100% before the end.
    EXPECT_EQ(ProgressLine(210 * MiB, 200 * MiB, 21),
              "Progress : 99% of 200.0 MiB (210.0 MiB), 10.0 MiB/s, about 0:00 left");
    EXPECT_EQ(ProgressLine(30 * MiB, 0, 3), "Progress : 30.0 MiB, 10.0 MiB/s");
}

class ProgressTest : public AgentFixture {};

TEST_F(ProgressTest, HeadlessBackupOfA200MiBDatabaseShowsARisingShare) {
    StartStandIn();
    CreateSampleDatabase("big", 50 * 1024, 4096);  // 50 Ki rows of 4 KiB: about 210 MiB
    WriteSettings(3);
    SQLJOB_PARAM job = BackupJob("big job", "big", work_);
    job.compress = true;
    job.compresslevel = 1;
    SaveJob(job);
    AgentRun run = RunAgent({"backup", "big job"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::vector<int> shares;
    const std::regex line("Progress : (\\d+)% of (\\d+)\\.\\d MiB");
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), line), end; it != end;
         ++it) {
        shares.push_back(std::stoi((*it)[1]));
        EXPECT_GE(std::stoi((*it)[2]), 200);
    }
    ASSERT_GE(shares.size(), 2u) << run.output;
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end())) << run.output;
    EXPECT_LT(shares.front(), shares.back()) << run.output;
    EXPECT_EQ(RunLogOf("big job").find("Progress"), std::string::npos);
}

// A restore measures what it has read of the sets against their stored size: a compressed set's
// plain data, several times larger, never shows as more than the whole.
TEST_F(ProgressTest, RestoreOfACompressedSetStaysWithinTheSetSize) {
    StartStandIn();
    CreateSampleDatabase("thin", 100, 16);
    Sql("create table z (b blob)", "thin");
    for (int i = 0; i < 12; ++i) Sql("insert into z values (zeroblob(4000000))", "thin");
    WriteSettings(3);
    const std::string sets = work_ + "sets/";
    ASSERT_EQ(mkdir(sets.c_str(), 0700), 0);
    SQLJOB_PARAM backup = BackupJob("thin job", "thin", sets);
    backup.compress = true;
    SaveJob(backup);
    AgentRun made = RunAgent({"backup", "thin job"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::string set;
    for (const std::string& name : StoredSets(sets)) set = sets + name;
    ASSERT_FALSE(set.empty());
    const double setMiB = std::filesystem::file_size(set) / 1048576.0;

    SQLJOB_PARAM restore;
    InitRestoreJob(restore);
    restore.jobname = "thin back";
    restore.databasename = "thin";
    SaveRestoreJob(restore, {{"restore database [thin2] from pipe='\\\\.\\pipe\\full' with "
                              "recovery , move 'thin' to '" + sqlData_ + "thin2.mdf' , move "
                              "'thin_log' to '" + sqlData_ + "thin2_log.ldf' ",
                              set, "full"}});
    AgentRun run = RunAgent({"restore", "thin back"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::regex line("Progress : \\d+% of (\\d+\\.\\d) MiB \\((\\d+\\.\\d) MiB\\)");
    int lines = 0;
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), line), end; it != end;
         ++it, ++lines) {
        const double whole = std::stod((*it)[1]), done = std::stod((*it)[2]);
        EXPECT_NEAR(whole, setMiB, 0.1) << run.output;
        EXPECT_LE(done, whole) << run.output;
    }
    EXPECT_GE(lines, 1) << run.output;
}

}  // namespace
}  // namespace quendel::agent::testing
