// Restoring to a point in time through agentjob: the chain it plans from the headers of the sets
// in a folder, the statements it prints and stores, the targets it refuses before anything is
// restored; and (with the stand-in) restores to a time, an LSN, a mark and the newest backup.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

#include "agent/tests/AgentFixture.h"
#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"
#include "testsupport/S3Server.h"

namespace quendel::agent::testing {
namespace {

class PointInTimeTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        sets_ = work_ + "sets/";
        ASSERT_EQ(mkdir(sets_.c_str(), 0700), 0);
    }

    AgentRun Tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {BinDir() + "agentjob"};
        argv.insert(argv.end(), args.begin(), args.end());
        AgentRun run;
        run.exitCode = RunProgram(argv,
                                  {{"QUENDEL_HOME", home_},
                                   {"QUENDEL_PIPE_DIR", pipeDir_},
                                   {"QUENDEL_TIME_SCALE", "0.01"}},
                                  &run.output, 120000);
        return run;
    }

    // A set file that is only a header recording the backup (the plan reads nothing else). Its
    // name says nothing true: the plan goes by the header.
    void WriteSetHeader(const std::string& file, const std::string& setName, char type,
                        uint64_t first, uint64_t last, uint64_t checkpoint, uint64_t base,
                        const std::string& finish) {
        SetHeaderFields fields;
        fields.name = setName;
        fields.created = "2026-12-14 00:00:00";
        SetBackupRecord record;
        record.type = type;
        record.firstLsn = Lsn::FromParts(0, first);
        record.lastLsn = Lsn::FromParts(0, last);
        record.checkpointLsn = Lsn::FromParts(0, checkpoint);
        record.databaseBackupLsn = Lsn::FromParts(0, base);
        record.backupStart = record.backupFinish = "2026-12-14 " + finish + ".000";
        record.firstForkGuid = record.lastForkGuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
        fields.backupRecordRoom = true;
        fields.backup = record;
        uint8_t header[setformat::kHeaderSize] = {};
        BuildSetHeader(fields, header);
        WriteFile(sets_ + file, std::string(reinterpret_cast<char*>(header), sizeof header));
    }

    // A full set, a log, a differential set and two more logs of "sales"; a full set of another
    // database beside them.
    void WriteChain() {
        WriteSetHeader("a.bk", "[sales]_[full]_[2026_12_14_10_00_00].bk", 'D', 100, 120, 110, 0,
                       "10:01:00");
        WriteSetHeader("b.bk", "[sales]_[log]_[2026_12_14_10_10_00].bk", 'L', 100, 200, 0, 0,
                       "10:10:00");
        WriteSetHeader("c.bk", "[sales]_[diff]_[2026_12_14_10_24_00].bk", 'I', 310, 320, 310, 110,
                       "10:25:00");
        WriteSetHeader("d.bk", "[sales]_[log]_[2026_12_14_10_30_00].bk", 'L', 200, 400, 0, 0,
                       "10:30:00");
        WriteSetHeader("e.bk", "[sales]_[log]_[2026_12_14_10_40_00].bk", 'L', 400, 500, 0, 0,
                       "10:40:00");
        WriteSetHeader("f.bk", "[stock]_[full]_[2026_12_14_10_50_00].bk", 'D', 100, 900, 110, 0,
                       "10:50:00");
    }

    std::string sets_;
};

