// End-to-end restores: sets made by the Agent's own backups (local and on Depot, both routes)
// restored under a new name or over the original, wrong and missing passwords, foreign and cut
// sets.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "agent/tests/AgentFixture.h"
#include "backupset/SetFormat.h"
#include "backupset/SetFormat2.h"
#include "backupset/SetHeader.h"
#include "core/IniFile.h"
#include "jobstore/JobStore.h"
#include "jobstore/Tdm.h"

namespace quendel::agent::testing {
namespace {

const char* const kPassword = "Restore-Pa55!";

class RestoreFixture : public AgentFixture {
protected:
    // Makes a full (and optionally a differential) set of [sales] with the Agent; returns the
    // set paths as the restore steps name them and the rows at each backup.
    void MakeSets(int edition, bool depot, bool withDiff, int format = 2, int padBytes = 64,
                  int codec = kCodecZlib) {
        StartStandIn();
        CreateSampleDatabase("sales", 3000, padBytes);
        WriteSettings(edition);
        ASSERT_TRUE(
            IniFile(home_ + "agentsetting.ini", 0600).WriteInteger("backupset", "format", format));
        if (depot) {
            StartDepot();
            ASSERT_EQ(system(("mkdir -p '" + depotRoot_ + "sets'").c_str()), 0);
        } else {
            ASSERT_EQ(mkdir((work_ + "sets").c_str(), 0700), 0);
        }
        const std::string dir = depot ? "/sets/" : work_ + "sets/";
        SQLJOB_PARAM job = BackupJob("backup sales", "sales", dir);
        if (depot) UseDepot(job, dir);
        job.compress = true;
        SetJobCodec(job, codec);
        job.encrypt = true;
        job.encryptbits = 2;
        job.encryptpwd = kPassword;
        SaveJob(job);
        AgentRun full = RunAgent({"backup", "backup sales"});
        ASSERT_NE(full.output.find("Job Status : [Succeeded]"), std::string::npos) << full.output;
        fullRows_ = Rows("sales");
        fullSet_ = dir + NewestSet(depot ? depotRoot_ + "sets/" : dir, "_[full]_");
        if (!withDiff) return;
        Sql("update t set name = 'after full' where id % 5 = 0", "sales");
        Sql("delete from t where id > 2900", "sales");
        job.backuplevel = kDifferentialBackup;
        Tdm dm;
        ASSERT_TRUE(dm.DataModuleCreate());
        SQLJOB_PARAM stored;
        ASSERT_TRUE(LoadBackupJob(dm, stored, "backup sales"));
        stored.backuplevel = kDifferentialBackup;
        int32_t id = stored.id;
        ASSERT_TRUE(SaveBackupJob(dm, stored, &id, true));
        quendel::test::WaitForTheNextSecond();
        AgentRun diff = RunAgent({"backup", "backup sales"});
        ASSERT_NE(diff.output.find("Level :Differential Backup"), std::string::npos)
            << diff.output;
        ASSERT_NE(diff.output.find("Job Status : [Succeeded]"), std::string::npos);
        diffRows_ = Rows("sales");
        diffSet_ = dir + NewestSet(depot ? depotRoot_ + "sets/" : dir, "_[diff]_");
    }

    std::string NewestSet(const std::string& dir, const std::string& kind) {
        std::string found;
        for (const std::string& f : StoredSets(dir)) {
            if (f.find(kind) != std::string::npos) found = f;
        }
        EXPECT_FALSE(found.empty()) << dir;
        return found;
    }

    std::string PasswordFile(const std::string& password) {
        const std::string path = work_ + "pw.txt";
        WriteFile(path, password + "\n", 0600);
        return path;
    }

    // Statements as the restore job editor writes them.
    static std::string FullStatement(const std::string& target, bool withDiff, bool replace,
                                     const std::string& moves) {
        std::string r = replace ? " , replace " : "";
        std::string s = "restore database [" + target + "] from pipe='\\\\.\\pipe\\full' with " +
                        (withDiff ? "norecovery " : "recovery ") + r;
        if (!moves.empty()) s += (withDiff ? " , " : ", ") + moves;
        return s;
    }
    std::string Moves(const std::string& target) {
        return " move 'sales' to '" + sqlData_ + target + ".mdf' , move 'sales_log' to '" +
               sqlData_ + target + "_log.ldf' ";
    }
    static std::string DiffStatement(const std::string& target) {
        return "restore database [" + target + "] from pipe='\\\\.\\pipe\\diff' with recovery";
    }

    SQLJOB_PARAM RestoreJob(const std::string& name, bool depot) {
        SQLJOB_PARAM job;
        InitRestoreJob(job);
        job.jobname = name;
        job.databasename = "sales";
        if (depot) UseDepot(job, "/sets/");
        return job;
    }

