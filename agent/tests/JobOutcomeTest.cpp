// How a job ends: the command-line and set-up outcomes, the failures of the backup engine with
// their texts and records, and cancelling during the data phase.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "agent/window/AgentMain.h"
#include "agent/run/JobThread.h"
#include "agent/tests/AgentFixture.h"
#include "core/IniFile.h"
#include "jobstore/JobStore.h"
#include "jobstore/Tdm.h"

namespace quendel::agent::testing {
namespace {

class JobOutcomeTest : public AgentFixture {
protected:
    // The job row, the number of run records and of stored logs after a run.
    struct Recorded {
        SQLJOB_PARAM job;
        bool found = false;
        int runRecords = -1;
        int storedLogs = -1;
        std::string storedLog;
    };
    Recorded Record(const std::string& name) {
        Recorded r;
        Tdm dm;
        EXPECT_TRUE(dm.DataModuleCreate());
        r.found = LoadJob(dm, r.job, name);
        auto records = dm.OpenQuery("select * from job");
        if (records) r.runRecords = records->RecordCount();
        auto logs = dm.OpenQuery("select * from logs where jobname='" + name + "'");
        if (logs) {
            r.storedLogs = logs->RecordCount();
            if (!logs->Eof()) r.storedLog = logs->AsBlob("content");
        }
        return r;
    }

    // Copies Agent alone (no run-time libraries beside it) into a directory of its own.
    std::string LoneAgentDir() {
        std::string dir = work_ + "lone/";
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
        std::string command = "cp '" + BinDir() + "Agent' '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return dir;
    }

    void ExpectFailedRun(const std::string& name, const AgentRun& run,
                         const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            EXPECT_NE(run.output.find(line + "\n"), std::string::npos)
                << "missing \"" << line << "\" in\n"
                << run.output;
        }
        EXPECT_NE(run.output.find("Job Status : *****Failed!!!"), std::string::npos);
        EXPECT_EQ(run.exitCode, kExitFailed);
        Recorded r = Record(name);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.job.status, kStatusFailed);
        EXPECT_GT(r.job.lastendtime, 0);
        EXPECT_EQ(r.runRecords, 0);
        EXPECT_EQ(r.storedLogs, 1);
        const std::string runLog = RunLogOf(name);
        EXPECT_EQ(r.storedLog, runLog);
        for (const std::string& line : lines) {
            EXPECT_NE(runLog.find(line + "\n"), std::string::npos) << line;
        }
        EXPECT_NE(runLog.find("Job Status : *****Failed!!!\n++++++++++ Job End\n"),
                  std::string::npos)
            << runLog;
    }
};

TEST_F(JobOutcomeTest, NoJobNameOnTheCommandLine) {
    AgentRun run = RunAgent({"backup"});
    EXPECT_EQ(run.exitCode, kExitNotStarted);
    EXPECT_EQ(run.output, "No job is specifed to run, Program will exit in 20 seconds.\n");
    EXPECT_TRUE(ListDir(home_ + "Log").empty());
}

TEST_F(JobOutcomeTest, UnknownJobFailsWithoutHeaderAndSaysWhy) {
    WriteSettings(2);
    AgentRun run = RunAgent({"backup", "No such job"});
    EXPECT_EQ(run.output.find("Job : "), std::string::npos);
    EXPECT_NE(run.output.find("Job Status : *****Failed!!!"), std::string::npos) << run.output;
    EXPECT_EQ(run.exitCode, kExitFailed);
    const std::string runLog = RunLogOf("No such job");
    EXPECT_EQ(runLog, "++++++++++ Preparing ... ... \nThere is no job named \"No such job\" in " +
                          home_ + "coredata.dl_; nothing was run.\nJob Status : *****Failed!!!\n"
                          "++++++++++ Job End\n");
    Recorded r = Record("No such job");
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.storedLogs, 1);
}