TEST_F(PointInTimeTest, ThePlanComesFromTheHeadersAndRefusalsNameTheWindows) {
    WriteChain();
    struct Case {
        const char* what;
        std::vector<std::string> target;
        int exitCode;
        std::vector<std::string> lines;  // in this order in the output
    };
    const Case cases[] = {
        {"a time before the differential set",
         {"--to", "2026-12-14 10:20:00"},
         0,
         {"  full " + sets_ + "a.bk", "  log  " + sets_ + "b.bk", "  log  " + sets_ + "d.bk",
          "  restore database [sales2] from pipe='\\\\.\\pipe\\full' with norecovery, "
          "stopat='2026-12-14 10:20:00'",
          "  restore log [sales2] from pipe='\\\\.\\pipe\\log' with norecovery, "
          "stopat='2026-12-14 10:20:00'",
          "  restore log [sales2] from pipe='\\\\.\\pipe\\log' with recovery, "
          "stopat='2026-12-14 10:20:00'"}},
        {"a time after the differential set",
         {"--to", "2026-12-14 10:35:00.5"},
         0,
         {"  full " + sets_ + "a.bk", "  diff " + sets_ + "c.bk", "  log  " + sets_ + "d.bk",
          "  log  " + sets_ + "e.bk", "stopat='2026-12-14 10:35:00.500'"}},
        {"an LSN", {"--to-lsn", "150"}, 0, {"  log  " + sets_ + "b.bk", "stopatmark='lsn:150'"}},
        {"the newest backup",
         {"--latest"},
         0,
         {"  diff " + sets_ + "c.bk", "  log  " + sets_ + "e.bk",
          "restore log [sales2] from pipe='\\\\.\\pipe\\log' with recovery\n"}},
        {"after the last log",
         {"--to", "2026-12-14 10:45:00"},
         2,
         {"2026-12-14 10:45:00 lies after the last backup set of database sales",
          "2026-12-14 10:01:00 to 2026-12-14 10:39:59.999 (LSN 120 to 500)"}},
        {"before the first full set",
         {"--to", "2026-12-14 09:00:00"},
         2,
         {"lies before the end of the first full backup set"}},
        {"no time", {"--to", "yesterday"}, 2, {"--to takes \"yyyy-mm-dd hh:mm:ss[.mmm]\""}},
        {"two targets", {"--latest", "--to-lsn", "150"}, 2, {"needs one of --to"}},
        {"no target", {}, 2, {"needs one of --to"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"restore", "Back", "sales", "sales2", "--from", sets_,
                                         "--plan"};
        args.insert(args.end(), c.target.begin(), c.target.end());
        const AgentRun run = Tool(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        size_t at = 0;
        for (const std::string& line : c.lines) {
            const size_t found = run.output.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << run.output;
            if (found != std::string::npos) at = found + line.size();
        }
        EXPECT_EQ(run.output.find("f.bk"), std::string::npos) << run.output;
    }
    // A plan stores nothing.
    EXPECT_NE(Tool({"show", "Back"}).exitCode, 0);
}

TEST_F(PointInTimeTest, TheJobKeepsTheChainAndOverItsOwnDatabaseTakesTheTailFirst) {
    WriteChain();
    AgentRun saved = Tool({"restore", "Back", "sales", "sales", "--from", sets_, "--to",
                           "2026-12-14 10:35:00"});
    ASSERT_EQ(saved.exitCode, 0) << saved.output;
    AgentRun shown = Tool({"show", "Back"});
    ASSERT_EQ(shown.exitCode, 0) << shown.output;
    size_t at = 0;
    for (const std::string& line :
         {std::string("tail log:        the tail of the log of [sales], WITH NORECOVERY"),
          "full set:        " + sets_ + "a.bk", "diff set:        " + sets_ + "c.bk",
          "log set:         " + sets_ + "d.bk", "log set:         " + sets_ + "e.bk"}) {
        const size_t found = shown.output.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << shown.output;
        if (found != std::string::npos) at = found;
    }
    // The inventory lists the sets, the logs as logs, and no set for the tail.
    const AgentRun info = Tool({"info", "Back"});
    EXPECT_NE(info.output.find("  sets: 4\n    full " + sets_ + "a.bk\n    diff " + sets_ +
                               "c.bk\n    log  " + sets_ + "d.bk\n    log  " + sets_ + "e.bk\n"),
              std::string::npos)
        << info.output;
    // Told not to, or into another database: no tail.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"restore", "Back", "sales", "sales", "--no-tail"},
          std::vector<std::string>{"restore", "Back", "sales", "sales3"}}) {
        std::vector<std::string> all = args;
        for (const char* more : {"--from", "--latest"}) all.push_back(more);
        all.insert(all.end() - 1, sets_);
        ASSERT_EQ(Tool(all).exitCode, 0);
        shown = Tool({"show", "Back"});
        EXPECT_EQ(shown.output.find("tail log:"), std::string::npos) << shown.output;
        EXPECT_NE(shown.output.find("log set:         " + sets_ + "e.bk"), std::string::npos)
            << shown.output;
    }
}

