// Faults during a backup, with real processes: a full disk (a file-size limit on the agent or on
// Depot), kill -9 of the agent and of SQL Server, two runs on one database. Whatever happens, a
// run that says [Succeeded] restores, every other run exits non-zero and says why, and no file
// that looks like a set is left behind.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>

#include "agent/window/AgentMain.h"
#include "backupset/SetHeader.h"
#include "agent/tests/AgentFixture.h"
#include "agent/run/RunState.h"
#include "core/IniFile.h"
#include "jobstore/JobStore.h"
#include "jobstore/Tdm.h"
#include "testsupport/ThreadState.h"

namespace quendel::agent::testing {
namespace {

// The sets (".bk") in a directory.
std::vector<std::string> SetsIn(const std::string& dir) {
    std::vector<std::string> sets;
    for (const std::string& name : ListDir(dir)) {
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".bk") == 0) sets.push_back(name);
    }
    return sets;
}

// Bytes in the temporaries (".<set>.<pid>.part") of a directory.
uint64_t TemporaryBytes(const std::string& dir) {
    uint64_t bytes = 0;
    for (const std::string& name : ListDir(dir)) {
        struct stat st {};
        if (name[0] == '.' && name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0 &&
            stat((dir + "/" + name).c_str(), &st) == 0) {
            bytes += static_cast<uint64_t>(st.st_size);
        }
    }
    return bytes;
}

class FaultTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        sets_ = work_ + "sets";
        ASSERT_EQ(mkdir(sets_.c_str(), 0700), 0);
        StartStandIn();
        // About 12 MB of data that does not compress: long enough to be cut in the middle.
        CreateSampleDatabase("sales", 24000, 500);
    }

    // Plain sets, or zstd level 3 (what new jobs get) with zstd.
    SQLJOB_PARAM Job(const std::string& name, bool viaDepot, bool zstd = false) {
        SQLJOB_PARAM job = BackupJob(name, "sales", sets_);
        job.compress = zstd;
        if (zstd) {
            job.codec = kCodecZstd;
            job.compresslevel = 3;
        }
        if (viaDepot) UseDepot(job, "/nightly/");
        SaveJob(job);
        return job;
    }
    std::string SetDir(bool viaDepot) const {
        return viaDepot ? depotRoot_ + "nightly" : sets_;
    }

    // Runs the agent with a file-size limit of its own (a full local disk).
    AgentRun RunAgentOnFullDisk(const std::string& job, rlim_t limit) {
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit small{limit, old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
        AgentRun run = RunAgent({"backup", job});
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        return run;
    }

    // Starts the agent and returns once its set is being written (a temporary file holds more
    // than 1 MiB); with freeze the agent is stopped (SIGSTOP) right then, so that it is caught
    // in the middle whatever the speed of the machine.
    // A time scale, when given, is the agent's own.
    std::unique_ptr<ChildProcess> StartAgentUntilWriting(const std::string& job,
                                                         const std::string& setDir,
                                                         bool freeze = false,
                                                         const std::string& timeScale = "") {
        auto agent = std::make_unique<ChildProcess>();
        std::map<std::string, std::string> env = {{"QUENDEL_HEADLESS", "1"},
                                                  {"QUENDEL_HOME", home_},
                                                  {"QUENDEL_PIPE_DIR", pipeDir_},
                                                  {"DISPLAY", ""}};
        if (!timeScale.empty()) env["QUENDEL_TIME_SCALE"] = timeScale;
        EXPECT_TRUE(agent->Start({BinDir() + "Agent", "backup", job}, env));
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                if (TemporaryBytes(setDir) <= (1 << 20)) return false;
                if (freeze) agent->Signal(SIGSTOP);
                return true;
            },
            120000))
            << agent->Output();
        return agent;
    }

    // Waits until the agent has filled its connection to Depot and waits for it to take more:
    // the connection holds bytes Depot does not take (the same count twice in a row), and a
    // thread of the agent waits in the storage client's poll of its socket (5 s at a time).
    bool WaitUntilStalledOnDepot(const ChildProcess& agent) {
        return test::WaitUntilSendStalls(agent.pid(), depot_->Port()) &&
               test::WaitUntil([&] {
                   for (const test::BlockedCall& call : test::BlockedCalls(agent.pid())) {
                       if (call.number == SYS_poll && call.args[2] == 5000) return true;
                   }
                   return false;
               });
    }
    std::string DescribeWaits(const ChildProcess& agent) {
        std::ostringstream out;
        out << "bytes queued for Depot: " << test::TcpSendQueue(agent.pid(), depot_->Port())
            << "; the agent's threads wait in:";
        for (const test::BlockedCall& call : test::BlockedCalls(agent.pid())) {
            out << " " << call.tid << ":" << call.number << "(" << std::hex << call.args[1] << ","
                << call.args[2] << std::dec << ")";
        }
        return out.str();
    }

    // The one set in dir restores to the database's rows.
    void ExpectTheSetRestores(const std::string& dir, const std::string& copy) {
        std::vector<std::string> sets = SetsIn(dir);
        ASSERT_EQ(sets.size(), 1u);
        std::string plain;
        ASSERT_TRUE(ReadSet(dir + "/" + sets[0], "", &plain));
        RestorePlain(plain, copy);
        EXPECT_EQ(Rows(copy), Rows("sales"));
    }

    std::string sets_;
};

