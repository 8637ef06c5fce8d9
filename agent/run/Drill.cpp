#include "agent/run/Drill.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "agent/channels/RestoreRoute.h"
#include "agent/engine/RestoreEngine.h"
#include "agent/run/ChainSets.h"
#include "agent/run/EngineParts.h"
#include "agent/run/Metrics.h"
#include "agent/run/RestoreCopies.h"
#include "agent/run/RunContext.h"
#include "agent/run/RunState.h"
#include "core/System.h"
#include "jobplan/DrillInstance.h"
#include "jobstore/JobParam.h"
#include "jobstore/JobStore.h"
#include "jobstore/KeyText.h"
#include "jobstore/SqlText.h"
#include "sqlclient/ConnectionString.h"
#include "sqlclient/SqlClient.h"

namespace quendel::agent {

namespace {

constexpr int kConnectMs = 15000;
constexpr uint64_t kPageBytes = 8192;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr size_t kCheckErrorsKept = 10;

// A database name as it may stand in a file name.
std::string FileSafe(const std::string& name) {
    std::string out;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        out += plain ? c : '_';
    }
    return out;
}

std::string Bracketed(const std::string& name) { return "[" + SqlNameText(name) + "]"; }

std::string MiBText(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
    return text;
}

// A file of the source database as SQL Server lists it.
struct SourceFile {
    std::string logical;
    std::string physical;
    bool log = false;
    uint64_t bytes = 0;
};

// The files of the database at the agent's connection (sys.master_files: logical name, path,
// type, size in 8 KiB pages). An error with the reason when they cannot be read or there are
// none.
Status SourceFiles(const std::string& connection, const std::string& database,
                   std::vector<SourceFile>* files) {
    sql::SqlConnection conn;
    if (Status opened = conn.Open(connection, kConnectMs); !opened.ok()) return opened;
    const sql::SqlResult r = conn.Execute(
        "select name, physical_name, type, size from sys.master_files where database_id = "
        "db_id(N" + SqlQuote(database) + ") order by file_id");
    if (!r.ok) return Status::Error(r.errorText);
    for (size_t i = 0; i < r.rows.size(); ++i) {
        SourceFile file;
        file.logical = r.Text(i, "name");
        file.physical = r.Text(i, "physical_name");
        file.log = r.Text(i, "type") == "1";
        file.bytes = std::strtoull(r.Text(i, "size").c_str(), nullptr, 10) * kPageBytes;
        files->push_back(file);
    }
    if (files->empty())
        return Status::Error("SQL Server at the agent's connection lists no files of database " +
                             database);
    return Status::Ok();
}

// The restore's run context: the drill's run (its log, cancel, progress, job store) with the
// drilled backup job's storage and key as the job the engine reads.
class DrillRestoreContext final : public RunContext {
public:
    DrillRestoreContext(RunContext& run, SQLJOB_PARAM job) : run_(run), job_(std::move(job)) {}

    bool Cancelled() const override { return run_.Cancelled(); }
    bool Terminated() const override { return run_.Terminated(); }
    void ShowProgress(uint64_t done, uint64_t expected, double seconds) override {
        run_.ShowProgress(done, expected, seconds);
    }
    bool AskPassword(const std::string& setPath, std::string* password) override {
        // The drilled job's own key: a drill runs unattended.
        if (job_.encrypt && !job_.encryptpwd.empty()) {
            *password = job_.encryptpwd;
            return true;
        }
        return run_.AskPassword(setPath, password);
    }
    SQLJOB_PARAM& Job() override { return job_; }
    Tdm& Dm() override { return run_.Dm(); }
    const std::string& JobName() const override { return run_.JobName(); }
    const std::string& LogPath() const override { return run_.LogPath(); }
    const std::vector<std::string>& ReportLines() const override { return run_.ReportLines(); }
    int Edition() const override { return run_.Edition(); }
    int WorkerThreads() const override { return run_.WorkerThreads(); }
    int ConfiguredLevel() const override { return 0; }
    const std::string& BaseStamp() const override { return none_; }

