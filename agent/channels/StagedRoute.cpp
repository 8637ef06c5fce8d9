#include "agent/channels/StagedRoute.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/engine/SetNaming.h"
#include "agent/channels/DataChannel.h"
#include "agent/run/RunContext.h"
#include "agent/run/RestoreCopies.h"
#include "agent/channels/SqlSession.h"
#include "core/FileUtil.h"
#include "core/System.h"
#include "core/Wait.h"
#include "jobstore/JobParam.h"
#include "jobstore/Settings.h"

namespace quendel::agent {

namespace {

constexpr size_t kPiece = 1 << 20;
// How long the agent looks for more of the growing file before asking again.
constexpr int64_t kTailPauseMs = 200;
// How long a statement may take to end after a failure or a cancel before its file is removed
// anyway.
constexpr int kWindDownMs = 120000;

std::string Joined(std::string dir, const std::string& name) {
    const char separator = dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos ? '\\' : '/';
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += separator;
    return dir + name;
}

// Streams the SHA-256 of what the set got, to hold it against the finished file.
class Digest {
public:
    Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(ctx_); }
    void Add(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string Final() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out, &n);
        return std::string(reinterpret_cast<char*>(out), n);
    }

private:
    EVP_MD_CTX* ctx_;
};

// The whole file's digest and size; false when it cannot be read.
bool FileDigest(const std::string& path, std::string* digest, uint64_t* size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    Digest d;
    std::vector<uint8_t> buf(kPiece);
    *size = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
        d.Add(buf.data(), static_cast<size_t>(n));
        *size += static_cast<uint64_t>(n);
    }
    ::close(fd);
    if (n < 0) return false;
    *digest = d.Final();
    return true;
}

}  // namespace

namespace {

// "quendel_<what>_": the start of every staging file of `what` (a database, or a restore copy).
std::string StagingPrefix(const std::string& what) {
    std::string name = "quendel_" + BlanksToUnderscores(what) + "_";
    for (char& c : name)
        if (c == '/' || c == '\\' || c == '\'' || c == '"') c = '_';
    return name;
}

}  // namespace