TEST_F(FaultTest, AFullLocalDiskFailsTheJobAndLeavesNoSet) {
    // Pipe, virtual device and staging directory: every route writes through the one sink; and
    // a zstd set on the pipe route.
    struct Case {
        int edition;
        bool zstd;
    };
    for (Case c : {Case{2, false}, Case{3, false}, Case{4, false}, Case{2, true}}) {
        SCOPED_TRACE(::testing::Message() << c.edition << (c.zstd ? " zstd" : ""));
        WriteSettings(c.edition);
        const std::string name = "full disk " + std::to_string(c.edition) + (c.zstd ? " zstd" : "");
        Job(name, false, c.zstd);
        AgentRun run = RunAgentOnFullDisk(name, 4 << 20);
        EXPECT_EQ(run.exitCode, kExitFailed) << run.output;
        EXPECT_NE(run.output.find("Failed to write the backup set: cannot write " + sets_ + "/."),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("File too large"), std::string::npos);
        EXPECT_NE(RunLogOf(name).find("Job Status : *****Failed!!!"), std::string::npos);
        EXPECT_TRUE(ListDir(sets_).empty());
        EXPECT_TRUE(ListDir(StagingDir()).empty());
    }
}

// A log backup that fills the disk: the run fails, leaves no log set, and the log is not
// truncated, so the next log backup still chains onto the full set.
TEST_F(FaultTest, AFullDiskDuringALogBackupLeavesNoSetAndTheChainWhole) {
    WriteSettings(2);
    Job("chain full", false);
    SQLJOB_PARAM log = BackupJob("chain log", "sales", sets_);
    log.backuplevel = kLogBackup;
    SaveJob(log);
    quendel::test::WaitForTheNextSecond();
    ASSERT_EQ(RunAgent({"backup", "chain full"}).exitCode, 0);
    const std::vector<std::string> fullOnly = SetsIn(sets_);
    ASSERT_EQ(fullOnly.size(), 1u);
    // Several MiB of log that does not compress.
    Sql("create table filler (id integer primary key, b blob)", "sales");
    Sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 48) insert into "
        "filler select i, randomblob(100000) from n",
        "sales");
    quendel::test::WaitForTheNextSecond();
    AgentRun run = RunAgentOnFullDisk("chain log", 1 << 20);
    EXPECT_EQ(run.exitCode, kExitFailed) << run.output;
    EXPECT_NE(run.output.find("File too large"), std::string::npos) << run.output;
    EXPECT_EQ(SetsIn(sets_), fullOnly);

    quendel::test::WaitForTheNextSecond();
    run = RunAgent({"backup", "chain log"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("has no log chain to join"), std::string::npos) << run.output;
    std::vector<std::string> logs;
    for (const std::string& set : SetsIn(sets_))
        if (set.find("_[log]_[") != std::string::npos) logs.push_back(set);
    EXPECT_EQ(logs.size(), 1u);
    EXPECT_EQ(SetsIn(sets_).size(), 2u);
}

