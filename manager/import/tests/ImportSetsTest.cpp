// Importing run records from backup set files, without a window.
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "ImportFixture.h"
#include "backupset/SetFormat.h"
#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "jobplan/ImportSets.h"
#include "s3/S3Client.h"
#include "testsupport/S3Server.h"

using namespace quendel;
using namespace quendel::manager;
using namespace quendel::manager::test;

namespace {

void Touch(const std::string& path, const std::string& content = "x") {
    std::ofstream(path, std::ios::binary) << content;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(ImportNames, DatabaseAndLevelComeFromTheFileName) {
    struct Case {
        const char* path;
        const char* database;
        int level;
    } cases[] = {
        {"/b/[Sales]_[full]_[2005_01_26_03_38_46].bk", "Sales", kFullBackup},
        {"/b/[Sales]_[diff]_[2005_01_27_03_38_46].bk", "Sales", kDifferentialBackup},
        {"/b/[Sales]_[log]_[2005_01_27_03_45_00].bk", "Sales", kLogBackup},
        {"/b/[Sales]_[LOG]_[2005_01_27_03_45_00].BK", "Sales", kLogBackup},
        {"/b/[log]_[diff]_[2005_01_27_03_45_00].bk", "log", kDifferentialBackup},
        {"/b/[My.Db]_[FULL]_[2005_01_27_03_38_46].BK", "My.Db", kFullBackup},
        {"/b/[a b]_[Full].bk", "a b", kFullBackup},
        {"/b/nobracket.bk", "", kDifferentialBackup},
        {"/b/x]y_[full].bk", "", kFullBackup},
        {"/b/[full].bk", "full", kFullBackup},
        {"/b/[Sales_[full]_x", "Sales_[full", kFullBackup},  // no extension: the whole name
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.database, DatabaseNameOfSetFile(c.path)) << c.path;
        EXPECT_EQ(c.level, BackupLevelOfSetFile(c.path)) << c.path;
    }
}

TEST(ImportNames, FileListStatementQuotesThePath) {
    EXPECT_EQ("restore filelistonly from disk='/b/[S]_[full].bk'",
              FileListOnlyStatement("/b/[S]_[full].bk"));
    EXPECT_EQ("restore filelistonly from disk='/b/o''neil/x.bk'' --'",
              FileListOnlyStatement("/b/o'neil/x.bk' --"));
}

TEST_F(ImportFixture, ListingTakesBkFilesOfAnyCaseAndAppends) {
    // A set's manifest beside it ("<set>.sha256") is no set.
    for (const char* name :
         {"a.bk", "B.BK", "c.Bk", "d.bak", "e.bk.txt", "bk", "f.bk", "a.bk.sha256"})
        Touch(sets_ + name);
    ASSERT_EQ(0, mkdir((sets_ + "x.bk").c_str(), 0700));
    Touch(sets_ + "x.bk/inner.bk");
    ASSERT_EQ(0, symlink((sets_ + "x.bk").c_str(), (sets_ + "link.bk").c_str()));

    std::vector<std::string> list = {"/earlier/one.bk"};
    ASSERT_TRUE(AppendBackupSetFiles(sets_, &list));
    EXPECT_EQ((std::vector<std::string>{"/earlier/one.bk", sets_ + "B.BK", sets_ + "a.bk",
                                        sets_ + "c.Bk", sets_ + "f.bk"}),
              list);
    // Without the trailing slash the same paths; a second listing appends again.
    ASSERT_TRUE(AppendBackupSetFiles(sets_.substr(0, sets_.size() - 1), &list));
    EXPECT_EQ(9u, list.size());
    EXPECT_EQ(sets_ + "B.BK", list[5]);

    EXPECT_FALSE(AppendBackupSetFiles(dir_ + "/missing", &list));
    EXPECT_EQ(9u, list.size());
}

TEST_F(ImportFixture, HeaderNamesAreReadOnlyFromASoundHeader) {
    // Both set formats keep the names at the same place.
    const std::string older = sets_ + "format1.bk";
    WriteSet(older, {"Old_Data", "Old_Log"}, "page data", 1);
    TextList names;
    ASSERT_TRUE(ReadSetHeaderNames(older, &names));
    EXPECT_EQ((TextList{"Old_Data", "Old_Log"}), names);

    const std::string good = sets_ + "good.bk";
    WriteSet(good, {"Sales_Data", "Sales_Log"});
    ASSERT_TRUE(ReadSetHeaderNames(good, &names));
    EXPECT_EQ((TextList{"Sales_Data", "Sales_Log"}), names);

    const std::string zstd = sets_ + "zstd.bk";
    WriteSet(zstd, {"Zstd_Data", "Zstd_Log"}, "page data", 2, setformat2::kCodecZstd);
    ASSERT_TRUE(ReadSetHeaderNames(zstd, &names));
    EXPECT_EQ((TextList{"Zstd_Data", "Zstd_Log"}), names);

    std::string bytes = ReadAll(good);
    std::string bad = bytes;
    bad[setformat::kExtraOffset] ^= 0x20;  // checksum no longer matches
    Touch(sets_ + "bad.bk", bad);
    EXPECT_FALSE(ReadSetHeaderNames(sets_ + "bad.bk", &names));

    Touch(sets_ + "short.bk", bytes.substr(0, setformat::kHeaderSize - 1));
    EXPECT_FALSE(ReadSetHeaderNames(sets_ + "short.bk", &names));
    EXPECT_FALSE(ReadSetHeaderNames(sets_ + "missing.bk", &names));

    WriteSet(sets_ + "nonames.bk", {});
    EXPECT_FALSE(ReadSetHeaderNames(sets_ + "nonames.bk", &names));
}

TEST_F(ImportFixture, FullAndDifferentialSetsBecomeRunRecordsOnce) {
    const std::string full = sets_ + "[Sales]_[full]_[2005_01_26_03_38_46].bk";
    const std::string diff = sets_ + "[Sales]_[diff]_[2005_01_27_03_38_46].bk";
    const std::string plain = sets_ + "plain.bk";
    WriteSet(full, {"Sales_Data", "Sales_Log"});
    WriteSet(diff, {"Other"});
    WriteSet(plain, {"P"});
    SetModified(full, At(2005, 1, 26, 3, 38, 46));
    SetModified(diff, At(2005, 1, 27, 3, 38, 47));
    // Nothing may reach SQL Server: every header is sound.
    FileListQuery never = [](const std::string& path, TextList*) {
        ADD_FAILURE() << "asked SQL Server about " << path;
        return Status::Error("unexpected");
    };

    for (int round = 0; round < 2; ++round) {
        ImportOutcome outcome = ImportBackupSets(dm_, {full, diff, plain}, never);
        ASSERT_TRUE(outcome.skipped.empty());
        EXPECT_EQ(3, outcome.imported);
        EXPECT_EQ(3, RecordCount()) << "round " << round;
    }

    auto q = RecordsOf(full);
    ASSERT_TRUE(q);
    ASSERT_EQ(1, q->RecordCount());
    EXPECT_EQ("Backup[2005.01.26_03.38.46]", q->AsText("jobname"));
    EXPECT_EQ(kBackupJob, q->AsInt("jobtype"));
    EXPECT_EQ("Sales", q->AsText("databasename"));
    EXPECT_EQ(kFullBackup, q->AsInt("backuplevel"));
    EXPECT_EQ(sets_, q->AsText("destdir"));
    EXPECT_EQ(kStatusSucceeded, q->AsInt("status"));
    EXPECT_EQ("2005-01-26 03:38:46", FormatDateTime(q->AsDateTime("lastruntime")));
    EXPECT_EQ("2005-01-26 03:38:46", FormatDateTime(q->AsDateTime("lastendtime")));
    EXPECT_EQ("Sales_Data\r\nSales_Log\r\n", q->AsText("logicalnamelist"));
    EXPECT_EQ(" \r\n \r\n", q->AsText("souredbfilelist"));
    SQLJOB_PARAM fresh;
    InitBackupJob(fresh);
    EXPECT_EQ(fresh.remotehost, q->AsText("remotehost"))
        << "other fields keep the new-job defaults";
    EXPECT_EQ(fresh.port, q->AsInt("port"));

    q = RecordsOf(diff);
    ASSERT_EQ(1, q->RecordCount());
    EXPECT_EQ("Backup[2005.01.27_03.38.47]", q->AsText("jobname"));
    EXPECT_EQ(kDifferentialBackup, q->AsInt("backuplevel"));
    EXPECT_EQ("Sales_Data\r\nSales_Log\r\n", q->AsText("logicalnamelist"))
        << "a differential set keeps the names of the full set before it";

    q = RecordsOf(plain);
    ASSERT_EQ(1, q->RecordCount());
    EXPECT_EQ("", q->AsText("databasename"));
    EXPECT_EQ(kDifferentialBackup, q->AsInt("backuplevel"));
}

TEST_F(ImportFixture, UnreadableHeaderFallsBackToSqlServer) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    MustExec("create database [Sales]");
    // A plain SQL Server backup in a directory whose name holds a quote: no set header at all.
    const std::string quoted = sets_ + "o'neil --/";
    ASSERT_EQ(0, mkdir(quoted.c_str(), 0700));
    const std::string raw = quoted + "[Sales]_[full]_[2005_01_28_03_38_46].bk";
    MustExec("backup database [Sales] to disk='" + SqlText(raw) + "'");
    // A set written by the agent whose header was damaged afterwards.
    const std::string good = sets_ + "[Sales]_[full]_[2005_01_26_03_38_46].bk";
    WriteSet(good, {"Sales_Data", "Sales_Log"});
    const std::string damaged = sets_ + "[Sales]_[full]_[2005_01_29_03_38_46].bk";
    std::string bytes = ReadAll(good);
    bytes[setformat::kExtraOffset] ^= 0x20;
    Touch(damaged, bytes);
    const std::string after = sets_ + "[Sales]_[full]_[2005_01_30_03_38_46].bk";
    WriteSet(after, {"A"});

