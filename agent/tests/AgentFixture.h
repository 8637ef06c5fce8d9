#pragma once
// End-to-end fixture of the agent tests: a private data directory (QUENDEL_HOME), pipe directory
// and SQL Server stand-in per test, helpers to define jobs, run the Agent headless, and read back
// what it stored.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/ChildProcess.h"
#include "testsupport/DepotProcess.h"
#include "testsupport/S3Server.h"
#include "testsupport/StandinProcess.h"
#include "testsupport/TempDir.h"
#include "jobstore/JobParam.h"
#include "sqlclient/SqlClient.h"

namespace quendel::agent::testing {

using test::BinDir;
using test::ChildProcess;
using test::ListDir;
using test::MakeTempDir;
using test::ReadFile;
using test::RemoveTree;
using test::RunProgram;
// Writes a whole file; fails the test when it cannot.
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);

struct AgentRun {
    int exitCode = -1;
    std::string output;  // the window lines printed headless
};

// The sets (every file but manifests) in dir, in name order. Each must have its manifest beside
// it ("<set>.sha256") naming it with the size and digest of its bytes (the test fails otherwise);
// *digests, when given, gets each set's digest in the same order.
std::vector<std::string> StoredSets(const std::string& dir, std::vector<std::string>* digests = nullptr);

// A bound on how long a fault path may take, for a machine running nothing else: stretched by
// the load average per processor (at least 1), so that tests sharing a busy machine measure the
// designed waits rather than their share of the processors.
std::chrono::seconds LoadScaledBound(int seconds);

class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the stand-in on this test's data directory and socket.
    void StartStandIn();
    // Runs one statement on the stand-in (master, or the database given); fails the test on error.
    sql::SqlResult Sql(const std::string& statement, const std::string& database = "");
    // A database with table t(id, name) and rows 1..rows; large rows pad each row (bytes).
    void CreateSampleDatabase(const std::string& name, int rows, int padBytes = 64);
    // The rows of t, one text per row.
    std::vector<std::string> Rows(const std::string& database);

    // Starts Depot headless on a kernel-chosen port with user "backup" (password depotPassword_);
    // its storage root is depotRoot_.
    // fileSizeLimit: no file of Depot's may grow past it (a full disk), 0 for none.
    void StartDepot(rlim_t fileSizeLimit = 0);
    // Points the job at the Depot with the given directory on it.
    void UseDepot(SQLJOB_PARAM& job, const std::string& directory);
    // A place for sets away from this machine, as agentjob's backup and restore take it: on
    // Depot (storage "depot": started, *place the directory /dir on it) or in S3 ("s3": the
    // server started into *s3, agentjob's s3 settings pointed at it, *place s3://bucket/dir/).
    // *storageOptions: the options that go with the place.
    void PrepareRemotePlace(const std::string& storage, const std::string& dir,
                            std::unique_ptr<test::S3rverProcess>* s3, std::string* place,
                            std::vector<std::string>* storageOptions);

    // agentsetting.ini: dbconn for the stand-in and the edition.
    void WriteSettings(int edition);
    // A new backup job with the defaults, into a local directory.
    SQLJOB_PARAM BackupJob(const std::string& name, const std::string& database,
                           const std::string& destdir);
    void SaveJob(SQLJOB_PARAM& job);

    // Runs Agent (from programDir, default the build's bin directory) headless.
    AgentRun RunAgent(const std::vector<std::string>& args, const std::string& programDir = "",
                      const std::map<std::string, std::string>& env = {});
    // Runs a command-line program (agentjob, bkset, ...) on this test's data and pipe
    // directories with the tests' time scale; env adds to that or overrides it (an empty value
    // removes a variable).
    AgentRun RunTool(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});
    // A restore job of the given steps (statement, set path, "full"/"diff"), saved with its file
    // sets; the storage fields as the caller set them in job.
    void SaveRestoreJob(SQLJOB_PARAM& job,
                        const std::vector<std::vector<std::string>>& steps);

    // The newest run log file in Log/ whose name starts with the job name.
    std::string RunLogOf(const std::string& jobName);
    // Decodes a set with the stream reader; false when the reader fails.
    bool ReadSet(const std::string& setPath, const std::string& password, std::string* plain,
                 std::string* headerExtra = nullptr, std::string* headerName = nullptr);
    // Restores plain backup data (SQL Server's stream) as a new database via a disk file.
    void RestorePlain(const std::string& plain, const std::string& newDb);

    std::string home_;     // QUENDEL_HOME
    std::string StagingDir() const { return work_ + "staging"; }
    std::string pipeDir_;  // QUENDEL_PIPE_DIR
    std::string sqlData_;  // stand-in data directory
    std::string work_;     // scratch space of the test
    std::string dbconn_;
    std::string sqlServerDir_;  // the stand-in's folder: data/, its log and port file
    std::unique_ptr<test::StandinProcess> standIn_;
    std::unique_ptr<test::DepotProcess> depot_;
    std::string depotRoot_;
    int depotPort_ = 0;
    std::string depotPassword_ = "Depot-pw-77";
};

}  // namespace quendel::agent::testing
