#include "agent/engine/RestoreEngine.h"

#include <fcntl.h>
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

#include "agent/engine/SetFeed.h"
#include "agent/run/CancelWatch.h"
#include "agent/run/RunContext.h"
#include "agent/run/RestoreCopies.h"
#include "agent/channels/SqlSession.h"
#include "agent/channels/StagedRoute.h"
#include "agent/sinks/StorageClient.h"
#include "jobstore/FileSets.h"
#include "jobstore/JobParam.h"
#include "jobstore/Settings.h"
#include "jobstore/SqlText.h"
#include "agent/engine/SetNaming.h"
#include "core/DateTime.h"
#include "core/System.h"
#include "core/Wait.h"

namespace quendel::agent {

namespace {

constexpr int64_t kBetweenSetsMs = 3000;
constexpr int kCancelCheckMs = 200;
constexpr int64_t kCancelledCopyWaitMs = 3000;

// Lines of the restore-copy helpers go to the run log.
LogLine RunLogLines(RunContext& thread) {
    return [&thread](const std::string& line) { thread.WriteLog("%s", line.c_str()); };
}

// The database a restore statement restores: the name after "restore database", in brackets,
// double quotes or bare. Empty when the statement names none.
std::string RestoreTarget(const std::string& statement) {
    const std::string lower = LowerAscii(statement);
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
    TargetGuard(RunContext& thread, std::string dbconn, std::string target)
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
        Status sent = conn_.ExecuteAsync("BACKUP DATABASE [" + SqlNameText(target_) +
                                         "] TO DISK=" + SqlQuote(serverPath) + " WITH COPY_ONLY");
        if (sent.ok()) {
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
            r.errorText = sent.message();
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
        connected_ = conn_.Open(dbconn_, 15000).ok();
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
            Status staged = StagingFile(what, serverPath, agentPath);
            if (staged.ok()) return true;
            thread_.LogFailure(staged);
            thread_.WriteLog("The copy of database %s goes into the data directory instead.",
                             target_.c_str());
        }
        const std::string dir = DataDir() + "restorecopy";
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            thread_.WriteLog("No copy of database %s could be made: cannot create %s: %s",
                             target_.c_str(), dir.c_str(), std::strerror(errno));
            return false;
        }
        RemoveFilesOfEndedRuns(dir, "", 2, RunLogLines(thread_));
        char unique[64];
        std::snprintf(unique, sizeof unique, "_%d_%u.bak", static_cast<int>(::getpid()),
                      TickCount());
        std::string name = BlanksToUnderscores(target_);
        for (char& c : name)
            if (c == '/' || c == '\\' || c == '\'' || c == '"') c = '_';
        *serverPath = *agentPath = dir + "/" + name + unique;
        return true;
    }

    RunContext& thread_;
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

    RestoreRun(RunContext& thread, const std::string& dbconn, bool localMachine)
        : thread_(thread), dbconn_(dbconn), localMachine_(localMachine), storage_(thread) {}

    // Reads the file sets; false when the query fails.
    bool ReadSets() { return ReadFileSets(thread_.Dm(), thread_.Job().id, &steps_); }
    void SetSteps(std::vector<FILESET_STEP> steps) { steps_ = std::move(steps); }
    // Connects to the storage server unless the sets are on this machine.
    bool ConnectStorage() {
        if (localMachine_) return true;
        SQLJOB_PARAM& job = thread_.Job();
        return storage_.ConnectStorage(job.remotehost, job.username, job.password, job.port);
    }

    // Goes through the sets; `canStart` false (no SQL Server connection) processes none.
    // released: when given, the pause between two sets, which ends once it answers true (SQL
    // Server let go of the last set's device or file) and lasts at most its designed length.
    bool Run(bool canStart, const std::function<bool()>& released, const RouteStep& route) {
        bool failed = !canStart;
        int fed = 0;
        std::string target;
        bool chain = false;  // a restore to a point in time: the run log names every set
        for (const FILESET_STEP& step : steps_) {
            const bool tail =
                step.extradata == kFileSetTail || step.extradata == kFileSetTailRestore;
            if (tail || step.extradata == kFileSetLog) chain = true;
            if (target.empty() && !tail)
                target = RestoreTarget(step.detail);
        }
        // What a killed run of this job, or over this database, left is settled first: the
        // database it had taken apart gets its copy back before anything else goes in.
        if (canStart &&
            !RecoverInterruptedRestores(dbconn_, thread_.Job().id, target, RunLogLines(thread_))) {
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
            if (steps_[i].extradata == kFileSetTail) {
                failed = !TakeTailLog(target);
                continue;
            }
            if (steps_[i].extradata == kFileSetTailRestore) {
                failed = !RestoreTailLog(target);
                continue;
            }
            if (chain) {
                const std::string& kind = steps_[i].extradata;
                thread_.WriteLog("Restoring the %s set %s",
                                 kind == kFileSetLog    ? "log"
                                 : kind == kFileSetDiff ? "differential"
                                                        : "full",
                                 steps_[i].bkset.c_str());
            }
            if (route(steps_[i], localMachine_ ? nullptr : &storage_) != Step::kDone) {
                failed = true;
                break;
            }
            ++fed;
            if (released && i + 1 < steps_.size()) WaitFor(kBetweenSetsMs, released);
        }
        if (fed == 0 && !failed) failed = true;  // a job without file sets
        if (failed && canStart) guard.AfterFailure(fed);
        if (!failed) guard.AfterSuccess();
        storage_.DisconnectStorage();
        return !failed;
    }

private:
    // A connection in master for the tail's statements; false, logged with what could not be
    // done ("backed up", "restored"), without one.
    bool OpenForTail(sql::SqlConnection& conn, const char* name, const char* what) {
        if (!conn.Open(dbconn_, 15000).ok()) {
            thread_.WriteLog("The tail of the log of database %s could not be %s: no connection "
                             "to SQL Server.",
                             name, what);
            return false;
        }
        conn.Execute("USE master");
        return true;
    }

