#include <cstring>

#include "StoreTestUtil.h"
#include "core/Aes.h"
#include "jobstore/JobColumns.h"
#include "jobstore/JobStore.h"
#include "jobstore/KeyText.h"
#include "jobstore/RunRecords.h"
#include "jobstore/Settings.h"
#include "jobstore/SqlText.h"

namespace quendel {
namespace {

TDateTime At(int y, int mo, int d, int h, int mi, int s) {
    return EncodeDateTime({y, mo, d, h, mi, s, 0});
}

const std::string kPassword31 = "Abc'def ghi\"jkl-mno_pqr+stu/vw";  // 31 bytes with a quote

// A backup job with a distinct value in every stored field.
SQLJOB_PARAM FullBackupJob() {
    SQLJOB_PARAM job;
    InitBackupJob(job);
    job.jobname = "Nightly 'Sales' M\xC3\xBCller";
    job.backuplevel = kDifferentialBackup;
    job.databasename = "Sales'DB";
    job.logicalnamelist = {"Sales_Data", "Sales_Log"};
    job.souredbfilelist = {"/var/sql/Sales's data.mdf", "/var/sql/Sales_log.ldf"};
    job.destdbfilelist = {"", "/x/y z.ldf"};
    job.localmachine = false;
    job.destdir = "/backups/d\xC3\xA9j\xC3\xA0 vu/";
    job.remotehost = "depot.example";
    job.port = 8055;
    job.username = "O'Neil";
    job.password = "p'w d";
    job.lastruntime = At(2026, 12, 1, 23, 59, 58);
    job.lastendtime = At(2026, 12, 2, 0, 1, 2);
    job.autodelete = false;
    job.keepdays = 14;
    job.compress = true;
    job.compresslevel = 9;
    job.encrypt = true;
    job.encrypttype = 1;
    job.encryptbits = 2;
    EXPECT_TRUE(EncodeKeyText(kPassword31, &job.encryptpwd));
    job.status = kStatusSucceeded;
    job.useemail = true;
    job.mailserver = "smtp.example";
    job.mailport = 587;
    job.mailaccount = "ops";
    job.mailpassword = "m'p";
    job.mailto = "a@example.com;b@example.com";
    job.mailcc = "c@example.com";
    job.mailsubject = "Backup of 'Sales' \xE4\xB8\xAD\xE6\x96\x87";
    job.mailattachlog = true;
    job.mailsender = "quendel@example.com";
    job.backupset = "/backups/Sales_2026_12_01_23_59_58.bk";
    return job;
}

SQLJOB_PARAM FullRestoreJob() {
    SQLJOB_PARAM job;
    InitRestoreJob(job);
    job.jobname = "Restore 'Sales'";
    job.databasename = "Sales'DB";
    job.logicalnamelist = {"Sales_Data", "Sales_Log"};
    job.souredbfilelist = {"/var/sql/a.mdf", "/var/sql/a.ldf"};
    job.destdbfilelist = {"/restore/a'.mdf", "/restore/a'.ldf"};
    job.localmachine = true;
    job.remotehost = "127.0.0.1";
    job.port = 8054;
    job.username = "Admin";
    job.password = "604604";
    job.lastruntime = At(2025, 1, 2, 3, 4, 5);
    job.lastendtime = At(2025, 1, 2, 3, 6, 7);
    job.status = kStatusCanceled;
    job.newdbfilelocation = true;
    job.changedbname = true;
    job.newdbname = "Sales copy '2'";
    job.withreplace = true;
    job.useemail = true;
    job.mailserver = "smtp";
    job.mailport = 2525;
    job.mailaccount = "u";
    job.mailpassword = "p";
    job.mailto = "t";
    job.mailcc = "c";
    job.mailsubject = "<default>";
    job.mailattachlog = true;
    job.mailsender = "s";
    return job;
}

void ExpectCommonEqual(const SQLJOB_PARAM& a, const SQLJOB_PARAM& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.jobtype, b.jobtype);
    EXPECT_EQ(a.jobname, b.jobname);
    EXPECT_EQ(a.databasename, b.databasename);
    EXPECT_EQ(a.logicalnamelist, b.logicalnamelist);
    EXPECT_EQ(a.souredbfilelist, b.souredbfilelist);
    EXPECT_EQ(a.destdbfilelist, b.destdbfilelist);
    EXPECT_EQ(a.localmachine, b.localmachine);
    EXPECT_EQ(a.remotehost, b.remotehost);
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.username, b.username);
    EXPECT_EQ(a.password, b.password);
    EXPECT_EQ(SqlDateText(a.lastruntime), SqlDateText(b.lastruntime));
    EXPECT_EQ(SqlDateText(a.lastendtime), SqlDateText(b.lastendtime));
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.useemail, b.useemail);
    EXPECT_EQ(a.mailserver, b.mailserver);
    EXPECT_EQ(a.mailport, b.mailport);
    EXPECT_EQ(a.mailaccount, b.mailaccount);
    EXPECT_EQ(a.mailpassword, b.mailpassword);
    EXPECT_EQ(a.mailto, b.mailto);
    EXPECT_EQ(a.mailcc, b.mailcc);
    EXPECT_EQ(a.mailsubject, b.mailsubject);
    EXPECT_EQ(a.mailattachlog, b.mailattachlog);
    EXPECT_EQ(a.mailsender, b.mailsender);
}