    ImportOutcome outcome =
        ImportBackupSets(dm_, {good, raw, damaged, after}, FileListQueryOn(link_));
    EXPECT_EQ(3, outcome.imported);
    ASSERT_EQ(1u, outcome.skipped.size());
    EXPECT_EQ(damaged, outcome.skipped[0].file);
    EXPECT_NE(std::string::npos, outcome.skipped[0].reason.find(damaged)) << outcome.skipped[0].reason;

    auto q = RecordsOf(raw);
    ASSERT_EQ(1, q->RecordCount());
    EXPECT_EQ("Sales", q->AsText("databasename"));
    EXPECT_EQ(quoted, q->AsText("destdir"));
    EXPECT_EQ("Sales\r\nSales_log\r\n", q->AsText("logicalnamelist"));
    EXPECT_EQ(" \r\n \r\n", q->AsText("souredbfilelist"));
    EXPECT_EQ(1, RecordsOf(good)->RecordCount());
    EXPECT_EQ(0, RecordsOf(damaged)->RecordCount());
    EXPECT_EQ(1, RecordsOf(after)->RecordCount()) << "the import goes on after a failing file";

    // Importing the quoted path again replaces its record.
    outcome = ImportBackupSets(dm_, {raw}, FileListQueryOn(link_));
    EXPECT_TRUE(outcome.skipped.empty());
    EXPECT_EQ(1, RecordsOf(raw)->RecordCount());
    EXPECT_EQ(3, RecordCount());
}

