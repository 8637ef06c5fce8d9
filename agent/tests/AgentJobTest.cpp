// agentjob end to end: refused values leave the store as it was; jobs, schedules and users are
// kept through the same code as the manager and the account editor; the inventory of runs and
// sets to a folder and to Depot; the checks before a run; retention's dry run.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <sys/stat.h>

#include "agent/tests/AgentFixture.h"
#include "backupset/SetManifest.h"
#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "core/System.h"
#include "jobplan/ScheduleList.h"
#include "jobplan/UserList.h"
#include "jobstore/FileSets.h"
#include "jobstore/JobStore.h"
#include "jobstore/Settings.h"
#include "jobstore/Tdm.h"
#include "standins/tasksched/TaskScheduler.h"
#include "standins/tasksched/TaskStore.h"
#include "testsupport/DepotProcess.h"

namespace quendel::agent::testing {
namespace {

class AgentJobTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        tasks_ = work_ + "tasks/";
        ASSERT_EQ(mkdir(tasks_.c_str(), 0700), 0);
        setenv("QUENDEL_TASKS_DIR", tasks_.c_str(), 1);
        sets_ = work_ + "sets/";
        ASSERT_EQ(mkdir(sets_.c_str(), 0700), 0);
        WriteFile(work_ + "pw.txt", "Set-pw-1\n", 0600);
        WriteFile(work_ + "depotpw.txt", depotPassword_ + "\n", 0600);
    }

    AgentRun Tool(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) {
        std::map<std::string, std::string> all = {{"QUENDEL_TASKS_DIR", tasks_}};
        for (const auto& [key, value] : env) all[key] = value;
        return RunTool(BinDir() + "agentjob", args, all);
    }
    // Runs agentjob and fails the test unless it exits 0.
    std::string ToolOk(const std::vector<std::string>& args) {
        AgentRun run = Tool(args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return run.output;
    }
    std::string Store() { return ReadFile(home_ + "coredata.dl_"); }
    QJsonObject InfoJson(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"info", "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        AgentRun run = Tool(args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        QJsonParseError error;
        QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.output), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << run.output;
        return doc.object();
    }
    static QJsonObject JobNamed(const QJsonObject& info, const QString& name) {
        for (const QJsonValue& job : info["jobs"].toArray()) {
            if (job.toObject()["name"].toString() == name) return job.toObject();
        }
        return {};
    }

    // Runs taskrun once as cron does (without QUENDEL_HOME) with the scheduler's clock at `now`
    // ("yyyy-mm-dd hh:mm:ss"), and waits until the run it started of the task has ended.
    TaskRecord RunTaskrunAt(const std::string& now, const std::string& taskName) {
        const std::map<std::string, std::string> cron = {
            {"QUENDEL_HOME", ""},      {"QUENDEL_TASKS_DIR", tasks_}, {"QUENDEL_PIPE_DIR", pipeDir_},
            {"QUENDEL_HEADLESS", "1"}, {"DISPLAY", ""},               {"QUENDEL_TIME_SCALE", "0.01"},
            {"QUENDEL_TASKS_NOW", now}};
        std::string output;
        EXPECT_EQ(RunProgram({BinDir() + "taskrun"}, cron, &output), 0) << output;
        TaskRecord task;
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                return LoadTaskFile(tasks_ + taskName + ".job", &task) && task.run.pid == 0 &&
                       task.run.exitCode && task.run.mostRecentRun &&
                       FormatSchedTime(*task.run.mostRecentRun) == now;
            },
            120000))
            << output;
        return task;
    }

    std::string tasks_;
    std::string sets_;
};

// "yyyy-mm-dd hh:mm:ss" of the day `days` after today at the given time.
std::string DayAt(int days, const char* time) {
    const time_t later = ::time(nullptr) + days * 86400;
    tm fields{};
    localtime_r(&later, &fields);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d ", &fields);
    return text + std::string(time);
}