    // The lines written since the restore began.
    const std::vector<std::string>& Lines() const { return lines_; }

protected:
    void LogLine(const std::string& line) override {
        lines_.push_back(line);
        run_.WriteLog("%s", line.c_str());
    }
    void StatusLine(const std::string& line) override { run_.ShowStatus("%s", line.c_str()); }
    void ReportLine(const std::string& line) override { run_.AddReport("%s", line.c_str()); }

private:
    RunContext& run_;
    SQLJOB_PARAM job_;
    std::string none_;
    std::vector<std::string> lines_;
};

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Why a restore failed, from its lines: from the first failure line up to the engine's
// closing line or the guard's account of the database.
std::string RestoreFailure(const std::vector<std::string>& lines) {
    std::string why;
    bool in = false;
    for (const std::string& line : lines) {
        if (!in && (StartsWith(line, "Failed") || StartsWith(line, "Invalid") ||
                    StartsWith(line, "Network") || StartsWith(line, "User terminate")))
            in = true;
        if (!in) continue;
        if (line == "Failed to restore database!" || StartsWith(line, "Database ")) break;
        why += (why.empty() ? "" : " ") + line;
    }
    return why.empty() ? std::string("the restore failed") : why;
}

class Drill {
public:
    Drill(RunContext& run, std::string agentConn, int edition)
        : run_(run), drill_(run.Job()), agentConn_(std::move(agentConn)), edition_(edition) {}

    DrillOutcome Run() {
        instance_ = drill_.drillinstance.empty() ? agentConn_
                                                 : manager::OpenDrillInstance(drill_.drillinstance);
        if (!LoadBackupJobAndPlan()) return out_;
        if (!CheckLimits()) return out_;
        const bool restored = Restore();
        if (restored) Check();
        Cleanup();
        if (out_.verdict.empty()) out_.verdict = kDrillPass;
        return out_;
    }

private:
    void Fail(const char* step, const std::string& reason) {
        if (!out_.verdict.empty()) return;  // the first failure is the drill's
        out_.verdict = kDrillFail;
        out_.step = step;
        out_.reason = reason;
        run_.WriteLog("Drill step failed (%s): %s", step, reason.c_str());
    }
    void Skip(const char* why, const std::string& reason) {
        out_.verdict = kDrillSkipped;
        out_.step = why;
        out_.reason = reason;
        run_.WriteLog("Drill skipped (%s): %s", why, reason.c_str());
    }

    bool LoadBackupJobAndPlan() {
        if (!LoadJob(run_.Dm(), backup_, drill_.drilljob) || backup_.jobtype != kBackupJob) {
            Fail("set missing", "there is no backup job named \"" + drill_.drilljob + "\"");
            return false;
        }
        database_ = backup_.databasename;
        run_.WriteLog("Drilled job : %s (database %s, sets in %s)", backup_.jobname.c_str(),
                      database_.c_str(), DestinationText(backup_).c_str());
        std::vector<SetFile> files;
        if (Status listed = RunDestinationLister(run_)(backup_, &files); !listed.ok()) {
            Fail("set missing", "the sets of job " + backup_.jobname + " cannot be listed: " +
                                    listed.message());
            return false;
        }
        const std::vector<manager::ChainSet> sets = ChainSetsOf(files);
        for (const SetFile& file : files) {
            setSizes_[file.path] = file.size;
            setNames_[file.path] = file.logicalNames;
        }
        const std::vector<manager::RecoveryWindow> windows =
            manager::RecoveryWindows(sets, database_);
        std::random_device seed;
        std::mt19937_64 random(seed());
        std::string error;
        const std::string pointWord = drill_.drillpoint.empty() ? "latest" : drill_.drillpoint;
        const std::optional<manager::RestoreTarget> target =
            ChooseDrillPoint(pointWord, windows, random, &error);
        if (!target) {
            Fail("set missing", error);
            return false;
        }
        target_ = *target;
        plan_ = manager::PlanRestoreChain(sets, database_, target_);
        if (plan_.refusal != manager::ChainRefusal::kNone) {
            Fail("set missing", plan_.message);
            return false;
        }
        if (target_.kind == manager::RestoreTarget::Kind::kLatest) {
            out_.point = "latest (" + plan_.sets.back().backup.backupFinish + ")";
        } else {
            out_.point = manager::FormatServerTime(target_.time);
            if (pointWord == "random") out_.point += " (random)";
        }
        run_.WriteLog("Drill point : %s", out_.point.c_str());
        run_.AddReport("Drill point : %s", out_.point.c_str());
        for (const manager::ChainSet& set : plan_.sets) {
            out_.sets.push_back(set.path);
            run_.WriteLog("Drill set : %s", set.path.c_str());
            run_.AddReport("Drill set : %s", set.path.c_str());
        }
        return true;
    }