TEST_F(FaultTest, AFullDepotDiskFailsTheJobAndKeepsNothing) {
    StartDepot(4 << 20);
    WriteSettings(2);
    Job("full depot", true);
    AgentRun run = RunAgent({"backup", "full depot"});
    EXPECT_EQ(run.exitCode, kExitFailed) << run.output;
    EXPECT_NE(run.output.find("The storage server did not confirm the backup set"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(depot_->WaitForLog("> Failed to store file /nightly/[sales]_[full]_["));
    EXPECT_TRUE(ListDir(depotRoot_ + "nightly").empty());
}

TEST_F(FaultTest, AKilledAgentLeavesNoSetAndTheNextRunRestores) {
    StartDepot();
    struct Case {
        int edition;
        bool viaDepot;
        bool zstd;
    };
    int copy = 0;
    for (Case c : {Case{2, false, false}, Case{3, false, false}, Case{2, true, false},
                   Case{3, false, true}, Case{2, true, true}}) {
        SCOPED_TRACE(::testing::Message() << c.edition << (c.viaDepot ? " depot" : " local")
                                          << (c.zstd ? " zstd" : ""));
        WriteSettings(c.edition);
        const std::string name = "killed " + std::to_string(copy);
        Job(name, c.viaDepot, c.zstd);
        const std::string dir = SetDir(c.viaDepot);
        RemoveTree(dir + "/");
        mkdir(dir.c_str(), 0700);
        TDateTime killedStart = 0;
        {
            auto agent = StartAgentUntilWriting(name, dir, true);
            EXPECT_TRUE(SetsIn(dir).empty());
            agent->Signal(SIGKILL);
            agent->Wait(30000);
        }
        EXPECT_TRUE(SetsIn(dir).empty());
        {
            // The killed run is what the job says about its last run, not the one before it.
            Tdm dm;
            ASSERT_TRUE(dm.DataModuleCreate());
            SQLJOB_PARAM job;
            ASSERT_TRUE(LoadJob(dm, job, name));
            EXPECT_EQ(job.status, kStatusRunning);
            const RunFacts facts = ReadRunFacts(job.id);
            EXPECT_EQ(facts.state, "interrupted");
            EXPECT_EQ(facts.start, job.lastruntime);
            EXPECT_EQ(facts.lastFailure, job.lastruntime);
            EXPECT_EQ(facts.lastFailureReason, InterruptedReason(job.lastruntime));
            killedStart = job.lastruntime;
            // What agentjob says of the job's last run.
            std::string listed;
            ASSERT_EQ(RunProgram({BinDir() + "agentjob", "list"}, {{"QUENDEL_HOME", home_}},
                                 &listed),
                      0);
            const std::string row = listed.substr(listed.find(name));
            EXPECT_NE(row.substr(0, row.find('\n')).find("Interrupted"), std::string::npos)
                << listed;
            std::string info;
            ASSERT_EQ(RunProgram({BinDir() + "agentjob", "info", name}, {{"QUENDEL_HOME", home_}},
                                 &info),
                      0);
            EXPECT_NE(info.find("  last result: Interrupted, started "), std::string::npos) << info;
            EXPECT_NE(info.find("  last failure: " + FormatDateTime(killedStart) + ": " +
                                InterruptedReason(killedStart)),
                      std::string::npos)
                << info;
        }
        AgentRun next = RunAgent({"backup", name});
        ASSERT_EQ(next.exitCode, kExitSucceeded) << next.output;
        EXPECT_NE(next.output.find(InterruptedReason(killedStart) + ".\n"), std::string::npos)
            << next.output;
        ExpectTheSetRestores(dir, "killed_copy_" + std::to_string(copy++));
    }
}

// kill -9 of the agent in the middle of a log backup: no set that looks good is left, and the
// next log backup still joins the chain (it starts where the full set ended), so the full set and
// that log restore the database.
TEST_F(FaultTest, AKilledLogBackupLeavesNoSetAndTheNextLogStillChains) {
    WriteSettings(2);
    SQLJOB_PARAM job = Job("log killed", false);
    AgentRun full = RunAgent({"backup", "log killed"});
    ASSERT_EQ(full.exitCode, kExitSucceeded) << full.output;
    const std::vector<std::string> fullSets = SetsIn(sets_);
    ASSERT_EQ(fullSets.size(), 1u);
    job.backuplevel = kLogBackup;
    SaveJob(job);
    // About 12 MB of log: every row changed.
    Sql("update t set pad = randomblob(500)", "sales");
    quendel::test::WaitForTheNextSecond();
    {
        auto agent = StartAgentUntilWriting("log killed", sets_, true);
        EXPECT_EQ(SetsIn(sets_), fullSets);
        agent->Signal(SIGKILL);
        agent->Wait(30000);
    }
    EXPECT_EQ(SetsIn(sets_), fullSets);
    quendel::test::WaitForTheNextSecond();
    AgentRun next = RunAgent({"backup", "log killed"});
    ASSERT_EQ(next.exitCode, kExitSucceeded) << next.output;
    EXPECT_NE(next.output.find("Level :Log Backup"), std::string::npos) << next.output;
    std::vector<std::string> sets = SetsIn(sets_);
    ASSERT_EQ(sets.size(), 2u);
    std::sort(sets.begin(), sets.end());  // "[sales]_[full]_..." before "[sales]_[log]_..."
    auto headerOf = [&](const std::string& name) {
        const std::string bytes = ReadFile(sets_ + "/" + name);
        EXPECT_GE(bytes.size(), 2048u);
        return ParseSetHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
    };
    const SetHeaderInfo fullHeader = headerOf(sets[0]);
    const SetHeaderInfo logHeader = headerOf(sets[1]);
    ASSERT_TRUE(fullHeader.backup && logHeader.backup);
    EXPECT_EQ(logHeader.backup->type, 'L');
    EXPECT_LE(logHeader.backup->firstLsn, fullHeader.backup->lastLsn);
    EXPECT_GE(logHeader.backup->lastLsn, fullHeader.backup->lastLsn);

    std::string fullPlain, logPlain;
    ASSERT_TRUE(ReadSet(sets_ + "/" + sets[0], "", &fullPlain));
    ASSERT_TRUE(ReadSet(sets_ + "/" + sets[1], "", &logPlain));
    WriteFile(work_ + "full.plain", fullPlain, 0600);
    WriteFile(work_ + "log.plain", logPlain, 0600);
    Sql("RESTORE DATABASE [logcopy] FROM DISK='" + work_ + "full.plain' WITH NORECOVERY, MOVE "
        "'sales' TO '" + sqlData_ + "logcopy.mdf', MOVE 'sales_log' TO '" + sqlData_ +
        "logcopy_log.ldf'");
    Sql("RESTORE LOG [logcopy] FROM DISK='" + work_ + "log.plain' WITH RECOVERY");
    EXPECT_EQ(Rows("logcopy"), Rows("sales"));
}

TEST_F(FaultTest, SqlServerDyingMidBackupFailsTheRunAndTheNextOneRestores) {
    for (int edition : {2, 3}) {
        SCOPED_TRACE(edition);
        WriteSettings(edition);
        const std::string name = "server dies " + std::to_string(edition);
        Job(name, false);
        RemoveTree(sets_ + "/");
        mkdir(sets_.c_str(), 0700);
        auto agent = StartAgentUntilWriting(name, sets_);
        kill(standIn_->pid(), SIGKILL);
        const int exitCode = agent->Wait(120000);
        standIn_.reset();
        StartStandIn();
        if (agent->Output().find("Job Status : [Succeeded]") != std::string::npos) {
            // The server had handed out the whole backup before it died: a good set.
            EXPECT_EQ(exitCode, kExitSucceeded);
            ExpectTheSetRestores(sets_, "server_early_" + std::to_string(edition));
            RemoveTree(sets_ + "/");
            mkdir(sets_.c_str(), 0700);
        } else {
            EXPECT_EQ(exitCode, kExitFailed) << agent->Output();
            EXPECT_NE(agent->Output().find("Job Status : *****Failed!!!"), std::string::npos);
            EXPECT_TRUE(ListDir(sets_).empty());
        }
        AgentRun next = RunAgent({"backup", name});
        ASSERT_EQ(next.exitCode, kExitSucceeded) << next.output;
        ExpectTheSetRestores(sets_, "server_copy_" + std::to_string(edition));
    }
}

// Ctrl-C while a peer has stopped in the middle of the stream (here it is frozen): SQL Server
// no longer sending, or Depot no longer taking the upload. The job ends within seconds at the
// designed waits, reports the cancel and leaves no set; once the peer goes on, the next run
// succeeds.
TEST_F(FaultTest, ACancelEndsTheJobWhenAPeerStopsInTheMiddle) {
    StartDepot();
    // The bounds hold the designed waits at the end of a run (4 s) and, for SQL Server, the
    // statement's 3 s of grace; a stalled upload is cut at once (the client library alone would
    // give up only after a 5 s wait for the socket).
    const struct {
        int edition;
        bool viaDepot;  // and Depot is the peer that stops; else SQL Server
        int boundSeconds;
    } cases[] = {{2, false, 10}, {3, false, 10}, {2, true, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.edition << (c.viaDepot ? " depot" : " sql server"));
        WriteSettings(c.edition);
        const std::string name =
            std::string(c.viaDepot ? "frozen depot " : "frozen server ") + std::to_string(c.edition);
        Job(name, c.viaDepot);
        const std::string dir = SetDir(c.viaDepot);
        RemoveTree(dir + "/");
        mkdir(dir.c_str(), 0700);
        // The agent is held while the peer fills its buffers, so the peer is caught before the
        // end of the stream.
        auto agent = StartAgentUntilWriting(name, dir, true, "1");
        const pid_t peer = c.viaDepot ? depot_->Pid() : standIn_->pid();
        kill(peer, SIGSTOP);
        agent->Signal(SIGCONT);
        if (c.viaDepot) {
            // The agent fills the socket and waits on Depot.
            EXPECT_TRUE(WaitUntilStalledOnDepot(*agent)) << DescribeWaits(*agent);
        }
        const auto start = std::chrono::steady_clock::now();
        agent->Signal(SIGINT);
        const int exitCode = agent->Wait(120000);
        const auto took = std::chrono::steady_clock::now() - start;
        kill(peer, SIGCONT);
        EXPECT_EQ(exitCode, kExitFailed) << agent->Output();
        EXPECT_LT(took, LoadScaledBound(c.boundSeconds)) << agent->Output();
        EXPECT_NE(agent->Output().find("User terminate the backup!"), std::string::npos)
            << agent->Output();
        EXPECT_NE(agent->Output().find("Job Status : *****User Cancel!!!"), std::string::npos);
        // Depot drops the cut upload once it runs again; SQL Server answers again (the next
        // run's connect waits only a scaled moment).
        EXPECT_TRUE(test::WaitUntil([&] { return ListDir(dir).empty(); }, 10000))
            << ListDir(dir).size();
        EXPECT_TRUE(Sql("select 1", "sales").ok) << "SQL Server's log:\n"
                                                 << ReadFile(standIn_->LogPath());
        AgentRun next = RunAgent({"backup", name});
        ASSERT_EQ(next.exitCode, kExitSucceeded) << next.output;
        ExpectTheSetRestores(dir, std::string(c.viaDepot ? "depot_copy_" : "frozen_copy_") +
                                      std::to_string(c.edition));
    }
}

// Runs of the staging route killed (kill -9) once SQL Server has finished its file in the staging
// directory: each leaves a plain copy of the database there, private to this user in a private
// directory. The next good run removes them and says so; a staging directory that other users
// may enter is refused.
TEST_F(FaultTest, KilledStagedRunsLeaveNothingAfterTheNextRun) {
    WriteSettings(4);
    const std::string name = "staged killed";
    SQLJOB_PARAM job = Job(name, false);
    job.encrypt = true;
    job.encryptbits = 2;
    job.encryptpwd = "Staged-pw-1";
    SaveJob(job);
    auto leftovers = [&] {
        std::vector<std::string> found;
        for (const std::string& file : ListDir(StagingDir())) {
            if (file.rfind("quendel_sales_", 0) == 0 && file.size() > 4 &&
                file.compare(file.size() - 4, 4, ".bak") == 0)
                found.push_back(StagingDir() + "/" + file);
        }
        return found;
    };
    const std::map<std::string, std::string> env = {{"QUENDEL_HEADLESS", "1"},
                                                    {"QUENDEL_HOME", home_},
                                                    {"QUENDEL_PIPE_DIR", pipeDir_},
                                                    {"DISPLAY", ""}};
    for (int kill = 0; kill < 2; ++kill) {
        SCOPED_TRACE(kill);
        ChildProcess agent;
        ASSERT_TRUE(agent.Start({BinDir() + "Agent", "backup", name}, env));
        // Once SQL Server has the statement, the agent is held while it finishes its file, then
        // killed before it can remove it.
        ASSERT_TRUE(agent.WaitForLine("Sending data ......", 60000)) << agent.Output();
        agent.Signal(SIGSTOP);
        const std::string own = "_" + std::to_string(agent.pid()) + "_";
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                for (const std::string& path : leftovers())
                    if (path.find(own) != std::string::npos) return true;
                return false;
            },
            120000))
            << ::testing::PrintToString(ListDir(StagingDir()));
        agent.Signal(SIGKILL);
        agent.Wait(30000);
    }
    struct stat st {};
    ASSERT_EQ(stat(StagingDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::vector<std::string> left = leftovers();
    ASSERT_FALSE(left.empty());
    for (const std::string& path : left) {
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
    RemoveTree(sets_ + "/");
    mkdir(sets_.c_str(), 0700);

    AgentRun next = RunAgent({"backup", name});
    ASSERT_EQ(next.exitCode, kExitSucceeded) << next.output;
    for (const std::string& path : left) {
        EXPECT_NE(next.output.find("Removed " + path + ", left by an ended run."),
                  std::string::npos)
            << next.output;
        EXPECT_NE(RunLogOf(name).find("Removed " + path), std::string::npos);
    }
    EXPECT_TRUE(ListDir(StagingDir()).empty()) << ::testing::PrintToString(ListDir(StagingDir()));
    std::vector<std::string> sets = SetsIn(sets_);
    ASSERT_EQ(sets.size(), 1u);
    std::string plain;
    ASSERT_TRUE(ReadSet(sets_ + "/" + sets[0], "Staged-pw-1", &plain));
    RestorePlain(plain, "staged_copy");
    EXPECT_EQ(Rows("staged_copy"), Rows("sales"));

    ASSERT_EQ(chmod(StagingDir().c_str(), 0755), 0);
    AgentRun open = RunAgent({"backup", name});
    EXPECT_EQ(open.exitCode, kExitFailed) << open.output;
    EXPECT_NE(open.output.find("The staging directory " + StagingDir() +
                               " is open to other users (mode 0755)"),
              std::string::npos)
        << open.output;
    EXPECT_TRUE(ListDir(StagingDir()).empty());
}

// Two runs of one database: the second either starts while the first is caught writing its set
// (the first held, SIGSTOP, whatever the speed of the machine), and stops on the first's lock
// saying why, or both start at once and whichever comes second stops on the lock or on the
// first's set of the same name. Every set left came from a run that succeeded, and restores.
TEST_F(FaultTest, TwoRunsOnOneDatabaseNeverShareAStream) {
    int copy = 0;
    // A run that finds the database taken does not wait for its turn here.
    IniFile(home_ + "agentsetting.ini", 0600).WriteInteger("options", "queuewait", 0);
    for (int edition : {2, 3}) {
        for (const bool atWork : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << edition << (atWork ? " first caught at work" : " both at once"));
            WriteSettings(edition);
            IniFile(home_ + "agentsetting.ini", 0600).WriteInteger("options", "queuewait", 0);
            RemoveTree(sets_ + "/");
            mkdir(sets_.c_str(), 0700);
            const std::string firstJob = "first " + std::to_string(edition);
            const std::string secondJob = "second " + std::to_string(edition);
            Job(firstJob, false);
            Job(secondJob, false);
            const std::map<std::string, std::string> env = {
                {"QUENDEL_HEADLESS", "1"}, {"QUENDEL_HOME", home_}, {"QUENDEL_PIPE_DIR", pipeDir_},
                {"DISPLAY", ""}};
            std::unique_ptr<ChildProcess> first;
            ChildProcess second;
            if (atWork) {
                first = StartAgentUntilWriting(firstJob, sets_, true);
                ASSERT_TRUE(second.Start({BinDir() + "Agent", "backup", secondJob}, env));
                EXPECT_EQ(second.Wait(180000), kExitFailed) << second.Output();
                EXPECT_NE(second.Output().find("Another backup of database sales is running on "
                                               "this installation"),
                          std::string::npos)
                    << second.Output();
                first->Signal(SIGCONT);
            } else {
                first = std::make_unique<ChildProcess>();
                ASSERT_TRUE(first->Start({BinDir() + "Agent", "backup", firstJob}, env));
                ASSERT_TRUE(second.Start({BinDir() + "Agent", "backup", secondJob}, env));
            }
            const int firstExit = first->Wait(180000);
            const int secondExit = second.Wait(180000);
            int succeeded = 0;
            for (ChildProcess* run : {first.get(), &second}) {
                const bool ok = run->Output().find("Job Status : [Succeeded]") != std::string::npos;
                EXPECT_EQ(run == &second ? secondExit : firstExit,
                          ok ? kExitSucceeded : kExitFailed);
                if (ok) {
                    ++succeeded;
                } else {
                    // It either met the other run at work, or the other had already finished
                    // its set of the same name (names carry the start to the second).
                    const bool why =
                        run->Output().find("Another backup of database sales is running on this "
                                           "installation") != std::string::npos ||
                        run->Output().find("A backup set of that name already exists: ") !=
                            std::string::npos;
                    EXPECT_TRUE(why) << run->Output();
                }
            }
            EXPECT_GE(succeeded, 1);
            if (atWork) {
                EXPECT_EQ(firstExit, kExitSucceeded) << first->Output();
            }
            // Every set there is came from a run that succeeded, and restores.
            std::vector<std::string> sets = SetsIn(sets_);
            EXPECT_EQ(static_cast<int>(sets.size()), succeeded);
            for (const std::string& set : sets) {
                std::string plain;
                ASSERT_TRUE(ReadSet(sets_ + "/" + set, "", &plain));
                const std::string name = "twice_" + std::to_string(copy++);
                RestorePlain(plain, name);
                EXPECT_EQ(Rows(name), Rows("sales"));
            }
        }
    }
}

// Two runs of one database due together: the second waits for the first to end and then makes
// its own set; one that has waited [options] queuewait minutes gives up and says why. Each has
// its own wait: the first is held (SIGSTOP) while it writes.
TEST_F(FaultTest, ASecondRunOfADatabaseWaitsItsTurnUpToTheLimit) {
    WriteSettings(2);
    Job("first", false);
    Job("second", false);
    const std::map<std::string, std::string> env = {
        {"QUENDEL_HEADLESS", "1"}, {"QUENDEL_HOME", home_}, {"QUENDEL_PIPE_DIR", pipeDir_},
        {"DISPLAY", ""}, {"QUENDEL_TIME_SCALE", "0.01"}};
    struct Case {
        int queueWait;  // minutes
        bool secondSucceeds;
        std::string line;
    };
    const std::vector<Case> cases = {
        {120, true, "The other backup of database sales has ended; this run goes on."},
        {1, false,
         "Another backup of database sales was still running after 1 minutes; this run gave up "
         "waiting and leaves that one alone."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queueWait);
        IniFile(home_ + "agentsetting.ini", 0600).WriteInteger("options", "queuewait", c.queueWait);
        RemoveTree(sets_ + "/");
        mkdir(sets_.c_str(), 0700);
        auto first = StartAgentUntilWriting("first", sets_, true);
        quendel::test::WaitForTheNextSecond();  // the second's set gets a name of its own
        ChildProcess second;
        ASSERT_TRUE(second.Start({BinDir() + "Agent", "backup", "second"}, env));
        EXPECT_TRUE(second.WaitForLine("Another backup of database sales is running on this "
                                       "installation; this run waits until it has ended (at most " +
                                           std::to_string(c.queueWait) + " minutes).",
                                       120000))
            << second.Output();
        if (!c.secondSucceeds) {
            EXPECT_EQ(second.Wait(180000), kExitFailed) << second.Output();
        }
        first->Signal(SIGCONT);
        EXPECT_EQ(first->Wait(180000), kExitSucceeded) << first->Output();
        if (c.secondSucceeds) {
            EXPECT_EQ(second.Wait(180000), kExitSucceeded) << second.Output();
        }
        EXPECT_NE(second.Output().find(c.line + "\n"), std::string::npos) << second.Output();
        EXPECT_EQ(SetsIn(sets_).size(), c.secondSucceeds ? 2u : 1u);
        for (const std::string& set : SetsIn(sets_)) {
            std::string plain;
            ASSERT_TRUE(ReadSet(sets_ + "/" + set, "", &plain));
        }
    }
}

}  // namespace
}  // namespace quendel::agent::testing
