#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "StoreTestUtil.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"
#include "jobstore/SqlText.h"
#include "core/System.h"

namespace quendel {
namespace {

std::vector<std::string> ColumnsOf(Tdm& dm, const std::string& table) {
    std::vector<std::string> names;
    auto q = dm.OpenQuery("pragma table_info(" + table + ")");
    for (; q && !q->Eof(); q->Next()) names.push_back(q->AsText("name"));
    return names;
}

TEST_F(StoreTest, FirstStartCreatesFiveTablesAndOneVersionRow) {
    EXPECT_TRUE(dm_->Created());
    EXPECT_EQ(dm_->Path(), home_ + "coredata.dl_");
    EXPECT_EQ(dm_->StatementCount(), 6);  // five tables and the version row
    EXPECT_TRUE(errors_.empty()) << JoinedErrors();

    struct stat st {};
    ASSERT_EQ(stat(dm_->Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto tables = dm_->OpenQuery(
        "select name from sqlite_master where type='table' and name not like 'sqlite%' "
        "order by name");
    ASSERT_TRUE(tables);
    std::vector<std::string> names;
    for (; !tables->Eof(); tables->Next()) names.push_back(tables->AsText("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"dbver", "fileset", "job", "jobres", "logs"}));

    auto ver = dm_->OpenQuery("select * from dbver");
    ASSERT_TRUE(ver);
    ASSERT_EQ(ver->RecordCount(), 1);
    EXPECT_EQ(ver->AsText("vernum"), "4.00");
    EXPECT_EQ(ver->AsText("verdesc"), "4.00");

    auto mode = dm_->OpenQuery("pragma journal_mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->AsText("journal_mode"), "delete");

    // Column order as laid down for the tables.
    auto jobres = ColumnsOf(*dm_, "jobres");
    ASSERT_EQ(jobres.size(), 48u);
    EXPECT_EQ(jobres[8], "password");
    EXPECT_EQ(jobres[27], "encryptpwd");
    EXPECT_EQ(jobres[39], "mailsender");
    EXPECT_EQ(jobres[40], "failwithoutchain");
    EXPECT_EQ(jobres[41], "drilljob");
    EXPECT_EQ(jobres[47], "drillrequirepass");
    auto job = ColumnsOf(*dm_, "job");
    ASSERT_EQ(job.size(), 39u);
    EXPECT_EQ(job[21], "compress");
    EXPECT_EQ(job[28], "keepdays");
    EXPECT_EQ(job[29], "setsize");
    EXPECT_EQ(job[38], "drillresult");
    EXPECT_EQ(ColumnsOf(*dm_, "fileset"),
              (std::vector<std::string>{"id", "jobid", "detail", "extradata", "ntype", "bkset"}));
    EXPECT_EQ(ColumnsOf(*dm_, "logs"),
              (std::vector<std::string>{"id", "jobname", "jobtype", "logdate", "content"}));
    // No temporary file is left beside the database.
    int files = 0;
    for (auto& entry : std::filesystem::directory_iterator(home_))
        files += entry.path().filename().string().find(".new-") != std::string::npos;
    EXPECT_EQ(files, 0);
}

TEST_F(StoreTest, SecondStartOnlyConnects) {
    ASSERT_TRUE(dm_->ExecSql("insert into dbver (vernum , verdesc) values ('x' , 'y')"));
    dm_.reset();
    auto again = OpenStore();
    ASSERT_TRUE(again->IsOpen());
    EXPECT_FALSE(again->Created());
    EXPECT_EQ(again->StatementCount(), 0);
    auto ver = again->OpenQuery("select * from dbver");
    ASSERT_TRUE(ver);
    EXPECT_EQ(ver->RecordCount(), 2);  // opened, not recreated
}

TEST_F(StoreTest, LengthLimitsRefuseLongerTexts) {
    auto queryOfLength = [](size_t length) {
        std::string head = "select '";
        return head + std::string(length - head.size() - 1, 'x') + "'";
    };
    auto statementOfLength = [](size_t length) {
        std::string head = "update dbver set verdesc='";
        return head + std::string(length - head.size() - 1, 'x') + "'";
    };
    EXPECT_TRUE(dm_->OpenQuery(queryOfLength(kMaxQueryText)));
    EXPECT_FALSE(dm_->ExecSql(statementOfLength(kMaxStatementText)));  // check of Text(250)
    EXPECT_NE(JoinedErrors().find("CHECK constraint failed"), std::string::npos) << JoinedErrors();
    errors_.clear();

    const int before = dm_->StatementCount();
    EXPECT_FALSE(dm_->OpenQuery(queryOfLength(kMaxQueryText + 1)));
    EXPECT_FALSE(dm_->ExecSql(statementOfLength(kMaxStatementText + 1)));
    ASSERT_EQ(errors_.size(), 2u);
    EXPECT_EQ(errors_[0], "SQL text too long: 1024 characters (at most 1023).");
    EXPECT_EQ(errors_[1], "SQL text too long: 10240 characters (at most 10239).");
    errors_.clear();

    // Empty texts answer none / false at once, silently.
    EXPECT_FALSE(dm_->OpenQuery(""));
    EXPECT_FALSE(dm_->ExecSql(""));
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(dm_->StatementCount(), before);
}

TEST_F(StoreTest, ErrorsGoToTheSinkAndAnswerNoneOrFalse) {
    EXPECT_FALSE(dm_->OpenQuery("select * from nosuchtable"));
    EXPECT_FALSE(dm_->ExecSql("delete from nosuchtable"));
    // One statement per call: a second one is refused, the first does not run either.
    ASSERT_TRUE(dm_->ExecSql("insert into job (jobname) values ('a')"));
    EXPECT_FALSE(dm_->ExecSql("delete from job; delete from jobres"));
    // A zero byte never cuts a statement short.
    EXPECT_FALSE(dm_->ExecSql(std::string("delete from job where jobname='x\0' or 1=1", 41)));
    ASSERT_EQ(errors_.size(), 4u);
    EXPECT_EQ(errors_[0], "no such table: nosuchtable");
    EXPECT_EQ(errors_[2], "The SQL text holds more than one statement.");
    EXPECT_EQ(errors_[3], "The SQL text holds a zero byte.");
    auto q = dm_->OpenQuery("select * from job");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->RecordCount(), 1);
}

TEST_F(StoreTest, DateLiteralWithColonsIsNoParameter) {
    ASSERT_TRUE(
        dm_->ExecSql("insert into job (jobname , lastruntime) values ('a:b' , "
                     "'2006-05-01 14:03:09')"));
    auto q = dm_->OpenQuery("select * from job where lastruntime = '2006-05-01 14:03:09'");
    ASSERT_TRUE(q);
    ASSERT_EQ(q->RecordCount(), 1);
    EXPECT_EQ(q->AsText("jobname"), "a:b");
    EXPECT_EQ(SqlDateText(q->AsDateTime("lastruntime")), "2006-05-01 14:03:09");
    // NULL reads as zero and empty; unknown columns too.
    EXPECT_TRUE(q->IsNull("port"));
    EXPECT_EQ(q->AsInt("port"), 0);
    EXPECT_EQ(q->AsText("destdir"), "");
    EXPECT_EQ(q->AsDateTime("lastendtime"), 0);
    EXPECT_EQ(q->AsText("nosuchcolumn"), "");
    q->Next();
    EXPECT_TRUE(q->Eof());
    EXPECT_EQ(q->AsText("jobname"), "");
}

TEST_F(StoreTest, ClosedDatabaseFailsEveryStatement) {
    Tdm closed;
    std::string last;
    closed.SetErrorSink([&](const std::string& text) { last = text; });
    EXPECT_FALSE(closed.ExecSql("delete from job"));
    EXPECT_EQ(last, "The inner database is not open.");
    EXPECT_FALSE(closed.OpenQuery("select 1"));
}

TEST_F(StoreTest, CreationFailureIsReported) {
    // A data directory below a plain file cannot be made.
    std::ofstream(home_ + "plainfile") << "x";
    setenv("QUENDEL_HOME", (home_ + "plainfile/sub").c_str(), 1);
    auto dm = OpenStore();
    EXPECT_FALSE(dm->IsOpen());
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0],
              "Failed to Rebuild Catalog (error code = 001 , error msg = Please install the "
              "ActiveX Data Object(ADO) before using Quendel!");
}

TEST_F(StoreTest, AFileLeftInWalModeReturnsToTheRollbackJournal) {
    ASSERT_TRUE(dm_->ExecSql("PRAGMA journal_mode=WAL"));
    dm_.reset();
    auto dm = OpenStore();
    auto mode = dm->OpenQuery("pragma journal_mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->AsText("journal_mode"), "delete");
    EXPECT_FALSE(std::filesystem::exists(home_ + "coredata.dl_-wal"));
}

TEST_F(StoreTest, DamagedFileIsOpenedAndItsErrorsReported) {
    dm_.reset();
    std::filesystem::remove(home_ + "coredata.dl_");
    std::filesystem::remove(home_ + "coredata.dl_-wal");
    std::filesystem::remove(home_ + "coredata.dl_-shm");
    std::ofstream(home_ + "coredata.dl_") << std::string(4096, 'z');
    auto dm = OpenStore();
    EXPECT_FALSE(dm->Created());
    EXPECT_FALSE(dm->OpenQuery("select * from jobres"));
    ASSERT_FALSE(errors_.empty());
    EXPECT_EQ(errors_.back(), "file is not a database");
}

// Manager and agents use one file at once: one process writes run records in a loop while
// another reads the job lists (and saves a job now and then). Neither may fail.
TEST_F(StoreTest, TwoProcessesShareTheFile) {
    SQLJOB_PARAM job;
    InitBackupJob(job);
    int32_t id = 0;
    ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, false)) << JoinedErrors();
    dm_.reset();

    constexpr int kRounds = 200;
    auto child = [&](bool writer) -> pid_t {
        pid_t pid = fork();
        if (pid != 0) return pid;
        Tdm dm;
        int failures = 0;
        dm.SetErrorSink([&](const std::string& text) {
            ++failures;
            std::fprintf(stderr, "%s: %s\n", writer ? "writer" : "reader", text.c_str());
        });
        if (!dm.DataModuleCreate()) _exit(2);
        SQLJOB_PARAM record;
        InitBackupJob(record);
        record.databasename = "Sales";
        record.status = kStatusSucceeded;
        for (int i = 0; i < kRounds; ++i) {
            if (writer) {
                record.backupset = "/backups/Sales_" + std::to_string(i) + ".bk";
                record.lastruntime = record.lastendtime = Now();
                if (!AddRunRecord(dm, record)) ++failures;
            } else {
                std::vector<std::string> names;
                if (!ListJobNames(dm, kBackupJob, &names) || names.size() != 1) ++failures;
                if (!QueryBackupSets(dm, "Sales")) ++failures;
                int32_t jobId = 0;
                if (i % 10 == 0 && !SaveBackupJob(dm, record, &jobId, false)) ++failures;
            }
        }
        _exit(failures == 0 ? 0 : 1);
    };
    pid_t writer = child(true);
    pid_t reader = child(false);
    ASSERT_GT(writer, 0);
    ASSERT_GT(reader, 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;

    auto dm = OpenStore();
    auto q = dm->OpenQuery("select count(*) as n from job");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->AsInt("n"), kRounds);
}

// Two programs starting at once in an empty data directory both end up on one complete file.
TEST_F(StoreTest, SimultaneousFirstStarts) {
    dm_.reset();
    std::filesystem::remove(home_ + "coredata.dl_");
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("QUENDEL_HOME", (home_ + "fresh").c_str(), 1);
            Tdm dm;
            int failures = 0;
            dm.SetErrorSink([&](const std::string& text) {
                ++failures;
                std::fprintf(stderr, "%s\n", text.c_str());
            });
            if (!dm.DataModuleCreate()) _exit(2);
            auto q = dm.OpenQuery("select count(*) as n from dbver");
            _exit(failures == 0 && q && q->AsInt("n") == 1 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace
}  // namespace quendel