    bool Online(const std::string& database) {
        sql::SqlConnection conn;
        if (!conn.Open(dbconn_ + ";Initial Catalog=" + database, 10000).ok()) return false;
        return conn.Execute("select count(*) as n from t").ok;
    }

    std::vector<std::string> fullRows_, diffRows_;
    std::string fullSet_, diffSet_;
};

struct RouteCase {
    const char* name;
    int edition;
    bool depot;
    int format = 2;
    int codec = kCodecZlib;
};

std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.name; }

class RestoreRoundTrip : public RestoreFixture, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RestoreRoundTrip, FullAndDifferentialUnderANewNameThenReplace) {
    const RouteCase& c = GetParam();
    MakeSets(c.edition, c.depot, true, c.format, 64, c.codec);
    if (HasFatalFailure()) return;
    const std::string pw = PasswordFile(kPassword);

    // Full alone, under a new name with relocation.
    SQLJOB_PARAM one = RestoreJob("restore full", c.depot);
    SaveRestoreJob(one, {{FullStatement("copy1", false, false, Moves("copy1")), fullSet_, "full"}});
    AgentRun run1 = RunAgent({"restore", "restore full"}, "", {{"QUENDEL_RESTORE_PASSWORD_FILE", pw}});
    ASSERT_NE(run1.output.find("Job Status : [Succeeded]"), std::string::npos) << run1.output;
    EXPECT_NE(run1.output.find("Job Type :Restore"), std::string::npos);
    EXPECT_NE(run1.output.find("OK!\n"), std::string::npos);
    EXPECT_NE(run1.output.find("total inbytes  ="), std::string::npos);
    EXPECT_EQ(run1.output.find(kPassword), std::string::npos);
    EXPECT_EQ(Rows("copy1"), fullRows_);

    // Full + differential.
    SQLJOB_PARAM two = RestoreJob("restore both", c.depot);
    SaveRestoreJob(two, {{FullStatement("copy2", true, false, Moves("copy2")), fullSet_, "full"},
                         {DiffStatement("copy2"), diffSet_, "diff"}});
    AgentRun run2 = RunAgent({"restore", "restore both"}, "", {{"QUENDEL_RESTORE_PASSWORD_FILE", pw}});
    ASSERT_NE(run2.output.find("Job Status : [Succeeded]"), std::string::npos) << run2.output;
    EXPECT_EQ(Rows("copy2"), diffRows_);

    // The full set again over copy2, with REPLACE.
    SQLJOB_PARAM three = RestoreJob("restore replace", c.depot);
    SaveRestoreJob(three,
                   {{FullStatement("copy2", false, true, Moves("copy2")), fullSet_, "full"}});
    AgentRun run3 =
        RunAgent({"restore", "restore replace"}, "", {{"QUENDEL_RESTORE_PASSWORD_FILE", pw}});
    ASSERT_NE(run3.output.find("Job Status : [Succeeded]"), std::string::npos) << run3.output;
    EXPECT_EQ(Rows("copy2"), fullRows_);

