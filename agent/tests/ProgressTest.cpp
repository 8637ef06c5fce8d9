// Progress of a long run: the line's figures, and a headless backup of a 200 MiB database that
// shows its share rising, on standard output and not in the run log.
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

}  // namespace
}  // namespace quendel::agent::testing
