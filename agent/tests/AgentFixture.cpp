#include "agent/tests/AgentFixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "backupset/MyMedia.h"
#include "backupset/SetDigest.h"
#include "backupset/SetManifest.h"
#include "core/FileUtil.h"
#include "core/System.h"
#include "jobstore/FileSets.h"
#include "core/IniFile.h"
#include "jobstore/JobStore.h"
#include "jobstore/KeyText.h"
#include "jobstore/Tdm.h"
#include "testsupport/ChildProcess.h"

namespace quendel::agent::testing {

void WriteFile(const std::string& path, const std::string& content, int mode) {
    ASSERT_TRUE(test::WriteFile(path, content, mode)) << path;
}

std::vector<std::string> StoredSets(const std::string& dir, std::vector<std::string>* digests) {
    const std::string base = WithTrailingSlash(dir);
    std::vector<std::string> sets;
    for (const std::string& name : ListDir(base)) {
        if (IsManifestName(name)) continue;
        sets.push_back(name);
        SetManifest manifest;
        std::string text;
        EXPECT_TRUE(ReadWholeFile(base + name + ".sha256", &text)) << "no manifest beside " << name;
        const Status parsed = ParseManifest(text, &manifest);
        EXPECT_TRUE(parsed.ok()) << name << ": " << parsed.message();
        EXPECT_EQ(manifest.set, name);
        SetDigest digest;
        const int fd = ::open((base + name).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << name;
        if (fd >= 0) {
            EXPECT_TRUE(DigestFile(fd, &digest).ok());
            ::close(fd);
        }
        EXPECT_EQ(manifest.digest, digest) << name;
        if (digests != nullptr) digests->push_back(digest.digest);
    }
    return sets;
}

std::chrono::seconds LoadScaledBound(int seconds) {
    double load[1] = {0};
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    double factor = 1;
    if (getloadavg(load, 1) == 1 && cores > 0) factor = std::max(1.0, load[0] / cores);
    return std::chrono::seconds(static_cast<long>(seconds * factor + 0.5));
}

void AgentFixture::SetUp() {
    work_ = MakeTempDir("agenttest");
    ASSERT_FALSE(work_.empty());
    home_ = work_ + "home/";
    pipeDir_ = work_ + "pipes";
    sqlServerDir_ = work_ + "sqlserver";
    sqlData_ = sqlServerDir_ + "/data/";
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((home_ + "Log").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(sqlServerDir_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(sqlData_.c_str(), 0700), 0);
    setenv("QUENDEL_HOME", home_.c_str(), 1);
    setenv("QUENDEL_PIPE_DIR", pipeDir_.c_str(), 1);
    unsetenv("QUENDEL_SQL_SOCKET");
    dbconn_ =
        "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
        "Data Source=.";
}

void AgentFixture::TearDown() {
    if (depot_) depot_->Stop();
    depot_.reset();
    if (standIn_) standIn_->Stop();
    standIn_.reset();
    if (!HasFailure()) RemoveTree(work_);
}

void AgentFixture::StartStandIn() {
    mkdir(pipeDir_.c_str(), 0700);
    standIn_ = std::make_unique<test::StandinProcess>();
    ASSERT_TRUE(standIn_->Start(BinDir(), sqlServerDir_, {"--socket", pipeDir_ + "/sqlserver.sock"}))
        << standIn_->error();
    if (std::getenv("QUENDEL_TEST_SQL_TCP")) {
        // The same jobs against the server's TCP port with a SQL login (TDS through FreeTDS).
        std::string out;
        ASSERT_EQ(0, test::RunProgram({"/bin/sh", "-c",
                                       "printf 'Tcp-Pw1\\n' | \"$0\" --data \"$1\" --add-login quendel",
                                       BinDir() + "sqlstandin", standIn_->dataDir()},
                                      {}, &out))
            << out;
        dbconn_ = standIn_->TcpConnection("quendel", "Tcp-Pw1");
    }
    for (int i = 0; i < 500; ++i) {
        sql::SqlConnection conn;
        if (conn.Open(dbconn_, 2000).ok()) return;
        usleep(20000);
    }
    FAIL() << "the stand-in did not start: " << ReadFile(sqlServerDir_ + "/sqlstandin.log");
}

void AgentFixture::StartDepot(rlim_t fileSizeLimit) {
    const std::string depotHome = work_ + "depothome/";
    ASSERT_EQ(mkdir(depotHome.c_str(), 0700), 0);
    depotRoot_ = depotHome + "depot/";
    ASSERT_EQ(mkdir(depotRoot_.c_str(), 0700), 0);
    depot_ = std::make_unique<test::DepotProcess>(depotHome);
    // No idle timeout: scaled by the tests' time scale it would be a few seconds, which a loaded
    // machine can spend between a transfer's last byte and its end signal (the Depot tests
    // check the timeout itself).
    depot_->WriteConf({{"backup", depotPassword_}}, "root=" + depotRoot_ + "\nidletimeout=0\n");
    depot_->LimitFileSize(fileSizeLimit);
    ASSERT_TRUE(depot_->Start()) << depot_->Output();
    depotPort_ = depot_->Port();
}

void AgentFixture::UseDepot(SQLJOB_PARAM& job, const std::string& directory) {
    job.localmachine = false;
    job.remotehost = "127.0.0.1";
    job.port = depotPort_;
    job.username = "backup";
    job.password = depotPassword_;
    job.destdir = directory;
}

sql::SqlResult AgentFixture::Sql(const std::string& statement, const std::string& database) {
    sql::SqlConnection conn;
    std::string cs = dbconn_ + (database.empty() ? "" : ";Initial Catalog=" + database);
    sql::SqlResult result;
    Status opened = conn.Open(cs, 10000);
    if (!opened.ok()) {
        ADD_FAILURE() << "connect: " << opened.message();
        return result;
    }
    result = conn.Execute(statement);
    EXPECT_TRUE(result.ok) << statement << ": " << result.errorText;
    return result;
}

void AgentFixture::CreateSampleDatabase(const std::string& name, int rows, int padBytes) {
    Sql("CREATE DATABASE [" + name + "]");
    Sql("create table t (id integer primary key, name text, pad blob)", name);
    Sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
            std::to_string(rows) + ") insert into t select i, 'row ' || i, randomblob(" +
            std::to_string(padBytes) + ") from n",
        name);
}

std::vector<std::string> AgentFixture::Rows(const std::string& database) {
    sql::SqlResult r = Sql("select id, name, hex(pad) as pad from t order by id", database);
    std::vector<std::string> rows;
    for (size_t i = 0; i < r.rows.size(); ++i) {
        rows.push_back(r.Text(i, "id") + "|" + r.Text(i, "name") + "|" + r.Text(i, "pad"));
    }
    return rows;
}

void AgentFixture::PrepareRemotePlace(const std::string& storage, const std::string& dir,
                                      std::unique_ptr<test::S3rverProcess>* s3, std::string* place,
                                      std::vector<std::string>* storageOptions) {
    if (storage == "depot") {
        StartDepot();
        WriteFile(work_ + "depotpw.txt", depotPassword_ + "\n", 0600);
        *place = "/" + dir;
        *storageOptions = {"--depot", "127.0.0.1", std::to_string(depotPort_), "backup",
                           "--storage-password-file", work_ + "depotpw.txt"};
        return;
    }
    *s3 = std::make_unique<test::S3rverProcess>(work_ + "s3", "backups");
    ASSERT_TRUE((*s3)->Start());
    const test::S3Endpoint endpoint = (*s3)->Endpoint();
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"endpoint", endpoint.endpoint}, {"accesskey", endpoint.accessKey}}) {
        ASSERT_EQ(RunTool(BinDir() + "agentjob", {"setting", "s3", key, value}).exitCode, 0);
    }
    WriteFile(work_ + "secret.txt", endpoint.secretKey + "\n", 0600);
    ASSERT_EQ(std::system(("QUENDEL_HOME='" + home_ + "' '" + BinDir() +
                           "agentjob' setting s3 secretkey - < '" + work_ + "secret.txt'")
                              .c_str()),
              0);
    *place = "s3://" + endpoint.bucket + "/" + dir + "/";
}