    // Records: run records for the restores, no set purged by a restore run.
    Tdm dm;
    ASSERT_TRUE(dm.DataModuleCreate());
    SQLJOB_PARAM stored;
    ASSERT_TRUE(LoadJob(dm, stored, "restore both"));
    EXPECT_EQ(stored.status, kStatusSucceeded);
    auto records = dm.OpenQuery("select * from job where jobtype=1");
    ASSERT_TRUE(records);
    EXPECT_EQ(records->RecordCount(), 3);
    if (c.edition == 4) {
        EXPECT_NE(run1.output.find("Staging file : " + StagingDir() + "/"), std::string::npos);
        EXPECT_TRUE(ListDir(StagingDir()).empty()) << ::testing::PrintToString(ListDir(StagingDir()));
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, RestoreRoundTrip,
                         ::testing::Values(RouteCase{"PipeLocal", 2, false},
                                           RouteCase{"VdiLocal", 3, false},
                                           RouteCase{"PipeDepot", 2, true},
                                           RouteCase{"VdiDepot", 3, true},
                                           RouteCase{"StagedLocal", 4, false},
                                           RouteCase{"StagedDepot", 4, true},
                                           RouteCase{"PipeLocalFormat1", 2, false, 1},
                                           RouteCase{"VdiDepotFormat1", 3, true, 1},
                                           RouteCase{"PipeLocalZstd", 2, false, 2, kCodecZstd},
                                           RouteCase{"VdiDepotZstd", 3, true, 2, kCodecZstd},
                                           RouteCase{"StagedLocalZstd", 4, false, 2, kCodecZstd}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) {
                             return std::string(info.param.name);
                         });

class RestoreFailureTest : public RestoreFixture, public ::testing::WithParamInterface<int> {};

TEST_P(RestoreFailureTest, PasswordsAndBrokenSets) {
    MakeSets(GetParam(), false, false);
    if (HasFatalFailure()) return;
    const std::string statement = FullStatement("copy", false, false, Moves("copy"));

    // Three wrong passwords.
    SQLJOB_PARAM wrong = RestoreJob("wrong password", false);
    SaveRestoreJob(wrong, {{statement, fullSet_, "full"}});
    AgentRun run = RunAgent({"restore", "wrong password"}, "",
                            {{"QUENDEL_RESTORE_PASSWORD_FILE", PasswordFile("not it")}});
    EXPECT_NE(run.output.find("*** Invalid password!\n*** Invalid password!\n*** Invalid "
                              "password!\nInvalid password!\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Failed to restore database!\n"), std::string::npos);
    EXPECT_NE(run.output.find("Job Status : *****Failed!!!"), std::string::npos);
    EXPECT_FALSE(Online("copy"));

    // No one to ask: answered as Cancel.
    AgentRun cancel = RunAgent({"restore", "wrong password"});
    EXPECT_NE(cancel.output.find("answered as Cancel"), std::string::npos) << cancel.output;
    EXPECT_EQ(cancel.output.find("*** Invalid password!"), std::string::npos);
    const size_t invalid = cancel.output.find("Invalid password!\n");
    ASSERT_NE(invalid, std::string::npos);
    EXPECT_NE(cancel.output.find("Failed to restore database!\n", invalid), std::string::npos);

    // A password file others can read is refused.
    const std::string open = work_ + "open.txt";
    WriteFile(open, std::string(kPassword) + "\n", 0644);
    AgentRun refused =
        RunAgent({"restore", "wrong password"}, "", {{"QUENDEL_RESTORE_PASSWORD_FILE", open}});
    EXPECT_NE(refused.output.find("mode 0600 required"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("Job Status : *****Failed!!!"), std::string::npos);

    // A cut set fails and leaves no half database online.
    const std::string cut = work_ + "cut.bk";
    std::string bytes = ReadFile(fullSet_);
    WriteFile(cut, bytes.substr(0, bytes.size() / 2), 0600);
    SQLJOB_PARAM cutJob = RestoreJob("cut set", false);
    SaveRestoreJob(cutJob, {{statement, cut, "full"}});
    AgentRun cutRun = RunAgent({"restore", "cut set"}, "",
                               {{"QUENDEL_RESTORE_PASSWORD_FILE", PasswordFile(kPassword)}});
    EXPECT_NE(cutRun.output.find("Failed to restore database!\n"), std::string::npos)
        << cutRun.output;
    EXPECT_NE(cutRun.output.find("Job Status : *****Failed!!!"), std::string::npos);
    EXPECT_FALSE(Online("copy"));

    // A job with no file sets fails.
    SQLJOB_PARAM empty = RestoreJob("no sets", false);
    SaveRestoreJob(empty, {});
    AgentRun emptyRun = RunAgent({"restore", "no sets"});
    EXPECT_NE(emptyRun.output.find("Job Status : *****Failed!!!"), std::string::npos)
        << emptyRun.output;

    // A file holding only SQL Server's own data is restored as it is (raw mode).
    const std::string raw = work_ + "raw.bak";
    Sql("BACKUP DATABASE \"sales\" TO DISK='" + raw + "'");
    SQLJOB_PARAM rawJob = RestoreJob("raw set", false);
    SaveRestoreJob(rawJob, {{FullStatement("rawcopy", false, false, Moves("rawcopy")), raw,
                             "full"}});
    AgentRun rawRun = RunAgent({"restore", "raw set"});
    EXPECT_NE(rawRun.output.find("Job Status : [Succeeded]"), std::string::npos)
        << rawRun.output;
    EXPECT_EQ(Rows("rawcopy"), Rows("sales"));
}

INSTANTIATE_TEST_SUITE_P(Routes, RestoreFailureTest, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 2 ? std::string("Pipe") : std::string("Vdi");
                         });

// A sealed set altered after it was written: each restore fails, and no database comes online
// (the device route: a refused restore ends there at once).
TEST_F(RestoreFixture, AlteredFormat2SetsFailToRestore) {
    MakeSets(3, false, false, 2, 1200);  // rows of random bytes: several chunks
    if (HasFatalFailure()) return;
    const std::string set = ReadFile(fullSet_);
    const size_t headerSize = setformat::kHeaderSize;
    std::vector<std::string> chunks;
    for (size_t at = headerSize; at < set.size();) {
        size_t length = setformat2::kChunkHeaderSize +
                        setformat::LoadLe32(reinterpret_cast<const uint8_t*>(set.data()) + at +
                                            setformat2::kChunkStoredLengthOffset);
        chunks.push_back(set.substr(at, length));
        at += length;
    }
    ASSERT_GE(chunks.size(), 3u) << "the sample database should fill three chunks";
    const std::string header = set.substr(0, headerSize);
    auto join = [&](std::vector<size_t> order) {
        std::string out = header;
        for (size_t i : order) out += chunks[i];
        return out;
    };
    std::vector<size_t> all;
    for (size_t i = 0; i < chunks.size(); ++i) all.push_back(i);
    std::vector<size_t> swapped = all, dropped = all, lastRemoved = all;
    std::swap(swapped[0], swapped[1]);
    dropped.erase(dropped.begin() + 1);
    lastRemoved.pop_back();
    std::string flipped = set;
    flipped[headerSize + chunks[0].size() + 200] ^= 0x20;
    std::string changedHeader = set;
    changedHeader[setformat::kNameOffset + 1] ^= 0x01;
    setformat::StoreLe32(
        reinterpret_cast<uint8_t*>(changedHeader.data()) + setformat::kChecksumOffset,
        SetHeaderChecksum(reinterpret_cast<const uint8_t*>(changedHeader.data())));
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"flipped byte", flipped},
        {"chunk swapped", join(swapped)},
        {"chunk dropped", join(dropped)},
        {"last chunk removed", join(lastRemoved)},
        {"bytes appended", set + std::string(100, '\0')},
        {"header field changed", changedHeader},
    };
    const std::string pw = PasswordFile(kPassword);
    const std::string altered = work_ + "altered.bk";
    SQLJOB_PARAM job = RestoreJob("altered", false);
    SaveRestoreJob(job, {{FullStatement("copy", false, false, Moves("copy")), altered, "full"}});
    for (const auto& c : cases) {
        WriteFile(altered, c.bytes, 0600);
        AgentRun run =
            RunAgent({"restore", "altered"}, "", {{"QUENDEL_RESTORE_PASSWORD_FILE", pw}});
        EXPECT_NE(run.output.find("Failed to restore database!\n"), std::string::npos)
            << c.label << "\n" << run.output;
        EXPECT_NE(run.output.find("Job Status : *****Failed!!!"), std::string::npos) << c.label;
        EXPECT_FALSE(Online("copy")) << c.label;
    }
}