void ExpectBackupEqual(const SQLJOB_PARAM& a, const SQLJOB_PARAM& b) {
    ExpectCommonEqual(a, b);
    EXPECT_EQ(a.backuplevel, b.backuplevel);
    EXPECT_EQ(a.destdir, b.destdir);
    EXPECT_EQ(a.autodelete, b.autodelete);
    EXPECT_EQ(a.keepdays, b.keepdays);
    EXPECT_EQ(a.compress, b.compress);
    EXPECT_EQ(a.compresslevel, b.compresslevel);
    EXPECT_EQ(a.encrypt, b.encrypt);
    EXPECT_EQ(a.encrypttype, b.encrypttype);
    EXPECT_EQ(a.encryptbits, b.encryptbits);
}

void ExpectRestoreEqual(const SQLJOB_PARAM& a, const SQLJOB_PARAM& b) {
    ExpectCommonEqual(a, b);
    EXPECT_EQ(a.newdbfilelocation, b.newdbfilelocation);
    EXPECT_EQ(a.changedbname, b.changedbname);
    EXPECT_EQ(a.newdbname, b.newdbname);
    EXPECT_EQ(a.withreplace, b.withreplace);
}

int RowCount(Tdm& dm, const std::string& where) {
    auto q = dm.OpenQuery("select count(*) as n from jobres " + where);
    return q ? q->AsInt("n") : -1;
}

TEST_F(StoreTest, BackupJobSurvivesSaveAndLoad) {
    SQLJOB_PARAM job = FullBackupJob();
    int32_t id = 0;
    ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, false)) << JoinedErrors();
    EXPECT_EQ(id, JobIdOfName(job.jobname));
    EXPECT_EQ(job.id, id);

    SQLJOB_PARAM loaded;
    ASSERT_TRUE(LoadBackupJob(*dm_, loaded, job.jobname)) << JoinedErrors();
    ExpectBackupEqual(loaded, job);
    EXPECT_EQ(loaded.encryptpwd, job.encryptpwd);  // the stored key text, unchanged
    EXPECT_EQ(loaded.backupset, "");               // no load reads it back
    // A backup row never holds the restore columns.
    EXPECT_FALSE(loaded.withreplace);
    EXPECT_EQ(loaded.newdbname, "");

    // The agent's load decodes the key text; its save writes the same key text back.
    SQLJOB_PARAM agent;
    ASSERT_TRUE(LoadJob(*dm_, agent, job.jobname));
    ExpectBackupEqual(agent, job);
    EXPECT_EQ(agent.encryptpwd, kPassword31);
    EXPECT_FALSE(agent.changedbname);
    EXPECT_EQ(agent.backupset, "");  // no load reads it back
    agent.status = kStatusFailed;
    agent.backupset = "/backups/Sales_2026_12_14_01_00_00.bk";
    ASSERT_TRUE(SaveRunJob(*dm_, agent)) << JoinedErrors();
    EXPECT_EQ(agent.encryptpwd, kPassword31);
    auto row = dm_->OpenQuery(SqlFormat("select * from jobres where id=%d", id));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->AsText("encryptpwd"), job.encryptpwd);
    EXPECT_EQ(row->AsInt("status"), kStatusFailed);
    EXPECT_EQ(row->AsText("backupset"), agent.backupset);
    EXPECT_EQ(RowCount(*dm_, ""), 1);
}