// Runs of one job started in the same second keep a run log each, none spliced into another's.
TEST_F(JobOutcomeTest, RunsStartedInOneSecondKeepALogEach) {
    WriteSettings(2);
    quendel::test::WaitForTheNextSecond();  // both start early in one second
    {
        TJobThread first("Twice", nullptr);
        TJobThread second("Twice", nullptr);
    }
    std::vector<std::string> logs;
    for (const std::string& name : ListDir(home_ + "Log")) logs.push_back(name);
    ASSERT_EQ(logs.size(), 2u);
    for (const std::string& name : logs) {
        const std::string log = ReadFile(home_ + "Log/" + name);
        EXPECT_EQ(log.find("++++++++++ Preparing"), 0u) << name << "\n" << log;
        EXPECT_EQ(log.find("++++++++++ Job End\n"), log.size() - 19) << name << "\n" << log;
        EXPECT_EQ(log.find("++++++++++ Preparing", 1), std::string::npos) << name << "\n" << log;
    }
}

TEST_F(JobOutcomeTest, EmptyConnectionStringStopsTheJob) {
    IniFile ini(home_ + "agentsetting.ini", 0600);
    ASSERT_TRUE(ini.WriteString("sqlserver", "dbconn", ""));
    SQLJOB_PARAM job = BackupJob("j1", "sales", work_);
    SaveJob(job);
    AgentRun run = RunAgent({"restore", "j1"});
    EXPECT_NE(run.output.find("Please configure sql server connection!\n"), std::string::npos);
    EXPECT_EQ(run.output.find("Job : "), std::string::npos);
    EXPECT_NE(run.output.find("Job Status : *****Failed!!!"), std::string::npos);
    Recorded r = Record("j1");
    EXPECT_EQ(r.job.status, kStatusNewJob);  // never started
}