// What a failed restore leaves behind: the target as it was before the run. A new target does
// not exist afterwards; an existing one keeps its rows and is online, also when the full set
// went in and the differential after it failed. Each run log says what became of the target.
class RestoreOutcomeTest : public RestoreFixture, public ::testing::WithParamInterface<int> {
protected:
    // SQL Server's own backup of sales into a file (read as a raw set).
    std::string RawBackup(const std::string& name, bool differential) {
        const std::string path = work_ + name;
        Sql("BACKUP DATABASE \"sales\" TO DISK='" + path + "'" +
            (differential ? " WITH DIFFERENTIAL" : ""));
        return path;
    }
};

TEST_P(RestoreOutcomeTest, AFailedRestoreLeavesTheTargetAsItWas) {
    MakeSets(GetParam(), false, true);
    if (HasFatalFailure()) return;
    const std::string pw = PasswordFile(kPassword);
    // A differential of a later full: it does not belong to fullSet_.
    RawBackup("other_full.bak", false);
    const std::string foreignDiff = RawBackup("other_diff.bak", true);
    const std::string appended = work_ + "appended.bk";
    WriteFile(appended, ReadFile(fullSet_) + std::string(100, '\0'), 0600);
    const std::string appendedDiff = work_ + "appended_diff.bk";
    WriteFile(appendedDiff, ReadFile(diffSet_) + "trailing", 0600);

    // The existing target: a database of its own rows.
    CreateSampleDatabase("old", 40);
    const std::vector<std::string> oldRows = Rows("old");
    const struct {
        const char* label;
        bool existing;
        std::vector<std::vector<std::string>> steps;
        const char* outcome;
    } cases[] = {
        {"bytes after a sound set, new target", false,
         {{FullStatement("fresh", false, false, Moves("fresh")), appended, "full"}},
         "Database fresh was left as it was before the restore."},
        {"bytes after a sound set, existing target", true,
         {{FullStatement("old", false, true, Moves("old")), appended, "full"}},
         "Database old was left as it was before the restore."},
        {"foreign differential, new target", false,
         {{FullStatement("fresh", true, false, Moves("fresh")), fullSet_, "full"},
          {DiffStatement("fresh"), foreignDiff, "diff"}},
         "Database fresh did not exist before the restore and was removed."},
        {"foreign differential, existing target", true,
         {{FullStatement("old", true, true, Moves("old")), fullSet_, "full"},
          {DiffStatement("old"), foreignDiff, "diff"}},
         "Database old was put back as it was before the restore."},
        {"bytes after the differential, existing target", true,
         {{FullStatement("old", true, true, Moves("old")), fullSet_, "full"},
          {DiffStatement("old"), appendedDiff, "diff"}},
         "Database old was put back as it was before the restore."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "outcome " + std::to_string(n++);
        SQLJOB_PARAM job = RestoreJob(name, false);
        SaveRestoreJob(job, c.steps);
        AgentRun run = RunAgent({"restore", name}, "", {{"QUENDEL_RESTORE_PASSWORD_FILE", pw}});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_NE(run.output.find("Job Status : *****Failed!!!"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(std::string(c.outcome) + "\n"), std::string::npos) << run.output;
        EXPECT_NE(RunLogOf(name).find(c.outcome), std::string::npos);
        if (c.existing) {
            ASSERT_TRUE(Online("old")) << run.output;
            EXPECT_EQ(Rows("old"), oldRows);
        } else {
            EXPECT_TRUE(Sql("select name from master..sysdatabases where name = 'fresh'")
                            .rows.empty());
        }
    }
    EXPECT_TRUE(ListDir(home_ + "restorecopy").empty());

    // The same over the existing target with the sound sets: it holds exactly their data.
    SQLJOB_PARAM good = RestoreJob("outcome good", false);
    SaveRestoreJob(good, {{FullStatement("old", true, true, Moves("old")), fullSet_, "full"},
                          {DiffStatement("old"), diffSet_, "diff"}});
    AgentRun run = RunAgent({"restore", "outcome good"}, "", {{"QUENDEL_RESTORE_PASSWORD_FILE", pw}});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Rows("old"), diffRows_);
}

// A cancel while the existing target is copied before a run of two sets (SQL Server holds the
// copy up here, frozen) ends the run before anything was restored: the target keeps its rows.
TEST_F(RestoreFixture, ACancelDuringTheCopyOfTheTargetLeavesItAsItWas) {
    MakeSets(2, false, true);
    if (HasFatalFailure()) return;
    const std::string pw = PasswordFile(kPassword);
    CreateSampleDatabase("old", 24000, 500);
    const std::vector<std::string> oldRows = Rows("old");
    SQLJOB_PARAM job = RestoreJob("cancel copy", false);
    SaveRestoreJob(job, {{FullStatement("old", true, true, Moves("old")), fullSet_, "full"},
                         {DiffStatement("old"), diffSet_, "diff"}});
    ChildProcess agent;
    ASSERT_TRUE(agent.Start({BinDir() + "Agent", "restore", "cancel copy"},
                            {{"QUENDEL_HEADLESS", "1"},
                             {"QUENDEL_HOME", home_},
                             {"QUENDEL_PIPE_DIR", pipeDir_},
                             {"DISPLAY", ""},
                             {"QUENDEL_RESTORE_PASSWORD_FILE", pw}}));
    ASSERT_TRUE(agent.WaitForLine("Copying database old before the restore", 60000))
        << agent.Output();
    kill(standIn_->pid(), SIGSTOP);
    agent.Signal(SIGINT);
    const bool seen = agent.WaitForLine("User terminate the restore!", 60000);
    kill(standIn_->pid(), SIGCONT);
    EXPECT_TRUE(seen) << agent.Output();
    EXPECT_NE(agent.Wait(120000), 0);
    EXPECT_NE(agent.Output().find("Job Status : *****User Cancel!!!"), std::string::npos)
        << agent.Output();
    // Caught during the copy, nothing was restored; should the copy have ended just before the
    // server was frozen, the cancel came during the restore and the copy was put back.
    const std::string& out = agent.Output();
    EXPECT_TRUE(out.find("Database old was left as it was before the restore.") !=
                    std::string::npos ||
                out.find("Database old was put back as it was before the restore.") !=
                    std::string::npos)
        << out;
    ASSERT_TRUE(Online("old"));
    EXPECT_EQ(Rows("old"), oldRows);

    // The next run restores, and takes away a copy that SQL Server finished after the cancel.
    AgentRun next =
        RunAgent({"restore", "cancel copy"}, "", {{"QUENDEL_RESTORE_PASSWORD_FILE", pw}});
    EXPECT_EQ(next.exitCode, 0) << next.output;
    EXPECT_EQ(Rows("old"), diffRows_);
    EXPECT_TRUE(ListDir(home_ + "restorecopy").empty());
}

INSTANTIATE_TEST_SUITE_P(Routes, RestoreOutcomeTest, ::testing::Values(2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 2   ? std::string("Pipe")
                                    : info.param == 3 ? std::string("Vdi")
                                                      : std::string("Staged");
                         });

// kill -9 of the agent in the middle of a restore of two sets over an existing database, on cue:
// its differential set is a FIFO that the test holds, so the agent is caught once the full set
// went in and the target is RESTORING. The copy of the target taken before the restore stays
// (another job's restore of two sets leaves it alone), "agentjob restore --recover" puts the
// old rows back; after a second kill the job's next run puts them back before it restores.
class InterruptedRestoreTest : public RestoreFixture, public ::testing::WithParamInterface<int> {
protected:
    std::map<std::string, std::string> Env(const std::string& pw) const {
        return {{"QUENDEL_HEADLESS", "1"},       {"QUENDEL_HOME", home_},
                {"QUENDEL_PIPE_DIR", pipeDir_},  {"DISPLAY", ""},
                {"QUENDEL_RESTORE_PASSWORD_FILE", pw}};
    }
    // Runs the job until it opens the FIFO, then kills it; the target is RESTORING by then.
    void KillWhileRestoring(const std::string& job, const std::string& fifo,
                            const std::string& pw) {
        ChildProcess agent;
        ASSERT_TRUE(agent.Start({BinDir() + "Agent", "restore", job}, Env(pw)));
        int writer = -1;
        const bool opened = test::WaitUntil(
            [&] {
                writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer >= 0;
            },
            120000);
        ASSERT_TRUE(opened) << agent.Output();
        EXPECT_EQ(State("old"), "RESTORING") << agent.Output();
        agent.Signal(SIGKILL);
        agent.Wait(30000);
        ::close(writer);
        EXPECT_EQ(agent.Output().find("Job Status"), std::string::npos);
    }
    std::string State(const std::string& database) {
        sql::SqlResult r =
            Sql("select status from master..sysdatabases where name = '" + database + "'");
        if (r.rows.empty()) return "missing";
        return r.Text(0, "status") == "0" ? "ONLINE" : "RESTORING";
    }
    // Files of a directory (none when it does not exist) with the given ending.
    static std::vector<std::string> FilesEndingIn(const std::string& dir, const std::string& end) {
        std::vector<std::string> found;
        for (const std::string& name : ListDir(dir)) {
            if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0)
                found.push_back(dir + "/" + name);
        }
        return found;
    }
};