void AgentFixture::WriteSettings(int edition) {
    IniFile ini(home_ + "agentsetting.ini", 0600);
    ASSERT_TRUE(ini.WriteString("sqlserver", "dbconn", dbconn_));
    ASSERT_TRUE(ini.WriteInteger("sqlserver", "edition", edition));
    if (edition == 4) {
        // The staging directory: one path for the stand-in and the agent on this machine.
        mkdir(StagingDir().c_str(), 0700);
        ASSERT_TRUE(ini.WriteString("sqlserver", "stagingdir", StagingDir()));
    }
}

SQLJOB_PARAM AgentFixture::BackupJob(const std::string& name, const std::string& database,
                                     const std::string& destdir) {
    SQLJOB_PARAM job;
    InitBackupJob(job);
    job.jobname = name;
    job.databasename = database;
    job.destdir = destdir;
    job.logicalnamelist = {database, database + "_log"};
    job.souredbfilelist = {sqlData_ + database + ".mdf", sqlData_ + database + "_log.ldf"};
    return job;
}

void AgentFixture::SaveJob(SQLJOB_PARAM& job) {
    Tdm dm;
    dm.SetErrorSink([](const std::string& text) { ADD_FAILURE() << text; });
    ASSERT_TRUE(dm.DataModuleCreate());
    SQLJOB_PARAM stored = job;
    if (job.jobtype == kBackupJob && !job.encryptpwd.empty()) {
        ASSERT_TRUE(EncodeKeyText(job.encryptpwd, &stored.encryptpwd));
    }
    int32_t id = 0;
    if (job.jobtype == kBackupJob) {
        ASSERT_TRUE(SaveBackupJob(dm, stored, &id, false));
    } else {
        ASSERT_TRUE(quendel::SaveRestoreJob(dm, stored, &id, false));
    }
    job.id = id;
}

