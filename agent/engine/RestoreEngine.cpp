#include "agent/engine/RestoreEngine.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/run/CancelWatch.h"
#include "agent/run/JobThread.h"
#include "agent/channels/PipeWriter.h"
#include "agent/engine/ReadAhead.h"
#include "agent/channels/PumpLibrary.h"
#include "agent/run/RestoreCopies.h"
#include "agent/engine/RestoreFeeder.h"
#include "agent/channels/SqlSession.h"
#include "agent/channels/StagedRoute.h"
#include "agent/sinks/StorageClient.h"
#include "s3/S3Location.h"
#include "s3/S3Upload.h"
#include "backupset/MyMedia.h"
#include "backupset/SetFormat.h"
#include "jobstore/FileSets.h"
#include "jobstore/JobParam.h"
#include "jobstore/Settings.h"
#include "jobstore/SqlText.h"
#include "agent/engine/SetNaming.h"
#include "core/System.h"
#include "core/Wait.h"
#include "sqlclient/Pipe.h"

namespace quendel::agent {

namespace {

constexpr int kPipeAttempts = 20;
constexpr int64_t kPipeRetryMs = 3000;
constexpr int64_t kBetweenSetsMs = 3000;
constexpr int kStatementResultMs = 120000;
constexpr int kCancelCheckMs = 200;
constexpr int64_t kCancelledCopyWaitMs = 3000;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Replaces every occurrence of what (any letter case) by with.
std::string ReplaceNoCase(const std::string& text, const std::string& what,
                          const std::string& with) {
    if (what.empty()) return text;
    const std::string lowerText = Lower(text);
    const std::string lowerWhat = Lower(what);
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t at = lowerText.find(lowerWhat, from);
        if (at == std::string::npos) break;
        out.append(text, from, at - from);
        out += with;
        from = at + what.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

enum class FeedResult { kFed, kFailed, kNotOpened };

// One backup set on its way into SQL Server. Open() reads the set as far as the end of its
// header, so the password is asked and the key derived before SQL Server is asked to restore
// (no wait of the restore statement or the device covers a person typing or a slow key
// derivation); Feed() then sends the plain data into the pipe.
class SetFeed {
public:
    SetFeed(TJobThread& thread, const FILESET_STEP& step, StorageClient* storage)
        : thread_(thread), step_(step), storage_(storage) {}
    ~SetFeed() {
        source_.reset();
        if (file_ >= 0) ::close(file_);
    }
    SetFeed(const SetFeed&) = delete;
    SetFeed& operator=(const SetFeed&) = delete;

    FeedResult Open() {
        if (storage_ != nullptr && !s3::IsS3Url(step_.bkset)) {
            if (!storage_->DownloadFile(step_.bkset)) {
                thread_.WriteLog("Failed to download backup set %s", step_.bkset.c_str());
                const std::string why = storage_->LastError();
                if (!why.empty()) thread_.WriteLog("%s", why.c_str());
                return FeedResult::kNotOpened;
            }
            source_ = std::make_unique<ReadAhead>(ReadAhead::Download(storage_));
            downloading_ = true;
        } else if (s3::IsS3Url(step_.bkset)) {
            // An object in S3 storage, read with ranged requests.
            s3::S3Location location;
            Status parsed = s3::ParseS3Url(step_.bkset, &location);
            std::string why = parsed.message();
            if (parsed.ok()) {
                const s3::S3Settings settings = s3::S3Settings::LoadDefault();
                object_ = std::make_unique<s3::S3Reader>(settings, location.bucket, location.key);
                if (!object_->Open()) why = object_->LastError();
            }
            if (!why.empty()) {
                thread_.WriteLog("Failed to open backup set %s: %s", step_.bkset.c_str(),
                                 why.c_str());
                return FeedResult::kNotOpened;
            }
            source_ = std::make_unique<ReadAhead>(ReadAhead::S3(object_.get()));
        } else {
            file_ = ::open(step_.bkset.c_str(), O_RDONLY | O_CLOEXEC);
            if (file_ < 0) {
                thread_.WriteLog("Failed to open backup set %s: %s", step_.bkset.c_str(),
                                 std::strerror(errno));
                return FeedResult::kNotOpened;
            }
            source_ = std::make_unique<ReadAhead>(ReadAhead::File(file_));
        }
        media_.BeginRead(&PasswordCallback, &MessageCallback, &plain_, this);
        return Pump(true);
    }

    FeedResult Feed(int fd) {
        // Everything queued reaches the pipe before the caller closes it.
        struct Writer {
            TJobThread& thread;
            PipeWriter pipe;
            ~Writer() {
                pipe.Finish();
                thread.restoreBytesOut += pipe.Written();
            }
        } writer{thread_, PipeWriter(fd)};
        writer_ = &writer.pipe;
        if (!pending_.empty()) writer_->Write(pending_.data(), pending_.size());
        pending_.clear();
        FeedResult result = Pump(false);
        if (result == FeedResult::kFed) {
            int64_t last = media_.FeedData(nullptr, 0, true);
            if (last < 0)
                result = Report(last, "Failed to write the last package data  back  to database!");
        }
        if (result == FeedResult::kFed && thread_.Cancelled()) {
            thread_.WriteLog("User terminate the restore!");
            result = FeedResult::kFailed;
        }
        // Only a set read to its sound end lets the held-back tail go: SQL Server then gets
        // the whole stream. Otherwise it sees a cut stream and refuses the restore, and the
        // database stays as it was.
        if (result == FeedResult::kFed) writer_->Write(held_.data(), held_.size());
        held_.clear();
        writer_ = nullptr;
        return result;
    }

private:
    static bool PasswordCallback(char* password, size_t capacity, void* user) {
        auto* self = static_cast<SetFeed*>(user);
        std::string typed;
        if (!self->thread_.AskPassword(&typed) || typed.empty()) return false;
        // The reader keys a format-1 set with the first 32 characters, a format-2 set with all.
        std::snprintf(password, capacity, "%s", typed.c_str());
        std::fill(typed.begin(), typed.end(), '\0');
        return true;
    }
    static void MessageCallback(const char* text, void* user) {
        static_cast<SetFeed*>(user)->thread_.WriteLog("%s", text);
    }
    // The reader's plain data. A write that fails (SQL Server stopped reading) is not reported
    // here: SQL Server's own verdict on the statement says what went wrong. The rest of the set
    // is read and dropped. Data of the header phase (a file without a set header is passed on
    // as it is) waits for the pipe.
    class PlainData final : public ByteSink {
    public:
        explicit PlainData(SetFeed& feed) : feed_(feed) {}
        Status Append(const uint8_t* data, size_t count) override {
            feed_.thread_.restoreBytesIn += count;
            feed_.Pass(data, count);
            appended_ += count;
            return Status::Ok();
        }
        Status Finish() override { return Status::Ok(); }
        void Abort() override {}

    private:
        SetFeed& feed_;
    };

    // The last kHeldBack bytes of the plain data wait in held_ until the set has been read to
    // its end: damage found only there (a bad last block, bytes after the end of the set) or a
    // cancel must not let SQL Server see a complete backup.
    void Pass(const uint8_t* data, size_t count) {
        if (count >= kHeldBack) {
            Forward(held_.data(), held_.size());
            Forward(data, count - kHeldBack);
            held_.assign(data + count - kHeldBack, data + count);
            return;
        }
        held_.insert(held_.end(), data, data + count);
        if (held_.size() > kHeldBack) {
            const size_t over = held_.size() - kHeldBack;
            Forward(held_.data(), over);
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(over));
        }
    }
    void Forward(const uint8_t* data, size_t count) {
        if (count == 0) return;
        if (writer_ != nullptr)
            writer_->Write(data, count);
        else
            pending_.insert(pending_.end(), data, data + count);
    }

    FeedResult Report(int64_t result, const char* failText) {
        if (result == kMediaNoPassword) {
            thread_.WriteLog("Invalid password!");
        } else {
            thread_.WriteLog("%s", failText);
            if (!media_.LastError().empty()) thread_.WriteLog("%s", media_.LastError().c_str());
        }
        return FeedResult::kFailed;
    }

    // Feeds pieces of the set to the reader: up to the end of the set header when headerOnly,
    // else to the end of the set (not the final call).
    FeedResult Pump(bool headerOnly) {
        while (!ended_) {
            if (headerOnly && (media_.HeaderComplete() || media_.RawMode() ||
                               consumed_ >= setformat::kHeaderSize))
                break;
            if (used_ == piece_.size()) {
                ReadAhead::Result got = source_->Next(&piece_);
                used_ = 0;
                if (got == ReadAhead::kBroken) {
                    if (downloading_) {
                        // The download broke off: what came is incomplete.
                        thread_.WriteLog("Network error  , failed to receive data!");
                        const std::string why = storage_->LastError();
                        if (!why.empty()) thread_.WriteLog("%s", why.c_str());
                    } else {
                        thread_.WriteLog("Failed to read backup set %s", step_.bkset.c_str());
                        if (object_) thread_.WriteLog("%s", object_->LastError().c_str());
                    }
                    return FeedResult::kFailed;
                }
                if (got == ReadAhead::kEnd) {
                    piece_.clear();
                    ended_ = true;
                    break;
                }
            }
            size_t take = piece_.size() - used_;
            if (headerOnly) take = std::min(take, setformat::kHeaderSize - consumed_);
            int64_t result = media_.FeedData(piece_.data() + used_, take, false);
            used_ += take;
            consumed_ += take;
            if (result < 0) return Report(result, "Failed to write back to database!");
            if (thread_.Cancelled()) {
                thread_.WriteLog("User terminate the restore!");
                return FeedResult::kFailed;
            }
        }
        return FeedResult::kFed;
    }

    TJobThread& thread_;
    const FILESET_STEP& step_;
    StorageClient* storage_;
    int file_ = -1;
    std::unique_ptr<s3::S3Reader> object_;
    bool downloading_ = false;
    std::unique_ptr<ReadAhead> source_;
    std::vector<uint8_t> piece_;
    size_t used_ = 0;       // bytes of piece_ already fed
    uint64_t consumed_ = 0;  // bytes of the set fed so far
    bool ended_ = false;
    PlainData plain_{*this};
    MyMedia media_;
    static constexpr size_t kHeldBack = 65536;
    std::vector<uint8_t> pending_;  // data of the header phase, before the pipe is open
    std::vector<uint8_t> held_;
    PipeWriter* writer_ = nullptr;
};

// Lines of the restore-copy helpers go to the run log.
LogLine RunLog(TJobThread& thread) {
    return [&thread](const std::string& line) { thread.WriteLog("%s", line.c_str()); };
}

std::string PipePathOf(const FILESET_STEP& step) {
    return "\\\\.\\pipe\\" + step.extradata;
}

// The database a restore statement restores: the name after "restore database", in brackets,
// double quotes or bare. Empty when the statement names none.
std::string RestoreTarget(const std::string& statement) {
    const std::string lower = Lower(statement);
    size_t at = lower.find("restore");
    if (at == std::string::npos) return "";
    at = lower.find("database", at);
    if (at == std::string::npos) return "";
    at += 8;
    while (at < statement.size() && std::isspace(static_cast<unsigned char>(statement[at]))) ++at;
    if (at >= statement.size()) return "";
    std::string name;
    const char open = statement[at];
    if (open == '[' || open == '"') {
        const char close = open == '[' ? ']' : '"';
        for (size_t i = at + 1; i < statement.size(); ++i) {
            if (statement[i] == close) {
                if (i + 1 < statement.size() && statement[i + 1] == close) {
                    name += close;
                    ++i;
                    continue;
                }
                return name;
            }
            name += statement[i];
        }
        return "";
    }
    for (size_t i = at; i < statement.size(); ++i) {
        const char c = statement[i];
        if (std::isspace(static_cast<unsigned char>(c)) || c == ';') break;
        name += c;
    }
    return name;
}

// The target database of a restore run: what it was before the first set, and after a failed
// run what was done to leave it so (or what state it is in when that could not be done). A
// run of several sets over an existing database first takes a copy of it (COPY_ONLY, so its
// own differential base stays), because SQL Server keeps a database restored from the full set
// in the RESTORING state when a later set fails. The copy is recorded before the first set goes
// in and goes only once the restore has finished (RestoreCopies.h): a run killed on the way
// leaves it to the next run or to "agentjob restore --recover".
class TargetGuard {
public:
    TargetGuard(TJobThread& thread, std::string dbconn, std::string target)
        : thread_(thread), dbconn_(std::move(dbconn)), target_(std::move(target)) {}
    // A copy not settled by AfterSuccess or AfterFailure stays with its record, for the next
    // run to settle.
    ~TargetGuard() = default;
    TargetGuard(const TargetGuard&) = delete;
    TargetGuard& operator=(const TargetGuard&) = delete;