// The codec lives in the column compresslevel: zlib levels as they always were, zstd levels
// above 100. Records written before zstd keep meaning a zlib level, whatever they hold.
TEST_F(StoreTest, CodecAndLevelSurviveSaveAndLoadAndOldRecordsMeanZlib) {
    struct Case {
        int32_t codec;
        int32_t level;
        int32_t stored;
    } cases[] = {
        {kCodecZlib, 0, 0}, {kCodecZlib, 6, 6}, {kCodecZlib, 9, 9},
        {kCodecZstd, 1, 101}, {kCodecZstd, 3, 103}, {kCodecZstd, 19, 119},
    };
    for (const Case& c : cases) {
        SQLJOB_PARAM job = FullBackupJob();
        job.codec = c.codec;
        job.compresslevel = c.level;
        int32_t id = 0;
        ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, true)) << JoinedErrors();
        auto row = dm_->OpenQuery(SqlFormat("select compresslevel from jobres where id=%d", id));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->AsInt("compresslevel"), c.stored);
        for (bool agent : {false, true}) {
            SQLJOB_PARAM loaded;
            ASSERT_TRUE(agent ? LoadJob(*dm_, loaded, job.jobname)
                              : LoadBackupJob(*dm_, loaded, job.jobname));
            EXPECT_EQ(loaded.codec, c.codec) << c.stored;
            EXPECT_EQ(loaded.compresslevel, c.level) << c.stored;
        }
    }
    // What a record may hold from before: every value outside 101-119 is a zlib level.
    for (int32_t old : {0, 6, 9, 10, 100, 120, -1}) {
        SQLJOB_PARAM job;
        LoadCompressLevel(old, job);
        EXPECT_EQ(job.codec, kCodecZlib) << old;
        EXPECT_EQ(job.compresslevel, old);
        EXPECT_EQ(StoredCompressLevel(job), old);
    }
}

// The log level and the choice to fail without a chain: saved and loaded; a store made before
// the column gets it when opened, and its records read as falling back to a full backup.
TEST_F(StoreTest, LogLevelAndChainChoiceSurviveSaveAndLoadAndOldStoresGetTheColumn) {
    for (int32_t level : {kFullBackup, kDifferentialBackup, kLogBackup}) {
        for (bool fail : {false, true}) {
            SQLJOB_PARAM job = FullBackupJob();
            job.backuplevel = level;
            job.failwithoutchain = fail;
            int32_t id = 0;
            ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, true)) << JoinedErrors();
            auto row = dm_->OpenQuery(SqlFormat("select backuplevel from jobres where id=%d", id));
            ASSERT_TRUE(row);
            EXPECT_EQ(row->AsInt("backuplevel"), level);
            for (bool agent : {false, true}) {
                SQLJOB_PARAM loaded;
                ASSERT_TRUE(agent ? LoadJob(*dm_, loaded, job.jobname)
                                  : LoadBackupJob(*dm_, loaded, job.jobname));
                EXPECT_EQ(loaded.backuplevel, level);
                EXPECT_EQ(loaded.failwithoutchain, fail);
            }
        }
    }
    // A store of an earlier version: no column, a record that never had it.
    ASSERT_TRUE(dm_->ExecSql("alter table jobres drop column failwithoutchain"));
    ASSERT_TRUE(dm_->ExecSql("update jobres set backuplevel=1"));
    dm_.reset();
    dm_ = OpenStore();
    EXPECT_TRUE(errors_.empty()) << JoinedErrors();
    auto columns = dm_->OpenQuery("select failwithoutchain from jobres");
    ASSERT_TRUE(columns);
    SQLJOB_PARAM loaded;
    ASSERT_TRUE(LoadJob(*dm_, loaded, FullBackupJob().jobname));
    EXPECT_EQ(loaded.backuplevel, kDifferentialBackup);
    EXPECT_FALSE(loaded.failwithoutchain);
    SQLJOB_PARAM job = FullBackupJob();
    job.failwithoutchain = true;
    int32_t id = 0;
    ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, false)) << JoinedErrors();
    // Opened again: nothing to add.
    dm_.reset();
    dm_ = OpenStore();
    EXPECT_EQ(dm_->StatementCount(), 0);
    EXPECT_TRUE(errors_.empty()) << JoinedErrors();
}

