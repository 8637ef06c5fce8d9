#include "agent/run/Housekeeping.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "agent/engine/SetNaming.h"
#include "agent/run/RunContext.h"
#include "agent/run/SetInventory.h"
#include "backupset/SetFormat.h"
#include "agent/run/Retention.h"
#include "agent/sinks/StorageClient.h"
#include "core/DateTime.h"
#include "jobstore/JobParam.h"
#include "jobstore/RunRecords.h"
#include "jobstore/Settings.h"
#include "core/System.h"
#include "jobstore/Tdm.h"
#include "s3/S3Location.h"

namespace quendel::agent {

namespace {

std::string LowerExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::string();
    std::string ext = name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Whole days since the file's last write, fraction dropped, above keepDays. A file written
// after now (the clock was set back since) is the newest there is, never old.
bool IsOld(const std::string& path, int keepDays) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    const double days = Now() - FromTimeT(st.st_mtime);
    return days > 0 && static_cast<long>(days) > keepDays;
}

// Calls visit(full path, name) for every entry of the directory that is not a directory.
// False when the directory cannot be listed.
bool WalkDirectory(const std::string& dir,
                   const std::function<void(const std::string&, const std::string&)>& visit) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    while (dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        visit(path, name);
    }
    closedir(d);
    return true;
}

std::string WithSeparator(std::string dir) {
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir;
}

}  // namespace

void PurgeBackupSets(RunContext& thread) {
    const SQLJOB_PARAM& job = thread.Job();
    const int keepDays = job.keepdays;
    if (!job.autodelete || keepDays == 0) return;
    const std::string& jobName = thread.JobName();
    thread.ShowStatus("Begin to delete backupsets (older than %d days) of job : %s  ... ...",
                      keepDays, jobName.c_str());
    const std::string dir = WithSeparator(job.destdir);
    const SweepJob sweep = SweepJobOf(thread.Dm(), job.id, jobName, job.databasename, keepDays);
    const auto report = [&](const SweepStep& step, SweepOutcome outcome, const std::string& why) {
        switch (outcome) {
            case SweepOutcome::kKept:
                if (step.lost) {
                    thread.WriteLog("Kept %s: %s", step.path.c_str(), step.reason.c_str());
                    thread.AddReport("A backup set is missing: %s", step.reason.c_str());
                } else if (step.future) {
                    thread.WriteLog("Kept %s: %s", step.path.c_str(), step.reason.c_str());
                } else {
                    thread.ShowStatus("Kept %s: %s", step.path.c_str(), step.reason.c_str());
                }
                break;
            case SweepOutcome::kPlanned:
            case SweepOutcome::kDeleted:
                thread.ShowStatus(step.manifest ? "Manifest %s Cleaned! " : "Backup set %s Cleaned! ",
                                  step.path.c_str());
                break;
            case SweepOutcome::kFailed:
                thread.WriteLog(step.manifest ? "Failed to delete the manifest %s: %s"
                                              : "Failed to delete backup set %s: %s",
                                step.path.c_str(), why.c_str());
                break;
        }
    };
    std::set<std::string> gone;
    if (s3::IsS3Url(dir)) {
        if (Status swept = RunSweep(S3SweepPlace(dir), sweep, Now(), false, &gone, report);
            !swept.ok()) {
            thread.WriteLog("Failed to pure remote backup set!");
            thread.WriteLog("%s", swept.message().c_str());
        }
        return;
    }
    if (job.localmachine) {
        if (Status swept = RunSweep(LocalSweepPlace(dir), sweep, Now(), false, &gone, report);
            !swept.ok()) {
            thread.WriteLog("Failed to pure backup sets: %s", swept.message().c_str());
        }
        return;
    }
    StorageClient storage(thread);
    // A failure of the sweep is not the run's: the run's message stays.
    const std::string ownMessage = thread.Job().message;
    const Status connected = storage.Connect(job.remotehost, job.username, job.password, job.port);
    thread.Job().message = ownMessage;
    if (!connected.ok()) {
        if (storage.LibraryMissing()) {
            thread.WriteLog("Failed to load depotlink.dll (pure_backupset)");
        } else {
            // The server's own reason: a refused log-in is not a server that cannot be reached.
            thread.WriteLog("Job %s: its sets on the storage server %s:%d were not purged "
                            "(pure_backupset): %s",
                            jobName.c_str(), job.remotehost.c_str(), job.port,
                            connected.message().c_str());
        }
        return;
    }
    // The agent chooses the sets from the server's listing (names, last writes and headers) and
    // deletes them one by one; the server's own purge by age alone is never asked for.
    SweepPlace place;
    place.list = [&](std::vector<SetFile>* files) {
        std::vector<ListedFile> listed;
        if (!storage.ListFiles(dir, &listed)) return Status::Error(storage.LastError());
        *files = SetFilesOf(listed, dir);
        return Status::Ok();
    };
    place.remove = [&](const std::string& path) {
        if (storage.DeleteFile(path)) return Status::Ok();
        return Status::Error(storage.LastError());
    };
    place.manifests = [&](std::vector<std::string>* paths) {
        std::vector<ListedFile> listed;
        if (!storage.ListFiles(dir, &listed)) return Status::Error(storage.LastError());
        *paths = ManifestPathsOf(listed, dir);
        return Status::Ok();
    };
    if (Status swept = RunSweep(place, sweep, Now(), false, &gone, report); !swept.ok()) {
        thread.WriteLog("Failed to pure remote backup set!");
        thread.WriteLog("Job %s: the storage server %s:%d refused to purge %s: %s", jobName.c_str(),
                        job.remotehost.c_str(), job.port, dir.c_str(), swept.message().c_str());
    }
    storage.DisconnectStorage();
}