void AgentFixture::SaveRestoreJob(SQLJOB_PARAM& job,
                                  const std::vector<std::vector<std::string>>& steps) {
    SaveJob(job);
    std::vector<FILESET_STEP> rows;
    for (const auto& step : steps) rows.push_back({0, job.id, step[0], step[1], step[2], 0});
    Tdm dm;
    ASSERT_TRUE(dm.DataModuleCreate());
    ASSERT_TRUE(WriteFileSets(dm, job.id, rows));
}

AgentRun AgentFixture::RunAgent(const std::vector<std::string>& args,
                                const std::string& programDir,
                                const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {(programDir.empty() ? BinDir() : programDir) + "Agent"};
    argv.insert(argv.end(), args.begin(), args.end());
    AgentRun run;
    std::map<std::string, std::string> all = {{"QUENDEL_HEADLESS", "1"},
                                              {"QUENDEL_HOME", home_},
                                              {"QUENDEL_PIPE_DIR", pipeDir_},
                                              {"DISPLAY", ""},
                                              {"WAYLAND_DISPLAY", ""}};
    for (const auto& [key, value] : env) all[key] = value;
    run.exitCode = RunProgram(argv, all, &run.output, 180000);
    return run;
}

AgentRun AgentFixture::RunTool(const std::string& program, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> all = {{"QUENDEL_HOME", home_},
                                              {"QUENDEL_PIPE_DIR", pipeDir_},
                                              {"QUENDEL_TIME_SCALE", "0.01"}};
    for (const auto& [key, value] : env) all[key] = value;
    AgentRun run;
    run.exitCode = RunProgram(argv, all, &run.output, 120000);
    return run;
}

std::string AgentFixture::RunLogOf(const std::string& jobName) {
    // Names carry the start to the second; later runs in the same second add " (2)", " (3)", ...
    // before ".log".
    std::string found;
    std::pair<std::string, int> newest;
    for (const std::string& name : ListDir(home_ + "Log")) {
        if (name.rfind(jobName + "_[", 0) != 0) continue;
        const size_t close = name.rfind(']');
        int count = 1;
        if (close != std::string::npos && name.compare(close + 1, 2, " (") == 0)
            count = std::atoi(name.c_str() + close + 3);
        const std::pair<std::string, int> key = {name.substr(0, close + 1), count};
        if (found.empty() || key > newest) {
            found = name;
            newest = key;
        }
    }
    return found.empty() ? std::string() : ReadFile(home_ + "Log/" + found);
}

namespace {
struct ReadState {
    std::string password;
};
class PlainSink final : public ByteSink {
public:
    explicit PlainSink(std::string* plain) : plain_(plain) {}
    Status Append(const uint8_t* data, size_t count) override {
        plain_->append(reinterpret_cast<const char*>(data), count);
        return Status::Ok();
    }
    Status Finish() override { return Status::Ok(); }
    void Abort() override {}

private:
    std::string* plain_;
};
bool GivePassword(char* password, size_t capacity, void* user) {
    auto* state = static_cast<ReadState*>(user);
    std::snprintf(password, capacity, "%s", state->password.c_str());
    return true;
}
}  // namespace

bool AgentFixture::ReadSet(const std::string& setPath, const std::string& password,
                           std::string* plain, std::string* headerExtra, std::string* headerName) {
    std::string stored = ReadFile(setPath);
    plain->clear();
    ReadState state{password};
    PlainSink sink(plain);
    MyMedia media;
    media.BeginRead(&GivePassword, nullptr, &sink, &state);
    if (media.FeedData(stored.data(), stored.size(), true) < 0) return false;
    if (media.RawMode()) return false;
    if (headerExtra) *headerExtra = media.Header().extra;
    if (headerName) *headerName = media.Header().name;
    return true;
}

void AgentFixture::RestorePlain(const std::string& plain, const std::string& newDb) {
    std::string file = work_ + newDb + ".plain";
    WriteFile(file, plain, 0600);
    sql::SqlResult list = Sql("RESTORE FILELISTONLY FROM DISK='" + file + "'");
    std::string moves;
    for (size_t i = 0; i < list.rows.size(); ++i) {
        std::string logical = list.Text(i, "LogicalName");
        moves +=
            ", MOVE '" + logical + "' TO '" + sqlData_ + newDb + "_" + std::to_string(i) + ".dat'";
    }
    Sql("RESTORE DATABASE [" + newDb + "] FROM DISK='" + file + "' WITH RECOVERY" + moves);
}

}  // namespace quendel::agent::testing