    // The tail of the target's log, backed up WITH NORECOVERY into the data directory before
    // the sets go in over it (kept there: it holds what no set holds). A missing database has
    // no tail. False, with the reason, when it cannot be taken: nothing is restored then.
    bool TakeTailLog(const std::string& database) {
        const char* name = database.c_str();
        sql::SqlConnection conn;
        if (!OpenForTail(conn, name, "backed up")) return false;
        if (DatabaseState(conn, database) == DbState::kMissing) {
            thread_.WriteLog("Database %s does not exist: there is no tail of its log to back up.",
                             name);
            return true;
        }
        const std::string dir = DataDir() + "taillog";
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            thread_.WriteLog("The tail of the log of database %s could not be backed up: cannot "
                             "create %s: %s",
                             name, dir.c_str(), std::strerror(errno));
            return false;
        }
        std::string file = BlanksToUnderscores(database);
        for (char& c : file)
            if (c == '/' || c == '\\' || c == '\'' || c == '"') c = '_';
        const std::string path = dir + "/" + file + "_" + FormatSetFileStamp(Now()) + ".trn";
        const sql::SqlResult r = conn.Execute("BACKUP LOG [" + SqlNameText(database) +
                                              "] TO DISK=" + SqlQuote(path) + " WITH NORECOVERY");
        if (!r.ok) {
            thread_.WriteLog("The tail of the log of database %s could not be backed up: %s", name,
                             r.errorText.c_str());
            thread_.WriteLog("Nothing was restored (a restore with --no-tail goes without the "
                             "tail).");
            return false;
        }
        thread_.WriteLog("The tail of the log of database %s was backed up to %s.", name,
                         path.c_str());
        tailPath_ = path;
        return true;
    }

    // The tail taken before the sets, restored WITH RECOVERY after them; without a tail (the
    // database did not exist) the database is only brought online.
    bool RestoreTailLog(const std::string& database) {
        const char* name = database.c_str();
        sql::SqlConnection conn;
        if (!OpenForTail(conn, name, "restored")) return false;
        const std::string statement =
            tailPath_.empty()
                ? "RESTORE DATABASE [" + SqlNameText(database) + "] WITH RECOVERY"
                : "RESTORE LOG [" + SqlNameText(database) + "] FROM DISK=" + SqlQuote(tailPath_) +
                      " WITH RECOVERY";
        if (!tailPath_.empty()) thread_.WriteLog("Restoring the tail of the log %s", tailPath_.c_str());
        const sql::SqlResult r = conn.Execute(statement);
        if (!r.ok) {
            thread_.WriteLog("The tail of the log of database %s could not be restored: %s", name,
                             r.errorText.c_str());
            return false;
        }
        return true;
    }

    RunContext& thread_;
    std::string dbconn_;
    bool localMachine_;
    StorageClient storage_;
    std::vector<FILESET_STEP> steps_;
    std::string tailPath_;  // the tail-log backup this run took, if any
};

}  // namespace

namespace {

bool RunRestore(RunContext& thread, std::unique_ptr<RestoreRoute> route, RestoreRun& run) {
    if (!route->Load() || !run.ConnectStorage()) return false;
    const bool connected = route->Connect();
    std::function<bool()> released;
    if (route->PauseBetweenSets()) released = [&route] { return route->SetReleased(); };
    const bool ok = run.Run(connected, released,
                            [&](const FILESET_STEP& step, StorageClient* storage) {
                                SetFeed set(thread, step, storage);
                                return route->Restore(step, set) ? RestoreRun::Step::kDone
                                                                 : RestoreRun::Step::kFailed;
                            });
    route->Disconnect();
    thread.WriteLog(ok ? "OK!" : "Failed to restore database!");
    route.reset();
    return ok;
}

}  // namespace

bool RunRestoreEngine(RunContext& thread, std::unique_ptr<RestoreRoute> route,
                      const std::string& dbconn, bool localMachine) {
    RestoreRun run(thread, dbconn, localMachine);
    if (!run.ReadSets()) return false;
    return RunRestore(thread, std::move(route), run);
}

bool RunRestoreSteps(RunContext& thread, std::unique_ptr<RestoreRoute> route,
                     const std::string& dbconn, bool localMachine,
                     const std::vector<FILESET_STEP>& steps) {
    RestoreRun run(thread, dbconn, localMachine);
    run.SetSteps(steps);
    return RunRestore(thread, std::move(route), run);
}

}  // namespace quendel::agent