    // False when the job was cancelled while the copy was made (nothing was restored yet).
    bool Before(size_t sets) {
        if (target_.empty() || !Connect()) return true;
        // The connection must not hold the target in use while it is restored.
        struct Close {
            TargetGuard& guard;
            ~Close() { guard.Disconnect(); }
        } close{*this};
        state_ = State();
        if (sets < 2 || state_ != DbState::kOnline) return true;
        std::string serverPath, agentPath;
        if (!CopyPaths(&serverPath, &agentPath)) return true;
        thread_.WriteLog("Copying database %s before the restore ...", target_.c_str());
        // The copy takes as long as a full backup: a cancel meanwhile drops it.
        sql::SqlResult r;
        std::string error;
        if (conn_.ExecuteAsync("BACKUP DATABASE [" + SqlNameText(target_) + "] TO DISK=" +
                                   SqlQuote(serverPath) + " WITH COPY_ONLY",
                               &error)) {
            while (!conn_.WaitAsync(kCancelCheckMs, &r)) {
                if (!conn_.IsExecuting()) {
                    r.errorText = "The connection to the server was lost.";
                    break;
                }
                if (!thread_.Cancelled()) continue;
                // The server gets a moment to end the copy; one it writes later has no record
                // and is removed by the next run.
                conn_.WaitAsync(static_cast<int>(ScaledMs(kCancelledCopyWaitMs)), &r);
                Disconnect();
                ::unlink(agentPath.c_str());
                return false;
            }
        } else {
            r.ok = false;
            r.errorText = error;
        }
        copy_.jobId = thread_.Job().id;
        copy_.jobName = thread_.JobName();
        copy_.database = target_;
        copy_.serverPath = serverPath;
        copy_.agentPath = agentPath;
        // Nothing goes into the database before the copy is recorded on disk.
        if (r.ok) {
            if (Status recorded = RecordRestoreCopy(&copy_); !recorded.ok()) {
                r.ok = false;
                r.errorText = recorded.message();
            }
        }
        if (!r.ok) {
            ::unlink(agentPath.c_str());
            thread_.WriteLog("No copy of database %s could be made: %s", target_.c_str(),
                             r.errorText.c_str());
            return true;
        }
        haveCopy_ = true;
        return true;
    }