// A drill job keeps its own fields, the agent loads it like any job, and a run record keeps the
// drill's outcome and a backup's set digest; a store made before gets the columns when opened.
TEST_F(StoreTest, DrillJobsAndSetDigestsSurviveSaveAndLoadAndOldStoresGetTheColumns) {
    SQLJOB_PARAM drill;
    InitDrillJob(drill);
    drill.jobname = "Drill 'Sales'";
    drill.databasename = "Sales'DB";
    drill.drilljob = "Nightly 'Sales'";
    drill.drillpoint = "2026-12-01 10:11:12.345";
    drill.drillinstance = "host=127.0.0.1;port=1433";
    drill.drillscratch = "/srv/drill scratch/";
    drill.drillmaxmb = 20480;
    drill.drillkeep = true;
    drill.drillrequirepass = true;
    drill.useemail = true;
    drill.mailto = "dba@example.com";
    int32_t id = 0;
    ASSERT_TRUE(SaveDrillJob(*dm_, drill, &id, false)) << JoinedErrors();
    EXPECT_EQ(id, JobIdOfName(drill.jobname));
    for (int how = 0; how < 2; ++how) {
        SQLJOB_PARAM loaded;
        ASSERT_TRUE(how == 0 ? LoadDrillJob(*dm_, loaded, drill.jobname)
                             : LoadJob(*dm_, loaded, drill.jobname));
        EXPECT_EQ(loaded.jobtype, kDrillJob);
        EXPECT_EQ(loaded.databasename, drill.databasename);
        EXPECT_EQ(loaded.drilljob, drill.drilljob);
        EXPECT_EQ(loaded.drillpoint, drill.drillpoint);
        EXPECT_EQ(loaded.drillinstance, drill.drillinstance);
        EXPECT_EQ(loaded.drillscratch, drill.drillscratch);
        EXPECT_EQ(loaded.drillmaxmb, 20480);
        EXPECT_TRUE(loaded.drillkeep);
        EXPECT_TRUE(loaded.drillrequirepass);
        EXPECT_EQ(loaded.mailto, drill.mailto);
        EXPECT_EQ(loaded.status, how == 0 ? kStatusNewJob : kStatusSkipped);
        // The agent saves it back after a run as a drill row.
        loaded.status = kStatusSkipped;
        ASSERT_TRUE(SaveRunJob(*dm_, loaded)) << JoinedErrors();
    }
    SQLJOB_PARAM again;
    ASSERT_TRUE(LoadDrillJob(*dm_, again, drill.jobname));
    EXPECT_EQ(again.status, kStatusSkipped);
    EXPECT_EQ(StatusText(kStatusSkipped), "Skipped");
    EXPECT_STREQ(JobTypeWord(kDrillJob), "drill");
    // Neither a backup nor a restore job of that name.
    SQLJOB_PARAM other;
    EXPECT_FALSE(LoadBackupJob(*dm_, other, drill.jobname));
    EXPECT_FALSE(LoadRestoreJob(*dm_, other, drill.jobname));

    again.drillresult = R"({"verdict":"PASS","restore_seconds":1.5})";
    ASSERT_TRUE(AddRunRecord(*dm_, again)) << JoinedErrors();
    SQLJOB_PARAM backup = FullBackupJob();
    backup.setsize = int64_t{5} << 32;
    backup.setsha256 = std::string(64, 'a');
    ASSERT_TRUE(AddRunRecord(*dm_, backup)) << JoinedErrors();
    auto rows = dm_->OpenQuery("select * from job order by id");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->AsText("drillresult"), again.drillresult);
    EXPECT_EQ(rows->AsText("drilljob"), drill.drilljob);
    rows->Next();
    EXPECT_EQ(rows->AsInteger("setsize"), int64_t{5} << 32);
    EXPECT_EQ(rows->AsText("setsha256"), backup.setsha256);

    // A store of an earlier version gets every new column when opened.
    for (const char* column : {"setsize", "setsha256", "drillresult", "drilljob"})
        ASSERT_TRUE(dm_->ExecSql(std::string("alter table job drop column ") + column));
    ASSERT_TRUE(dm_->ExecSql("alter table jobres drop column drillmaxmb"));
    dm_.reset();
    dm_ = OpenStore();
    EXPECT_TRUE(errors_.empty()) << JoinedErrors();
    ASSERT_TRUE(AddRunRecord(*dm_, backup)) << JoinedErrors();
    SQLJOB_PARAM old;
    ASSERT_TRUE(LoadDrillJob(*dm_, old, drill.jobname));
    EXPECT_EQ(old.drillmaxmb, 0);
}

TEST(JobParam, CodecWordsLevelsAndDefaults) {
    int32_t codec = -1;
    EXPECT_TRUE(CodecOfWord("zstd", &codec));
    EXPECT_EQ(codec, kCodecZstd);
    EXPECT_TRUE(CodecOfWord("zlib", &codec));
    EXPECT_EQ(codec, kCodecZlib);
    EXPECT_FALSE(CodecOfWord("ZSTD", &codec));
    EXPECT_FALSE(CodecOfWord("", &codec));
    EXPECT_EQ(CodecWord(kCodecZstd), "zstd");
    EXPECT_EQ(CodecWord(kCodecZlib), "zlib");
    SQLJOB_PARAM job;
    InitBackupJob(job);
    EXPECT_EQ(job.codec, kCodecZlib);  // what a record without a codec means
    EXPECT_EQ(job.compresslevel, 6);
    SetJobCodec(job, kCodecZstd);
    EXPECT_EQ(job.codec, kCodecZstd);
    EXPECT_EQ(job.compresslevel, 3);
    EXPECT_EQ(MinCompressLevel(kCodecZstd), 1);
    EXPECT_EQ(MaxCompressLevel(kCodecZstd), 19);
    EXPECT_EQ(MinCompressLevel(kCodecZlib), 0);
    EXPECT_EQ(MaxCompressLevel(kCodecZlib), 9);
}