TEST_F(AgentJobTest, BadValuesAreRefusedWithAReasonAndNothingIsStored) {
    ToolOk({"backup", "Nightly", "sales", sets_});
    ToolOk({"setting", "options", "keepjob", "30"});
    const std::string store = Store();
    const std::string settings = ReadFile(home_ + "agentsetting.ini");
    const std::string pw = work_ + "pw.txt";
    const std::string tooLong(60, 'n');
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"backup", "Nightly", "sales", sets_, "--level", "differential"},
         "--level must be full, diff or log, not \"differential\""},
        {{"backup", "Nightly", "sales", sets_, "--level", "log", "--without-chain", "skip"},
         "--without-chain must be full or fail, not \"skip\""},
        {{"backup", "Nightly", "sales", sets_, "--encrypt", "aes512", "--password-file", pw},
         "--encrypt must be tea, aes128, aes192 or aes256, not \"aes512\""},
        {{"backup", "Nightly", "sales", sets_, "--encrypt", "aes256"},
         "--encrypt needs --password-file FILE"},
        {{"backup", "Nightly", "sales", sets_, "--encrypt", "aes256", "--password-file",
          work_ + "missing.txt"},
         "cannot read the set password file " + work_ + "missing.txt: No such file or directory"},
        {{"backup", "Nightly", "sales", sets_, "--compress", "42"},
         "--compress must be a whole number from 0 to 19, not \"42\""},
        {{"backup", "Nightly", "sales", sets_, "--codec", "zlib", "--compress", "12"},
         "--compress takes 0-9 with codec zlib (the job's level is 12)"},
        {{"backup", "Nightly", "sales", sets_, "--compress", "0", "--codec", "zstd"},
         "--compress takes 1-19 with codec zstd (the job's level is 0)"},
        {{"backup", "Nightly", "sales", sets_, "--codec", "lz4"},
         "--codec must be zlib or zstd, not \"lz4\""},
        {{"backup", "Nightly", "sales", sets_, "--depot", "127.0.0.1", "notaport", "backup",
          "--storage-password-file", work_ + "depotpw.txt"},
         "the storage server's port must be a whole number from 1 to 65535, not \"notaport\""},
        {{"backup", "Nightly", "sales", sets_, "--depot", "127.0.0.1", "8054", "backup"},
         "--depot needs --storage-password-file FILE"},
        {{"backup", tooLong, "sales", sets_},
         "the job name is 60 characters long; at most 50 are allowed"},
        {{"backup", "Nightly", "sales", sets_, "--keepdays", "-3"},
         "--keepdays must be a whole number from 0 to 36500, not \"-3\""},
        {{"backup", "Nightly", "sales", sets_, "--mail-server", "127.0.0.1", "--mail-sender",
          "agent@example.com", "--mail-to", "nobody"},
         "--mail-to must be mail addresses"},
        {{"backup", "Nightly", "sales", sets_, "--mail-server", "127.0.0.1"},
         "mail reports need --mail-sender ADDRESS"},
        {{"backup", "Nightly", "sales", sets_, "--levle", "diff"}, "unknown option --levle"},
        {{"edit", "Nightly", "--compress", "x"},
         "--compress must be a whole number from 0 to 19, not \"x\""},
        {{"edit", "Nobody", "--compress", "1"}, "there is no job named \"Nobody\""},
        {{"restore", "Nightly", "sales", "sales", "--full", sets_ + "x.bk"},
         "a backup job is already named \"Nightly\""},
        {{"setting", "sqlserver", "dbcon", "x"}, "unknown setting \"sqlserver dbcon\""},
        {{"setting", "sqlserver", "edition", "7"},
         "sqlserver edition must be a whole number from 0 to 4, not \"7\""},
        {{"setting", "sqlserver", "stagingdiragent", "staging"},
         "sqlserver stagingdiragent must be an absolute path (starting with /)"},
        // Values that used to be stored and failed only at run time, with another reason.
        {{"backup", "Other", "sales", "sets"},
         "the destination sets must be an absolute path (starting with /)"},
        {{"edit", "Nightly", "--destdir", "./sets"},
         "the destination ./sets must be an absolute path (starting with /)"},
        {{"backup", "Night\nly", "sales", sets_},
         "the job name must not hold a line break or another control character"},
        {{"backup", "Other", "sales", sets_ + "a\nb"},
         "the destination must not hold a line break or another control character"},
        {{"edit", "Nightly", "--destdir", sets_ + "a\nb"},
         "--destdir must not hold a line break or another control character"},
        {{"backup", "Other", "sales", "/remote", "--depot", "127.0.0.1 ", "8054", "backup",
          "--storage-password-file", work_ + "depotpw.txt"},
         "the storage server's host must not hold a blank"},
        {{"backup", "Other", "sales", "/remote", "--depot", "127.0.0.1", "8054", "back up",
          "--storage-password-file", work_ + "depotpw.txt"},
         "the storage user must not hold a blank"},
        {{"backup", "Other", "sales", "remote", "--depot", "127.0.0.1", "8054", "backup",
          "--storage-password-file", work_ + "depotpw.txt"},
         "the destination remote must be an absolute path (starting with /)"},
        {{"backup", "Other", "sales", "s3://sets/../x/"},
         "the destination s3://sets/../x/ must name its prefix without empty, \".\" or \"..\" "
         "parts"},
        {{"backup", "Other", "sales", "s3://sets/a//b/"},
         "the destination s3://sets/a//b/ must name its prefix without empty, \".\" or \"..\" "
         "parts"},
        {{"setting", "options", "cleanlog", "maybe"}, "options cleanlog must be 0, 1, false or true"},
        {{"setting", "backupset", "codec", "lz4"}, "backupset codec needs zlib or zstd"},
        {{"schedule", "add", "Nightly", "--daily", "--at", "25:00"},
         "the hour of --at must be a whole number from 0 to 23, not \"25\""},
        {{"schedule", "add", "Nightly", "--weekly", "mon,fry", "--at", "01:00"},
         "a day of --weekly must be mon, tue, wed, thu, fri, sat or sun, not \"fry\""},
        {{"schedule", "add", "Nightly", "--at", "01:00"},
         "schedule add needs one of --once, --daily, --weekly, --monthly"},
        {{"schedule", "add", "Nightly", "--every", "15s"},
         "--every must be a whole number from 1 to 365, not \"15s\""},
        {{"schedule", "add", "Nightly", "--every", "0m"},
         "--every must be minutes (15m) or hours (2h), at most a week, not \"0m\""},
        {{"schedule", "add", "Nightly", "--every", "2h", "--for", "1h"},
         "--for must be at least as long as --every"},
        {{"schedule", "add", "Nightly", "--daily", "--at", "01:00", "--for", "2h"},
         "--for needs --every MINUTES (15m) or HOURS (2h)"},
        {{"schedule", "add", "Nightly", "--every", "15m", "--at", "01:00", "--from", "02:00"},
         "give the start once, with --at or --from"},
        {{"user", "add", std::string(30, 'u'), "--password-file", pw},
         "the user name is 30 characters long; at most 25 are allowed"},
        {{"setting", "depot", "port", "80x"},
         "depot port must be a whole number from 0 to 65535, not \"80x\""},
        {{"setting", "depot", "address", "localhost"},
         "depot address must be an IPv4 address such as 127.0.0.1"},
        {{"setting", "depot", "root", "srv/depot"}, "depot root must be an absolute path"},
        {{"setting", "depot", "root", "/srv/depot ; x"},
         "depot root must not hold a blank followed by ';' or '#'"},
        {{"setting", "depot", "root", "/srv/a\nb"}, "depot root must not hold control characters"},
        {{"setting", "depot", "maxsessions", "0"},
         "depot maxsessions must be a whole number from 1 to 100000, not \"0\""},
        {{"setting", "depot", "listen", "x"}, "unknown setting \"depot listen\""},
    };
    for (const Case& c : cases) {
        AgentRun run = Tool(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.args[0] << " " << c.message << "\n" << run.output;
        EXPECT_NE(run.output.find("agentjob: " + c.message), std::string::npos)
            << "expected: " << c.message << "\ngot: " << run.output;
        EXPECT_EQ(run.output.find("CHECK"), std::string::npos) << run.output;
    }
    EXPECT_EQ(Store(), store);
    EXPECT_EQ(ReadFile(home_ + "agentsetting.ini"), settings);
    EXPECT_TRUE(ListDir(tasks_).empty());
    EXPECT_FALSE(quendel::FileExists(home_ + "server.conf"));
}

