// Backup sets in S3 object storage, end to end with the real Agent: full and differential
// backups, restores under a new name with relocation, bkset on s3:// names, housekeeping of the
// job's own sets, and runs that fail in the middle of an upload. Against s3rver (started per
// test) and, run once more with QUENDEL_S3_SERVER=ceph, against the Ceph gateway.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "agent/window/AgentMain.h"
#include "agent/tests/AgentFixture.h"
#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"
#include "backupset/SetManifest.h"
#include "core/IniFile.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"
#include "jobstore/Tdm.h"
#include "s3/S3Client.h"
#include "s3/S3Upload.h"
#include "testsupport/S3Server.h"
#include "testsupport/ThreadState.h"

namespace quendel::agent::testing {
namespace {

const char* const kPassword = "S3-set-Pa55!";

bool UseCeph() {
    const char* server = std::getenv("QUENDEL_S3_SERVER");
    return server != nullptr && std::string(server) == "ceph";
}

class S3AgentTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        if (UseCeph()) {
            if (!test::CephGatewayEndpoint(&endpoint_)) GTEST_SKIP() << "no Ceph gateway";
        } else {
            if (!test::S3rverProcess::Available()) GTEST_SKIP() << "s3rver is not installed";
            s3rver_ = std::make_unique<test::S3rverProcess>(work_ + "s3", "backups");
            ASSERT_TRUE(s3rver_->Start());
            endpoint_ = s3rver_->Endpoint();
        }
        // The Ceph gateway serves every test of the run: each works below its own prefix.
        prefix_ = std::string("agent/") +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        destination_ = "s3://" + endpoint_.bucket + "/" + prefix_;
        settings_.endpoint = endpoint_.endpoint;
        settings_.accessKey = endpoint_.accessKey;
        settings_.secretKey = endpoint_.secretKey;
    }