    // After a run whose sets all went in: the copy is no longer needed.
    void AfterSuccess() { DropCopy(); }

    // After a failed run in which `applied` sets went into the database. A copy that could not
    // be put back is kept with its record.
    void AfterFailure(int applied) {
        if (target_.empty()) return;
        const char* name = target_.c_str();
        if (!Connect()) {
            thread_.WriteLog("The state of database %s is unknown: no connection to SQL Server.",
                             name);
            KeepCopy();
            return;
        }
        const DbState now = State();
        if (now == state_ && (applied == 0 || now == DbState::kMissing)) {
            thread_.WriteLog("Database %s was left as it was before the restore.", name);
            DropCopy();
            return;
        }
        if (state_ == DbState::kMissing) {
            sql::SqlResult r = conn_.Execute("DROP DATABASE [" + SqlNameText(target_) + "]");
            if (r.ok) {
                thread_.WriteLog("Database %s did not exist before the restore and was removed.",
                                 name);
            } else {
                thread_.WriteLog("Database %s did not exist before the restore and could not be "
                                 "removed: %s",
                                 name, r.errorText.c_str());
                ReportState();
            }
            return;
        }
        if (haveCopy_) {
            Status putBack = PutBackCopy(conn_, target_, copy_.serverPath);
            if (putBack.ok()) {
                thread_.WriteLog("Database %s was put back as it was before the restore.", name);
                DropCopy();
                return;
            }
            thread_.WriteLog("Database %s could not be put back as it was before the restore: %s",
                             name, putBack.message().c_str());
        }
        ReportState();
        KeepCopy();
    }

private:
    bool Connect() {
        if (connected_) return true;
        std::string error;
        connected_ = conn_.Open(dbconn_, 15000, &error);
        // Whatever database the connection string names, the target is not to be in use here.
        if (connected_) conn_.Execute("USE master");
        return connected_;
    }
    void Disconnect() {
        conn_.Close();
        connected_ = false;
    }
    DbState State() { return DatabaseState(conn_, target_); }
    void DropCopy() {
        if (!haveCopy_) return;
        DropRestoreCopy(copy_);
        haveCopy_ = false;
        thread_.WriteLog("The copy of database %s taken before the restore, %s, was removed.",
                         target_.c_str(), copy_.agentPath.c_str());
    }
    void KeepCopy() {
        if (!haveCopy_) return;
        haveCopy_ = false;
        thread_.WriteLog("The copy of database %s taken before the restore is kept in %s: the "
                         "next run of the job puts it back, or agentjob restore --recover \"%s\".",
                         target_.c_str(), copy_.agentPath.c_str(), thread_.JobName().c_str());
    }
    void ReportState() {
        const DbState now = State();
        const char* name = target_.c_str();
        if (now == DbState::kRestoring)
            thread_.WriteLog("Database %s was left RESTORING: restore it again, or bring the sets "
                             "restored so far online with RESTORE DATABASE [%s] WITH RECOVERY.",
                             name, name);
        else if (now == DbState::kMissing)
            thread_.WriteLog("Database %s does not exist after the restore.", name);
        else if (now == DbState::kOnline)
            thread_.WriteLog("Database %s is online, but does not hold what it held before the "
                             "restore.",
                             name);
        else
            thread_.WriteLog("The state of database %s is unknown.", name);
    }
    // The copy goes into the staging directory when one is set (SQL Server writes it), else
    // into the agent's data directory. Copies of ended runs that nothing relies on go first.
    bool CopyPaths(std::string* serverPath, std::string* agentPath) {
        if (!AgentSettings().StagingDir().empty()) {
            const std::string what = "before_restore_" + target_;
            RemoveStagingLeftovers(thread_, what);
            if (StagingFile(thread_, what, serverPath, agentPath)) return true;
            thread_.WriteLog("The copy of database %s goes into the data directory instead.",
                             target_.c_str());
        }
        const std::string dir = DataDir() + "restorecopy";
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            thread_.WriteLog("No copy of database %s could be made: cannot create %s: %s",
                             target_.c_str(), dir.c_str(), std::strerror(errno));
            return false;
        }
        RemoveFilesOfEndedRuns(dir, "", 2, RunLog(thread_));
        char unique[64];
        std::snprintf(unique, sizeof unique, "_%d_%u.bak", static_cast<int>(::getpid()),
                      TickCount());
        std::string name = BlanksToUnderscores(target_);
        for (char& c : name)
            if (c == '/' || c == '\\' || c == '\'' || c == '"') c = '_';
        *serverPath = *agentPath = dir + "/" + name + unique;
        return true;
    }