// A long password's key text lives only as long as a job names it: a changed password and a
// deleted job leave no key text behind.
TEST_F(StoreTest, LongKeyTextsGoWithTheirPasswordAndTheirJob) {
    auto keyTexts = [this] {
        auto q = dm_->OpenQuery("select count(*) as n from jobkey");
        return q ? q->AsInt("n") : -1;
    };
    SQLJOB_PARAM job;
    InitBackupJob(job);
    job.encrypt = true;
    int32_t id = 0;
    for (char c : {'a', 'b', 'c'}) {
        ASSERT_TRUE(EncodeKeyText(std::string(200, c), &job.encryptpwd));
        ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, false)) << JoinedErrors();
        EXPECT_EQ(keyTexts(), 1) << c;
    }
    SQLJOB_PARAM other = job;
    other.jobname = "Other";
    ASSERT_TRUE(EncodeKeyText(std::string(300, 'o'), &other.encryptpwd));
    int32_t otherId = 0;
    ASSERT_TRUE(SaveBackupJob(*dm_, other, &otherId, false)) << JoinedErrors();
    EXPECT_EQ(keyTexts(), 2);
    // A short password needs no key text of its own.
    ASSERT_TRUE(EncodeKeyText("short", &job.encryptpwd));
    ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, true)) << JoinedErrors();
    EXPECT_EQ(keyTexts(), 1);
    ASSERT_TRUE(DeleteJob(*dm_, otherId)) << JoinedErrors();
    EXPECT_EQ(keyTexts(), 0);
}

TEST_F(StoreTest, AgentSaveKeepsAnEmptyKeyText) {
    SQLJOB_PARAM job;
    InitBackupJob(job);
    int32_t id = 0;
    ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, false));
    SQLJOB_PARAM agent;
    ASSERT_TRUE(LoadJob(*dm_, agent, "New Backup"));
    EXPECT_EQ(agent.encryptpwd, "");
    ASSERT_TRUE(SaveRunJob(*dm_, agent));
    SQLJOB_PARAM loaded;
    ASSERT_TRUE(LoadBackupJob(*dm_, loaded, "New Backup"));
    EXPECT_EQ(loaded.encryptpwd, "");
    // A password the key text cannot hold is refused, the row unchanged.
    agent.encryptpwd = std::string(1025, 'p');
    agent.status = kStatusFailed;
    EXPECT_FALSE(SaveRunJob(*dm_, agent));
    EXPECT_EQ(errors_.back(), "The encryption password is longer than 1024 bytes.");
    ASSERT_TRUE(LoadBackupJob(*dm_, loaded, "New Backup"));
    EXPECT_EQ(loaded.status, kStatusNewJob);
    // A long one is kept whole beside the row, which names it; a run saves it again unchanged.
    agent.encryptpwd = std::string(1024, 'p');
    ASSERT_TRUE(SaveRunJob(*dm_, agent)) << JoinedErrors();
    ASSERT_TRUE(LoadBackupJob(*dm_, loaded, "New Backup"));
    EXPECT_TRUE(IsLongKeyText(loaded.encryptpwd));
    EXPECT_EQ(DecodeKeyText(loaded.encryptpwd), std::string(1024, 'p'));
    auto row = dm_->OpenQuery("select encryptpwd from jobres where jobname='New Backup'");
    ASSERT_TRUE(row);
    const std::string ref = row->AsText("encryptpwd");
    EXPECT_EQ(ref.substr(0, 1), "@");
    SQLJOB_PARAM again;
    ASSERT_TRUE(LoadJob(*dm_, again, "New Backup"));
    EXPECT_EQ(again.encryptpwd, std::string(1024, 'p'));
    EXPECT_EQ(again.encryptkeytext, ref);
    ASSERT_TRUE(SaveRunJob(*dm_, again));
    // The manager's save of what it loaded names the same row.
    ASSERT_TRUE(LoadBackupJob(*dm_, loaded, "New Backup"));
    id = loaded.id;
    ASSERT_TRUE(SaveBackupJob(*dm_, loaded, &id, true));
    row = dm_->OpenQuery("select encryptpwd from jobres where jobname='New Backup'");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->AsText("encryptpwd"), ref);
}

TEST_F(StoreTest, RestoreJobSurvivesSaveAndLoad) {
    SQLJOB_PARAM job = FullRestoreJob();
    int32_t id = 0;
    ASSERT_TRUE(SaveRestoreJob(*dm_, job, &id, false)) << JoinedErrors();
    SQLJOB_PARAM loaded;
    ASSERT_TRUE(LoadRestoreJob(*dm_, loaded, job.jobname));
    ExpectRestoreEqual(loaded, job);

    // Not a backup job; the agent's load gives zero compression and encryption settings.
    SQLJOB_PARAM other;
    EXPECT_FALSE(LoadBackupJob(*dm_, other, job.jobname));
    SQLJOB_PARAM agent;
    ASSERT_TRUE(LoadJob(*dm_, agent, job.jobname));
    ExpectRestoreEqual(agent, job);
    EXPECT_FALSE(agent.compress);
    EXPECT_EQ(agent.compresslevel, 0);
    EXPECT_FALSE(agent.encrypt);
    EXPECT_EQ(agent.encrypttype, 0);
    EXPECT_EQ(agent.encryptpwd, "");
    EXPECT_EQ(agent.destdir, "");
    EXPECT_FALSE(agent.autodelete);
}