TEST_P(InterruptedRestoreTest, TheCopyTakenBeforeItIsPutBackAndNeverLost) {
    const int edition = GetParam();
    MakeSets(edition, false, true);
    if (HasFatalFailure()) return;
    const std::string pw = PasswordFile(kPassword);
    CreateSampleDatabase("old", 40);
    const std::vector<std::string> oldRows = Rows("old");
    const std::string fifo = work_ + "diff.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SQLJOB_PARAM job = RestoreJob("interrupted", false);
    SaveRestoreJob(job, {{FullStatement("old", true, true, Moves("old")), fullSet_, "full"},
                         {DiffStatement("old"), fifo, "diff"}});
    // The copy lies in the staging directory when one is set, else in restorecopy/.
    const std::string copyDir = edition == 4 ? StagingDir() : home_ + "restorecopy";

    KillWhileRestoring("interrupted", fifo, pw);
    if (HasFatalFailure()) return;
    EXPECT_EQ(FilesEndingIn(home_ + "restorecopy", ".guard").size(), 1u);
    ASSERT_EQ(FilesEndingIn(copyDir, ".bak").size(), edition == 4 ? 2u : 1u)
        << ::testing::PrintToString(ListDir(copyDir));
    if (edition == 4) {
        // The copy (SQL Server's) and the staging file the killed run had made for the
        // differential set: private to this user, in a private directory.
        struct stat st {};
        ASSERT_EQ(stat(StagingDir().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        for (const std::string& path : FilesEndingIn(copyDir, ".bak")) {
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
        }
    }

    std::string copy;
    for (const std::string& path : FilesEndingIn(copyDir, ".bak"))
        if (edition != 4 || path.find("/quendel_before_restore_old_") != std::string::npos) copy = path;
    ASSERT_FALSE(copy.empty());

    // Another job's restore of two sets over another database leaves the copy alone.
    CreateSampleDatabase("other", 10);
    SQLJOB_PARAM other = RestoreJob("other job", false);
    SaveRestoreJob(other, {{FullStatement("other", true, true, Moves("other")), fullSet_, "full"},
                           {DiffStatement("other"), diffSet_, "diff"}});
    AgentRun otherRun = RunAgent({"restore", "other job"}, "", {{"QUENDEL_RESTORE_PASSWORD_FILE", pw}});
    ASSERT_EQ(otherRun.exitCode, 0) << otherRun.output;
    EXPECT_EQ(Rows("other"), diffRows_);
    EXPECT_EQ(State("old"), "RESTORING");
    EXPECT_EQ(access(copy.c_str(), F_OK), 0) << copy;

    // Without SQL Server nothing can be put back: the copy is kept.
    const std::map<std::string, std::string> cliEnv = {{"QUENDEL_HOME", home_},
                                                       {"QUENDEL_PIPE_DIR", pipeDir_}};
    std::string out;
    standIn_->Stop();
    EXPECT_EQ(RunProgram({BinDir() + "agentjob", "restore", "--recover", "interrupted"}, cliEnv,
                         &out),
              1)
        << out;
    EXPECT_NE(out.find("taken before an interrupted restore is kept in " + copy +
                       ": no connection to SQL Server."),
              std::string::npos)
        << out;
    EXPECT_EQ(access(copy.c_str(), F_OK), 0) << copy;
    StartStandIn();
    if (HasFatalFailure()) return;

    // agentjob restore --recover puts the old rows back and then removes the copy.
    out.clear();
    ASSERT_EQ(RunProgram({BinDir() + "agentjob", "restore", "--recover", "interrupted"}, cliEnv,
                         &out),
              0)
        << out;
    EXPECT_NE(out.find("Database old was put back from " + copyDir + "/"), std::string::npos)
        << out;
    ASSERT_TRUE(Online("old")) << out;
    EXPECT_EQ(Rows("old"), oldRows);
    EXPECT_TRUE(FilesEndingIn(home_ + "restorecopy", ".guard").empty());
    EXPECT_NE(access(copy.c_str(), F_OK), 0) << copy;
    out.clear();
    ASSERT_EQ(RunProgram({BinDir() + "agentjob", "restore", "--recover", "interrupted"}, cliEnv,
                         &out),
              0);
    EXPECT_NE(out.find("Nothing to put back for job interrupted."), std::string::npos) << out;

    // Killed again; the next run puts the old rows back before it restores, and its restore
    // then holds the sets' data.
    KillWhileRestoring("interrupted", fifo, pw);
    if (HasFatalFailure()) return;
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    WriteFile(fifo, ReadFile(diffSet_), 0600);
    AgentRun next = RunAgent({"restore", "interrupted"}, "", {{"QUENDEL_RESTORE_PASSWORD_FILE", pw}});
    ASSERT_EQ(next.exitCode, 0) << next.output;
    const size_t putBack = next.output.find("Database old was put back from " + copyDir + "/");
    EXPECT_NE(putBack, std::string::npos) << next.output;
    EXPECT_LT(putBack, next.output.find("Restoring ... ..."));
    EXPECT_NE(RunLogOf("interrupted").find("Database old was put back from "), std::string::npos);
    EXPECT_NE(next.output.find("The copy of database old taken before the restore, "),
              std::string::npos);
    EXPECT_EQ(Rows("old"), diffRows_);
    // Nothing is left: no record, no copy, no staging file.
    EXPECT_TRUE(FilesEndingIn(home_ + "restorecopy", ".guard").empty());
    EXPECT_TRUE(FilesEndingIn(copyDir, ".bak").empty()) << ::testing::PrintToString(ListDir(copyDir));
    if (edition == 4) {
        EXPECT_NE(next.output.find(", left by an ended run. (staging directory)"),
                  std::string::npos)
            << next.output;
        EXPECT_TRUE(ListDir(StagingDir()).empty()) << ::testing::PrintToString(ListDir(StagingDir()));
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, InterruptedRestoreTest, ::testing::Values(2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 2   ? std::string("Pipe")
                                    : info.param == 3 ? std::string("Vdi")
                                                      : std::string("Staged");
                         });

// A byte flipped in an uncompressed set (plain and AES) with block checksums: the restore fails,
// names the damaged block, and the existing target keeps its rows.
TEST_F(RestoreFixture, AFlippedByteInAnUncompressedSetLeavesTheTargetAsItWas) {
    StartStandIn();
    CreateSampleDatabase("sales", 3000, 300);
    CreateSampleDatabase("old", 40);
    const std::vector<std::string> oldRows = Rows("old");
    ASSERT_EQ(mkdir((work_ + "sets").c_str(), 0700), 0);
    const std::string pw = PasswordFile(kPassword);
    for (bool encrypt : {false, true}) {
        for (int edition : {2, 3}) {
            SCOPED_TRACE(::testing::Message() << (encrypt ? "AES " : "plain ") << edition);
            WriteSettings(edition);
            ASSERT_TRUE(IniFile(home_ + "agentsetting.ini", 0600)
                            .WriteInteger("backupset", "format", 1));
            const std::string name = std::string(encrypt ? "aes" : "plain") + std::to_string(edition);
            const std::string dir = work_ + "sets/" + name + "/";
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            SQLJOB_PARAM job = BackupJob("backup " + name, "sales", dir);
            job.compress = false;
            job.encrypt = encrypt;
            job.encryptbits = 2;
            job.encryptpwd = encrypt ? kPassword : "";
            SaveJob(job);
            AgentRun backup = RunAgent({"backup", "backup " + name});
            ASSERT_EQ(backup.exitCode, 0) << backup.output;
            const std::string set = dir + NewestSet(dir, "_[full]_");
            std::string bytes = ReadFile(set);
            bytes[setformat::kHeaderSize + (bytes.size() - setformat::kHeaderSize) / 2] ^= 0x01;
            WriteFile(set, bytes, 0600);

            SQLJOB_PARAM restore = RestoreJob("restore " + name, false);
            SaveRestoreJob(restore,
                           {{FullStatement("old", false, true, Moves("old")), set, "full"}});
            AgentRun run = RunAgent({"restore", "restore " + name}, "",
                                    {{"QUENDEL_RESTORE_PASSWORD_FILE", pw}});
            EXPECT_NE(run.exitCode, 0) << run.output;
            EXPECT_NE(run.output.find("does not match its checksum"), std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find("Database old was left as it was before the restore.\n"),
                      std::string::npos)
                << run.output;
            ASSERT_TRUE(Online("old"));
            EXPECT_EQ(Rows("old"), oldRows);
        }
    }
}

// A run that has failed or was cancelled ends within seconds, with the designed waits of the
// real system (time scale 1): no statement is tried again with nobody on its pipe.
class RestoreFailsFastTest : public RestoreOutcomeTest {
protected:
    void TearDown() override {
        setenv("QUENDEL_TIME_SCALE", "0.01", 1);
        RestoreOutcomeTest::TearDown();
    }
};

TEST_P(RestoreFailsFastTest, WithinSecondsAtTheDesignedWaits) {
    MakeSets(GetParam(), false, false);
    if (HasFatalFailure()) return;
    RawBackup("other_full.bak", false);
    const std::string foreignDiff = RawBackup("other_diff.bak", true);
    // Enough data that a cancel comes while it flows.
    CreateSampleDatabase("big", 24000, 500);
    const std::string bigRaw = work_ + "big.bak";
    Sql("BACKUP DATABASE \"big\" TO DISK='" + bigRaw + "'");

    // From here on every wait is the designed one, SQL Server's too.
    setenv("QUENDEL_TIME_SCALE", "1", 1);
    standIn_->Stop();
    StartStandIn();
    if (HasFatalFailure()) return;
    const struct {
        const char* label;
        std::vector<std::vector<std::string>> steps;
        const char* password;  // in the password file; nullptr: no such file
        bool interrupt;
        const char* reason;
    } cases[] = {
        {"wrong password",
         {{FullStatement("copy", false, false, Moves("copy")), fullSet_, "full"}},
         "not it",
         false,
         "Invalid password!"},
        {"missing password file",
         {{FullStatement("copy", false, false, Moves("copy")), fullSet_, "full"}},
         nullptr,
         false,
         "is missing or not private"},
        {"differential of another full",
         {{FullStatement("copy", true, false, Moves("copy")), fullSet_, "full"},
          {DiffStatement("copy"), foreignDiff, "diff"}},
         kPassword,
         false,
         "This differential backup cannot be restored"},
        {"Ctrl-C",
         {{FullStatement("bigcopy", false, false, Moves("bigcopy")), bigRaw, "full"}},
         kPassword,
         true,
         "User terminate the restore!"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "fast " + std::to_string(n++);
        SQLJOB_PARAM job = RestoreJob(name, false);
        SaveRestoreJob(job, c.steps);
        const std::map<std::string, std::string> env = {
            {"QUENDEL_HEADLESS", "1"},
            {"QUENDEL_HOME", home_},
            {"QUENDEL_PIPE_DIR", pipeDir_},
            {"QUENDEL_TIME_SCALE", "1"},
            {"DISPLAY", ""},
            {"QUENDEL_RESTORE_PASSWORD_FILE",
             c.password ? PasswordFile(c.password) : work_ + "no such file"}};
        ChildProcess agent;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(agent.Start({BinDir() + "Agent", "restore", name}, env));
        if (c.interrupt) {
            ASSERT_TRUE(agent.WaitForLine("Restoring ... ...", 60000)) << agent.Output();
            agent.Signal(SIGINT);
        }
        const int exitCode = agent.Wait(300000);
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string out = agent.Output();
        EXPECT_LT(took, LoadScaledBound(15)) << out;
        EXPECT_NE(exitCode, 0) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_EQ(out.find("Operating system error"), std::string::npos) << out;
        EXPECT_NE(out.find(c.interrupt ? "Job Status : *****User Cancel!!!"
                                       : "Job Status : *****Failed!!!"),
                  std::string::npos)
            << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, RestoreFailsFastTest, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 2 ? std::string("Pipe") : std::string("Vdi");
                         });

}  // namespace
}  // namespace quendel::agent::testing