// Depot's address, port and root are set from the command line; Depot starts on them.
TEST_F(AgentJobTest, DepotSettingsAreWrittenForDepotsNextStart) {
    const std::string home = work_ + "depothome/";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const std::string root = work_ + "depot root";
    for (const std::vector<std::string>& setting :
         {std::vector<std::string>{"port", "0"}, {"address", "127.0.0.1"}, {"root", root},
          {"idletimeout", "600"}}) {
        AgentRun run = Tool({"setting", "depot", setting[0], setting[1]}, {{"QUENDEL_HOME", home}});
        EXPECT_EQ(run.exitCode, 0) << run.output;
    }
    IniFile conf(home + "server.conf");
    EXPECT_EQ(conf.ReadString("server", "root", ""), root);
    EXPECT_EQ(conf.ReadString("server", "peruserdirs", ""), "1");
    struct stat st;
    ASSERT_EQ(stat((home + "server.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    test::DepotProcess depot(home);
    ASSERT_TRUE(depot.Start()) << depot.Output();
    EXPECT_TRUE(depot.WaitForLog("storage root " + root + "/")) << depot.Output();
    EXPECT_EQ(depot.Stop(), 0);
}

// What the README tells a user with a real SQL Server to set is taken and kept; a Depot path in
// Windows form, a bucket alone and a nested prefix are destinations too.
// A set password for format-2 sets may be up to 1024 bytes: the job keeps it whole. Format 1 takes
// at most 31 and says so.
TEST_F(AgentJobTest, ALongSetPasswordIsKeptWhole) {
    const std::string pw = work_ + "long.txt";
    const std::string password(1024, 'k');
    std::ofstream(pw) << password << "\n";
    ToolOk({"backup", "Long", "sales", sets_, "--encrypt", "aes256", "--password-file", pw});
    {
        Tdm dm;
        ASSERT_TRUE(dm.DataModuleCreate());
        SQLJOB_PARAM job;
        ASSERT_TRUE(LoadJob(dm, job, "Long"));
        EXPECT_EQ(job.encryptpwd, password);
    }
    ToolOk({"setting", "backupset", "format", "1"});
    const AgentRun refused = Tool({"backup", "Short", "sales", sets_, "--encrypt", "aes256", "--password-file", pw});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.output.find("31"), std::string::npos) << refused.output;
}

TEST_F(AgentJobTest, TheReadmesStagingSettingsAndDestinationFormsAreTaken) {
    ToolOk({"setting", "sqlserver", "edition", "4"});
    ToolOk({"setting", "sqlserver", "stagingdir", "D:\\QuendelStaging"});
    ToolOk({"setting", "sqlserver", "stagingdiragent", "/mnt/quendel-staging"});
    AgentSettings settings;
    EXPECT_EQ(settings.Edition(), 4);
    EXPECT_EQ(settings.StagingDir(), "D:\\QuendelStaging");
    EXPECT_EQ(settings.StagingDirAgent(), "/mnt/quendel-staging");
    ToolOk({"setting", "sqlserver", "stagingdir", "/var/opt/mssql/staging"});
    EXPECT_EQ(AgentSettings().StagingDir(), "/var/opt/mssql/staging");
    EXPECT_EQ(AgentSettings().StagingDirAgent(), "/mnt/quendel-staging");
    ToolOk({"backup", "Windows", "sales", "D:\\sets", "--depot", "127.0.0.1", "8054", "backup",
            "--storage-password-file", work_ + "depotpw.txt"});
    ToolOk({"backup", "Bucket", "sales", "s3://sets"});
    ToolOk({"backup", "Nested", "sales", "s3://sets/a/b/"});
}

// A task made while QUENDEL_HOME names the data directory runs its job there when the scheduler
// starts it from cron, without that environment.
TEST_F(AgentJobTest, AScheduledRunFindsTheDataDirectoryOfItsTask) {
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    WriteSettings(3);
    ToolOk({"backup", "Nightly", "sales", sets_});
    ToolOk({"schedule", "add", "Nightly", "--daily", "--at", "04:00"});
    // Cron's runner two days on, just after the task's time.
    const TaskRecord task = RunTaskrunAt(DayAt(2, "04:00:30"), "sales_full_backup");
    ASSERT_TRUE(task.run.exitCode);
    EXPECT_EQ(*task.run.exitCode, 0) << task.parameters;
    Tdm dm;
    ASSERT_TRUE(dm.DataModuleCreate());
    SQLJOB_PARAM job;
    ASSERT_TRUE(LoadBackupJob(dm, job, "Nightly"));
    EXPECT_EQ(job.status, kStatusSucceeded);
    EXPECT_EQ(StoredSets(sets_).size(), 1u);
}

bool IsIsoTime(const QJsonValue& value) {
    static const QRegularExpression iso(
        "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}[+-]\\d{2}:\\d{2}$");
    return value.isString() && iso.match(value.toString()).hasMatch();
}

// What a scheduled job did is there to see: info --json (its format, times with their offset,
// the last success and the last failure with its reason, the next run, the task's exit code and
// structured triggers, a run that came due and did not start) and schedule list; the run after
// missed ones says which did not start.
TEST_F(AgentJobTest, ScheduledRunsFailuresAndMissedRunsAreVisible) {
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    WriteSettings(3);
    ToolOk({"backup", "Nightly", "sales", sets_});
    ASSERT_EQ(RunAgent({"backup", "Nightly"}).exitCode, 0);
    ToolOk({"edit", "Nightly", "--destdir", work_ + "gone"});
    ToolOk({"schedule", "add", "Nightly", "--daily", "--at", "04:00"});
    // The scheduler's clock (taskrun's and the agent's) set to two days on, after the task's time.
    const TaskRecord task = RunTaskrunAt(DayAt(2, "04:00:30"), "sales_full_backup");
    ASSERT_TRUE(task.run.exitCode);
    ASSERT_EQ(*task.run.exitCode, 1);

    // A day later, an hour after the task's time, its run has not started.
    const std::map<std::string, std::string> later = {{"QUENDEL_TASKS_NOW", DayAt(3, "05:00:00")}};
    AgentRun json = Tool({"info", "--json", "Nightly"}, later);
    ASSERT_EQ(json.exitCode, 0) << json.output;
    const QJsonObject info = QJsonDocument::fromJson(QByteArray::fromStdString(json.output)).object();
    EXPECT_EQ(info["format"].toInt(), 2);
    EXPECT_TRUE(IsIsoTime(info["generated"])) << json.output;
    const QJsonObject job = JobNamed(info, "Nightly");
    EXPECT_EQ(job["last_result"].toString(), "Failed");
    EXPECT_TRUE(IsIsoTime(job["last_run"].toObject()["start"])) << json.output;
    EXPECT_TRUE(IsIsoTime(job["last_run"].toObject()["end"])) << json.output;
    EXPECT_EQ(job["last_run"].toObject()["result"].toString(), "Failed");
    EXPECT_TRUE(IsIsoTime(job["last_success"])) << json.output;
    const QJsonObject failure = job["last_failure"].toObject();
    EXPECT_TRUE(IsIsoTime(failure["start"])) << json.output;
    EXPECT_TRUE(failure["reason"].toString().contains(QString::fromStdString(work_ + "gone")))
        << json.output;
    EXPECT_EQ(job["last_run"].toObject()["reason"], failure["reason"]);
    EXPECT_EQ(job["next_run"].toString().left(16),
              QString::fromStdString(DayAt(4, "04:00")).replace(' ', 'T'));
    const QJsonArray schedules = job["schedules"].toArray();
    ASSERT_EQ(schedules.size(), 1);
    const QJsonObject schedule = schedules[0].toObject();
    EXPECT_EQ(schedule["task"].toString(), "sales_full_backup");
    EXPECT_EQ(schedule["last_exit_code"].toInt(-1), 1);
    EXPECT_EQ(schedule["last_run"].toString().left(19),
              QString::fromStdString(DayAt(2, "04:00:30")).replace(' ', 'T'));
    EXPECT_EQ(schedule["missed"].toString().left(19),
              QString::fromStdString(DayAt(3, "04:00:00")).replace(' ', 'T'));
    EXPECT_FALSE(schedule["running"].toBool());
    const QJsonObject trigger = schedule["triggers"].toArray()[0].toObject();
    EXPECT_EQ(trigger["kind"].toString(), "daily");
    EXPECT_EQ(trigger["at"].toString(), "04:00");
    EXPECT_EQ(trigger["every_days"].toInt(), 1);
    EXPECT_TRUE(trigger["end"].isNull());

    AgentRun list = Tool({"schedule", "list"}, later);
    ASSERT_EQ(list.exitCode, 0) << list.output;
    const std::string row = list.output.substr(list.output.find("sales_full_backup"));
    for (const std::string& field :
         {DayAt(2, "04:00"), std::string(" 1 "), std::string("Failed"), DayAt(3, "04:00")}) {
        EXPECT_NE(row.find(field), std::string::npos) << field << "\n" << list.output;
    }

    // The runner back two days on: the run it starts says which runs did not start.
    RunTaskrunAt(DayAt(5, "04:00:30"), "sales_full_backup");
    std::string log;  // the runs may share their second, and their logs' stamp
    for (const std::string& name : ListDir(home_ + "Log")) log += ReadFile(home_ + "Log/" + name);
    EXPECT_NE(log.find("The runs of task sales_full_backup due at "), std::string::npos) << log;
    EXPECT_NE(log.find(DayAt(3, "04:00:00") + ", " + DayAt(4, "04:00:00") +
                       " did not start at their time (the machine was off or the scheduler was "
                       "stopped)."),
              std::string::npos)
        << log;
}

// A job's tasks go when it is deleted; a task whose job was deleted some other way says so.
TEST_F(AgentJobTest, ATaskWithoutItsJobIsDeletedWithItOrShown) {
    ToolOk({"backup", "Nightly", "sales", sets_});
    ToolOk({"backup", "Other", "stock", sets_});
    ToolOk({"schedule", "add", "Nightly", "--daily", "--at", "01:00"});
    ToolOk({"schedule", "add", "Nightly", "--weekly", "mon", "--at", "02:00", "--name", "weekly"});
    ToolOk({"schedule", "add", "Other", "--daily", "--at", "03:00"});
    const std::string deleted = ToolOk({"delete", "Nightly"});
    EXPECT_NE(deleted.find("Task \"sales_full_backup\" deleted"), std::string::npos) << deleted;
    EXPECT_NE(deleted.find("Task \"weekly\" deleted"), std::string::npos) << deleted;
    EXPECT_EQ(ListDir(tasks_).size(), 1u + 1u);  // stock's task and the store's lock
    {
        Tdm dm;
        ASSERT_TRUE(dm.DataModuleCreate());
        SQLJOB_PARAM other;
        ASSERT_TRUE(LoadBackupJob(dm, other, "Other"));
        ASSERT_TRUE(DeleteJob(dm, other.id));
    }
    const std::string list = ToolOk({"schedule", "list"});
    EXPECT_NE(list.find("no such job"), std::string::npos) << list;
}

// A drill job is scheduled like the others: its task runs the agent's drill of it, the list
// names its type, and the job's deletion takes its tasks (and only its own) with it.
TEST_F(AgentJobTest, ADrillJobIsScheduledListedAndDeletedWithItsTasks) {
    ToolOk({"backup", "Nightly", "sales", sets_});
    {
        Tdm dm;
        ASSERT_TRUE(dm.DataModuleCreate());
        SQLJOB_PARAM drill;
        InitDrillJob(drill);
        drill.jobname = "Sales check";
        drill.drilljob = "Nightly";
        int32_t id = 0;
        ASSERT_TRUE(SaveDrillJob(dm, drill, &id, false));
    }
    const std::string added = ToolOk({"schedule", "add", "Sales check", "--weekly", "sun", "--at", "05:00"});
    EXPECT_NE(added.find("Task \"Sales check\" runs drill \"Sales check\""), std::string::npos) << added;
    ToolOk({"schedule", "add", "Nightly", "--daily", "--at", "01:00"});
    const std::string list = ToolOk({"schedule", "list"});
    const size_t row = list.find("\nSales check ");
    ASSERT_NE(row, std::string::npos) << list;
    const std::string line = list.substr(row + 1, list.find('\n', row + 1) - row - 1);
    EXPECT_NE(line.find(" drill "), std::string::npos) << line;
    EXPECT_NE(line.find("New Job"), std::string::npos) << line;
    const std::string deleted = ToolOk({"delete", "Sales check"});
    EXPECT_NE(deleted.find("Task \"Sales check\" deleted"), std::string::npos) << deleted;
    EXPECT_EQ(deleted.find("sales_full_backup"), std::string::npos) << deleted;
    EXPECT_EQ(ListDir(tasks_).size(), 1u + 1u);  // the backup's task and the store's lock
}

// A differential job whose base full set is gone fails its check, and info says which
// differential sets lost their base: in a folder and on the storage server.
TEST_F(AgentJobTest, ADifferentialWhoseBaseIsGoneFailsTheCheck) {
    StartStandIn();
    StartDepot();
    WriteSettings(3);
    struct Case {
        std::string job, database;
        std::vector<std::string> storage;  // options of "backup"
        std::string dir;                   // where the sets are, as the job names them
        std::string stored;                // where they are on disk
        std::string gone;                  // how the check names the missing set
    };
    const std::vector<Case> cases = {
        {"Folder", "sales", {sets_}, sets_, sets_, "No such file or directory"},
        {"Remote",
         "stock",
         {"/remote", "--depot", "127.0.0.1", std::to_string(depotPort_), "backup",
          "--storage-password-file", work_ + "depotpw.txt"},
         "/remote/",
         depotRoot_ + "remote/",
         " on the storage server: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        CreateSampleDatabase(c.database, 50);
        std::vector<std::string> define = {"backup", c.job, c.database};
        define.insert(define.end(), c.storage.begin(), c.storage.end());
        ToolOk(define);
        ASSERT_EQ(RunAgent({"backup", c.job}).exitCode, 0);
        const std::vector<std::string> fulls = StoredSets(c.stored);
        ASSERT_EQ(fulls.size(), 1u);
        quendel::test::WaitForTheNextSecond();
        ToolOk({"edit", c.job, "--level", "diff"});
        ASSERT_EQ(RunAgent({"backup", c.job}).exitCode, 0);
        const std::string base = c.dir + fulls[0];
        EXPECT_NE(ToolOk({"check", c.job}).find("PASS  differential base: " + base),
                  std::string::npos);
        ASSERT_EQ(unlink((c.stored + fulls[0]).c_str()), 0);
        AgentRun check = Tool({"check", c.job});
        EXPECT_EQ(check.exitCode, 1) << check.output;
        EXPECT_NE(check.output.find("FAIL  differential base: the full set " + base +
                                    " that the next differential set is made against is gone ("),
                  std::string::npos)
            << check.output;
        EXPECT_NE(check.output.find(c.gone), std::string::npos) << check.output;
        EXPECT_NE(check.output.find("); run a full backup first"), std::string::npos)
            << check.output;
        int diffs = 0;
        for (const QJsonValue& value : JobNamed(InfoJson(), QString::fromStdString(c.job))["sets"]
                                           .toArray()) {
            const QJsonObject set = value.toObject();
            if (set["level"].toString() != "diff") continue;
            ++diffs;
            EXPECT_EQ(set["needs_full"].toString().toStdString(), fulls[0]);
            EXPECT_TRUE(set["base_missing"].toBool());
        }
        EXPECT_EQ(diffs, 1);
        EXPECT_NE(ToolOk({"info", c.job}).find("(base missing)"), std::string::npos);
    }
}

// New jobs get the codec of [backupset] codec (zstd without it) and its default level; --codec
// and --compress choose both, in either order, and a level the codec does not take is refused.
TEST_F(AgentJobTest, CodecOfNewJobsAndItsLevels) {
    auto stored = [&](const std::string& name) {
        Tdm dm;
        EXPECT_TRUE(dm.DataModuleCreate());
        SQLJOB_PARAM job;
        EXPECT_TRUE(LoadBackupJob(dm, job, name));
        return std::make_pair(job.codec, job.compresslevel);
    };
    ToolOk({"backup", "Default", "sales", sets_});
    EXPECT_EQ(stored("Default"), std::make_pair(kCodecZstd, 3));
    ToolOk({"setting", "backupset", "codec", "zlib"});
    ToolOk({"backup", "Zlib", "sales", sets_, "--compress", "9"});
    EXPECT_EQ(stored("Zlib"), std::make_pair(kCodecZlib, 9));
    EXPECT_NE(ToolOk({"show", "Zlib"}).find("compress:        zlib 9"), std::string::npos);
    ToolOk({"backup", "Zstd", "sales", sets_, "--compress", "19", "--codec", "zstd"});
    EXPECT_EQ(stored("Zstd"), std::make_pair(kCodecZstd, 19));
    EXPECT_NE(ToolOk({"show", "Zstd"}).find("compress:        zstd 19"), std::string::npos);
    AgentRun refused = Tool({"edit", "Zstd", "--codec", "zlib"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.output.find("--compress takes 0-9 with codec zlib (the job's level is 19)"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(stored("Zstd"), std::make_pair(kCodecZstd, 19));
    ToolOk({"edit", "Zstd", "--codec", "zlib", "--compress", "1"});
    EXPECT_EQ(stored("Zstd"), std::make_pair(kCodecZlib, 1));
    ToolOk({"edit", "Zlib", "--codec", "zstd"});  // level 9 fits zstd too
    EXPECT_EQ(stored("Zlib"), std::make_pair(kCodecZstd, 9));
}

TEST_F(AgentJobTest, JobsSchedulesAndUsersThroughTheManagersOwnCode) {
    const std::string pw = work_ + "pw.txt";
    ToolOk({"backup", "Nightly", "sales", sets_, "--level", "diff", "--compress", "6",
            "--encrypt", "aes256", "--password-file", pw, "--keepdays", "14", "--mail-server",
            "127.0.0.1", "--mail-port", "2525", "--mail-sender", "agent@example.com", "--mail-to",
            "dba@example.com, ops@example.com", "--mail-subject", "<default>",
            "--mail-attach-log"});
    ToolOk({"restore", "Back", "sales", "sales_copy", "--full", sets_ + "f.bk", "--diff",
            sets_ + "d.bk", "--move", "sales", work_ + "copy.mdf"});
    {
        Tdm dm;
        ASSERT_TRUE(dm.DataModuleCreate());
        SQLJOB_PARAM job;
        ASSERT_TRUE(LoadBackupJob(dm, job, "Nightly"));
        EXPECT_EQ(job.backuplevel, kDifferentialBackup);
        EXPECT_TRUE(job.encrypt);
        EXPECT_EQ(job.encrypttype, 1);
        EXPECT_EQ(job.encryptbits, 2);
        EXPECT_EQ(job.compresslevel, 6);
        EXPECT_EQ(job.keepdays, 14);
        EXPECT_TRUE(job.useemail);
        EXPECT_EQ(job.mailport, 2525);
        EXPECT_EQ(job.mailto, "dba@example.com, ops@example.com");
        EXPECT_TRUE(job.mailattachlog);
    }
    const std::string list = ToolOk({"list"});
    EXPECT_NE(list.find("Nightly"), std::string::npos) << list;
    EXPECT_NE(list.find("Back"), std::string::npos) << list;
    const std::string show = ToolOk({"show", "Nightly"});
    EXPECT_NE(show.find("encrypt:         aes256"), std::string::npos) << show;
    EXPECT_NE(show.find("mail to:         dba@example.com, ops@example.com"), std::string::npos);
    EXPECT_EQ(show.find("Set-pw-1"), std::string::npos);
    // The log level, and what a backup without a chain to join does.
    ToolOk({"edit", "Nightly", "--level", "log", "--without-chain", "fail"});
    {
        Tdm dm;
        ASSERT_TRUE(dm.DataModuleCreate());
        SQLJOB_PARAM job;
        ASSERT_TRUE(LoadBackupJob(dm, job, "Nightly"));
        EXPECT_EQ(job.backuplevel, kLogBackup);
        EXPECT_TRUE(job.failwithoutchain);
    }
    const std::string logJob = ToolOk({"show", "Nightly"});
    EXPECT_NE(logJob.find("level:           log\n"), std::string::npos) << logJob;
    EXPECT_NE(logJob.find("without chain:   fail\n"), std::string::npos) << logJob;
    ToolOk({"edit", "Nightly", "--without-chain", "full"});
    EXPECT_NE(ToolOk({"show", "Nightly"}).find("without chain:   full backup\n"),
              std::string::npos);
    ToolOk({"edit", "Nightly", "--level", "full", "--no-mail", "--keepdays", "0"});
    const std::string edited = ToolOk({"show", "Nightly"});
    EXPECT_NE(edited.find("level:           full"), std::string::npos) << edited;
    EXPECT_NE(edited.find("keepdays:        keep all"), std::string::npos) << edited;
    EXPECT_NE(edited.find("mail:            no"), std::string::npos) << edited;

    // Schedules: the manager's task list shows them as tasks of this installation's agent.
    ToolOk({"schedule", "add", "Nightly", "--daily", "--at", "01:30"});
    ToolOk({"schedule", "add", "Nightly", "--weekly", "mon,fri", "--at", "02:00", "--name",
            "weekly"});
    ToolOk({"schedule", "add", "Back", "--monthly", "15", "--at", "03:00"});
    ToolOk({"schedule", "add", "Back", "--once", "2099-01-01", "--at", "04:00", "--name", "once"});
    // Repeating through the day: from midnight all day, or within a window of its own.
    ToolOk({"schedule", "add", "Nightly", "--every", "15m", "--name", "logs"});
    ToolOk({"schedule", "add", "Nightly", "--every", "2h", "--from", "22:00", "--for", "8h",
            "--name", "nightly logs"});
    EXPECT_EQ(Tool({"schedule", "add", "Nightly", "--daily", "--at", "05:00", "--name", "weekly"})
                  .exitCode,
              2);
    manager::SetAgentPathForTests(BinDir() + "Agent");
    const manager::TaskListing tasks =
        manager::ListAgentTasks(TaskScheduler(tasks_), BinDir() + "Agent");
    ASSERT_EQ(tasks.rows.size(), 6u) << tasks.error;
    std::string infos;
    for (const manager::TaskRow& row : tasks.rows) infos += row.name + ": " + row.information + "\n";
    EXPECT_NE(infos.find("sales_full_backup: At 1:30 every day"), std::string::npos) << infos;
    EXPECT_NE(infos.find("weekly: At 2:00 every Mon, Fri of every week"), std::string::npos)
        << infos;
    EXPECT_NE(infos.find("logs: Every 15 minute(s) from 0:00 for 24 hour(s) every day"),
              std::string::npos)
        << infos;
    EXPECT_NE(infos.find("nightly logs: Every 120 minute(s) from 22:00 for 8 hour(s) every day"),
              std::string::npos)
        << infos;
    const std::string scheduled = ToolOk({"schedule", "list"});
    EXPECT_NE(scheduled.find("weekly"), std::string::npos) << scheduled;
    const QJsonObject info = InfoJson({"Nightly"});
    EXPECT_EQ(JobNamed(info, "Nightly")["schedules"].toArray().size(), 4);
    ToolOk({"schedule", "delete", "weekly"});
    EXPECT_EQ(Tool({"schedule", "delete", "weekly"}).exitCode, 2);
    EXPECT_EQ(manager::ListAgentTasks(TaskScheduler(tasks_), BinDir() + "Agent").rows.size(), 5u);

    // Depot users, in server.conf as the account editor keeps them.
    ToolOk({"user", "add", "backup", "--password-file", pw});
    ToolOk({"user", "add", "second", "--password-file", pw});
    ToolOk({"user", "delete", "backup"});
    const auto users = roster::LoadUsers(home_ + "server.conf");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].name, "second");
    EXPECT_EQ(users[0].password, "Set-pw-1");
    struct stat st;
    ASSERT_EQ(stat((home_ + "server.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file it started keeps Depot's accounts apart; one without the key is said to share.
    EXPECT_EQ(IniFile(home_ + "server.conf").ReadString("server", "peruserdirs", ""), "1");
    ASSERT_TRUE(IniFile(home_ + "server.conf").DeleteKey("server", "peruserdirs"));
    EXPECT_NE(ToolOk({"user", "add", "second", "--password-file", pw})
                  .find("has no [server] peruserdirs=1: Depot's accounts share one storage root"),
              std::string::npos);

    // Deleting a restore job takes its steps along.
    {
        Tdm dm;
        ASSERT_TRUE(dm.DataModuleCreate());
        SQLJOB_PARAM back;
        ASSERT_TRUE(LoadRestoreJob(dm, back, "Back"));
        ToolOk({"delete", "Back"});
        std::vector<FILESET_STEP> steps;
        ASSERT_TRUE(ReadFileSets(dm, back.id, &steps));
        EXPECT_TRUE(steps.empty());
    }
    EXPECT_EQ(ToolOk({"list"}).find("Back"), std::string::npos);
    EXPECT_EQ(Tool({"delete", "Back"}).exitCode, 2);
}

TEST_F(AgentJobTest, InventoryOfRunsAndSetsInAFolderAndOnDepot) {
    StartStandIn();
    StartDepot();
    CreateSampleDatabase("sales", 200);
    CreateSampleDatabase("stock", 200);
    WriteSettings(3);
    ToolOk({"backup", "Folder", "sales", sets_, "--compress", "6"});
    ToolOk({"backup", "Remote", "stock", "/remote", "--depot", "127.0.0.1",
            std::to_string(depotPort_), "backup", "--storage-password-file",
            work_ + "depotpw.txt", "--encrypt", "aes128", "--password-file", work_ + "pw.txt"});
    for (const char* job : {"Folder", "Remote"}) {
        AgentRun full = RunAgent({"backup", job});
        ASSERT_EQ(full.exitCode, 0) << full.output;
        Sql("insert into t values (9999, 'later', x'00')", job[0] == 'F' ? "sales" : "stock");
        quendel::test::WaitForTheNextSecond();  // the next set's name carries the next second
        ToolOk({"edit", job, "--level", "diff"});
        AgentRun diff = RunAgent({"backup", job});
        ASSERT_EQ(diff.exitCode, 0) << diff.output;
    }
    WriteFile(sets_ + "other_app_dump.bk", "not ours");

    const QJsonObject info = InfoJson();
    for (const QString name : {"Folder", "Remote"}) {
        const QJsonObject job = JobNamed(info, name);
        ASSERT_FALSE(job.isEmpty()) << name.toStdString();
        EXPECT_EQ(job["type"].toString(), "backup");
        EXPECT_EQ(job["last_result"].toString(), "Succeeded");
        const QJsonArray runs = job["runs"].toArray();
        ASSERT_EQ(runs.size(), 2);
        EXPECT_EQ(runs[0].toObject()["level"].toString(), "full");
        EXPECT_EQ(runs[1].toObject()["level"].toString(), "diff");
        QString full, diff, needs;
        for (const QJsonValue& value : job["sets"].toArray()) {
            const QJsonObject set = value.toObject();
            if (!set["valid"].toBool()) {
                EXPECT_EQ(set["name"].toString(), "other_app_dump.bk");
                continue;
            }
            std::string stored = name == "Folder"
                                     ? sets_ + set["name"].toString().toStdString()
                                     : depotRoot_ + "remote/" + set["name"].toString().toStdString();
            EXPECT_EQ(set["size"].toInteger(), static_cast<qint64>(ReadFile(stored).size()))
                << stored;
            if (set["level"].toString() == "full") {
                full = set["name"].toString();
                EXPECT_TRUE(set["needs_full"].isNull());
            } else {
                diff = set["name"].toString();
                needs = set["needs_full"].toString();
            }
        }
        EXPECT_EQ(needs, full);
        EXPECT_FALSE(full.isEmpty());
        EXPECT_FALSE(diff.isEmpty());
        EXPECT_TRUE(runs[0].toObject()["set"].toString().endsWith(full));
        EXPECT_TRUE(runs[1].toObject()["set"].toString().endsWith(diff));
    }
    EXPECT_EQ(JobNamed(info, "Remote")["sets"].toArray()[0].toObject()["cipher"].toString(),
              "AES-256-GCM");  // set format 2 seals every cipher choice with AES-256-GCM
    // The text form names the same.
    const std::string text = ToolOk({"info", "Folder"});
    EXPECT_NE(text.find("needs full [sales]_[full]_"), std::string::npos) << text;

    // The same folder imported into a fresh installation gives the runs back.
    unlink((sets_ + "other_app_dump.bk").c_str());
    const std::string before = home_;
    home_ = work_ + "home2/";
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    const std::string imported = ToolOk({"import", sets_});
    EXPECT_NE(imported.find("2 of 2 backup set(s) imported"), std::string::npos) << imported;
    home_ = before;
}

// A differential set records the full set it was made against: the database's last full backup,
// here one another job made into another folder, which the inventory names although it is not in
// the differential's folder. A set made before the base was recorded says "unknown".
TEST_F(AgentJobTest, ADifferentialNamesTheFullItWasMadeAgainst) {
    StartStandIn();
    CreateSampleDatabase("sales", 200);
    WriteSettings(3);
    const std::string other = work_ + "other/";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ToolOk({"backup", "Own", "sales", sets_});
    ToolOk({"backup", "Other", "sales", other});
    ASSERT_EQ(RunAgent({"backup", "Own"}).exitCode, 0);
    quendel::test::WaitForTheNextSecond();  // each set's name carries its own second
    ASSERT_EQ(RunAgent({"backup", "Other"}).exitCode, 0);
    const std::vector<std::string> otherSets = StoredSets(other);
    ASSERT_EQ(otherSets.size(), 1u);
    quendel::test::WaitForTheNextSecond();
    ToolOk({"edit", "Own", "--level", "diff"});
    AgentRun diff = RunAgent({"backup", "Own"});
    ASSERT_EQ(diff.exitCode, 0) << diff.output;
    EXPECT_NE(diff.output.find("Base Full Set : " + other + otherSets[0] + "\n"),
              std::string::npos)
        << diff.output;
    // A differential from before the base was recorded.
    const std::string oldDiff = sets_ + "[sales]_[diff]_[2020_01_02_03_04_05].bk";
    std::string packed;
    ASSERT_EQ(RunProgram({BinDir() + "bkset", "pack", "-o", oldDiff}, {}, &packed, 60000),
              0)
        << packed;

    int diffs = 0;
    for (const QJsonValue& value : JobNamed(InfoJson(), "Own")["sets"].toArray()) {
        const QJsonObject set = value.toObject();
        if (set["level"].toString() != "diff") continue;
        ++diffs;
        const bool old = set["name"].toString().toStdString() == FileNameOf(oldDiff);
        EXPECT_EQ(set["needs_full"].toString().toStdString(), old ? "unknown" : otherSets[0]);
    }
    EXPECT_EQ(diffs, 2);
    std::string header;
    for (const std::string& name : ListDir(sets_)) {
        if (name.find("[diff]") != std::string::npos && sets_ + name != oldDiff &&
            !IsManifestName(name)) {
            RunProgram({BinDir() + "bkset", "info", sets_ + name}, {}, &header, 60000);
        }
    }
    const std::string stamp = otherSets[0].substr(otherSets[0].find("[full]_[") + 8, 19);
    EXPECT_NE(header.find("Base full set:   made " + stamp + "\n"), std::string::npos) << header;
}

TEST_F(AgentJobTest, CheckPassesOnAGoodJobAndNamesEachFault) {
    StartStandIn();
    StartDepot();
    CreateSampleDatabase("sales", 50);
    WriteSettings(3);
    const std::string depotpw = work_ + "depotpw.txt";
    ToolOk({"backup", "Local", "sales", sets_});
    ToolOk({"backup", "Remote", "sales", "/remote", "--depot", "127.0.0.1",
            std::to_string(depotPort_), "backup", "--storage-password-file", depotpw});
    ToolOk({"backup", "Secret", "sales", sets_, "--encrypt", "aes256", "--password-file",
            work_ + "pw.txt"});
    ASSERT_EQ(RunAgent({"backup", "Secret"}).exitCode, 0);
    std::string secretSet;
    for (const std::string& name : StoredSets(sets_)) secretSet = sets_ + name;
    ToolOk({"restore", "Back", "sales", "sales_back", "--full", secretSet, "--move", "sales",
            work_ + "b.mdf", "--move", "sales_log", work_ + "b.ldf"});
    const std::map<std::string, std::string> goodPassword = {
        {"QUENDEL_RESTORE_PASSWORD_FILE", work_ + "pw.txt"}};

    for (const char* job : {"Local", "Remote"}) {
        AgentRun good = Tool({"check", job});
        EXPECT_EQ(good.exitCode, 0) << good.output;
        EXPECT_EQ(good.output.find("FAIL"), std::string::npos) << good.output;
    }
    AgentRun goodRestore = Tool({"check", "Back"}, goodPassword);
    EXPECT_EQ(goodRestore.exitCode, 0) << goodRestore.output;

    auto expectOneFailure = [&](const std::vector<std::string>& args, const std::string& line,
                                const std::map<std::string, std::string>& env = {}) {
        AgentRun run = Tool(args, env);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        size_t fails = 0;
        for (size_t at = run.output.find("FAIL"); at != std::string::npos;
             at = run.output.find("FAIL", at + 1)) {
            ++fails;
        }
        EXPECT_EQ(fails, 1u) << run.output;
        EXPECT_NE(run.output.find("FAIL  " + line), std::string::npos)
            << "expected: " << line << "\ngot: " << run.output;
    };
    expectOneFailure({"check", "Back"}, "password file: " + secretSet +
                                            " is encrypted and QUENDEL_RESTORE_PASSWORD_FILE "
                                            "names no password file");
    expectOneFailure({"check", "Back"},
                     "password file: cannot read the password file " + work_ +
                         "gone.txt: No such file or directory",
                     {{"QUENDEL_RESTORE_PASSWORD_FILE", work_ + "gone.txt"}});
    WriteFile(work_ + "wrong.txt", "not it\n", 0600);
    expectOneFailure({"check", "Back"},
                     "password file: the password in " + work_ + "wrong.txt is not the password of",
                     {{"QUENDEL_RESTORE_PASSWORD_FILE", work_ + "wrong.txt"}});

    ToolOk({"edit", "Local", "--codec", "zstd", "--compress", "3"});
    EXPECT_NE(ToolOk({"check", "Local"}).find("PASS  compression: zstd level 3"), std::string::npos);
    ToolOk({"setting", "backupset", "format", "1"});
    expectOneFailure({"check", "Local"}, "compression: zstd level 3 needs backup-set format 2; "
                                         "[backupset] format in agentsetting.ini is 1");
    ToolOk({"setting", "backupset", "format", "2"});
    ToolOk({"edit", "Local", "--no-compress"});

    ToolOk({"edit", "Local", "--destdir", work_ + "missing"});
    expectOneFailure({"check", "Local"}, "destination: cannot write into folder " + work_ +
                                             "missing: No such file or directory");
    WriteFile(work_ + "wrongdepot.txt", "nope\n", 0600);
    ToolOk({"edit", "Remote", "--storage-password-file", work_ + "wrongdepot.txt"});
    expectOneFailure({"check", "Remote"}, "storage server: storage server 127.0.0.1:" +
                                              std::to_string(depotPort_) + " as backup: ");
    ToolOk({"edit", "Remote", "--storage-password-file", depotpw});
    depot_->Stop();
    expectOneFailure({"check", "Remote"}, "storage server: storage server 127.0.0.1:" +
                                              std::to_string(depotPort_) + " as backup: ");

    ToolOk({"edit", "Local", "--destdir", sets_});
    ToolOk({"setting", "sqlserver", "dbconn",
            "Provider=SQLOLEDB.1;Data Source=.;User ID=sa;Password=wrong"});
    expectOneFailure({"check", "Local"}, "SQL Server: cannot connect to local socket");
    ToolOk({"setting", "sqlserver", "dbconn", dbconn_});
    standIn_->Stop();
    expectOneFailure({"check", "Local"}, "SQL Server: cannot connect to local socket " + pipeDir_ +
                                             "/sqlserver.sock: ");
}

TEST_F(AgentJobTest, EveryProgramAnswersHelpWithItsUsageAndNoWindow) {
    // No display: a program that tried to open a window would fail; one that waited would time
    // out.
    const std::map<std::string, std::string> env = {
        {"QUENDEL_HOME", home_}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    for (const char* program : {"Agent", "Quendel", "Roster", "Depot", "taskrun", "sqlstandin",
                                "bkset", "agentjob", "sqlquery"}) {
        std::string output;
        EXPECT_EQ(RunProgram({BinDir() + program, "--help"}, env, &output, 10000), 0)
            << program << "\n" << output;
        EXPECT_NE(output.find("sage: "), std::string::npos) << program << "\n" << output;
    }
    // Starting nothing, not even the job store.
    EXPECT_FALSE(quendel::FileExists(home_ + "coredata.dl_"));
}

}  // namespace
}  // namespace quendel::agent::testing