// Every column a job or run record is saved and loaded through is in the table that holds it.
TEST_F(StoreTest, EveryJobColumnIsInItsTable) {
    struct Case {
        const char* table;
        unsigned uses;
    } cases[] = {
        {"jobres", kBackupJobColumn | kRestoreJobColumn},
        {"job", kRunRecordColumn},
    };
    for (const Case& k : cases) {
        auto q = dm_->OpenQuery(std::string("select * from ") + k.table);
        ASSERT_TRUE(q) << JoinedErrors();
        const std::vector<std::string> names = JobColumnNames(k.uses);
        EXPECT_FALSE(names.empty());
        for (const std::string& name : names)
            EXPECT_GE(q->ColumnIndex(name), 0) << k.table << "." << name;
    }
}

TEST_F(StoreTest, QuotesNeverChangeAStatement) {
    SQLJOB_PARAM job;
    InitBackupJob(job);
    job.jobname = "a";
    int32_t id = 0;
    ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, false));
    SQLJOB_PARAM loaded;
    EXPECT_FALSE(LoadBackupJob(*dm_, loaded, "x' or '1'='1"));
    EXPECT_FALSE(LoadJob(*dm_, loaded, "x' or jobtype=0 or 'a'='"));
    job.jobname = "b'); delete from jobres; --";
    ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, false)) << JoinedErrors();
    EXPECT_EQ(RowCount(*dm_, ""), 2);
    ASSERT_TRUE(LoadBackupJob(*dm_, loaded, job.jobname));
    EXPECT_EQ(loaded.id, JobIdOfName(job.jobname));
}

TEST_F(StoreTest, NewBackupIdAndKeepIdSaves) {
    SQLJOB_PARAM job;
    InitBackupJob(job);
    int32_t id = 0;
    ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, false));
    EXPECT_EQ(id, -1507470996);  // A625D16C
    job.keepdays = 30;
    ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, true));
    EXPECT_EQ(RowCount(*dm_, ""), 1);

    // A renamed job keeps its first id and changes its name in place.
    job.jobname = "Weekly";
    ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, true));
    EXPECT_EQ(id, -1507470996);
    EXPECT_EQ(RowCount(*dm_, ""), 1);
    SQLJOB_PARAM loaded;
    ASSERT_TRUE(LoadBackupJob(*dm_, loaded, "Weekly"));
    EXPECT_EQ(loaded.id, -1507470996);
    EXPECT_EQ(loaded.keepdays, 30);
    EXPECT_FALSE(LoadBackupJob(*dm_, loaded, "New Backup"));
}

TEST_F(StoreTest, IdClashIsRefused) {
    SQLJOB_PARAM backup;
    InitBackupJob(backup);
    backup.jobname = "Nightly";
    backup.databasename = "Sales";
    int32_t id = 0;
    ASSERT_TRUE(SaveBackupJob(*dm_, backup, &id, false));

    // Same name, other type: same hash.
    SQLJOB_PARAM restore;
    InitRestoreJob(restore);
    restore.jobname = "Nightly";
    int32_t restoreId = 0;
    EXPECT_FALSE(SaveRestoreJob(*dm_, restore, &restoreId, false));
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0],
              "A job with the same id already exists: Nightly (backup job). Please choose another "
              "job name.");
    EXPECT_EQ(restoreId, 0);

    // Another name whose hash is taken (a row holding that id under another name).
    SQLJOB_PARAM other;
    InitBackupJob(other);
    other.jobname = "Other";
    ASSERT_TRUE(dm_->ExecSql(SqlFormat("update jobres set id=%d", JobIdOfName("Other"))));
    int32_t otherId = 0;
    EXPECT_FALSE(SaveBackupJob(*dm_, other, &otherId, false));

    SQLJOB_PARAM loaded;
    ASSERT_TRUE(LoadBackupJob(*dm_, loaded, "Nightly"));
    EXPECT_EQ(loaded.databasename, "Sales");
    EXPECT_EQ(RowCount(*dm_, ""), 1);

    // The same job saved as new again simply updates its row.
    backup.databasename = "Sales2";
    ASSERT_TRUE(dm_->ExecSql(SqlFormat("update jobres set id=%d", JobIdOfName("Nightly"))));
    ASSERT_TRUE(SaveBackupJob(*dm_, backup, &id, false));
    EXPECT_EQ(RowCount(*dm_, ""), 1);
}

