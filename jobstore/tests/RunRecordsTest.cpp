#include <fstream>

#include "StoreTestUtil.h"
#include "core/Crc32.h"
#include "jobstore/FileSets.h"
#include "jobstore/RunRecords.h"
#include "jobstore/SqlText.h"

namespace quendel {
namespace {

TDateTime At(int y, int mo, int d, int h, int mi, int s) {
    return EncodeDateTime({y, mo, d, h, mi, s, 0});
}

SQLJOB_PARAM RunOf(const std::string& db, int level, TDateTime start, const std::string& set) {
    SQLJOB_PARAM job;
    InitBackupJob(job);
    job.jobname = "Nightly";
    job.databasename = db;
    job.backuplevel = level;
    job.destdir = "/backups/o'k";
    job.lastruntime = start;
    job.lastendtime = start + 1.0 / 24;
    job.status = kStatusSucceeded;
    job.backupset = set;
    job.compress = true;
    job.encrypt = true;
    job.encryptpwd = "1 2 3 4 5 6 7 8";
    job.logicalnamelist = {"a", "b"};
    return job;
}

TEST_F(StoreTest, RunRecordsAreWrittenAndFound) {
    ASSERT_TRUE(AddRunRecord(*dm_, RunOf("Sa'les", 0, At(2026, 1, 1, 1, 0, 0), "/b/full1.bk")));
    ASSERT_TRUE(AddRunRecord(*dm_, RunOf("Sa'les", 1, At(2026, 1, 2, 1, 0, 0), "/b/diff1.bk")));
    ASSERT_TRUE(AddRunRecord(*dm_, RunOf("Other", 0, At(2025, 6, 1, 1, 0, 0), "/b/o'1.bk")));
    ASSERT_TRUE(errors_.empty()) << JoinedErrors();

    auto full = QueryFullBackupRecords(*dm_, "Sa'les");
    ASSERT_TRUE(full);
    ASSERT_EQ(full->RecordCount(), 1);
    EXPECT_EQ(full->AsText("backupset"), "/b/full1.bk");
    EXPECT_EQ(full->AsText("destdir"), "/backups/o'k");
    EXPECT_EQ(full->AsText("logicalnamelist"), "a\r\nb\r\n");
    EXPECT_EQ(full->AsInt("status"), 1);
    // The compression and encryption columns are never written.
    EXPECT_TRUE(full->IsNull("compress"));
    EXPECT_TRUE(full->IsNull("encrypt"));
    EXPECT_TRUE(full->IsNull("encryptpwd"));

    std::vector<std::string> names;
    ASSERT_TRUE(ListBackedUpDatabases(*dm_, &names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Other", "Sa'les"}));

    auto sets = QueryBackupSets(*dm_, "Sa'les");
    ASSERT_TRUE(sets);
    ASSERT_EQ(sets->RecordCount(), 2);
    EXPECT_EQ(sets->AsText("backupset"), "/b/full1.bk");  // oldest first
    const int32_t diffId = (sets->Next(), sets->AsInt("id"));

    ASSERT_TRUE(UpdateRunRecordDestDir(*dm_, diffId, "/moved/'here'"));
    sets = QueryBackupSets(*dm_, "Sa'les");
    sets->Next();
    EXPECT_EQ(sets->AsText("destdir"), "/moved/'here'");

    ASSERT_TRUE(DeleteRunRecordsOfBackupSet(*dm_, "/b/o'1.bk"));
    ASSERT_TRUE(ListBackedUpDatabases(*dm_, &names));
    EXPECT_EQ(names, (std::vector<std::string>{"Sa'les"}));

    // Housekeeping removes what started before the cut-off.
    ASSERT_TRUE(PurgeRunRecords(*dm_, At(2026, 1, 2, 0, 0, 0)));
    sets = QueryBackupSets(*dm_, "Sa'les");
    ASSERT_EQ(sets->RecordCount(), 1);
    EXPECT_EQ(sets->AsText("backupset"), "/b/diff1.bk");
    full = QueryFullBackupRecords(*dm_, "Sa'les");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->RecordCount(), 0);
}

TEST_F(StoreTest, StoredLogsKeepTheFileBytes) {
    const std::string path = home_ + "run.log";
    const std::string bytes = std::string("line 'one'\r\n\0binary\xff", 20);
    std::ofstream(path, std::ios::binary) << bytes;

    EXPECT_FALSE(StoreRunLog(*dm_, "Nightly", 0, At(2026, 3, 1, 10, 0, 0), home_ + "none.log"));
    ASSERT_TRUE(StoreRunLog(*dm_, "Nightly", 0, At(2026, 3, 1, 10, 0, 0), path));
    ASSERT_TRUE(StoreRunLog(*dm_, "Nightly", 0, At(2026, 3, 2, 10, 0, 0), path));
    ASSERT_TRUE(StoreRunLog(*dm_, "It's restore", 1, At(2026, 3, 3, 10, 0, 0), path));
    ASSERT_TRUE(errors_.empty()) << JoinedErrors();

    EXPECT_EQ(StoredLogId(At(2026, 3, 1, 10, 0, 0)),
              static_cast<int32_t>(Crc32("2026-03-01 10:00:00")));
    std::vector<std::string> names;
    ASSERT_TRUE(ListLogJobNames(*dm_, true, &names));
    EXPECT_EQ(names, (std::vector<std::string>{"Nightly"}));  // once, however many logs
    ASSERT_TRUE(ListLogJobNames(*dm_, false, &names));
    EXPECT_EQ(names, (std::vector<std::string>{"It's restore"}));

    std::vector<STOREDLOG_ENTRY> entries;
    ASSERT_TRUE(ListStoredLogs(*dm_, "Nightly", &entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(SqlDateText(entries[0].logdate), "2026-03-02 10:00:00");  // newest first
    EXPECT_EQ(entries[0].id, StoredLogId(At(2026, 3, 2, 10, 0, 0)));

    std::string content;
    ASSERT_TRUE(ReadStoredLog(*dm_, entries[1].id, &content));
    EXPECT_EQ(content, bytes);
    EXPECT_FALSE(ReadStoredLog(*dm_, 12345, &content));

    ASSERT_TRUE(PurgeStoredLogs(*dm_, At(2026, 3, 2, 10, 0, 0)));
    ASSERT_TRUE(ListStoredLogs(*dm_, "Nightly", &entries));
    EXPECT_EQ(entries.size(), 1u);
}

TEST_F(StoreTest, FileSetsKeepQuotedStatements) {
    const std::string full =
        "RESTORE DATABASE [Sa'les] FROM PIPE='\\\\.\\pipe\\full' WITH NORECOVERY , MOVE "
        "'Sales_Data' TO '/data/it''s.mdf'";
    const std::string diff =
        "RESTORE DATABASE [Sa'les] FROM PIPE='\\\\.\\pipe\\diff' WITH RECOVERY";
    std::vector<FILESET_STEP> steps(2);
    steps[0].detail = full;
    steps[0].bkset = BackupSetPath("/b/o'k", "/old/place/full.bk");
    steps[0].extradata = kFileSetFull;
    steps[1].detail = diff;
    steps[1].bkset = BackupSetPath("/b/o'k/", "diff.bk");
    steps[1].extradata = kFileSetDiff;
    ASSERT_TRUE(WriteFileSets(*dm_, 77, steps)) << JoinedErrors();
    ASSERT_TRUE(WriteFileSets(*dm_, 78, {steps[0]}, true));

    // Stored with 0x01 in place of every quote.
    auto raw = dm_->OpenQuery("select detail from fileset where jobid=77 order by id");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->AsText("detail"), QuotesToMarks(full));
    EXPECT_EQ(raw->AsText("detail").find('\''), std::string::npos);

    std::vector<FILESET_STEP> read;
    ASSERT_TRUE(ReadFileSets(*dm_, 77, &read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].detail, full);
    EXPECT_EQ(read[0].bkset, "/b/o'k/full.bk");
    EXPECT_EQ(read[0].extradata, "full");
    EXPECT_EQ(read[0].jobid, 77);
    EXPECT_EQ(read[0].ntype, 0);
    EXPECT_EQ(read[1].detail, diff);
    EXPECT_EQ(read[1].bkset, "/b/o'k/diff.bk");
    EXPECT_EQ(read[1].extradata, "diff");
    EXPECT_LT(read[0].id, read[1].id);

    // Writing again replaces the steps as a whole; a full set alone is one row.
    ASSERT_TRUE(WriteFileSets(*dm_, 77, {steps[0]}, true));
    ASSERT_TRUE(ReadFileSets(*dm_, 77, &read));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].extradata, "full");
    ASSERT_TRUE(ReadFileSets(*dm_, 78, &read));
    EXPECT_EQ(read.size(), 1u);
}

TEST_F(StoreTest, FailedFileSetWriteKeepsTheOldSteps) {
    std::vector<FILESET_STEP> steps(1);
    steps[0].detail = "RESTORE 'x'";
    steps[0].extradata = kFileSetFull;
    ASSERT_TRUE(WriteFileSets(*dm_, 5, steps));
    std::vector<FILESET_STEP> huge(1);
    huge[0].detail = std::string(kMaxStatementText, 'q');
    EXPECT_FALSE(WriteFileSets(*dm_, 5, huge));
    std::vector<FILESET_STEP> read;
    ASSERT_TRUE(ReadFileSets(*dm_, 5, &read));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].detail, "RESTORE 'x'");
    // The connection is usable afterwards (no transaction left open).
    EXPECT_TRUE(WriteFileSets(*dm_, 6, steps));
}

TEST(FileSets, BackupSetPathAndMarks) {
    EXPECT_EQ(BackupSetPath("/b", "/x/y/set.bk"), "/b/set.bk");
    EXPECT_EQ(BackupSetPath("/b/", "set.bk"), "/b/set.bk");
    EXPECT_EQ(BackupSetPath("/b", "C:\\dir\\set.bk"), "/b/set.bk");
    EXPECT_EQ(QuotesToMarks("a'b''"),
              "a\x01"
              "b\x01\x01");
    EXPECT_EQ(MarksToQuotes("a\x01"
                            "b"),
              "a'b");
}

}  // namespace
}  // namespace quendel
