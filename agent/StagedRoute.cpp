/*
 * Backs a database up through a staging file. SQL Server writes a BACKUP DATABASE file into a
 * directory that both it and the agent reach under their own paths, and the agent packs the file
 * into the backup set while it grows. StagingFile names the file in both views. RunStagedBackup
 * starts the statement, tails the file in 1 MiB pieces until the statement ends and drains the
 * rest. It then checks the finished file's SHA-256 and size against what it packed before closing
 * the set.
 */
#include "agent/StagedRoute.h"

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

#include "agent/BackupDestination.h"
#include "agent/BackupEngine.h"
#include "agent/JobThread.h"
#include "agent/SqlSession.h"
#include "backupset/MyMedia.h"
#include "core/FileUtil.h"
#include "core/System.h"
#include "core/Wait.h"
#include "jobstore/JobParam.h"
#include "jobstore/Settings.h"

namespace quendel::agent {

// Shared with the other routes (BackupEngine.cpp).
void PrepareSetPath(TJobThread& thread);
bool BeginSetWriter(TJobThread& thread, MyMedia& media, BackupDestination& destination);

namespace {

constexpr size_t kPiece = 1 << 20;
// How long the agent looks for more of the growing file before asking again.
constexpr int64_t kTailPauseMs = 200;
// How long a statement may take to end after a failure or a cancel before its file is removed
// anyway.
constexpr int kWindDownMs = 120000;

std::string Joined(std::string dir, const std::string& name) {
    // A backslash is used only when dir has backslashes and no slash, e.g. "D:\stage" gives
    // "D:\stage\name" while "/mnt/stage" or a mixed path gets a slash; no separator is added after
    // one already there.
    const char separator = dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos ? '\\' : '/';
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += separator;
    return dir + name;
}

// Doubles each quote character inside, so O'Brien quoted with ' becomes 'O''Brien' and stays one
// literal in the statement.
std::string Quoted(const std::string& text, char quote) {
    std::string out(1, quote);
    for (char c : text) {
        out += c;
        if (c == quote) out += c;
    }
    return out + quote;
}

// Streams the SHA-256 of what the set got, to hold it against the finished file.
class Digest {
public:
    Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(ctx_); }
    void Add(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    // Call once per object: after EVP_DigestFinal_ex the context takes no more data without a new
    // init.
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
    // A read error after some data still returns false; only a clean end of file yields the
    // digest.
    if (n < 0) return false;
    *digest = d.Final();
    return true;
}

}  // namespace

bool StagingFile(TJobThread& thread, const std::string& what, std::string* serverPath,
                 std::string* agentPath) {
    AgentSettings settings;
    const std::string serverDir = settings.StagingDir();
    const std::string agentDir = settings.StagingDirAgent();
    // Only the server-side directory must be set; the agent-side one is checked by reaching it
    // instead.
    if (serverDir.empty()) {
        thread.WriteLog("No staging directory is set (stagingdir in [sqlserver] of agentsetting.ini).");
        return false;
    }
    if (!DirectoryExists(agentDir)) {
        thread.WriteLog("The staging directory %s cannot be reached: %s", agentDir.c_str(),
                        std::strerror(errno));
        return false;
    }
    // The process id, tick count and a process-wide atomic counter keep names apart across agents
    // and across jobs running at once in one agent.
    static std::atomic<unsigned> counter{0};
    char unique[64];
    std::snprintf(unique, sizeof unique, "%d_%u_%u", static_cast<int>(getpid()), TickCount(),
                  counter++);
    std::string name = "quendel_" + BlanksToUnderscores(what) + "_" + unique + ".bak";
    // Separators and quotes are replaced after assembly, so a database name can neither point
    // outside the staging directory nor end the quoted DISK literal.
    for (char& c : name)
        if (c == '/' || c == '\\' || c == '\'' || c == '"') c = '_';
    *serverPath = Joined(serverDir, name);
    *agentPath = Joined(agentDir, name);
    return true;
}

bool RunStagedBackup(TJobThread& thread, const std::string& dbconn, bool localMachine) {
    SQLJOB_PARAM& job = thread.Job();
    std::string serverPath, agentPath;
    if (!StagingFile(thread, job.databasename, &serverPath, &agentPath)) return false;
    PrepareSetPath(thread);
    BackupDestination destination(thread);
    if (!destination.Open(job.backupset, localMachine)) return false;
    // The staging file goes whatever happens below.
    struct Remove {
        std::string path;
        // Runs at every return once destination.Open has succeeded, after the explicit
        // DisconnectSql below.
        ~Remove() { ::unlink(path.c_str()); }
    } remove{agentPath};

    bool error = false;
    uint64_t bytes = 0;
    thread.bytesTransferred = 0;
    SqlSession sql(thread);
    bool started = false;
    if (!sql.ConnectSql(dbconn)) {
        error = true;
    } else {
        std::string statement = "BACKUP DATABASE " + Quoted(job.databasename, '"') + " TO DISK=" +
                                Quoted(serverPath, '\'');
        // Differential is the only level added to the statement; any other level backs up in full.
        if (job.backuplevel == kDifferentialBackup) statement += " WITH DIFFERENTIAL";
        thread.WriteLog("Staging file : %s", serverPath.c_str());
        thread.WriteLog("Excuting the backup command...");
        started = sql.ExecuteSql(statement);
        error = !started;
    }
    Digest packed;
    if (!error) {
        thread.WriteLog("ok");
        thread.ShowStatus("Sending data ......");
        MyMedia media;
        if (!BeginSetWriter(thread, media, destination)) error = true;
        // Packs the file as SQL Server writes it, and what is left once the statement ended.
        int fd = -1;
        std::vector<uint8_t> piece(kPiece);
        // Opens the file lazily, since SQL Server may not have created it yet; end of file here
        // only means the agent has caught up with the writer. Returns whether any bytes were
        // packed, which decides the pause below.
        auto drain = [&] {
            bool progressed = false;
            if (fd < 0) fd = ::open(agentPath.c_str(), O_RDONLY | O_CLOEXEC);
            while (fd >= 0 && !error) {
                ssize_t n = ::read(fd, piece.data(), piece.size());
                // Interrupted reads are retried; end of file or an error leaves the loop with fd
                // kept open for the next call.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    thread.WriteLog("Failed to read the staging file %s: %s", agentPath.c_str(),
                                    std::strerror(errno));
                    error = true;
                }
                if (n <= 0) break;
                progressed = true;
                packed.Add(piece.data(), static_cast<size_t>(n));
                if (media.WriteData(piece.data(), static_cast<size_t>(n), false) < 0) {
                    thread.WriteLog("Failed to write backup data!");
                    error = true;
                    break;
                }
                bytes += static_cast<uint64_t>(n);
                thread.bytesTransferred = bytes;
            }
            return progressed;
        };
        // Cancellation is checked once per drain and turns into an error that ends the loop.
        while (!error && sql.Running()) {
            bool progressed = drain();
            if (thread.Cancelled()) {
                thread.WriteLog("User terminate the backup!");
                error = true;
            }
            if (!error && !progressed) Wait(kTailPauseMs);
        }
        std::string why;
        // A statement wound down after a failure or a cancel still has to end before its file
        // goes; a good one has answered already.
        bool statementOk = sql.StatementResult(kWindDownMs, &why);
        if (!error && !statementOk) {
            thread.WriteLog("Failed to get data from database!");
            if (!why.empty()) thread.WriteLog("%s", why.c_str());
            error = true;
        }
        // Takes what the server wrote between the final loop pass and the end of the statement.
        if (!error) drain();
        if (fd >= 0) ::close(fd);
        if (!error) {
            // The set holds what was read while the file grew; the finished file must be exactly
            // that (a server that preallocates or rewrites its file would otherwise leave a set
            // that does not restore).
            std::string digest;
            uint64_t size = 0;
            if (!FileDigest(agentPath, &digest, &size)) {
                thread.WriteLog("Failed to read the staging file %s: %s", agentPath.c_str(),
                                std::strerror(errno));
                error = true;
            } else if (size != bytes || digest != packed.Final()) {
                thread.WriteLog("The staging file changed after it was packed (%llu bytes packed, "
                                "%llu in the file); turn backup compression off for this server.",
                                static_cast<unsigned long long>(bytes),
                                static_cast<unsigned long long>(size));
                error = true;
            }
        }
        // The closing write runs even after an error, so the set writer is ended; its failure is
        // reported only when nothing failed before.
        if (media.WriteData(nullptr, 0, true) < 0 && !error) {
            thread.WriteLog("Failed to write backup data!");
            error = true;
        }
    }
    // The destination is closed for both outcomes; the result is returned only after cleanup.
    destination.Close();
    thread.ShowStatus("Disconnecting from database ......");
    sql.DisconnectSql();
    thread.ShowStatus("ok");
    if (error) return false;
    thread.WriteLog("Successfully completed data transfer.");
    thread.WriteLog("Bytes : %llu", static_cast<unsigned long long>(bytes));
    thread.AddReport("Bytes : %llu", static_cast<unsigned long long>(bytes));
    return true;
}

}  // namespace quendel::agent