TEST_F(StoreTest, TextLimitsCountCharacters) {
    SQLJOB_PARAM job;
    InitBackupJob(job);
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "\xC3\xA4";  // 50 letters, 100 bytes
    job.jobname = fifty;
    int32_t id = 0;
    ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, false)) << JoinedErrors();
    job.jobname = fifty + "x";
    EXPECT_FALSE(SaveBackupJob(*dm_, job, &id, false));
    EXPECT_NE(JoinedErrors().find("CHECK constraint failed"), std::string::npos);
}

TEST_F(StoreTest, VeryLongFileListsReachTheStatementLimit) {
    SQLJOB_PARAM job;
    InitBackupJob(job);
    int32_t id = 0;
    ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, false));
    for (int i = 0; i < 200; ++i) job.souredbfilelist.push_back(std::string(60, 'f'));
    EXPECT_FALSE(SaveBackupJob(*dm_, job, &id, true));
    EXPECT_NE(JoinedErrors().find("SQL text too long"), std::string::npos);
    SQLJOB_PARAM loaded;
    ASSERT_TRUE(LoadBackupJob(*dm_, loaded, "New Backup"));
    EXPECT_TRUE(loaded.souredbfilelist.empty());  // the row is unchanged
}

TEST_F(StoreTest, JobListsAndDelete) {
    SQLJOB_PARAM job;
    for (const char* name : {"b1", "b2"}) {
        InitBackupJob(job);
        job.jobname = name;
        int32_t id = 0;
        ASSERT_TRUE(SaveBackupJob(*dm_, job, &id, false));
    }
    InitRestoreJob(job);
    int32_t restoreId = 0;
    ASSERT_TRUE(SaveRestoreJob(*dm_, job, &restoreId, false));
    std::vector<std::string> names;
    ASSERT_TRUE(ListJobNames(*dm_, kBackupJob, &names));
    EXPECT_EQ(names, (std::vector<std::string>{"b1", "b2"}));
    ASSERT_TRUE(ListJobNames(*dm_, kRestoreJob, &names));
    EXPECT_EQ(names, (std::vector<std::string>{"New Restore"}));
    ASSERT_TRUE(DeleteJob(*dm_, JobIdOfName("b1")));
    ASSERT_TRUE(ListJobNames(*dm_, kBackupJob, &names));
    EXPECT_EQ(names, (std::vector<std::string>{"b2"}));
}

TEST(JobParam, Defaults) {
    SQLJOB_PARAM job;
    job.jobname = "old";
    job.withreplace = true;
    InitBackupJob(job);
    EXPECT_EQ(job.jobtype, 0);
    EXPECT_EQ(job.jobname, "New Backup");
    EXPECT_TRUE(job.localmachine);
    EXPECT_EQ(job.remotehost, "127.0.0.1");
    EXPECT_EQ(job.port, 8054);
    EXPECT_EQ(job.username, "Admin");
    EXPECT_EQ(job.password, "604604");
    EXPECT_EQ(job.status, 2);
    EXPECT_TRUE(job.autodelete);
    EXPECT_EQ(job.keepdays, 60);
    EXPECT_EQ(job.compresslevel, 6);
    EXPECT_EQ(job.encrypttype, 1);
    EXPECT_EQ(job.mailport, 25);
    EXPECT_EQ(job.mailsubject, "<default>");
    EXPECT_FALSE(job.withreplace);  // not set: the empty record's value

    InitRestoreJob(job);
    EXPECT_EQ(job.jobtype, 1);
    EXPECT_EQ(job.jobname, "New Restore");
    EXPECT_FALSE(job.autodelete);
    EXPECT_EQ(job.keepdays, 0);
    EXPECT_EQ(job.compresslevel, 0);
    EXPECT_EQ(job.encrypttype, 0);
    EXPECT_EQ(job.mailport, 25);
    EXPECT_EQ(job.status, 2);
}

TEST(JobParam, TextsAndIds) {
    EXPECT_EQ(LevelText(0), "Full Backup");
    EXPECT_EQ(LevelText(1), "Differential Backup");
    EXPECT_EQ(LevelText(2), "Log Backup");
    EXPECT_EQ(LevelText(3), "");
    EXPECT_STREQ(LevelWord(0), "full");
    EXPECT_STREQ(LevelWord(1), "diff");
    EXPECT_STREQ(LevelWord(2), "log");
    EXPECT_STREQ(LevelWord(3), "unknown");
    const std::pair<int, const char*> statuses[] = {
        {0, "Failed"},     {1, "Succeeded"},         {2, "New Job"},
        {3, "Running..."}, {-1, "Canceled by User"}, {4, "Skipped"},
        {5, ""},           {-2, ""}};
    for (const auto& [code, text] : statuses) EXPECT_EQ(StatusText(code), text) << code;
    EXPECT_EQ(JobIdOfName(""), 0);
    EXPECT_EQ(static_cast<uint32_t>(JobIdOfName("abc")), 0x3A06543Eu);
    EXPECT_EQ(static_cast<uint32_t>(JobIdOfName("123456789")), 0x889A9615u);
    EXPECT_NE(JobIdOfName("nightly"), JobIdOfName("Nightly"));
}