    // [s3] of agentsetting.ini, written with agentjob as a user would (the secret through
    // standard input).
    void WriteS3Settings(const std::string& partSizeMiB = "5") {
        const std::map<std::string, std::string> env = {{"QUENDEL_HOME", home_}};
        std::string out;
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"endpoint", endpoint_.endpoint},
                 {"accesskey", endpoint_.accessKey},
                 {"partsize", partSizeMiB},
                 {"retries", "2"}}) {
            ASSERT_EQ(RunProgram({BinDir() + "agentjob", "setting", "s3", key, value}, env, &out), 0)
                << out;
        }
        const std::string secretFile = work_ + "secret.txt";
        WriteFile(secretFile, endpoint_.secretKey + "\n", 0600);
        ASSERT_EQ(system(("QUENDEL_HOME='" + home_ + "' '" + BinDir() +
                          "agentjob' setting s3 secretkey - < '" + secretFile + "'")
                             .c_str()),
                  0);
        struct stat st;
        ASSERT_EQ(stat((home_ + "agentsetting.ini").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    SQLJOB_PARAM S3Job(const std::string& name, const std::string& database) {
        SQLJOB_PARAM job = BackupJob(name, database, destination_);
        job.compress = true;
        job.compresslevel = 6;
        job.encrypt = true;
        job.encryptbits = 2;
        job.encryptpwd = kPassword;
        return job;
    }

    // A job of database sales that stores the data as it comes (no compression, no cipher),
    // saved.
    void SavePlainJob(const std::string& name) {
        SQLJOB_PARAM job = S3Job(name, "sales");
        job.compress = false;
        job.encrypt = false;
        SaveJob(job);
    }

    std::vector<s3::S3Object> Objects() {
        s3::S3Client client(settings_);
        std::vector<s3::S3Object> objects;
        EXPECT_TRUE(client.List(endpoint_.bucket, prefix_, &objects)) << client.LastError();
        return objects;
    }

    std::string ObjectBytes(const std::string& key) {
        s3::S3Reader reader(settings_, endpoint_.bucket, key);
        EXPECT_TRUE(reader.Open()) << reader.LastError();
        std::string all;
        std::vector<uint8_t> piece;
        while (reader.Read(&piece) == 1) all.append(piece.begin(), piece.end());
        return all;
    }

    // Uploads begun and neither completed nor aborted below this test's prefix.
    int PendingUploads() {
        if (s3rver_) return s3rver_->PendingUploads();
        s3::S3Client client(settings_);
        std::vector<s3::S3PendingUpload> uploads;
        EXPECT_TRUE(client.ListUploads(endpoint_.bucket, prefix_, &uploads)) << client.LastError();
        return static_cast<int>(uploads.size());
    }

    // The ids of s3rver's uploads that hold at least one part (its upload directories).
    std::set<std::string> S3rverUploadsWithParts() {
        std::set<std::string> ids;
        const std::string uploads = work_ + "s3/" + endpoint_.bucket + "/._S3rver_uploads";
        for (const std::string& id : ListDir(uploads)) {
            if (access((uploads + "/" + id + "/1").c_str(), F_OK) == 0) ids.insert(id);
        }
        return ids;
    }

    // s3rver's upload directories.
    std::vector<std::string> S3rverUploadDirs() {
        return ListDir(work_ + "s3/" + endpoint_.bucket + "/._S3rver_uploads");
    }
    // Waits until s3rver holds the first part of an upload whose directory is not among before
    // (its upload directories taken earlier).
    bool WaitForANewUploadPart(const std::vector<std::string>& before) {
        return test::WaitUntil(
            [&] {
                for (const std::string& id : S3rverUploadsWithParts()) {
                    if (std::find(before.begin(), before.end(), id) == before.end()) return true;
                }
                return false;
            },
            120000);
    }

    // The upload ids the Agent's records of open uploads name, by record file.
    std::map<std::string, std::string> RecordedUploads() {
        std::map<std::string, std::string> ids;
        for (const std::string& name : ListDir(home_ + "s3uploads")) {
            const std::string text = ReadFile(home_ + "s3uploads/" + name);
            const size_t at = text.find("\nuploadid=");
            if (at == std::string::npos) continue;
            const size_t begin = at + 10;
            const std::string id = text.substr(begin, text.find('\n', begin) - begin);
            if (!id.empty()) ids[name] = id;
        }
        return ids;
    }

    // Starts a backup of the job and catches it in the middle of its upload: the Agent is
    // stopped (SIGSTOP) as soon as its upload was begun (its record names the upload's id),
    // caught() runs, and the Agent goes on. The upload's id ("" when the run was not caught).
    std::string StartUntilUploading(ChildProcess* agent, const std::string& jobName,
                                    const std::function<void()>& caught) {
        const std::set<std::string> before =
            s3rver_ ? S3rverUploadsWithParts() : std::set<std::string>();
        const std::map<std::string, std::string> recordsBefore = RecordedUploads();
        std::map<std::string, std::string> env = {{"QUENDEL_HOME", home_},
                                                  {"QUENDEL_PIPE_DIR", pipeDir_}};
        EXPECT_TRUE(agent->Start({BinDir() + "Agent", "backup", jobName}, env));
        std::string id;
        bool ended = false;
        test::WaitUntil(
            [&] {
                for (const auto& [name, recorded] : RecordedUploads()) {
                    if (recordsBefore.count(name) == 0) id = recorded;
                }
                // An Agent that keeps no records: s3rver's upload directories tell.
                struct stat st;
                if (s3rver_ && id.empty() && stat((home_ + "s3uploads").c_str(), &st) != 0) {
                    for (const std::string& u : S3rverUploadsWithParts()) {
                        if (before.count(u) == 0) id = u;
                    }
                }
                if (!id.empty()) {
                    agent->Signal(SIGSTOP);
                    return true;
                }
                std::string line;
                while (!ended && agent->ReadLine(&line, 1)) {
                    ended = line.find("++++++++++ Job End") != std::string::npos;
                }
                return ended;
            },
            120000);
        EXPECT_FALSE(id.empty()) << agent->Output();
        if (!id.empty()) caught();
        agent->Signal(SIGCONT);
        return id;
    }

    // The key of the newest set of the kind ("_[full]_") below the prefix.
    // The newest set of that kind (its manifest beside it is none).
    std::string NewestKey(const std::string& kind) {
        std::string found;
        for (const auto& o : Objects()) {
            if (o.key.find(kind) != std::string::npos && !IsManifestName(o.key)) found = o.key;
        }
        EXPECT_FALSE(found.empty()) << kind;
        return found;
    }

    std::unique_ptr<test::S3rverProcess> s3rver_;
    test::S3Endpoint endpoint_;
    s3::S3Settings settings_;
    std::string prefix_;
    std::string destination_;
};

// A set's bytes with the header's date, job mark and checksum blanked: what must agree between
// two sets of the same data written at different times (the Agent's names its job, one bkset
// packs does not).
std::string WithoutDate(std::string set) {
    if (set.size() < setformat::kHeaderSize) return set;
    for (size_t i = setformat::kCreatedOffset; i < setformat::kDigestOffset; ++i) set[i] = 0;
    for (size_t i = setformat::kJobMarkOffset; i < setformat::kJobMarkEnd; ++i) set[i] = 0;
    // SQL Server's record of the backup, which the agent's sets carry and bkset's do not.
    for (size_t i = setformat::kBackupMarkOffset; i < setformat::kBackupMarkEnd; ++i) set[i] = 0;
    for (size_t i = setformat::kBackupRecordOffset; i < setformat::kChecksumOffset; ++i) set[i] = 0;
    for (size_t i = setformat::kChecksumOffset; i < setformat::kHeaderSize; ++i) set[i] = 0;
    return set;
}

// Full and differential backups into S3; the S3 set agrees byte for byte with a local set the
// same writer makes of the same data; restores from S3 under a new name with relocation; bkset
// reads s3:// names.
TEST_F(S3AgentTest, FullAndDifferentialBackupsRestoreUnderANewName) {
    StartStandIn();
    CreateSampleDatabase("sales", 14000, 500);
    WriteSettings(2);
    // Format 1: the set is compared byte for byte with one bkset packs (format 2 salts each set).
    ASSERT_TRUE(IniFile(home_ + "agentsetting.ini", 0600).WriteInteger("backupset", "format", 1));
    WriteS3Settings();
    const std::string pwFile = work_ + "pw.txt";
    WriteFile(pwFile, std::string(kPassword) + "\n", 0600);
    const std::map<std::string, std::string> env = {{"QUENDEL_HOME", home_}};

    SQLJOB_PARAM job = S3Job("sales s3", "sales");
    SaveJob(job);
    AgentRun full = RunAgent({"backup", "sales s3"});
    ASSERT_NE(full.output.find("Job Status : [Succeeded]"), std::string::npos) << full.output;
    EXPECT_NE(full.output.find("Backup Set : " + destination_ + "[sales]_[full]_["),
              std::string::npos);
    EXPECT_EQ(full.output.find(endpoint_.secretKey), std::string::npos);
    EXPECT_EQ(ReadFile(RunLogOf("sales s3")).find(endpoint_.secretKey), std::string::npos);
    const std::vector<std::string> fullRows = Rows("sales");
    const std::string fullKey = NewestKey("_[full]_");
    const std::string fullUrl = "s3://" + endpoint_.bucket + "/" + fullKey;

    // SQL Server stamps every backup with a new id, so no second backup gives the same bytes:
    // the local set is written by bkset from the S3 set's own plain data, with the job's options.
    std::string out;
    ASSERT_EQ(RunProgram({BinDir() + "bkset", "extract", fullUrl, "--password-file", pwFile, "-o",
                          work_ + "plain.bak"},
                         env, &out),
              0)
        << out;
    const std::string setName = fullKey.substr(prefix_.size());
    ASSERT_EQ(system(("'" + BinDir() + "bkset' pack --format 1 --name '" + setName +
                      "' --compress 6 --cipher aes --key-bits 256 --password-file '" + pwFile +
                      "' --logical-name sales --logical-name sales_log -o '" + work_ +
                      "local.bk' < '" + work_ + "plain.bak'")
                         .c_str()),
              0);
    const std::string localSet = ReadFile(work_ + "local.bk");
    const std::string s3Set = ObjectBytes(fullKey);
    ASSERT_GT(s3Set.size(), 5u << 20) << "the set should span more than one part";
    // The header completed at the end reached S3 in the first part, held back until then.
    const SetHeaderInfo s3Header = ParseSetHeader(reinterpret_cast<const uint8_t*>(s3Set.data()));
    EXPECT_TRUE(s3Header.ChecksumMatches());
    ASSERT_TRUE(s3Header.backup);
    EXPECT_EQ(s3Header.backup->type, 'D');
    EXPECT_FALSE(s3Header.backup->lastLsn.Empty());
    EXPECT_TRUE(WithoutDate(s3Set) == WithoutDate(localSet));
    EXPECT_EQ(s3Set.size(), localSet.size());
    // Beside the set, its manifest: the set's size and digest, and the ETag S3 answered for the
    // multipart object, which is the object's.
    SetManifest manifest;
    ASSERT_TRUE(ParseManifest(ObjectBytes(fullKey + ".sha256"), &manifest).ok());
    SetDigester digester;
    digester.Append(reinterpret_cast<const uint8_t*>(s3Set.data()), s3Set.size());
    EXPECT_EQ(manifest.set, setName);
    EXPECT_EQ(manifest.digest, digester.Finish());
    EXPECT_EQ(manifest.parts, static_cast<int>((s3Set.size() + (5u << 20) - 1) / (5u << 20)));
    uint64_t stored = 0;
    std::string etag;
    ASSERT_TRUE(s3::S3Client(settings_).Head(endpoint_.bucket, fullKey, &stored, &etag));
    EXPECT_EQ(manifest.etag, etag);
    EXPECT_FALSE(etag.empty());

    // Differential after changes.
    Sql("update t set name = 'after full' where id % 7 = 0", "sales");
    Sql("delete from t where id > 3900", "sales");
    job.backuplevel = kDifferentialBackup;
    SaveJob(job);
    quendel::test::WaitForTheNextSecond();
    AgentRun diff = RunAgent({"backup", "sales s3"});
    ASSERT_NE(diff.output.find("Job Status : [Succeeded]"), std::string::npos) << diff.output;
    const std::vector<std::string> diffRows = Rows("sales");
    const std::string diffKey = NewestKey("_[diff]_");
    EXPECT_EQ(PendingUploads(), 0);

    // bkset on the stored sets, by their s3:// names.
    const std::string diffUrl = "s3://" + endpoint_.bucket + "/" + diffKey;
    EXPECT_EQ(RunProgram({BinDir() + "bkset", "info", fullUrl}, env, &out), 0) << out;
    EXPECT_NE(out.find("256 bits"), std::string::npos) << out;
    EXPECT_EQ(RunProgram({BinDir() + "bkset", "verify", diffUrl, "--password-file", pwFile}, env,
                         &out),
              0)
        << out;
    EXPECT_NE(RunProgram({BinDir() + "bkset", "info", fullUrl + ".missing"}, env, &out), 0);
    EXPECT_NE(out.find("NoSuchKey"), std::string::npos) << out;

    // Restore full + differential from S3 under a new name, files moved.
    SQLJOB_PARAM restore;
    InitRestoreJob(restore);
    restore.jobname = "restore from s3";
    restore.databasename = "sales";
    const std::string moves = " move 'sales' to '" + sqlData_ + "copy.mdf' , move 'sales_log' to '" +
                              sqlData_ + "copy_log.ldf' ";
    SaveRestoreJob(restore,
                   {{"restore database [copy] from pipe='\\\\.\\pipe\\full' with norecovery  , " +
                         moves,
                     fullUrl, "full"},
                    {"restore database [copy] from pipe='\\\\.\\pipe\\diff' with recovery", diffUrl,
                     "diff"}});
    AgentRun back =
        RunAgent({"restore", "restore from s3"}, "", {{"QUENDEL_RESTORE_PASSWORD_FILE", pwFile}});
    ASSERT_NE(back.output.find("Job Status : [Succeeded]"), std::string::npos) << back.output;
    EXPECT_EQ(Rows("copy"), diffRows);
    EXPECT_NE(Rows("copy"), fullRows);
    struct stat st;
    EXPECT_EQ(stat((sqlData_ + "copy.mdf").c_str(), &st), 0);

    // A set that is not there: the restore fails and says which and why.
    SQLJOB_PARAM missing;
    InitRestoreJob(missing);
    missing.jobname = "restore missing";
    missing.databasename = "sales";
    SaveRestoreJob(missing, {{"restore database [copy2] from pipe='\\\\.\\pipe\\full' with recovery",
                              fullUrl + "x", "full"}});
    AgentRun none = RunAgent({"restore", "restore missing"}, "",
                             {{"QUENDEL_RESTORE_PASSWORD_FILE", pwFile}});
    EXPECT_NE(none.output.find("Failed to open backup set " + fullUrl + "x"), std::string::npos)
        << none.output;
    EXPECT_NE(none.output.find("(NoSuchKey)"), std::string::npos) << none.output;
}

// A zstd job's sets in S3: written in format 2 with the zstd codec, named by bkset info,
// verified by their s3:// name, restored from S3 under a new name.
TEST_F(S3AgentTest, ZstdSetsBackUpVerifyAndRestoreThroughS3) {
    StartStandIn();
    CreateSampleDatabase("sales", 3000);
    WriteSettings(2);
    WriteS3Settings();
    const std::string pwFile = work_ + "pw.txt";
    WriteFile(pwFile, std::string(kPassword) + "\n", 0600);
    const std::map<std::string, std::string> env = {{"QUENDEL_HOME", home_}};
    SQLJOB_PARAM job = S3Job("sales zstd", "sales");
    SetJobCodec(job, kCodecZstd);
    SaveJob(job);
    AgentRun full = RunAgent({"backup", "sales zstd"});
    ASSERT_NE(full.output.find("Job Status : [Succeeded]"), std::string::npos) << full.output;
    const std::vector<std::string> rows = Rows("sales");
    const std::string url = "s3://" + endpoint_.bucket + "/" + NewestKey("_[full]_");
    std::string out;
    EXPECT_EQ(RunProgram({BinDir() + "bkset", "info", url}, env, &out), 0) << out;
    EXPECT_NE(out.find("Compression:     zstd level 3"), std::string::npos) << out;
    EXPECT_EQ(RunProgram({BinDir() + "bkset", "verify", url, "--password-file", pwFile}, env, &out),
              0)
        << out;

    SQLJOB_PARAM restore;
    InitRestoreJob(restore);
    restore.jobname = "restore zstd";
    restore.databasename = "sales";
    SaveRestoreJob(restore, {{"restore database [copy] from pipe='\\\\.\\pipe\\full' with recovery , "
                              " move 'sales' to '" + sqlData_ + "copy.mdf' , move 'sales_log' to '" +
                                  sqlData_ + "copy_log.ldf' ",
                              url, "full"}});
    AgentRun back =
        RunAgent({"restore", "restore zstd"}, "", {{"QUENDEL_RESTORE_PASSWORD_FILE", pwFile}});
    ASSERT_NE(back.output.find("Job Status : [Succeeded]"), std::string::npos) << back.output;
    EXPECT_EQ(Rows("copy"), rows);
}

// Housekeeping lists the prefix and deletes only this job's sets older than its days (a set
// whose header names no job only when a run record of the job names it); another job's sets
// under the same prefix stay, and so does the newest chain until the run has made a newer one.
TEST_F(S3AgentTest, HousekeepingDeletesTheJobsOldSets) {
    StartStandIn();
    CreateSampleDatabase("sales", 200);
    CreateSampleDatabase("stock", 200);
    WriteSettings(2);
    WriteS3Settings();
    // Sets put there earlier (made by bkset, sound headers), something that only looks like
    // a set, and a file that is none.
    {
        WriteFile(work_ + "plain.bin", std::string(100000, 'p'));
        s3::S3Client client(settings_);
        // The old set's manifest goes with it; a manifest whose set is gone goes too.
        for (const char* name : {"[sales]_[full]_[2020_01_01_00_00_00].bk",
                                 "[stock]_[full]_[2020_01_01_00_00_00].bk",
                                 "[sales]_[full]_[2019_01_01_00_00_00].bk", "notes.txt",
                                 "[sales]_[full]_[2020_01_01_00_00_00].bk.sha256",
                                 "[sales]_[full]_[2018_01_01_00_00_00].bk.sha256"}) {
            std::string bytes = "not a set";
            if (std::string(name).find("2020") != std::string::npos && !IsManifestName(name)) {
                ASSERT_EQ(system(("'" + BinDir() + "bkset' pack --compress 1 --name '" + name +
                                  "' -o '" + work_ + "old.bk' < '" + work_ + "plain.bin'")
                                     .c_str()),
                          0);
                bytes = ReadFile(work_ + "old.bk");
            }
            ASSERT_TRUE(client.Put(endpoint_.bucket, prefix_ + name,
                                   reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                << client.LastError();
        }
    }
    SQLJOB_PARAM stock = S3Job("stock s3", "stock");
    stock.autodelete = true;
    stock.keepdays = 0;  // keeps everything
    SaveJob(stock);
    SQLJOB_PARAM sales = S3Job("sales s3", "sales");
    sales.autodelete = true;
    sales.keepdays = 5;
    SaveJob(sales);
    {
        SQLJOB_PARAM record = sales;
        record.backupset = destination_ + "[sales]_[full]_[2020_01_01_00_00_00].bk";
        record.status = kStatusSucceeded;
        Tdm dm;
        ASSERT_TRUE(dm.DataModuleCreate());
        ASSERT_TRUE(AddRunRecord(dm, record));
    }

    // The servers stamp objects when they are written; s3rver's stamp is its file's time, which
    // the test can set back. The Ceph gateway's cannot: there the purge must keep what is new.
    if (s3rver_) {
        for (const auto& o : Objects()) {
            ASSERT_TRUE(s3rver_->SetObjectTime(o.key, time(nullptr) - 10 * 86400));
        }
    }
    if (s3rver_) {
        std::string dry;
        ASSERT_EQ(RunProgram({BinDir() + "agentjob", "expire", "--dry-run", "sales s3"},
                             {{"QUENDEL_HOME", home_}}, &dry),
                  0)
            << dry;
        // Before the run the old set is the database's newest chain: it stays until the run
        // has made a newer one.
        EXPECT_NE(dry.find("keep    " + destination_ +
                           "[sales]_[full]_[2020_01_01_00_00_00].bk (in the newest restorable "
                           "chain of database sales; job sales s3)\n"),
                  std::string::npos)
            << dry;
        EXPECT_EQ(dry.find("delete  " + destination_ + "[sales]_[full]_[2020"), std::string::npos)
            << dry;
        EXPECT_NE(dry.find("delete  " + destination_ +
                           "[sales]_[full]_[2018_01_01_00_00_00].bk.sha256 (a manifest whose set "
                           "is gone; job sales s3)\n"),
                  std::string::npos)
            << dry;
    }
    AgentRun run = RunAgent({"backup", "sales s3"});
    ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
    std::vector<std::string> keys;
    for (const auto& o : Objects()) keys.push_back(o.key.substr(prefix_.size()));
    ASSERT_EQ(keys.size(), s3rver_ ? 5u : 7u) << ::testing::PrintToString(keys);
    if (s3rver_) {
        EXPECT_NE(run.output.find("Backup set " + destination_ +
                                  "[sales]_[full]_[2020_01_01_00_00_00].bk Cleaned!"),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("Manifest " + destination_ +
                                  "[sales]_[full]_[2020_01_01_00_00_00].bk.sha256 Cleaned!"),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("Kept " + destination_ +
                                  "[sales]_[full]_[2019_01_01_00_00_00].bk: not a backup set"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(keys[0], "[sales]_[full]_[2019_01_01_00_00_00].bk");
        EXPECT_EQ(keys[1].rfind("[sales]_[full]_[20", 0), 0u);
        EXPECT_EQ(keys[2], keys[1] + ".sha256");
        EXPECT_EQ(keys[3], "[stock]_[full]_[2020_01_01_00_00_00].bk");
        EXPECT_EQ(keys[4], "notes.txt");
    }
}

// agentjob expire --dry-run on an S3 prefix lists exactly what the sweep of the job's next run
// deletes: its own old sets, read by their headers; another job's set of the same database stays.
TEST_F(S3AgentTest, ExpireDryRunListsWhatTheSweepDeletes) {
    if (!s3rver_) GTEST_SKIP() << "needs a server whose object times the test can set";
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    WriteSettings(2);
    WriteS3Settings();
    WriteFile(home_ + "installation.id", "0badc0ffee15f00d\n");
    SQLJOB_PARAM job = S3Job("sales s3", "sales");
    job.autodelete = true;
    job.keepdays = 5;
    SaveJob(job);
    SQLJOB_PARAM other = S3Job("other s3", "sales");
    SaveJob(other);
    struct Placed {
        std::string name;
        int days;
        const SQLJOB_PARAM* madeBy;
    };
    const std::vector<Placed> placed = {
        {"[sales]_[full]_[2020_01_01_00_00_00].bk", 10, &job},
        {"[sales]_[diff]_[2020_01_02_00_00_00].bk", 10, &job},
        {"[sales]_[full]_[2020_01_03_00_00_00].bk", 10, &other},
        {"[sales]_[full]_[2020_02_01_00_00_00].bk", 1, &job},
    };
    s3::S3Client client(settings_);
    for (const Placed& p : placed) {
        SetHeaderFields fields;
        fields.name = p.name;
        fields.created = "2020-01-01 00:00:00";
        fields.job = SetJobMark{uint32_t(p.madeBy->id), 0x0badc0ffee15f00d};
        uint8_t header[setformat::kHeaderSize];
        BuildSetHeader(fields, header);
        const std::string bytes =
            std::string(reinterpret_cast<char*>(header), sizeof header) + "data";
        ASSERT_TRUE(client.Put(endpoint_.bucket, prefix_ + p.name,
                               reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            << client.LastError();
        ASSERT_TRUE(s3rver_->SetObjectTime(prefix_ + p.name, time(nullptr) - p.days * 86400));
    }

    std::string dry;
    ASSERT_EQ(RunProgram({BinDir() + "agentjob", "expire", "--dry-run", "sales s3"},
                         {{"QUENDEL_HOME", home_}}, &dry),
              0)
        << dry;
    std::vector<std::string> planned;
    for (size_t at = dry.find("delete  "); at != std::string::npos;
         at = dry.find("delete  ", at + 1)) {
        planned.push_back(dry.substr(at + 8, dry.find(" (", at) - at - 8));
    }
    EXPECT_EQ(planned, (std::vector<std::string>{destination_ + placed[1].name,
                                                 destination_ + placed[0].name}))
        << dry;
    EXPECT_NE(dry.find("keep    " + destination_ + placed[2].name +
                       " (made by another job (job id " + std::to_string(uint32_t(other.id)) +
                       "); job sales s3)"),
              std::string::npos)
        << dry;

    AgentRun run = RunAgent({"backup", "sales s3"});
    ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
    for (const std::string& path : planned) {
        EXPECT_NE(run.output.find("Backup set " + path + " Cleaned! "), std::string::npos)
            << run.output;
    }
    std::vector<std::string> keys;
    for (const auto& o : Objects()) keys.push_back(o.key.substr(prefix_.size()));
    ASSERT_EQ(keys.size(), 4u) << ::testing::PrintToString(keys);
    EXPECT_EQ(keys[0], placed[2].name);
    EXPECT_EQ(keys[1], placed[3].name);
    EXPECT_EQ(keys[2].rfind("[sales]_[full]_[20", 0), 0u);
    EXPECT_EQ(keys[3], keys[2] + ".sha256");
}

// agentjob check and info see an S3 destination as the runs do: check passes while the prefix
// can be listed and says why not when it cannot; info names the storage and lists the sets.
TEST_F(S3AgentTest, CheckAndInfoSeeTheSetsInObjectStorage) {
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    WriteSettings(2);
    WriteS3Settings();
    SavePlainJob("sales s3");
    AgentRun run = RunAgent({"backup", "sales s3"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::map<std::string, std::string> env = {{"QUENDEL_HOME", home_}};
    std::string out;
    EXPECT_EQ(RunProgram({BinDir() + "agentjob", "check", "sales s3"}, env, &out), 0) << out;
    EXPECT_NE(out.find("PASS  destination: object storage " + destination_ + " answers (1 file"),
              std::string::npos)
        << out;
    ASSERT_EQ(RunProgram({BinDir() + "agentjob", "info", "--json", "sales s3"}, env, &out), 0)
        << out;
    QJsonParseError error;
    const QJsonObject info =
        QJsonDocument::fromJson(QByteArray::fromStdString(out), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << out;
    const QJsonObject job = info["jobs"].toArray()[0].toObject();
    EXPECT_EQ(job["storage"].toString(), "s3");
    EXPECT_TRUE(job["sets_error"].isNull()) << out;
    const QJsonArray sets = job["sets"].toArray();
    ASSERT_EQ(sets.size(), 1) << out;
    EXPECT_TRUE(sets[0].toObject()["valid"].toBool()) << out;
    EXPECT_EQ(sets[0].toObject()["path"].toString().toStdString(),
              run.output.substr(run.output.find(destination_),
                                run.output.find(".bk", run.output.find(destination_)) + 3 -
                                    run.output.find(destination_)));

    ASSERT_EQ(RunProgram({BinDir() + "agentjob", "setting", "s3", "accesskey", "nobody"}, env, &out),
              0);
    EXPECT_EQ(RunProgram({BinDir() + "agentjob", "check", "sales s3"}, env, &out), 1) << out;
    EXPECT_NE(out.find("FAIL  destination: cannot list " + destination_ + ": "), std::string::npos)
        << out;
}

// A run whose upload fails part-way (a part refused, or the server gone) fails with the reason
// and a non-zero exit, and leaves neither an object nor a pending upload.
TEST_F(S3AgentTest, FailureMidUploadLeavesNothing) {
    if (!s3rver_) GTEST_SKIP() << "needs a server the test can disturb";
    StartStandIn();
    CreateSampleDatabase("sales", 14000, 500);
    WriteSettings(2);
    WriteS3Settings();
    SavePlainJob("sales s3");

    // A part refused: the upload disappears on the server once the first part is stored, so the
    // next part is answered NoSuchUpload.
    {
        ChildProcess agent;
        std::map<std::string, std::string> env = {{"QUENDEL_HOME", home_},
                                                  {"QUENDEL_PIPE_DIR", pipeDir_}};
        ASSERT_TRUE(agent.Start({BinDir() + "Agent", "backup", "sales s3"}, env));
        const std::string uploads = work_ + "s3/backups/._S3rver_uploads";
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                for (const std::string& id : ListDir(uploads)) {
                    if (access((uploads + "/" + id + "/1").c_str(), F_OK) == 0) {
                        RemoveTree(uploads + "/" + id);
                        return true;
                    }
                }
                return false;
            },
            120000));
        EXPECT_EQ(agent.Wait(120000), kExitFailed);
        EXPECT_NE(agent.Output().find("Job Status : *****Failed!!!"), std::string::npos)
            << agent.Output();
        EXPECT_NE(agent.Output().find(" failed "), std::string::npos) << agent.Output();
        EXPECT_TRUE(Objects().empty());
        EXPECT_EQ(PendingUploads(), 0);
    }

    // The server stops in the middle: the run fails on the unreachable endpoint after its
    // retries.
    {
        // Left-overs of the first run (s3rver may finish writing a part of the removed upload)
        // do not count.
        const std::vector<std::string> before = S3rverUploadDirs();
        ChildProcess agent;
        std::map<std::string, std::string> env = {{"QUENDEL_HOME", home_},
                                                  {"QUENDEL_PIPE_DIR", pipeDir_}};
        ASSERT_TRUE(agent.Start({BinDir() + "Agent", "backup", "sales s3"}, env));
        ASSERT_TRUE(WaitForANewUploadPart(before));
        s3rver_->Stop();
        EXPECT_EQ(agent.Wait(120000), kExitFailed);
        EXPECT_NE(agent.Output().find("Job Status : *****Failed!!!"), std::string::npos)
            << agent.Output();
        EXPECT_NE(agent.Output().find("cannot be reached"), std::string::npos) << agent.Output();
        // The abort cannot reach a stopped server either: the run log names the upload left.
        EXPECT_NE(agent.Output().find("could not be aborted"), std::string::npos)
            << agent.Output();
        ASSERT_TRUE(s3rver_->Start());
        EXPECT_TRUE(Objects().empty());
    }
}

// The server's disk fills (a file-size limit on s3rver) during an upload from the staging-directory
// route, or the server dies in the middle of it (kill -9; a full disk may end it that way too).
// The run fails with a non-zero exit and says why: the part that failed when the server answered
// with an error, the endpoint that cannot be reached when it is gone. Nothing that looks like a
// set is left: no object, no staging file, no multipart upload (the upload a gone server could
// not abort is named in the log, and the next run asks for its abort).
TEST_F(S3AgentTest, AFullServerDiskFailsTheRunAndLeavesNothing) {
    if (!s3rver_) GTEST_SKIP() << "needs a server the test can disturb";
    StartStandIn();
    CreateSampleDatabase("sales", 24000, 500);
    WriteSettings(4);
    WriteS3Settings();
    SavePlainJob("sales s3");
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "server killed" : "server disk full");
        s3rver_->Stop();
        s3rver_->LimitFileSize(killed ? 0 : 3 << 20);
        ASSERT_TRUE(s3rver_->Start());
        AgentRun run;
        if (killed) {
            // Killed once the first part of a new upload is on its disk.
            const std::vector<std::string> before = S3rverUploadDirs();
            ChildProcess agent;
            ASSERT_TRUE(agent.Start({BinDir() + "Agent", "backup", "sales s3"},
                                    {{"QUENDEL_HOME", home_}, {"QUENDEL_PIPE_DIR", pipeDir_}}));
            ASSERT_TRUE(WaitForANewUploadPart(before)) << agent.Output();
            s3rver_->Kill();
            run.exitCode = agent.Wait(120000);
            run.output = agent.Output();
        } else {
            run = RunAgent({"backup", "sales s3"});
        }
        const bool gone = !s3rver_->Running();
        EXPECT_TRUE(gone || !killed);
        EXPECT_EQ(run.exitCode, kExitFailed) << run.output;
        EXPECT_NE(RunLogOf("sales s3").find("Job Status : *****Failed!!!"), std::string::npos);
        // Why, seen while the set is written or when it is finished: the part the server
        // refused, or (only when it is gone) the endpoint that no longer answers.
        EXPECT_TRUE(run.output.find("Failed to write backup data!\nS3 upload of s3://") !=
                        std::string::npos ||
                    run.output.find("Failed to write backup data!\nFailed to write the backup "
                                    "set: S3 upload of s3://") != std::string::npos)
            << run.output;
        const bool refused = run.output.find(" failed at part ") != std::string::npos;
        const bool unreachable = run.output.find(" cannot be reached: ") != std::string::npos;
        EXPECT_TRUE(refused || (gone && unreachable)) << (gone ? "gone" : "running") << "\n"
                                                      << run.output;
        // A gone server cannot take the abort either: the log names the upload left.
        if (gone) {
            EXPECT_NE(run.output.find(" could not be aborted (S3 endpoint "), std::string::npos)
                << run.output;
        }
        EXPECT_TRUE(ListDir(StagingDir()).empty());
        s3rver_->Stop();
        s3rver_->LimitFileSize(0);
        ASSERT_TRUE(s3rver_->Start());
        EXPECT_TRUE(Objects().empty());
        if (gone) {
            // The next run asks for the abort of the upload left, and leaves its own set.
            AgentRun next = RunAgent({"backup", "sales s3"});
            EXPECT_EQ(next.exitCode, kExitSucceeded) << next.output;
            for (const s3::S3Object& object : Objects()) s3::S3Client(settings_).Delete(
                endpoint_.bucket, object.key);
        }
        EXPECT_EQ(PendingUploads(), 0);
    }
}

// Wrong keys and a missing bucket: the run fails at once with a line naming the S3 error code.
TEST_F(S3AgentTest, WrongKeysAndMissingBucketSayWhy) {
    StartStandIn();
    CreateSampleDatabase("sales", 100);
    WriteSettings(2);
    WriteS3Settings();
    SQLJOB_PARAM job = S3Job("sales s3", "sales");
    SaveJob(job);
    IniFile ini(home_ + "agentsetting.ini", 0600);
    ASSERT_TRUE(ini.WriteString("s3", "accesskey", "NOBODY"));
    AgentRun wrongKey = RunAgent({"backup", "sales s3"});
    EXPECT_NE(wrongKey.output.find("Job Status : *****Failed!!!"), std::string::npos) << wrongKey.output;
    EXPECT_NE(wrongKey.output.find("(InvalidAccessKeyId)"), std::string::npos) << wrongKey.output;

    ASSERT_TRUE(ini.WriteString("s3", "accesskey", endpoint_.accessKey));
    job.destdir = "s3://no-such-bucket-here/x/";
    SaveJob(job);
    AgentRun noBucket = RunAgent({"backup", "sales s3"});
    EXPECT_NE(noBucket.output.find("(NoSuchBucket)"), std::string::npos) << noBucket.output;
    EXPECT_EQ(noBucket.output.find(endpoint_.secretKey), std::string::npos);
    EXPECT_TRUE(Objects().empty());
}

// kill -9 of the Agent in the middle of uploads, twice for one job and once for another job of
// the same database writing below the same prefix. The next run of each job (a killed one too)
// aborts what its own killed runs left open and says so in its log; the other job's upload, and
// one no run of this installation made (another installation's, going on), stay.
TEST_F(S3AgentTest, TheNextRunAbortsWhatKilledRunsOfItsJobLeft) {
    StartStandIn();
    // Some 20 MB: parts enough for the test to catch the upload before it completes.
    CreateSampleDatabase("sales", 40000, 500);
    WriteSettings(2);
    WriteS3Settings();
    SavePlainJob("sales s3");
    SavePlainJob("sales s3 copy");
    s3::S3Client client(settings_);
    // The Ceph gateway outlives a test program: nothing of an earlier try counts.
    if (!s3rver_) {
        std::vector<s3::S3PendingUpload> earlier;
        ASSERT_TRUE(client.ListUploads(endpoint_.bucket, prefix_, &earlier));
        for (const auto& u : earlier) client.AbortUpload(endpoint_.bucket, u.key, u.uploadId);
        for (const auto& o : Objects()) client.Delete(endpoint_.bucket, o.key);
    }
    std::string foreign;
    {
        const std::string key = prefix_ + "[sales]_[full]_[2026_01_01_00_00_00].bk";
        ASSERT_TRUE(client.InitiateUpload(endpoint_.bucket, key, &foreign)) << client.LastError();
        const std::string part(1000, 'f');
        std::string etag;
        ASSERT_TRUE(client.UploadPart(endpoint_.bucket, key, foreign, 1,
                                      reinterpret_cast<const uint8_t*>(part.data()), part.size(),
                                      &etag))
            << client.LastError();
    }
    std::map<std::string, std::vector<std::string>> killed;
    for (const char* name : {"sales s3", "sales s3 copy", "sales s3"}) {
        ChildProcess agent;
        const std::string id = StartUntilUploading(&agent, name, [&] {
            agent.Signal(SIGKILL);
            agent.Wait(30000);
        });
        ASSERT_FALSE(id.empty());
        killed[name].push_back(id);
    }
    // The second killed run of "sales s3" aborted what the first left (on s3rver: asked to).
    ASSERT_EQ(PendingUploads(), 3);
    if (!s3rver_) {
        std::vector<s3::S3PendingUpload> open;
        ASSERT_TRUE(client.ListUploads(endpoint_.bucket, prefix_, &open));
        for (const auto& u : open) EXPECT_NE(u.uploadId, killed["sales s3"][0]);
    }

    // Each job's next run: what is left open afterwards, and how many its log says it aborted.
    const struct {
        const char* job;
        size_t leftOpen;
        int aborted;
    } runs[] = {{"sales s3", 2, 1}, {"sales s3 copy", 1, 1}};
    for (const auto& r : runs) {
        SCOPED_TRACE(r.job);
        // A set name of its own (the names go by the second).
        quendel::test::WaitForTheNextSecond();
        AgentRun run = RunAgent({"backup", r.job});
        ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
        const std::string log = RunLogOf(r.job);
        if (s3rver_) {
            // s3rver cannot abort (it answers 405): each killed upload's abort was asked for, and
            // the log says it stays for the next run.
            for (const std::string& id : killed[r.job]) {
                EXPECT_NE(s3rver_->Log().find("?uploadId=" + id + " 405"), std::string::npos) << id;
            }
            EXPECT_NE(log.find("left by an ended run could not be aborted"), std::string::npos)
                << log;
            EXPECT_EQ(static_cast<size_t>(s3rver_->PendingUploads()), r.leftOpen);
            continue;
        }
        const std::string said = "Aborted " + std::to_string(r.aborted) +
                                 " S3 upload(s) left open by ended runs of this job below " +
                                 destination_ + " (";
        const size_t at = log.find(said);
        ASSERT_NE(at, std::string::npos) << log;
        // The bytes of the parts stored before the kill (perhaps none).
        EXPECT_NE(log.find(" bytes)", at), std::string::npos) << log;
        std::vector<s3::S3PendingUpload> open;
        ASSERT_TRUE(client.ListUploads(endpoint_.bucket, prefix_, &open)) << client.LastError();
        EXPECT_EQ(open.size(), r.leftOpen);
        for (const auto& u : open) {
            for (const std::string& id : killed[r.job]) EXPECT_NE(u.uploadId, id);
        }
    }
    if (!s3rver_) {
        std::vector<s3::S3PendingUpload> open;
        ASSERT_TRUE(client.ListUploads(endpoint_.bucket, prefix_, &open));
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].uploadId, foreign);
        EXPECT_TRUE(client.AbortUpload(endpoint_.bucket, open[0].key, foreign));
    }
    // Two sets, one of each job's good run, each with its manifest.
    EXPECT_EQ(Objects().size(), 4u);
}

// s3rver frozen (SIGSTOP) in the middle of an upload. With a cancel (SIGTERM to the Agent) the
// run ends within seconds as cancelled; without one, the low-speed limit fails it with the
// reason in the run log. Either way no object is left, the job's lock is free, and once the
// server runs again the next run succeeds.
TEST_F(S3AgentTest, AFrozenEndpointHangsNeitherTheRunNorItsCancel) {
    if (!s3rver_) GTEST_SKIP() << "needs a server the test can freeze";
    StartStandIn();
    CreateSampleDatabase("sales", 14000, 500);
    WriteSettings(2);
    WriteS3Settings();
    SavePlainJob("sales s3");
    const struct {
        const char* what;
        bool cancel;
        const char* lowSpeedTime;  // [s3] lowspeedtime, seconds
        int boundSeconds;
        const char* expected;
    } cases[] = {
        {"cancel", true, "60", 15, "User terminate the backup!"},
        {"low-speed limit", false, "2", 60, "stopped answering: Operation too slow"},
    };
    const std::map<std::string, std::string> home = {{"QUENDEL_HOME", home_}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        ASSERT_EQ(RunProgram({BinDir() + "agentjob", "setting", "s3", "lowspeedtime", c.lowSpeedTime},
                             home, &out),
                  0)
            << out;
        ChildProcess agent;
        const pid_t server = s3rver_->Pid();
        ASSERT_FALSE(StartUntilUploading(&agent, "sales s3", [&] { kill(server, SIGSTOP); }).empty());
        // The parts in flight fill the socket and wait on the server.
        EXPECT_TRUE(test::WaitUntilSendStalls(agent.pid(), s3rver_->Port()))
            << "bytes queued for the server: " << test::TcpSendQueue(agent.pid(), s3rver_->Port());
        const auto start = std::chrono::steady_clock::now();
        if (c.cancel) agent.Signal(SIGTERM);
        const int exitCode = agent.Wait(300000);
        const auto took = std::chrono::steady_clock::now() - start;
        kill(server, SIGCONT);
        EXPECT_EQ(exitCode, kExitFailed) << agent.Output();
        EXPECT_LT(took, LoadScaledBound(c.boundSeconds)) << agent.Output();
        EXPECT_NE(agent.Output().find(c.expected), std::string::npos) << agent.Output();
        const std::string log = RunLogOf("sales s3");
        if (c.cancel) {
            EXPECT_NE(log.find("Job Status : *****User Cancel!!!"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("Job Status : *****Failed!!!"), std::string::npos) << log;
            EXPECT_NE(log.find("([s3] lowspeedlimit, lowspeedtime)"), std::string::npos) << log;
        }
        EXPECT_EQ(s3rver_->ObjectCount(prefix_), 0);
        // The job's lock went with the run: the next one is not refused.
        AgentRun next = RunAgent({"backup", "sales s3"});
        EXPECT_NE(next.output.find("Job Status : [Succeeded]"), std::string::npos) << next.output;
        EXPECT_EQ(next.output.find("Another backup of database"), std::string::npos);
        // The set and its manifest.
        EXPECT_EQ(s3rver_->ObjectCount(prefix_), 2);
        for (const auto& o : Objects()) {
            s3::S3Client(settings_).Delete(endpoint_.bucket, o.key);
        }
    }
}

}  // namespace
}  // namespace quendel::agent::testing