// A new data directory has no Log/: the run makes it and keeps its log like any other.
TEST_F(JobOutcomeTest, WithoutLogDirectoryTheRunMakesItAndKeepsItsLog) {
    StartStandIn();
    CreateSampleDatabase("sales", 100);
    WriteSettings(3);
    ASSERT_EQ(rmdir((home_ + "Log").c_str()), 0);
    SQLJOB_PARAM job = BackupJob("nolog", "sales", work_);
    SaveJob(job);
    // The first argument is not read: a backup job runs whatever kind is given.
    AgentRun run = RunAgent({"restore", "nolog"});
    EXPECT_EQ(run.output.find("Failed to create log file"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Job Type :Backup"), std::string::npos);
    EXPECT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos);
    EXPECT_EQ(run.exitCode, kExitSucceeded);
    Recorded r = Record("nolog");
    EXPECT_EQ(r.job.status, kStatusSucceeded);
    EXPECT_EQ(r.runRecords, 1);
    EXPECT_EQ(r.storedLogs, 1);
    EXPECT_EQ(r.storedLog, RunLogOf("nolog"));
    struct stat st;
    ASSERT_EQ(stat((home_ + "Log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(JobOutcomeTest, EngineFailures) {
    StartStandIn();
    CreateSampleDatabase("sales", 100);
    const std::string sets = work_ + "sets/";
    ASSERT_EQ(mkdir(sets.c_str(), 0700), 0);

    struct Case {
        const char* name;
        int edition;
        const char* database;
        std::string destdir;
        bool lone;
        std::vector<std::string> lines;
        const char* depotPassword = nullptr;  // the job writes to Depot with this password
    };
    StartDepot();
    const std::vector<Case> cases = {
        {"missing pump", 2, "sales", sets, true, {"dbpump.dll is missing!"}},
        {"unwritable directory",
         2,
         "sales",
         work_ + "nowhere/deeper",
         false,
         {"Failed to create backup set!"}},
        {"unwritable directory vdi",
         3,
         "sales",
         work_ + "nowhere/deeper",
         false,
         {"Failed to create backup set!"}},
        {"pipe never comes",
         2,
         "nosuchdb",
         sets,
         false,
         {"Failed to open the specified database!"}},
        // SQL Server refuses the statement: its answer ends the wait for the device.
        {"device never opened",
         3,
         "nosuchdb",
         sets,
         false,
         {"Failed to get data from database!", "BACKUP DATABASE is terminating abnormally."}},
        // The storage server refuses the log-in: nothing is written there. The reason is the
        // server's own answer (the client's check of the server would refuse too).
        {"refused storage log-in",
         3,
         "sales",
         "refused",
         false,
         {"Failed to connect remote data sync server!", "wrong password for user backup"},
         "Wrong-Depot-pw"},
        // No storage client library beside the agent.
        {"missing storage library",
         3,
         "sales",
         "nolib",
         true,
         {"File \"depotlink.dll\" is missing , job abort.!"},
         depotPassword_.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(c.edition);
        SQLJOB_PARAM job = BackupJob(c.name, c.database, c.destdir);
        if (c.depotPassword) {
            UseDepot(job, c.destdir);
            job.password = c.depotPassword;
        }
        SaveJob(job);
        AgentRun run = RunAgent({"backup", c.name}, c.lone ? LoneAgentDir() : "");
        ExpectFailedRun(c.name, run, c.lines);
        if (c.depotPassword) {
            EXPECT_EQ(run.output.find(c.depotPassword), std::string::npos);
            EXPECT_TRUE(ListDir(depotRoot_ + c.destdir).empty()) << c.destdir;
        }
        if (c.lone) RemoveTree(work_ + "lone/");
    }
    // The refusal came from the server's check of the password.
    EXPECT_TRUE(depot_->WaitForLog("Authentication failed")) << depot_->Output();
}

// A face that cancels the job when a given line is shown, as "Cancel Job" answered Yes would.
class CancellingView : public JobView {
public:
    explicit CancellingView(std::string trigger) : trigger_(std::move(trigger)) {}
    void ShowLine(const std::string& line) override {
        std::lock_guard lock(mutex_);
        lines_ += line + "\n";
        if (line == trigger_ && thread_ != nullptr) thread_->SetCancel();
    }
    void PostJobFinished() override {
        std::lock_guard lock(mutex_);
        finishedPosted_ = true;
    }
    void Attach(TJobThread* thread) {
        std::lock_guard lock(mutex_);
        thread_ = thread;
    }
    std::string Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool finishedPosted_ = false;

private:
    std::mutex mutex_;
    std::string trigger_;
    TJobThread* thread_ = nullptr;
    std::string lines_;
};

TEST_F(JobOutcomeTest, CancelDuringTheDataPhase) {
    StartStandIn();
    CreateSampleDatabase("sales", 20000, 200);
    WriteSettings(3);
    SQLJOB_PARAM job = BackupJob("cancelme", "sales", work_);
    SaveJob(job);

    CancellingView view("Sending data ......");
    {
        // The view must know the thread before the trigger line can come: the job's first lines
        // (preparing, header) come long before the data phase.
        TJobThread thread("cancelme", &view);
        view.Attach(&thread);
        thread.WaitFor();
        view.Attach(nullptr);
    }
    const std::string lines = view.Lines();
    EXPECT_NE(lines.find("User terminate the backup!\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Job Status : *****User Cancel!!!\n"), std::string::npos);
    EXPECT_TRUE(view.finishedPosted_);
    Recorded r = Record("cancelme");
    EXPECT_EQ(r.job.status, kStatusCanceled);
    EXPECT_EQ(r.runRecords, 0);
    EXPECT_NE(RunLogOf("cancelme").find("Job Status : *****User Cancel!!!\n"), std::string::npos);
}

// A face that runs an action once, on the first line that begins with a given text.
class ActingView : public JobView {
public:
    ActingView(std::string prefix, std::function<void()> action)
        : prefix_(std::move(prefix)), action_(std::move(action)) {}
    void ShowLine(const std::string& line) override {
        if (action_ && line.rfind(prefix_, 0) == 0) std::exchange(action_, nullptr)();
    }
    void PostJobFinished() override {}

private:
    std::string prefix_;
    std::function<void()> action_;
};

// The storage server refuses the sweep's log-in after a backup it took (the password changed on
// the server in between): the sweep says why, not that the server cannot be reached.
TEST_F(JobOutcomeTest, ARefusedSweepLogInSaysWhy) {
    StartStandIn();
    StartDepot();
    CreateSampleDatabase("sales", 200, 20);
    WriteSettings(3);
    SQLJOB_PARAM job = BackupJob("swept", "sales", work_);
    UseDepot(job, "/swept");
    job.autodelete = true;
    job.keepdays = 1;
    SaveJob(job);
    ActingView view("Begin to delete backupsets", [this] {
        depot_->WriteConf({{"backup", "Changed-pw-88"}}, "root=" + depotRoot_ + "\nidletimeout=0\n");
    });
    {
        TJobThread thread("swept", &view);
        thread.WaitFor();
    }
    EXPECT_EQ(Record("swept").job.status, kStatusSucceeded);
    const std::string log = RunLogOf("swept");
    EXPECT_EQ(log.find("unreachable"), std::string::npos) << log;
    EXPECT_NE(log.find("Job swept: its sets on the storage server 127.0.0.1:" + std::to_string(depotPort_) +
                       " were not purged (pure_backupset): wrong password for user backup"),
              std::string::npos)
        << log;
}

TEST_F(JobOutcomeTest, SignalCancelsAHeadlessPipeBackup) {
    StartStandIn();
    CreateSampleDatabase("sales", 20000, 200);
    WriteSettings(2);
    SQLJOB_PARAM job = BackupJob("sigjob", "sales", work_);
    SaveJob(job);
    // A writer holds the database, so the backup cannot read it: the job is surely still running
    // when the signal comes, however fast the machine.
    sql::SqlConnection writer;
    Status opened = writer.Open(dbconn_ + ";Initial Catalog=sales", 10000);
    ASSERT_TRUE(opened.ok()) << opened.message();
    ASSERT_TRUE(writer.Execute("begin exclusive").ok);
    ChildProcess agent;
    ASSERT_TRUE(agent.Start(
        {BinDir() + "Agent", "backup", "sigjob"},
        {{"QUENDEL_HEADLESS", "1"}, {"QUENDEL_HOME", home_}, {"QUENDEL_PIPE_DIR", pipeDir_}}));
    ASSERT_TRUE(agent.WaitForLine("Backing up database ......", 60000)) << agent.Output();
    agent.Signal(SIGINT);
    EXPECT_TRUE(writer.Execute("rollback").ok);
    writer.Close();
    EXPECT_EQ(agent.Wait(120000), kExitFailed);
    EXPECT_NE(agent.Output().find("User terminate the backup!\n"), std::string::npos)
        << agent.Output();
    EXPECT_NE(agent.Output().find("Job Status : *****User Cancel!!!\n"), std::string::npos);
    EXPECT_EQ(Record("sigjob").job.status, kStatusCanceled);
}

// The staging-directory route: a statement that fails, a missing staging directory and a cancel
// all end the job as failed or cancelled, with no staging file left behind.
TEST_F(JobOutcomeTest, StagedBackupLeavesNoStagingFileOnFailureOrCancel) {
    StartStandIn();
    CreateSampleDatabase("sales", 20000, 200);
    WriteSettings(4);
    ASSERT_EQ(mkdir((work_ + "sets").c_str(), 0700), 0);
    auto noStagingFiles = [&] { return ListDir(StagingDir()).empty(); };

    SQLJOB_PARAM missing = BackupJob("missing db", "no such db", work_ + "sets/");
    SaveJob(missing);
    AgentRun failed = RunAgent({"backup", "missing db"});
    EXPECT_NE(failed.output.find("Job Status : *****Failed!!!"), std::string::npos) << failed.output;
    EXPECT_NE(failed.output.find("Could not locate entry in sysdatabases"), std::string::npos)
        << failed.output;
    EXPECT_TRUE(noStagingFiles());

    SQLJOB_PARAM job = BackupJob("sigjob", "sales", work_ + "sets/");
    SaveJob(job);
    ChildProcess agent;
    ASSERT_TRUE(agent.Start(
        {BinDir() + "Agent", "backup", "sigjob"},
        {{"QUENDEL_HEADLESS", "1"}, {"QUENDEL_HOME", home_}, {"QUENDEL_PIPE_DIR", pipeDir_}}));
    ASSERT_TRUE(agent.WaitForLine("Excuting the backup command...", 60000)) << agent.Output();
    // SQL Server is held until the agent has taken the cancel, so on a busy machine the backup
    // cannot end before it comes; let go, it winds the statement down.
    kill(standIn_->pid(), SIGSTOP);
    agent.Signal(SIGINT);
    const bool seen = agent.WaitForLine("User terminate the backup!", 60000);
    kill(standIn_->pid(), SIGCONT);
    EXPECT_TRUE(seen) << agent.Output();
    EXPECT_EQ(agent.Wait(120000), kExitFailed);
    EXPECT_NE(agent.Output().find("Job Status : *****User Cancel!!!\n"), std::string::npos)
        << agent.Output();
    EXPECT_TRUE(noStagingFiles()) << ::testing::PrintToString(ListDir(StagingDir()));

    IniFile(home_ + "agentsetting.ini").WriteString("sqlserver", "stagingdir", "");
    AgentRun unset = RunAgent({"backup", "missing db"});
    EXPECT_NE(unset.output.find("No staging directory is set"), std::string::npos) << unset.output;
    EXPECT_NE(unset.output.find("Job Status : *****Failed!!!"), std::string::npos);
}

// A backup whose statement SQL Server refuses ends within seconds at the designed waits (time
// scale 1), on its own or cancelled meanwhile: no statement is tried again with nobody on its
// pipe or device.
TEST_F(JobOutcomeTest, ARefusedBackupStatementEndsTheJobWithinSeconds) {
    setenv("QUENDEL_TIME_SCALE", "1", 1);
    StartStandIn();
    setenv("QUENDEL_TIME_SCALE", "0.01", 1);
    SQLJOB_PARAM job = BackupJob("refused", "no such db", work_);
    SaveJob(job);
    for (int edition : {2, 3}) {
        WriteSettings(edition);
        for (bool cancel : {false, true}) {
            SCOPED_TRACE(::testing::Message() << edition << (cancel ? " cancelled" : ""));
            ChildProcess agent;
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(agent.Start({BinDir() + "Agent", "backup", "refused"},
                                    {{"QUENDEL_HEADLESS", "1"},
                                     {"QUENDEL_HOME", home_},
                                     {"QUENDEL_PIPE_DIR", pipeDir_},
                                     {"QUENDEL_TIME_SCALE", "1"}}));
            if (cancel) {
                ASSERT_TRUE(agent.WaitForLine("Level :Full Backup", 60000)) << agent.Output();
                agent.Signal(SIGINT);
            }
            EXPECT_EQ(agent.Wait(120000), kExitFailed);
            EXPECT_LT(std::chrono::steady_clock::now() - start, LoadScaledBound(10))
                << agent.Output();
            EXPECT_EQ(agent.Output().find("Operating system error"), std::string::npos)
                << agent.Output();
            if (!cancel) {
                EXPECT_NE(agent.Output().find("Could not locate entry in sysdatabases"),
                          std::string::npos)
                    << agent.Output();
            }
        }
    }
}

}  // namespace
}  // namespace quendel::agent::testing
