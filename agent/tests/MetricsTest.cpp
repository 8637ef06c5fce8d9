// Metrics for monitoring: the Prometheus text of the backup jobs' state, written atomically into
// [metrics] dir after each run and by "agentjob metrics"; promtool accepts what a succeeded, a
// failed and a missed run leave, and the README's alert rule fires after 26 hours without a
// successful backup.
#include <sys/stat.h>

#include <ctime>

#include "agent/run/Metrics.h"
#include "agent/tests/AgentFixture.h"

namespace quendel::agent::testing {
namespace {

TEST(MetricsText, FamiliesHaveHelpTypeAndEscapedLabels) {
    JobFacts job;
    job.job = "Nightly \"main\"\\copy\nsecond line";
    job.database = "sales";
    job.destination = "/srv/sets/";
    job.lastResult = "failed";
    job.lastFailure = 1700000000;
    job.lastRunBytes = 1 << 20;
    job.lastStart = 1700000000;
    job.lastDuration = 12.5;
    job.destinationRead = true;
    job.sets = 2;
    job.oldestSet = 1690000000;
    job.newestSetBytes = 4096;
    TaskFacts task;
    task.task = "sales_backup";
    task.lastStart = 1700000000;
    task.lastExitCode = 1;
    task.missedSince = 1700086400;
    job.tasks.push_back(task);
    const std::string text = PrometheusText({job}, 1700090000);
    const std::string labels =
        "backup_job=\"Nightly \\\"main\\\"\\\\copy\\nsecond line\",database=\"sales\"";
    const struct {
        const char* family;
        std::string sample;
    } expected[] = {
        {"quendel_backup_last_success_timestamp_seconds",
         "quendel_backup_last_success_timestamp_seconds{" + labels + "} 0"},
        {"quendel_backup_last_run_timestamp_seconds",
         "quendel_backup_last_run_timestamp_seconds{" + labels + "} 1700000000"},
        {"quendel_backup_last_result",
         "quendel_backup_last_result{" + labels + ",result=\"failed\"} 1"},
        {"quendel_backup_last_result",
         "quendel_backup_last_result{" + labels + ",result=\"succeeded\"} 0"},
        {"quendel_backup_last_result",
         "quendel_backup_last_result{" + labels + ",result=\"interrupted\"} 0"},
        {"quendel_backup_last_failure_timestamp_seconds",
         "quendel_backup_last_failure_timestamp_seconds{" + labels + "} 1700000000"},
        {"quendel_backup_last_run_bytes", "quendel_backup_last_run_bytes{" + labels + "} 1048576"},
        {"quendel_backup_last_duration_seconds",
         "quendel_backup_last_duration_seconds{" + labels + "} 12.5"},
        {"quendel_backup_sets",
         "quendel_backup_sets{" + labels + ",destination=\"/srv/sets/\"} 2"},
        {"quendel_backup_oldest_set_timestamp_seconds",
         "quendel_backup_oldest_set_timestamp_seconds{" + labels +
             ",destination=\"/srv/sets/\"} 1690000000"},
        {"quendel_backup_last_set_size_bytes",
         "quendel_backup_last_set_size_bytes{" + labels + ",destination=\"/srv/sets/\"} 4096"},
        {"quendel_schedule_last_exit_code",
         "quendel_schedule_last_exit_code{" + labels + ",task=\"sales_backup\"} 1"},
        {"quendel_schedule_missed", "quendel_schedule_missed{" + labels + ",task=\"sales_backup\"} 1"},
        {"quendel_schedule_missed_since_timestamp_seconds",
         "quendel_schedule_missed_since_timestamp_seconds{" + labels +
             ",task=\"sales_backup\"} 1700086400"},
        {"quendel_metrics_written_timestamp_seconds",
         "quendel_metrics_written_timestamp_seconds 1700090000"},
    };
    for (const auto& e : expected) {
        const std::string family = e.family;
        EXPECT_NE(text.find("# HELP " + family + " "), std::string::npos) << family;
        EXPECT_NE(text.find("# TYPE " + family + " gauge\n"), std::string::npos) << family;
        EXPECT_NE(text.find("\n" + e.sample + "\n"), std::string::npos) << e.sample << "\n" << text;
    }
    // No next run: no sample rather than a made-up time.
    EXPECT_EQ(text.find("quendel_schedule_next_run_timestamp_seconds{"), std::string::npos);
    // A destination that could not be listed says so and gives no counts.
    job.destinationRead = false;
    const std::string unread = PrometheusText({job}, 1700090000);
    EXPECT_NE(unread.find("quendel_backup_destination_readable{" + labels +
                          ",destination=\"/srv/sets/\"} 0"),
              std::string::npos);
    EXPECT_EQ(unread.find("quendel_backup_sets{"), std::string::npos);
}

class MetricsTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        tasks_ = work_ + "tasks/";
        textfile_ = work_ + "textfile/";
        ASSERT_EQ(mkdir(tasks_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(textfile_.c_str(), 0755), 0);
        setenv("QUENDEL_TASKS_DIR", tasks_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QUENDEL_TASKS_DIR");
        AgentFixture::TearDown();
    }
    AgentRun Tool(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) {
        std::map<std::string, std::string> all = {{"QUENDEL_TASKS_DIR", tasks_}};
        for (const auto& [key, value] : env) all[key] = value;
        return RunTool(BinDir() + "agentjob", args, all);
    }
    std::string Metrics() const { return ReadFile(textfile_ + "quendel.prom"); }
    // promtool's verdict on the metrics file: empty when it accepts it.
    std::string PromtoolProblems(const std::string& file) {
        std::string out;
        const int code = RunProgram({"/bin/sh", "-c", "promtool check metrics < \"$0\"", file}, {}, &out);
        return code == 0 ? std::string() : "exit " + std::to_string(code) + ": " + out;
    }
    // The value of one sample (the whole line up to the value), or "" when it is absent.
    static std::string Sample(const std::string& text, const std::string& series) {
        const size_t at = text.find("\n" + series + " ");
        if (at == std::string::npos) return std::string();
        const size_t start = at + series.size() + 2;
        return text.substr(start, text.find('\n', start) - start);
    }

    std::string tasks_;
    std::string textfile_;
};

TEST_F(MetricsTest, SucceededFailedAndMissedRunsAreInTheFileAndPromtoolAcceptsIt) {
    StartStandIn();
    CreateSampleDatabase("sales", 100);
    WriteSettings(2);
    const std::string sets = work_ + "sets/";
    ASSERT_EQ(mkdir(sets.c_str(), 0700), 0);
    // Without a directory nothing is written, and the command says how to set one.
    AgentRun run = Tool({"metrics"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.output.find("agentjob setting metrics dir DIR"), std::string::npos) << run.output;
    EXPECT_EQ(Tool({"setting", "metrics", "dir", "relative"}).exitCode, 2);
    EXPECT_EQ(Tool({"setting", "metrics", "dir", work_ + "missing"}).exitCode, 2);
    run = Tool({"setting", "metrics", "dir", textfile_});
    ASSERT_EQ(run.exitCode, 0) << run.output;

    // A run that succeeded.
    SQLJOB_PARAM good = BackupJob("Nightly", "sales", sets);
    SaveJob(good);
    const int64_t before = std::time(nullptr);
    run = RunAgent({"backup", "Nightly"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::string text = Metrics();
    const std::string nightly = "backup_job=\"Nightly\",database=\"sales\"";
    EXPECT_EQ(Sample(text, "quendel_backup_last_result{" + nightly + ",result=\"succeeded\"}"), "1")
        << text;
    EXPECT_GE(std::stoll("0" + Sample(text, "quendel_backup_last_success_timestamp_seconds{" + nightly + "}")),
              before - 1)
        << text;
    EXPECT_EQ(Sample(text, "quendel_backup_sets{" + nightly + ",destination=\"" + sets + "\"}"), "1");
    EXPECT_GT(std::stoll("0" + Sample(text, "quendel_backup_last_run_bytes{" + nightly + "}")), 0) << text;
    const std::vector<std::string> made = StoredSets(sets);
    ASSERT_EQ(made.size(), 1u);
    struct stat st{};
    ASSERT_EQ(stat((sets + made[0]).c_str(), &st), 0);
    EXPECT_EQ(Sample(text, "quendel_backup_last_set_size_bytes{" + nightly + ",destination=\"" + sets + "\"}"),
              std::to_string(st.st_size));
    EXPECT_EQ(PromtoolProblems(textfile_ + "quendel.prom"), "") << text;
    // Only the file itself: no temporary left where the collector reads.
    EXPECT_EQ(ListDir(textfile_), std::vector<std::string>{"quendel.prom"});

    // A run that failed: a job of a database SQL Server does not have; its name needs escaping.
    SQLJOB_PARAM bad = BackupJob("Weekly \"old\" copy", "gone", sets);
    SaveJob(bad);
    run = RunAgent({"backup", "Weekly \"old\" copy"});
    ASSERT_NE(run.exitCode, 0) << run.output;
    text = Metrics();
    const std::string weekly = "backup_job=\"Weekly \\\"old\\\" copy\",database=\"gone\"";
    EXPECT_EQ(Sample(text, "quendel_backup_last_result{" + weekly + ",result=\"failed\"}"), "1") << text;
    EXPECT_EQ(Sample(text, "quendel_backup_last_success_timestamp_seconds{" + weekly + "}"), "0");
    EXPECT_GE(std::stoll("0" + Sample(text, "quendel_backup_last_failure_timestamp_seconds{" + weekly + "}")),
              before - 1)
        << text;
    EXPECT_EQ(Sample(text, "quendel_backup_last_result{" + nightly + ",result=\"succeeded\"}"), "1");
    EXPECT_EQ(PromtoolProblems(textfile_ + "quendel.prom"), "") << text;

    // A run that was due and did not start: a daily task, looked at two days later (the runner
    // never ran). Its first due time is the first 01:30 after it was made.
    const time_t taskMade = std::time(nullptr);
    run = Tool({"schedule", "add", "Nightly", "--daily", "--at", "01:30", "--name", "nightly_task"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::tm due{};
    localtime_r(&taskMade, &due);
    due.tm_hour = 1;
    due.tm_min = 30;
    due.tm_sec = 0;
    due.tm_isdst = -1;
    time_t firstDue = std::mktime(&due);
    if (firstDue <= taskMade) {
        ++due.tm_mday;
        due.tm_isdst = -1;
        firstDue = std::mktime(&due);
    }
    std::tm later{};
    const time_t twoDaysOn = taskMade + 2 * 86400;
    localtime_r(&twoDaysOn, &later);
    char lookedAt[32];
    std::strftime(lookedAt, sizeof lookedAt, "%Y-%m-%d %H:%M:%S", &later);
    run = Tool({"metrics"}, {{"QUENDEL_TASKS_NOW", lookedAt}});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    text = Metrics();
    const std::string task = nightly + ",task=\"nightly_task\"";
    EXPECT_EQ(Sample(text, "quendel_schedule_missed{" + task + "}"), "1") << text;
    EXPECT_EQ(Sample(text, "quendel_schedule_last_start_timestamp_seconds{" + task + "}"), "0");
    EXPECT_EQ(Sample(text, "quendel_schedule_missed_since_timestamp_seconds{" + task + "}"),
              std::to_string(firstDue));
    EXPECT_FALSE(Sample(text, "quendel_schedule_next_run_timestamp_seconds{" + task + "}").empty());
    EXPECT_EQ(PromtoolProblems(textfile_ + "quendel.prom"), "") << text;

    // The same text on standard output.
    run = Tool({"metrics", "--output", "-"}, {{"QUENDEL_TASKS_NOW", lookedAt}});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("quendel_schedule_missed{" + task + "} 1"), std::string::npos);
}

// The README's alert rule: it passes promtool's check, and in promtool's rule test it fires for a
// database without a successful backup for 26 hours, and only then.
TEST(MetricsAlertRule, FiresAfter26HoursWithoutASuccessfulBackup) {
    const std::string dir = QUENDEL_TEST_SOURCE_DIR "/packaging/prometheus/";
    std::string out;
    EXPECT_EQ(RunProgram({"/usr/bin/env", "promtool", "check", "rules", dir + "quendel-alerts.yml"}, {}, &out), 0) << out;
    EXPECT_EQ(RunProgram({"/usr/bin/env", "promtool", "test", "rules", dir + "quendel-alerts.test.yml"}, {}, &out), 0)
        << out;
    // The README shows the rule as the file has it.
    const std::string readme = ReadFile(QUENDEL_TEST_SOURCE_DIR "/README.md");
    const std::string rules = ReadFile(dir + "quendel-alerts.yml");
    const std::string expr = "expr: time() - max by (instance, database) (quendel_backup_last_success_timestamp_seconds) > 26 * 3600";
    EXPECT_NE(rules.find(expr), std::string::npos) << rules;
    EXPECT_NE(readme.find(expr), std::string::npos);
}

}  // namespace
}  // namespace quendel::agent::testing