Status StagingFile(const std::string& what, std::string* serverPath, std::string* agentPath,
                   mode_t* fileMode) {
    AgentSettings settings;
    const std::string serverDir = settings.StagingDir();
    const std::string agentDir = settings.StagingDirAgent();
    if (serverDir.empty()) {
        return Status::Error(
            "No staging directory is set (stagingdir in [sqlserver] of agentsetting.ini).");
    }
    struct stat st {};
    if (::stat(agentDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Status::Error(FormatText("The staging directory %s cannot be reached: %s",
                                        agentDir.c_str(), std::strerror(errno ? errno : ENOTDIR)));
    }
    // Its files are whole plain copies of databases, also of jobs that encrypt their sets.
    if ((st.st_mode & S_IRWXO) != 0) {
        return Status::Error(FormatText(
            "The staging directory %s is open to other users (mode %04o): it holds plain copies "
            "of databases. Allow only the agent's user and SQL Server's (chmod o-rwx).",
            agentDir.c_str(), static_cast<unsigned>(st.st_mode & 07777)));
    }
    // Shared through its group with a SQL Server that runs under another account, that account
    // reads the files the agent unpacks; otherwise they are the agent's alone.
    if (fileMode != nullptr) *fileMode = (st.st_mode & S_IXGRP) != 0 ? 0640 : 0600;
    static std::atomic<unsigned> counter{0};
    char unique[64];
    std::snprintf(unique, sizeof unique, "%d_%u_%u", static_cast<int>(getpid()), TickCount(),
                  counter++);
    const std::string name = StagingPrefix(what) + unique + ".bak";
    *serverPath = Joined(serverDir, name);
    *agentPath = Joined(agentDir, name);
    return Status::Ok();
}

void RemoveStagingLeftovers(RunLog& thread, const std::string& what) {
    const std::string dir = AgentSettings().StagingDirAgent();
    if (dir.empty()) return;
    RemoveFilesOfEndedRuns(dir, StagingPrefix(what), 3, [&thread](const std::string& line) {
        thread.WriteLog("%s (staging directory)", line.c_str());
    });
}

namespace {

// Packs the file SQL Server writes into the staging directory while it grows, and what is left
// once the statement has ended.
class StagedChannel : public DataChannel {
public:
    StagedChannel(RunContext& thread, std::string dbconn)
        : thread_(thread), dbconn_(std::move(dbconn)), sql_(thread) {}
    ~StagedChannel() override { Release(); }

    Status Prepare() override {
        RemoveStagingLeftovers(thread_, thread_.Job().databasename);
        return StagingFile(thread_.Job().databasename, &serverPath_, &agentPath_);
    }

    Status Start() override {
        SQLJOB_PARAM& job = thread_.Job();
        Status connected = sql_.ConnectSql(dbconn_);
        if (!connected.ok()) return connected;
        connected_ = true;
        std::string statement = (job.backuplevel == kLogBackup ? "BACKUP LOG " : "BACKUP DATABASE ") +
                                QuotedSql(job.databasename, '"') + " TO DISK=" +
                                QuotedSql(serverPath_, '\'');
        if (job.backuplevel == kDifferentialBackup) statement += " WITH DIFFERENTIAL";
        thread_.WriteLog("Staging file : %s", serverPath_.c_str());
        thread_.WriteLog("Excuting the backup command...");
        Status executing = sql_.ExecuteSql(statement);
        if (!executing.ok()) return executing;
        started_ = true;
        thread_.WriteLog("ok");
        thread_.ShowStatus("Sending data ......");
        return Status::Ok();
    }

    Status Transfer(DataTarget& target) override {
        Status result = Status::Ok();
        while (result.ok() && sql_.Running()) {
            bool progressed = false;
            result = Drain(target, &progressed);
            if (result.ok() && thread_.Cancelled()) result = Status::Error("User terminate the backup!");
            if (result.ok() && !progressed) Wait(kTailPauseMs);
        }
        if (!result.ok()) return result;
        // The statement has answered: its word decides before the rest of the file is taken.
        resultTaken_ = true;
        if (Status answered = sql_.StatementResult(kWindDownMs); !answered.ok())
            return thread_.StepFailed("Failed to get data from database!", answered.message());
        bool progressed = false;
        result = Drain(target, &progressed);
        if (!result.ok()) return result;
        // The set holds what was read while the file grew; the finished file must be exactly
        // that (a server that preallocates or rewrites its file would otherwise leave a set that
        // does not restore).
        std::string digest;
        uint64_t size = 0;
        if (!FileDigest(agentPath_, &digest, &size)) {
            return Status::Error("Failed to read the staging file " + agentPath_ + ": " +
                                 std::strerror(errno));
        }
        if (size != packedBytes_ || digest != packed_.Final()) {
            return Status::Error(FormatText(
                "The staging file changed after it was packed (%llu bytes packed, %llu in the "
                "file); turn backup compression off for this server.",
                static_cast<unsigned long long>(packedBytes_),
                static_cast<unsigned long long>(size)));
        }
        thread_.WriteLog("Successfully completed data transfer.");
        return Status::Ok();
    }

    Status End(bool transferOk) override {
        (void)transferOk;
        if (started_ && !resultTaken_) {
            // A statement wound down after a failure or a cancel still has to end before its
            // file goes.
            resultTaken_ = true;
            (void)sql_.StatementResult(kWindDownMs);
        }
        Release();
        return Status::Ok();
    }

private:
    // Hands what the file holds beyond what was taken to target; *progressed when there was any.
    Status Drain(DataTarget& target, bool* progressed) {
        if (fd_ < 0) fd_ = ::open(agentPath_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return Status::Ok();  // SQL Server has not created it yet
        piece_.resize(kPiece);
        for (;;) {
            ssize_t n = ::read(fd_, piece_.data(), piece_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                return Status::Error("Failed to read the staging file " + agentPath_ + ": " +
                                     std::strerror(errno));
            }
            if (n == 0) return Status::Ok();
            *progressed = true;
            packed_.Add(piece_.data(), static_cast<size_t>(n));
            packedBytes_ += static_cast<uint64_t>(n);
            Status taken = target.Append(piece_.data(), static_cast<size_t>(n));
            if (!taken.ok()) return taken;
        }
    }

    // Closes the file, ends the session and removes the staging file, whatever happened.
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (connected_) {
            thread_.ShowStatus("Disconnecting from database ......");
            sql_.DisconnectSql();
            thread_.ShowStatus("ok");
            connected_ = false;
        }
        if (!agentPath_.empty()) ::unlink(agentPath_.c_str());
        agentPath_.clear();
    }

    RunContext& thread_;
    std::string dbconn_;
    SqlSession sql_;
    std::string serverPath_, agentPath_;
    bool connected_ = false;
    bool started_ = false;
    bool resultTaken_ = false;
    int fd_ = -1;
    std::vector<uint8_t> piece_;
    Digest packed_;
    uint64_t packedBytes_ = 0;
};

}  // namespace

std::unique_ptr<DataChannel> MakeStagedChannel(RunContext& thread, const std::string& dbconn) {
    return std::make_unique<StagedChannel>(thread, dbconn);
}

}  // namespace quendel::agent