    // What a killed drill of this job left: its recorded scratch database and files go.
    void DropLeftover(sql::SqlConnection& conn) {
        const DrillFacts facts = ReadDrillFacts(drill_.id);
        if (facts.scratch.empty()) return;
        const DbState state = DatabaseState(conn, facts.scratch);
        if (state == DbState::kUnknown) {
            run_.WriteLog("The scratch database %s of an interrupted drill is kept for the next "
                          "drill: its state cannot be read.",
                          facts.scratch.c_str());
            return;
        }
        if (state != DbState::kMissing) {
            const sql::SqlResult r = conn.Execute("DROP DATABASE " + Bracketed(facts.scratch));
            if (!r.ok) {
                run_.WriteLog("The scratch database %s of an interrupted drill could not be "
                              "dropped: %s",
                              facts.scratch.c_str(), r.errorText.c_str());
                return;
            }
            run_.WriteLog("The scratch database %s left by an interrupted drill was dropped.",
                          facts.scratch.c_str());
        }
        std::string why;
        RemoveScratchFiles(facts.scratchDir, facts.scratch, {}, &why);
        if (!why.empty()) run_.WriteLog("%s", why.c_str());
        RecordDrillScratch(drill_.id, "", "");
    }

    bool CheckLimits() {
        sql::SqlConnection conn;
        if (Status opened = conn.Open(instance_, kConnectMs); !opened.ok()) {
            Skip("instance unreachable", opened.message());
            return false;
        }
        conn.Execute("USE master");
        DropLeftover(conn);

        // The files to move: those the full set's header lists (the backup's own), else those
        // SQL Server at the agent's connection lists for the database (its sizes and types are
        // taken from there in any case, where it still has the database).
        std::vector<SourceFile> files;
        const Status read = SourceFiles(agentConn_, database_, &files);
        if (!read.ok()) files.clear();
        const std::vector<std::string>& listed = setNames_[plan_.sets.front().path];
        std::vector<std::pair<std::string, bool>> moves;  // logical name, log file
        for (const std::string& name : listed) {
            bool log = name.size() >= 3 && LowerAscii(name.substr(name.size() - 3)) == "log";
            for (const SourceFile& file : files)
                if (LowerAscii(file.logical) == LowerAscii(name)) log = file.log;
            moves.emplace_back(name, log);
        }
        if (moves.empty())
            for (const SourceFile& file : files) moves.emplace_back(file.logical, file.log);
        if (moves.empty()) {
            Fail("restore refused", "the logical files of database " + database_ +
                                        " are not known, so they cannot be moved: the set header "
                                        "lists none and " + read.message());
            return false;
        }
        // The database's size: what SQL Server reports of its files, but at least what the
        // chain's sets hold (a server may report less than the data its files will hold once
        // restored, as one that keeps recent pages beside the data file does).
        uint64_t reported = 0, stored = 0;
        for (const SourceFile& file : files) reported += file.bytes;
        for (const manager::ChainSet& set : plan_.sets) stored += setSizes_[set.path];
        const uint64_t need = std::max(reported, stored);
        run_.WriteLog("Database size : %s (%s: its files %s as SQL Server reports them, its "
                      "sets %s)",
                      MiBText(need).c_str(), database_.c_str(),
                      read.ok() ? MiBText(reported).c_str() : "not known",
                      MiBText(stored).c_str());
        if (drill_.drillmaxmb > 0 && need > static_cast<uint64_t>(drill_.drillmaxmb) * kMiB) {
            Skip("size limit", database_ + " holds " + MiBText(need) + ", the drill's limit is " +
                                   std::to_string(drill_.drillmaxmb) + " MiB");
            return false;
        }

        scratchDir_ = drill_.drillscratch.empty() ? DataDir() + "drill" : drill_.drillscratch;
        while (scratchDir_.size() > 1 && scratchDir_.back() == '/') scratchDir_.pop_back();
        if (::mkdir(scratchDir_.c_str(), 0700) != 0 && errno != EEXIST) {
            Skip("scratch space", "cannot create " + scratchDir_ + ": " + std::strerror(errno));
            return false;
        }
        struct stat dir {};
        if (::stat(scratchDir_.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
            Skip("scratch space", scratchDir_ + " is not a directory");
            return false;
        }
        struct statvfs vfs {};
        if (::statvfs(scratchDir_.c_str(), &vfs) != 0) {
            Skip("scratch space", "cannot read the free space of " + scratchDir_ + ": " +
                                      std::strerror(errno));
            return false;
        }
        const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (free < need) {
            Skip("scratch space", scratchDir_ + " has " + MiBText(free) + " free, the restore needs " +
                                      MiBText(need));
            return false;
        }

        out_.scratch = DrillScratchName(database_, run_.Job().runstart);
        out_.scratchDir = scratchDir_;
        const DbState state = DatabaseState(conn, out_.scratch);
        if (state != DbState::kMissing) {
            Skip("scratch name taken",
                 state == DbState::kUnknown
                     ? "whether database " + out_.scratch + " exists cannot be read"
                     : "database " + out_.scratch + " exists; it is left as it is");
            return false;
        }
        for (size_t i = 0; i < moves.size(); ++i) {
            const char* ext = moves[i].second ? ".ldf" : i == 0 ? ".mdf" : ".ndf";
            logicalNames_.push_back(moves[i].first);
            moveTo_.push_back(scratchDir_ + "/" + FileSafe(out_.scratch) + "_" +
                              std::to_string(i + 1) + ext);
        }
        run_.WriteLog("Scratch database : %s (files in %s)", out_.scratch.c_str(),
                      scratchDir_.c_str());
        return true;
    }

    bool Restore() {
        manager::ChainRestoreOptions options;
        options.database = out_.scratch;
        options.logicalNames = logicalNames_;
        options.moveTo = moveTo_;
        const std::vector<FILESET_STEP> steps = ComposeChainSteps(plan_, target_, options);
        // Recorded before anything is created: a killed drill leaves the name to the next.
        if (!RecordDrillScratch(drill_.id, out_.scratch, scratchDir_))
            run_.WriteLog("The scratch database could not be recorded in the run state.");
        recorded_ = true;
        SQLJOB_PARAM job = backup_;
        job.id = drill_.id;
        job.jobtype = kRestoreJob;
        job.databasename = out_.scratch;
        DrillRestoreContext context(run_, std::move(job));
        const auto start = std::chrono::steady_clock::now();
        const bool ok = RunRestoreSteps(context, MakeRestoreRoute(context, instance_, edition_),
                                        instance_, backup_.localmachine, steps);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run_.restoreBytesIn += context.restoreBytesIn.load();
        if (!ok) {
            const RunContext::SetFault fault = context.setFault;
            Fail(fault == RunContext::SetFault::kMissing   ? "set missing"
                 : fault == RunContext::SetFault::kDamaged ? "set damaged"
                                                           : "restore refused",
                 RestoreFailure(context.Lines()));
            return false;
        }
        out_.restoreSeconds = seconds;
        run_.WriteLog("Restore time : %.1f s", seconds);
        run_.AddReport("Restore time : %.1f s", seconds);
        return true;
    }

    void Check() {
        sql::SqlConnection conn;
        if (Status opened = conn.Open(instance_, kConnectMs); !opened.ok()) {
            Fail("check failed", "no connection to SQL Server: " + opened.message());
            return;
        }
        conn.Execute("USE master");
        const sql::SqlResult check =
            conn.Execute("DBCC CHECKDB (N" + SqlQuote(out_.scratch) + ") WITH NO_INFOMSGS");
        if (!check.ok) {
            for (const sql::SqlMessage& m : check.messages) {
                if (out_.checkErrors.size() == kCheckErrorsKept) break;
                out_.checkErrors.push_back("Msg " + std::to_string(m.number) + ": " + m.text);
            }
            if (out_.checkErrors.empty()) out_.checkErrors.push_back(check.errorText);
            for (const std::string& e : out_.checkErrors) run_.WriteLog("CHECKDB: %s", e.c_str());
            Fail("check failed", out_.checkErrors.front());
            return;
        }
        run_.WriteLog("CHECKDB : no errors");
        if (!conn.Execute("USE " + Bracketed(out_.scratch)).ok) {
            Fail("check failed", "database " + out_.scratch + " cannot be used");
            return;
        }
        const sql::SqlResult tables = conn.Execute(
            "SELECT s.name AS schema_name, t.name AS table_name FROM sys.tables t JOIN "
            "sys.schemas s ON s.schema_id = t.schema_id ORDER BY s.name, t.name");
        if (!tables.ok) {
            Fail("check failed", "the tables cannot be listed: " + tables.errorText);
            conn.Execute("USE master");
            return;
        }
        for (size_t i = 0; i < tables.rows.size(); ++i) {
            const std::string schema = tables.Text(i, "schema_name");
            const std::string name = tables.Text(i, "table_name");
            const sql::SqlResult count = conn.Execute("SELECT COUNT_BIG(*) AS n FROM " +
                                                      Bracketed(schema) + "." + Bracketed(name));
            if (!count.ok || count.rows.empty()) {
                Fail("check failed", "the rows of " + schema + "." + name + " cannot be counted: " +
                                         count.errorText);
                break;
            }
            const int64_t rows = std::strtoll(count.Text(0, "n").c_str(), nullptr, 10);
            out_.tables.emplace_back(schema + "." + name, rows);
            run_.WriteLog("Table %s.%s : %lld rows", schema.c_str(), name.c_str(),
                          static_cast<long long>(rows));
        }
        conn.Execute("USE master");
        run_.AddReport("Tables checked : %zu", out_.tables.size());
    }

    // Removes the files of the scratch database in dir: those it was restored into (paths) and
    // any other whose name begins with its name (what the server keeps beside them). False with
    // *why when one cannot be removed.
    bool RemoveScratchFiles(const std::string& dir, const std::string& scratch,
                            const std::vector<std::string>& paths, std::string* why) {
        std::vector<std::string> all = paths;
        const std::string prefix = FileSafe(scratch) + "_";
        if (DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.rfind(prefix, 0) == 0) all.push_back(dir + "/" + name);
            }
            ::closedir(d);
        }
        bool ok = true;
        for (const std::string& path : all) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                *why = "the file " + path + " of the scratch database cannot be removed: " +
                       std::strerror(errno);
                ok = false;
                continue;
            }
            run_.WriteLog("Removed the scratch file %s", path.c_str());
        }
        return ok;
    }

    void Cleanup() {
        if (!recorded_) return;
        if (drill_.drillkeep) {
            run_.WriteLog("The scratch database %s is kept (the drill keeps it); its files are in %s.",
                          out_.scratch.c_str(), scratchDir_.c_str());
            RecordDrillScratch(drill_.id, "", "");
            return;
        }
        sql::SqlConnection conn;
        if (Status opened = conn.Open(instance_, kConnectMs); !opened.ok()) {
            Fail("drop failed", "no connection to SQL Server: " + opened.message());
            return;
        }
        conn.Execute("USE master");
        const DbState state = DatabaseState(conn, out_.scratch);
        if (state == DbState::kUnknown) {
            Fail("drop failed", "the state of database " + out_.scratch + " cannot be read");
            return;
        }
        if (state != DbState::kMissing) {
            const sql::SqlResult r = conn.Execute("DROP DATABASE " + Bracketed(out_.scratch));
            if (!r.ok) {
                Fail("drop failed", r.errorText);
                return;
            }
            run_.WriteLog("Dropped the scratch database %s", out_.scratch.c_str());
        }
        std::string why;
        if (!RemoveScratchFiles(scratchDir_, out_.scratch, moveTo_, &why)) {
            Fail("drop failed", why);
            return;
        }
        RecordDrillScratch(drill_.id, "", "");
    }

    RunContext& run_;
    SQLJOB_PARAM& drill_;
    std::string agentConn_;
    int edition_;
    std::string instance_;
    SQLJOB_PARAM backup_;
    std::string database_;
    manager::RestoreTarget target_;
    manager::ChainPlan plan_;
    std::string scratchDir_;
    std::vector<std::string> logicalNames_, moveTo_;
    std::map<std::string, uint64_t> setSizes_;  // the stored size of each listed set
    std::map<std::string, std::vector<std::string>> setNames_;  // the logical names its header lists
    bool recorded_ = false;
    DrillOutcome out_;
};

}  // namespace