    TJobThread& thread_;
    std::string dbconn_;
    std::string target_;
    sql::SqlConnection conn_;
    bool connected_ = false;
    DbState state_ = DbState::kUnknown;
    RestoreCopy copy_;
    bool haveCopy_ = false;
};

// One run of a restore job, the same for every route: the file sets, the storage session, the
// target database's guard, the loop over the sets and the closing lines. A route supplies what
// it does for one set.
class RestoreRun {
public:
    enum class Step { kDone, kFailed };
    using RouteStep = std::function<Step(const FILESET_STEP& step, StorageClient* storage)>;

    RestoreRun(TJobThread& thread, const std::string& dbconn, bool localMachine)
        : thread_(thread), dbconn_(dbconn), localMachine_(localMachine), storage_(thread) {}

    // Reads the file sets; false when the query fails.
    bool ReadSets() { return ReadFileSets(thread_.Dm(), thread_.Job().id, &steps_); }
    // Connects to the storage server unless the sets are on this machine.
    bool ConnectStorage() {
        if (localMachine_) return true;
        SQLJOB_PARAM& job = thread_.Job();
        return storage_.ConnectStorage(job.remotehost, job.username, job.password, job.port);
    }

    // Goes through the sets; `canStart` false (no SQL Server connection) processes none.
    // pauseBetween: the designed pause between two sets.
    bool Run(bool canStart, bool pauseBetween, const RouteStep& route) {
        bool failed = !canStart;
        int fed = 0;
        const std::string target =
            steps_.empty() ? std::string() : RestoreTarget(steps_.front().detail);
        // What a killed run of this job, or over this database, left is settled first: the
        // database it had taken apart gets its copy back before anything else goes in.
        if (canStart &&
            !RecoverInterruptedRestores(dbconn_, thread_.Job().id, target, RunLog(thread_))) {
            thread_.WriteLog("No restore while a copy taken before an interrupted restore is "
                             "not put back.");
            storage_.DisconnectStorage();
            return false;
        }
        TargetGuard guard(thread_, dbconn_, target);
        if (!failed) {
            if (guard.Before(steps_.size())) {
                thread_.WriteLog("Restoring ... ...");
            } else {
                thread_.WriteLog("User terminate the restore!");
                failed = true;
            }
        }
        for (size_t i = 0; !failed && i < steps_.size(); ++i) {
            if (route(steps_[i], localMachine_ ? nullptr : &storage_) != Step::kDone) {
                failed = true;
                break;
            }
            ++fed;
            if (pauseBetween && i + 1 < steps_.size()) Wait(kBetweenSetsMs);
        }
        if (fed == 0 && !failed) failed = true;  // a job without file sets
        if (failed && canStart) guard.AfterFailure(fed);
        if (!failed) guard.AfterSuccess();
        storage_.DisconnectStorage();
        return !failed;
    }

private:
    TJobThread& thread_;
    std::string dbconn_;
    bool localMachine_;
    StorageClient storage_;
    std::vector<FILESET_STEP> steps_;
};

// Closes the agent's own connection of the device and staging routes with the designed lines.
void Disconnect(TJobThread& thread, SqlSession& sql) {
    thread.ShowStatus("Disconnecting from database ......");
    sql.DisconnectSql();
    thread.ShowStatus("ok");
}

bool RunPipeRestore(TJobThread& thread, const std::string& dbconn, bool localMachine) {
    RestoreRun run(thread, dbconn, localMachine);
    if (!run.ReadSets()) return false;
    PumpLibrary pump(thread);
    if (!pump.Load()) {
        thread.WriteLog("dbpump.dll is missing!");
        return false;
    }
    if (!run.ConnectStorage()) return false;

    const bool ok = run.Run(true, false, [&](const FILESET_STEP& step, StorageClient* storage) {
        SetFeed set(thread, step, storage);
        if (set.Open() != FeedResult::kFed) return RestoreRun::Step::kFailed;
        if (thread.Terminated()) {
            // Cancelled while the set was opened: a statement begun now would wait for a
            // writer that never comes.
            thread.WriteLog("User terminate the restore!");
            return RestoreRun::Step::kFailed;
        }
        const int failuresBefore = pump.FailedAttempts();
        if (!pump.BeginExecSqlInThread(dbconn, step.detail)) {
            const std::string why = pump.LastError();
            if (!why.empty()) thread.WriteLog("%s", why.c_str());
            return RestoreRun::Step::kFailed;
        }
        // A statement that SQL Server refused never opens its pipe: waiting on for the pipe,
        // or letting the pump try the statement again, would only hold the run up.
        auto refused = [&] { return pump.FailedAttempts() > failuresBefore; };
        std::string error;
        int fd = pipes::OpenPipeWithRetry(
            PipePathOf(step), pipes::PipeAccess::Write, kPipeAttempts, kPipeRetryMs,
            [&] { return thread.Terminated() || refused(); }, &error);
        if (fd < 0) {
            // A statement still waiting for its pipe after a cancel is cut off rather than
            // waited for: nobody will open that pipe.
            if (thread.Terminated()) {
                pump.AbortOperation();
            } else {
                pump.CancelOperation();
            }
            pump.EndExecSqlInThread();
            if (thread.Terminated()) {
                thread.WriteLog("User terminate the restore!");
            } else {
                thread.WriteLog("Failed to open the specified database!");
                const std::string why = pump.LastError();
                if (refused() && !why.empty()) thread.WriteLog("%s", why.c_str());
            }
            return RestoreRun::Step::kFailed;
        }
        FeedResult result = set.Feed(fd);
        pipes::ClosePipe(fd);
        // The data went into the pipe once: a further attempt of the statement would find
        // nobody feeding it. A cancel while SQL Server finishes the restore cuts it after its
        // grace (the target is then put back as it was).
        pump.CancelOperation();
        {
            CancelWatch watch(thread, [&pump] { pump.AbortOperation(); });
            pump.EndExecSqlInThread();
        }
        if (result == FeedResult::kFed && pump.FailedAttempts() > failuresBefore) {
            // SQL Server refused the data (a damaged or cut set, a refused option).
            const std::string why = pump.LastError();
            if (!why.empty()) thread.WriteLog("%s", why.c_str());
            result = FeedResult::kFailed;
        }
        return result == FeedResult::kFed ? RestoreRun::Step::kDone : RestoreRun::Step::kFailed;
    });
    thread.WriteLog(ok ? "OK!" : "Failed to restore database!");
    pump.Unload();
    return ok;
}

// The start the device and staging routes share: file sets, storage, the agent's own SQL
// Server connection; then the sets, each through the route's step.
bool RunWithOwnConnection(TJobThread& thread, const std::string& dbconn, bool localMachine,
                          const std::function<RestoreRun::Step(const FILESET_STEP&,
                                                               StorageClient*, SqlSession&)>& route) {
    RestoreRun run(thread, dbconn, localMachine);
    if (!run.ReadSets() || !run.ConnectStorage()) return false;
    SqlSession sql(thread);
    const bool connected = sql.ConnectSql(dbconn);
    const bool ok = run.Run(connected, true, [&](const FILESET_STEP& step, StorageClient* storage) {
        return route(step, storage, sql);
    });
    Disconnect(thread, sql);
    thread.WriteLog(ok ? "OK!" : "Failed to restore database!");
    return ok;
}

RestoreRun::Step DeviceStep(TJobThread& thread, const FILESET_STEP& step, StorageClient* storage,
                            SqlSession& sql) {
    SetFeed set(thread, step, storage);
    if (set.Open() != FeedResult::kFed) return RestoreRun::Step::kFailed;
    char device[32];
    std::snprintf(device, sizeof device, "SUPERRES_%u", TickCount());
    std::string statement = ReplaceNoCase(step.detail, PipePathOf(step), device);
    statement = ReplaceNoCase(statement, "from pipe", "from VIRTUAL_DEVICE");

    // The feeder's own pipe carries the data from here to the device.
    TApiRestoreThread feeder(
        device, std::string(device) + "_feed",
        [&thread](const std::string& text) { thread.ShowStatus("%s", text.c_str()); });
    if (feeder.WaitForState(TApiRestoreThread::kDeviceWaiting) == TApiRestoreThread::kGaveUp)
        return RestoreRun::Step::kFailed;
    thread.WriteLog("Excuting the restore command...");
    if (!sql.ExecuteSql(statement)) {
        feeder.Abort();
        return RestoreRun::Step::kFailed;
    }
    thread.WriteLog("ok");
    thread.WriteLog("Waiting the restore data....");
    // A statement SQL Server refused never opens the device: its answer ends the wait.
    if (feeder.WaitForState(TApiRestoreThread::kReady, [&] {
            return !sql.Running() || thread.Cancelled();
        }) < TApiRestoreThread::kReady) {
        feeder.Abort();
        feeder.Join();
        std::string why;
        if (thread.Cancelled()) thread.WriteLog("User terminate the restore!");
        if (!sql.StatementResult(kStatementResultMs, &why) && !why.empty())
            thread.WriteLog("%s", why.c_str());
        return RestoreRun::Step::kFailed;
    }
    std::string error;
    int fd = feeder.PipePath().empty()
                 ? -1
                 : pipes::OpenPipe(feeder.PipePath(), pipes::PipeAccess::Write, ScaledMs(30000),
                                   &error);
    if (fd < 0) {
        thread.WriteLog("Failed to alloc buffer!");
        feeder.Abort();
        return RestoreRun::Step::kFailed;
    }
    feeder.EngineConnected();
    thread.WriteLog("OK");
    thread.ShowStatus("Sending data ......");
    FeedResult result = set.Feed(fd);
    pipes::ClosePipe(fd);
    feeder.Join();
    std::string why;
    const bool statementOk = sql.StatementResult(kStatementResultMs, &why);
    if (result == FeedResult::kFed && !statementOk) {
        if (!why.empty()) thread.WriteLog("%s", why.c_str());
        result = FeedResult::kFailed;
    }
    return result == FeedResult::kFed ? RestoreRun::Step::kDone : RestoreRun::Step::kFailed;
}

// Edition 4: each set is unpacked into a per-run file in the staging directory, then SQL Server
// restores from that file; the file goes afterwards, also after a failure or a cancel.
RestoreRun::Step StagedStep(TJobThread& thread, const FILESET_STEP& step, StorageClient* storage,
                            SqlSession& sql) {
    std::string serverPath, agentPath;
    mode_t fileMode = 0600;
    RemoveStagingLeftovers(thread, thread.Job().databasename);
    if (!StagingFile(thread, thread.Job().databasename, &serverPath, &agentPath, &fileMode))
        return RestoreRun::Step::kFailed;
    struct Remove {
        std::string path;
        ~Remove() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } remove{agentPath};
    int fd = ::open(agentPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    if (fd >= 0) (void)::fchmod(fd, fileMode);  // whatever the umask took away
    if (fd < 0) {
        remove.path.clear();
        thread.WriteLog("Failed to create the staging file %s: %s", agentPath.c_str(),
                        std::strerror(errno));
        return RestoreRun::Step::kFailed;
    }
    thread.WriteLog("Staging file : %s", serverPath.c_str());
    thread.ShowStatus("Sending data ......");
    const uint64_t before = thread.restoreBytesIn;
    SetFeed set(thread, step, storage);
    FeedResult result = set.Open();
    if (result == FeedResult::kFed) result = set.Feed(fd);
    struct stat st {};
    const bool written = ::fstat(fd, &st) == 0 &&
                         static_cast<uint64_t>(st.st_size) == thread.restoreBytesIn - before;
    const bool closed = ::close(fd) == 0;
    if (result == FeedResult::kFed && (!written || !closed)) {
        thread.WriteLog("Failed to write the staging file %s: %s", agentPath.c_str(),
                        std::strerror(errno ? errno : ENOSPC));
        result = FeedResult::kFailed;
    }
    if (result != FeedResult::kFed) return RestoreRun::Step::kFailed;
    std::string statement = ReplaceNoCase(step.detail, PipePathOf(step), serverPath);
    statement = ReplaceNoCase(statement, "from pipe", "from DISK");
    thread.WriteLog("Excuting the restore command...");
    if (!sql.ExecuteSql(statement)) return RestoreRun::Step::kFailed;
    // A restore may take long: wait for it, but let a cancel end the wait.
    while (sql.Running() && !thread.Cancelled()) Wait(200);
    std::string why;
    if (!sql.StatementResult(kStatementResultMs, &why)) {
        if (thread.Cancelled()) thread.WriteLog("User terminate the restore!");
        if (!why.empty()) thread.WriteLog("%s", why.c_str());
        return RestoreRun::Step::kFailed;
    }
    thread.WriteLog("ok");
    return RestoreRun::Step::kDone;
}

}  // namespace

bool RunRestoreEngine(TJobThread& thread, const std::string& dbconn, int edition,
                      bool localMachine) {
    if (edition <= 2) return RunPipeRestore(thread, dbconn, localMachine);
    return RunWithOwnConnection(
        thread, dbconn, localMachine,
        [&thread, edition](const FILESET_STEP& step, StorageClient* storage, SqlSession& sql) {
            return edition == 4 ? StagedStep(thread, step, storage, sql)
                                : DeviceStep(thread, step, storage, sql);
        });
}

}  // namespace quendel::agent