// A cancel while SQL Server lists a set's files ends the import there: the set at hand and every
// set after it (even one whose header could be read) are named as left out, and the report says
// so the way every import ends.
TEST_F(ImportFixture, ACancelledImportNamesEverySetItLeftOut) {
    const std::string first = sets_ + "[Sales]_[full]_[2005_01_26_03_38_46].bk";
    const std::string raw = sets_ + "[Sales]_[full]_[2005_01_27_03_38_46].bk";
    const std::string diff = sets_ + "[Sales]_[diff]_[2005_01_28_03_38_46].bk";
    const std::string last = sets_ + "[Sales]_[full]_[2005_01_29_03_38_46].bk";
    WriteSet(first, {"Sales_Data"});
    Touch(raw, std::string(4096, 'x'));  // no set header: its files are asked of SQL Server
    WriteSet(diff, {});
    WriteSet(last, {"Sales_Data"});
    bool cancelled = false;
    FileListQuery cancelling = [&cancelled](const std::string&, TextList*) {
        cancelled = true;
        return Status::Error(kImportCancelled);
    };

    const std::vector<std::string> files = {first, raw, diff, last};
    ImportOutcome outcome = ImportBackupSets(dm_, files, cancelling, [&cancelled] { return cancelled; });
    EXPECT_EQ(1, outcome.imported);
    EXPECT_EQ(1, RecordCount());
    EXPECT_EQ(1, RecordsOf(first)->RecordCount());
    EXPECT_EQ("Done: 1 of 4 backup sets imported.\n\nNot imported:\n" + raw + ": the import was cancelled\n" +
                  diff + ": the import was cancelled\n" + last + ": the import was cancelled",
              ImportReport(outcome, files.size()));

    // Cancelled before the first set: nothing is imported, every set is named.
    outcome = ImportBackupSets(dm_, files, cancelling, [] { return true; });
    EXPECT_EQ(0, outcome.imported);
    ASSERT_EQ(files.size(), outcome.skipped.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i], outcome.skipped[i].file);
        EXPECT_EQ(kImportCancelled, outcome.skipped[i].reason);
    }

    // A failing file list without a cancel passes over that set only.
    cancelled = false;
    FileListQuery failing = [](const std::string&, TextList*) { return Status::Error("no such file"); };
    outcome = ImportBackupSets(dm_, files, failing, [&cancelled] { return cancelled; });
    EXPECT_EQ(3, outcome.imported);
    EXPECT_EQ("Done: 3 of 4 backup sets imported.\n\nNot imported:\n" + raw + ": no such file",
              ImportReport(outcome, files.size()));
    outcome.skipped.clear();
    EXPECT_EQ("Done: 3 of 4 backup sets imported.", ImportReport(outcome, files.size()));
}