TEST(JobParam, ListsAreLinesEndingInCrLf) {
    EXPECT_EQ(ListText({"a", "", "b"}), "a\r\n\r\nb\r\n");
    EXPECT_EQ(ListText({}), "");
    const std::pair<const char*, TextList> cases[] = {
        {"", {}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\n\r\nb\r\n", {"a", "", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r\n", {"a", "b"}},
        {"\r\n", {""}},
    };
    for (const auto& [text, lines] : cases) EXPECT_EQ(SplitLines(text), lines) << text;
}

TEST_F(StoreTest, KeyTextRoundTripsAndRefusesLongPasswords) {
    // Up to 31 bytes the eight numbers, longer ones (up to 1024 bytes) the long form.
    const std::string passwords[] = {"", "a", "secret pass", kPassword31, "\xC3\xA4\xC3\xB6\xC3\xBC",
                                     std::string(31, 'z'), std::string(32, 'z'), std::string(47, 'y'),
                                     std::string(48, 'x'), std::string(1024, 'w')};
    for (const std::string& password : passwords) {
        std::string text;
        ASSERT_TRUE(EncodeKeyText(password, &text)) << password;
        EXPECT_EQ(IsLongKeyText(text), password.size() > kMaxKeyTextPassword) << text;
        EXPECT_EQ(DecodeKeyText(text), password) << text;
    }
    std::string text = "unchanged";
    EXPECT_FALSE(EncodeKeyText(std::string(1025, 'z'), &text));
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(DecodeKeyText("K2 "), "");
    EXPECT_EQ(DecodeKeyText("K2 0123"), "");
    EXPECT_EQ(DecodeKeyText("K2 " + std::string(32, 'g')), "");
    EXPECT_EQ(DecodeKeyText(""), "");
    EXPECT_EQ(DecodeKeyText("1 2 3 4 5 6 7"), "");
    EXPECT_EQ(DecodeKeyText("1 2 3 4 5 6 7 99999999999"), "");
}

TEST_F(StoreTest, KeyTextLayoutSwapsWordsFiveAndSix) {
    // AES-256 of the zero-padded password, words printed w0 w1 w2 w3 w4 w6 w5 w7.
    const std::string password = "layout";
    uint8_t buf[32] = {};
    std::memcpy(buf, password.data(), password.size());
    AesEcb aes;
    ASSERT_TRUE(aes.SetKey(DefaultKeyTextKey().data(), 256));
    ASSERT_TRUE(aes.Encrypt(buf, 32));
    uint32_t w[8];
    for (int i = 0; i < 8; ++i)
        w[i] = uint32_t(buf[i * 4]) | uint32_t(buf[i * 4 + 1]) << 8 |
               uint32_t(buf[i * 4 + 2]) << 16 | uint32_t(buf[i * 4 + 3]) << 24;
    std::string expected;
    for (int index : {0, 1, 2, 3, 4, 6, 5, 7})
        expected += (expected.empty() ? "" : " ") + std::to_string(w[index]);
    std::string text;
    ASSERT_TRUE(EncodeKeyText(password, DefaultKeyTextKey(), &text));
    EXPECT_EQ(text, expected);
}

TEST_F(StoreTest, KeyTextKeyComesFromTheSettings) {
    std::string withDefault;
    ASSERT_TRUE(EncodeKeyText("pw", &withDefault));
    AgentSettings settings;
    const std::string hex(64, 'a');
    ASSERT_TRUE(settings.SetKeyTextKey(hex));
    std::string withSetting;
    ASSERT_TRUE(EncodeKeyText("pw", &withSetting));
    EXPECT_NE(withSetting, withDefault);
    EXPECT_EQ(DecodeKeyText(withSetting), "pw");
    EXPECT_NE(DecodeKeyText(withSetting, DefaultKeyTextKey()), "pw");
    // A malformed key falls back to the built-in one.
    IniFile(settings.Path()).WriteString("security", "keytextkey", "xyz");
    EXPECT_EQ(DecodeKeyText(withDefault), "pw");
    EXPECT_FALSE(settings.SetKeyTextKey("12"));
}

}  // namespace
}  // namespace quendel