TEST_F(PointInTimeTest, InfoGivesTheRecoveryWindowsGapsAndLastLogPerDatabase) {
    WriteChain();
    // After a break in the log chain: a new full set and a log on it.
    WriteSetHeader("g.bk", "[sales]_[full]_[2026_12_14_11_00_00].bk", 'D', 600, 620, 610, 0,
                   "11:01:00");
    WriteSetHeader("h.bk", "[sales]_[log]_[2026_12_14_11_10_00].bk", 'L', 600, 700, 0, 0,
                   "11:10:00");
    ASSERT_EQ(Tool({"backup", "Nightly", "sales", sets_, "--logical", "sales"}).exitCode, 0);
    const AgentRun json = Tool({"info", "Nightly", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.output;
    const std::string recovery = json.output.substr(json.output.find("\"recovery\""));
    EXPECT_NE(recovery.find("{\"database\":\"sales\",\"windows\":["
                            "{\"from\":\"2026-12-14 10:01:00\",\"to\":\"2026-12-14 10:39:59.999\","
                            "\"from_lsn\":\"120\",\"to_lsn\":\"500\"},"
                            "{\"from\":\"2026-12-14 11:01:00\",\"to\":\"2026-12-14 11:09:59.999\","
                            "\"from_lsn\":\"620\",\"to_lsn\":\"700\"}],"
                            "\"gaps\":[{\"from\":\"2026-12-14 10:39:59.999\",\"to\":\"2026-12-14 11:01:00\"}],"
                            "\"last_log\":{\"path\":\"" + sets_ + "h.bk\","
                            "\"finished\":\"2026-12-14 11:10:00.000\",\"last_lsn\":\"700\"}}"),
              std::string::npos)
        << recovery;
    // Another database in the folder: a full set alone, no log.
    EXPECT_NE(recovery.find("{\"database\":\"stock\",\"windows\":[{\"from\":\"2026-12-14 "
                            "10:50:00\",\"to\":\"2026-12-14 10:50:00\",\"from_lsn\":\"900\","
                            "\"to_lsn\":\"900\"}],\"gaps\":[],\"last_log\":null}"),
              std::string::npos)
        << recovery;
    const AgentRun text = Tool({"info", "Nightly"});
    EXPECT_NE(text.output.find("recovery of sales: 2026-12-14 10:01:00 to 2026-12-14 10:39:59.999 "
                               "(LSN 120 to 500), 2026-12-14 11:01:00 to 2026-12-14 11:09:59.999 (LSN "
                               "620 to 700); last log backup h.bk (2026-12-14 11:10:00.000)"),
              std::string::npos)
        << text.output;
}

// A log backup job whose database keeps no log (SIMPLE) is warned of, not failed: its runs make
// full backups instead.
TEST_F(PointInTimeTest, CheckWarnsOfALogJobsDatabaseInSimple) {
    StartStandIn();
    CreateSampleDatabase("sales", 10);
    WriteSettings(2);
    SQLJOB_PARAM job = BackupJob("Logs", "sales", sets_);
    job.backuplevel = kLogBackup;
    SaveJob(job);
    AgentRun full = Tool({"check", "Logs"});
    EXPECT_NE(full.output.find("PASS  recovery model: database \"sales\" is in the FULL recovery "
                               "model"),
              std::string::npos)
        << full.output;
    Sql("ALTER DATABASE [sales] SET RECOVERY SIMPLE");
    const AgentRun simple = Tool({"check", "Logs"});
    EXPECT_EQ(simple.exitCode, full.exitCode) << simple.output;
    EXPECT_NE(simple.output.find("WARN  recovery model: database \"sales\" is in the SIMPLE "
                                 "recovery model: its log cannot be backed up"),
              std::string::npos)
        << simple.output;
    // A full backup job is not asked about it.
    ASSERT_EQ(Tool({"edit", "Logs", "--level", "full"}).exitCode, 0);
    EXPECT_EQ(Tool({"check", "Logs"}).output.find("recovery model"), std::string::npos);
}

// The agent's own full, differential and log backups of a database that changes between them,
// through each route and to each place, plain and format-2 encrypted; restores to a time, an
// LSN, a mark, the newest backup and the moment after each commit of a workload give exactly
// the rows of that moment, and a restore over the database itself backs up the tail of its log
// first and ends with it.
struct ChainCase {
    const char* name;
    int edition;          // 2: the pipe route, 3: the virtual device
    const char* storage;  // "local", "depot", "s3"
    bool encrypt;
};

std::ostream& operator<<(std::ostream& os, const ChainCase& c) { return os << c.name; }

class PointInTimeRoutes : public PointInTimeTest, public ::testing::WithParamInterface<ChainCase> {
protected:
    // The options that name the place (with --from or as a backup's destination).
    void PreparePlace(const ChainCase& c) {
        const std::string storage = c.storage;
        if (storage == "local") {
            place_ = sets_;
        } else {
            PrepareRemotePlace(storage, "pitr", &s3rver_, &place_, &storageOptions_);
        }
    }

    void Backup(const std::string& job) {
        quendel::test::WaitForTheNextSecond();  // each set's name carries its second
        const AgentRun run = RunAgent({"backup", job});
        ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
    }

    // The server's record of the database's newest backup: its start and finish.
    std::pair<std::string, std::string> NewestBackupTimes() {
        const sql::SqlResult r = Sql(
            "select top 1 convert(varchar(23), backup_start_date, 121) as s, convert(varchar(23), "
            "backup_finish_date, 121) as f from msdb.dbo.backupset where database_name = N'sales' "
            "order by backup_set_id desc");
        if (r.rows.empty()) return {};
        return {r.Text(0, "s"), r.Text(0, "f")};
    }

    // Defines the restore with agentjob, runs it and answers the run's output.
    std::string Restore(const std::string& job, const std::string& target,
                        const std::vector<std::string>& point) {
        std::vector<std::string> args = {"restore", job, "sales", target, "--from", place_};
        args.insert(args.end(), point.begin(), point.end());
        if (target != "sales") {
            for (const std::string& more : {std::string("--move"), std::string("sales"),
                                            sqlData_ + target + ".mdf", std::string("--move"),
                                            std::string("sales_log"), sqlData_ + target + "_log.ldf"})
                args.push_back(more);
        }
        args.insert(args.end(), storageOptions_.begin(), storageOptions_.end());
        const AgentRun defined = Tool(args);
        EXPECT_EQ(defined.exitCode, 0) << defined.output;
        const AgentRun run = RunAgent({"restore", job}, "",
                                      {{"QUENDEL_RESTORE_PASSWORD_FILE", work_ + "pw.txt"}});
        EXPECT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos)
            << defined.output << run.output;
        return run.output;
    }

    // Every row of the tables the workload below touches; "-" for a table that is not there.
    std::string Tables(const std::string& database) {
        sql::SqlConnection conn;
        if (!conn.Open(dbconn_ + ";Initial Catalog=" + database, 10000).ok()) return "no connection";
        std::string all;
        for (const char* query : {"select id, name, hex(pad) as v from t order by id",
                                  "select a, b from np order by a, b",
                                  "select id, hex(b) as v from blobs order by id"}) {
            const sql::SqlResult r = conn.Execute(query);
            if (!r.ok) {
                all += "-\n";
                continue;
            }
            for (size_t row = 0; row < r.rows.size(); ++row) {
                for (const std::string& column : r.columns)
                    all += (r.IsNull(row, column) ? std::string("NULL") : r.Text(row, column)) + "|";
                all += "\n";
            }
            all += "\n";
        }
        return all;
    }

    std::string ServerTime() {
        const sql::SqlResult r = Sql("select convert(varchar(23), getdate(), 121) as now");
        return r.rows.empty() ? std::string() : r.Text(0, "now");
    }

    std::string place_;
    std::vector<std::string> storageOptions_;
    std::unique_ptr<test::S3rverProcess> s3rver_;
};

TEST_P(PointInTimeRoutes, RestoresToATimeAnLsnAMarkAndTheNewest) {
    const ChainCase& c = GetParam();
    if (std::string(c.storage) == "s3" && !test::S3rverProcess::Available())
        GTEST_SKIP() << "s3rver is not installed";
    StartStandIn();
    CreateSampleDatabase("sales", 40);
    WriteSettings(c.edition);
    PreparePlace(c);
    if (HasFatalFailure()) return;
    WriteFile(work_ + "pw.txt", "Chain-pw-9\n", 0600);
    for (const auto& [job, level] : std::vector<std::pair<std::string, std::string>>{
             {"Full", "full"}, {"Diff", "diff"}, {"Log", "log"}}) {
        std::vector<std::string> args = {"backup", job, "sales", place_, "--level", level};
        args.insert(args.end(), storageOptions_.begin(), storageOptions_.end());
        if (c.encrypt) {
            for (const std::string& more :
                 {std::string("--encrypt"), std::string("aes256"), std::string("--password-file"),
                  work_ + "pw.txt"})
                args.push_back(more);
        }
        const AgentRun defined = Tool(args);
        ASSERT_EQ(defined.exitCode, 0) << defined.output;
    }

    Backup("Full");
    Sql("insert into t values (1001, 'first change', x'01')", "sales");
    Backup("Log");
    const std::vector<std::string> first = Rows("sales");
    const std::string afterFirst = NewestBackupTimes().second;
    {
        // A marked transaction.
        sql::SqlConnection conn;
        ASSERT_TRUE(conn.Open(dbconn_ + ";Initial Catalog=sales", 10000).ok());
        for (const char* statement : {"BEGIN TRAN price_rise WITH MARK 'prices up'",
                                      "update t set name = 'risen' where id < 10", "COMMIT"}) {
            const sql::SqlResult r = conn.Execute(statement);
            ASSERT_TRUE(r.ok) << statement << ": " << r.errorText;
        }
    }
    const std::vector<std::string> marked = Rows("sales");
    Sql("delete from t where id between 20 and 25", "sales");
    Backup("Log");
    Backup("Diff");
    Sql("insert into t values (1002, 'after the differential', x'02')", "sales");
    Backup("Log");
    const std::vector<std::string> newest = Rows("sales");
    const sql::SqlResult mark = Sql(
        "select lsn from msdb.dbo.logmarkhistory where database_name = N'sales' and mark_name = "
        "N'price_rise'");
    ASSERT_EQ(mark.rows.size(), 1u);

    const std::string atTime = Restore("ToTime", "copy_time", {"--to", afterFirst});
    EXPECT_EQ(Rows("copy_time"), first);
    EXPECT_NE(atTime.find("Restoring the log set"), std::string::npos) << atTime;
    Restore("ToMark", "copy_mark", {"--to-mark", "price_rise"});
    EXPECT_EQ(Rows("copy_mark"), marked);
    Restore("ToLsn", "copy_lsn", {"--to-lsn", mark.Text(0, "lsn")});
    EXPECT_EQ(Rows("copy_lsn"), marked);
    const std::string latest = Restore("Latest", "copy_latest", {"--latest"});
    EXPECT_EQ(Rows("copy_latest"), newest);
    for (const char* set : {"_[full]_[", "_[diff]_[", "_[log]_["})
        EXPECT_NE(latest.find(set), std::string::npos) << set << "\n" << latest;

    // Every commit of a workload (DDL, a table without a primary key, blobs, updates, deletes, a
    // dropped table) between further log backups: a restore to the moment after each commit
    // gives exactly the tables of that moment.
    struct Moment {
        std::string time;
        std::string tables;
    };
    std::vector<Moment> moments;
    const auto commit = [&](const std::string& statement) {
        Sql(statement, "sales");
        Moment moment;
        moment.tables = Tables("sales");
        moment.time = ServerTime();
        // The next commit comes in a later millisecond than the moment.
        while (ServerTime() == moment.time) {
        }
        moments.push_back(moment);
    };
    commit("create table np (a int, b varchar(20))");
    commit("insert into np values (1, 'one'), (1, 'one'), (2, null)");
    commit("create table blobs (id int primary key, b blob)");
    commit("insert into blobs select 1, randomblob(200000)");
    Backup("Log");
    commit("update np set b = 'two' where a = 1");
    commit("update blobs set b = randomblob(300000) where id = 1");
    commit("delete from t where id < 5");
    Backup("Log");
    commit("drop table np");
    Backup("Log");
    for (size_t i = 0; i < moments.size(); ++i) {
        SCOPED_TRACE("moment " + std::to_string(i) + " at " + moments[i].time);
        const std::string copy = "copy_moment" + std::to_string(i);
        Restore("Moment" + std::to_string(i), copy, {"--to", moments[i].time});
        EXPECT_EQ(Tables(copy), moments[i].tables);
        // Each commit changed what the tables hold: no moment stands for another.
        if (i > 0) {
            EXPECT_NE(moments[i].tables, moments[i - 1].tables);
        }
    }

    // Over the database itself: what no log backup holds yet goes into the tail first, and the
    // latest point is reached through it: the row only the tail holds is there afterwards.
    const std::vector<std::string> beforeTail = Rows("sales");
    Sql("insert into t values (1003, 'in the tail only', x'03')", "sales");
    const std::vector<std::string> withTail = Rows("sales");
    ASSERT_EQ(withTail.size(), beforeTail.size() + 1);
    const std::string over = Restore("Over", "sales", {"--latest"});
    EXPECT_EQ(Rows("sales"), withTail);
    EXPECT_NE(over.find("Restoring the tail of the log " + home_ + "taillog/sales_"),
              std::string::npos)
        << over;
    EXPECT_NE(over.find("The tail of the log of database sales was backed up to " + home_ +
                        "taillog/sales_"),
              std::string::npos)
        << over;
    DIR* tails = opendir((home_ + "taillog").c_str());
    ASSERT_NE(tails, nullptr);
    int files = 0;
    while (dirent* entry = readdir(tails)) files += entry->d_name[0] != '.';
    closedir(tails);
    EXPECT_EQ(files, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, PointInTimeRoutes,
    ::testing::Values(ChainCase{"PipeLocalPlain", 2, "local", false},
                      ChainCase{"PipeLocalEncrypted", 2, "local", true},
                      ChainCase{"DeviceLocalEncrypted", 3, "local", true},
                      ChainCase{"PipeDepotEncrypted", 2, "depot", true},
                      ChainCase{"DeviceS3Plain", 3, "s3", false}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quendel::agent::testing