std::string DrillScratchName(const std::string& database, TDateTime when) {
    const DateTimeFields f = DecodeDateTime(when);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", f.year, f.month, f.day, f.hour,
                  f.minute, f.second);
    return "quendel_drill_" + database + "_" + stamp;
}

std::optional<manager::RestoreTarget> ChooseDrillPoint(
    const std::string& point, const std::vector<manager::RecoveryWindow>& windows,
    std::mt19937_64& random, std::string* error) {
    manager::RestoreTarget target;
    if (point == "latest") return target;
    if (point == "random") {
        if (windows.empty()) {
            *error = "there is no backup set to restore";
            return std::nullopt;
        }
        int64_t total = 0;
        for (const manager::RecoveryWindow& w : windows) total += w.to - w.from;
        target.kind = manager::RestoreTarget::Kind::kTime;
        if (total == 0) {
            // Only single points (full or differential sets without logs): one of them.
            target.time = windows[std::uniform_int_distribution<size_t>(0, windows.size() - 1)(random)].to;
            return target;
        }
        int64_t at = std::uniform_int_distribution<int64_t>(0, total)(random);
        for (const manager::RecoveryWindow& w : windows) {
            if (at <= w.to - w.from) {
                target.time = w.from + at;
                return target;
            }
            at -= w.to - w.from;
        }
        target.time = windows.back().to;
        return target;
    }
    const std::optional<int64_t> time = manager::ParseServerTime(point);
    if (!time) {
        *error = "the drill's point \"" + point +
                 "\" is none of latest, random, \"yyyy-mm-dd hh:mm:ss[.mmm]\"";
        return std::nullopt;
    }
    target.kind = manager::RestoreTarget::Kind::kTime;
    target.time = *time;
    return target;
}

std::string DrillResultJson(const DrillOutcome& outcome) {
    nlohmann::ordered_json json;
    json["verdict"] = outcome.verdict;
    json["step"] = outcome.step;
    json["reason"] = outcome.reason;
    json["point"] = outcome.point;
    json["sets"] = outcome.sets;
    if (outcome.restoreSeconds >= 0) {
        json["restore_seconds"] = std::round(outcome.restoreSeconds * 10) / 10;
    } else {
        json["restore_seconds"] = nullptr;
    }
    json["check_errors"] = outcome.checkErrors;
    nlohmann::ordered_json tables = nlohmann::ordered_json::object();
    for (const auto& [name, rows] : outcome.tables) tables[name] = rows;
    json["tables"] = tables;
    json["scratch"] = outcome.scratch;
    return json.dump();
}

std::string DrillVerdictText(const DrillOutcome& outcome) {
    if (outcome.verdict == kDrillPass || outcome.step.empty()) return outcome.verdict;
    return outcome.verdict + " (" + outcome.step + ": " + outcome.reason + ")";
}

DrillOutcome RunDrill(RunContext& run, const std::string& agentConn, int edition) {
    return Drill(run, agentConn, edition).Run();
}

}  // namespace quendel::agent