// An S3 prefix lists the sets directly below it by their s3:// names; their records take the
// logical names from the header read with a ranged request and the date of the object.
TEST_F(ImportFixture, SetsBelowAnS3PrefixAreListedAndImported) {
    if (!quendel::test::S3rverProcess::Available()) GTEST_SKIP() << "s3rver is not installed";
    quendel::test::S3rverProcess server(dir_ + "/s3", "backups");
    ASSERT_TRUE(server.Start());
    const quendel::test::S3Endpoint endpoint = server.Endpoint();
    IniFile ini(home_ + "/agentsetting.ini", 0600);
    ASSERT_TRUE(ini.WriteString("s3", "endpoint", endpoint.endpoint));
    ASSERT_TRUE(ini.WriteString("s3", "accesskey", endpoint.accessKey));
    ASSERT_TRUE(ini.WriteString("s3", "secretkey", endpoint.secretKey));

    s3::S3Client client(s3::S3Settings::LoadDefault());
    auto put = [&](const std::string& key, const std::string& bytes) {
        ASSERT_TRUE(client.Put("backups", key, reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size()))
            << client.LastError();
    };
    WriteSet(sets_ + "full.bk", {"Sales_Data", "Sales_Log"});
    WriteSet(sets_ + "diff.bk", {"Other"});
    put("sql/[Sales]_[full]_[2005_01_26_03_38_46].bk", ReadAll(sets_ + "full.bk"));
    put("sql/[Sales]_[diff]_[2005_01_27_03_38_46].BK", ReadAll(sets_ + "diff.bk"));
    put("sql/notes.txt", "x");
    put("sql/[Sales]_[full]_[2005_01_26_03_38_46].bk.sha256", "quendel-set-manifest 1\n");
    put("sql/older/[Sales]_[full]_[2004_01_01_00_00_00].bk", "x");
    put("sqlother.bk", "x");

    std::vector<std::string> files;
    ASSERT_TRUE(AppendBackupSetFiles("s3://backups/sql", &files));
    ASSERT_EQ((std::vector<std::string>{"s3://backups/sql/[Sales]_[diff]_[2005_01_27_03_38_46].BK",
                                        "s3://backups/sql/[Sales]_[full]_[2005_01_26_03_38_46].bk"}),
              files);
    std::vector<std::string> none;
    EXPECT_FALSE(AppendBackupSetFiles("s3://no-such-bucket/sql/", &none));

    const std::string full = files[1];
    FileListQuery never = [](const std::string& path, TextList*) {
        ADD_FAILURE() << "asked SQL Server about " << path;
        return Status::Error("unexpected");
    };
    ImportOutcome outcome = ImportBackupSets(dm_, {full, files[0]}, never);
    ASSERT_TRUE(outcome.skipped.empty());
    EXPECT_EQ(2, outcome.imported);
    auto q = RecordsOf(full);
    ASSERT_TRUE(q);
    ASSERT_EQ(1, q->RecordCount());
    EXPECT_EQ("Sales", q->AsText("databasename"));
    EXPECT_EQ("s3://backups/sql/", q->AsText("destdir"));
    EXPECT_EQ("Sales_Data\r\nSales_Log\r\n", q->AsText("logicalnamelist"));
    const double age = Now() - q->AsDateTime("lastruntime");
    EXPECT_LT(std::fabs(age), 1.0) << "the object's date, written just now";
}