Status SetAtDestination(RunContext& thread, const std::string& path, bool* present) {
    const SQLJOB_PARAM& job = thread.Job();
    const size_t cut = path.find_last_of("/\\");
    const std::string dir = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    const std::string name = path.substr(cut == std::string::npos ? 0 : cut + 1);
    *present = false;
    if (s3::IsS3Url(path) || job.localmachine) {
        if (!s3::IsS3Url(path)) {
            struct stat st;
            *present = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            if (!*present && errno != ENOENT && errno != ENOTDIR)
                return Status::Error(path + ": " + std::strerror(errno));
            return Status::Ok();
        }
        std::vector<SetFile> files;
        if (Status listed = S3SweepPlace(dir).list(&files); !listed.ok()) return listed;
        for (const SetFile& file : files) *present = *present || file.name == name;
        return Status::Ok();
    }
    StorageClient storage(thread);
    // Looking is not the run's failure: the run's message stays.
    const std::string ownMessage = thread.Job().message;
    Status connected = storage.Connect(job.remotehost, job.username, job.password, job.port);
    thread.Job().message = ownMessage;
    if (!connected.ok()) return connected;
    std::vector<ListedFile> listed;
    if (!storage.ListFiles(dir, &listed)) return Status::Error(storage.LastError());
    for (const ListedFile& file : listed) *present = *present || file.name == name;
    return Status::Ok();
}

void PurgeRunRecords(RunContext& thread) {
    AgentSettings settings;
    if (!settings.CleanJob()) return;
    const int keepJob = settings.KeepJob();
    if (keepJob == 0) {
        thread.WriteLog("Do not pure job record!");
        return;
    }
    thread.ShowStatus("Begin to clean job record older than %d days ... ...!", keepJob);
    quendel::PurgeRunRecords(thread.Dm(), Now() - keepJob);
    thread.ShowStatus("Finish cleanning job records!");
}

void PurgeRunLogFiles(RunContext& thread) {
    AgentSettings settings;
    if (!settings.CleanLog()) return;
    const int keepLog = settings.KeepLog();
    if (keepLog == 0) {
        thread.WriteLog("Do not pure log files!");
        return;
    }
    thread.ShowStatus("Begin to clean log files older than %d days ... ...", keepLog);
    const bool walked =
        WalkDirectory(DataDir() + "Log/", [&](const std::string& path, const std::string& name) {
            // This run's own log is still open; it is never old.
            if (LowerExtension(name) == ".log" && IsOld(path, keepLog)) {
                unlink(path.c_str());
                thread.ShowStatus("%s Cleaned! ", path.c_str());
            }
        });
    if (walked) thread.ShowStatus("Finish cleanning log files!");
}

void PurgeStoredLogs(RunContext& thread) {
    AgentSettings settings;
    if (!settings.CleanLog() || settings.KeepLog() == 0) return;
    quendel::PurgeStoredLogs(thread.Dm(), Now() - settings.KeepLog());
}

}  // namespace quendel::agent
