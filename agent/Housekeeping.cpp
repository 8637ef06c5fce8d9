/*
 * Clears out what has aged past its keep period: backup sets of each auto-deleting job, run
 * records, run log files and stored logs. For sets, each job row chooses the place: an S3 prefix,
 * a local directory or a storage server. In each case the sets go through a sweep planner that
 * answers, per set, remove or keep with a reason. Sets already deleted in this sweep are passed to
 * the planner across rows, with a separate record per storage server. The other purges take their
 * keep days from the agent settings and do nothing when cleaning is off or the days are 0.
 */
#include "agent/Housekeeping.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/BackupEngine.h"
#include "agent/JobThread.h"
#include "agent/SetInventory.h"
#include "backupset/SetFormat.h"
#include "agent/Retention.h"
#include "agent/StorageClient.h"
#include "core/DateTime.h"
#include "jobstore/JobParam.h"
#include "jobstore/RunRecords.h"
#include "jobstore/Settings.h"
#include "core/System.h"
#include "jobstore/Tdm.h"
#include "s3/S3Client.h"
#include "s3/S3Location.h"

namespace quendel::agent {

namespace {

std::string LowerExtension(const std::string& name) {
    // The extension includes the dot and is lower-cased: "A.BK" gives ".bk", and a name without a
    // dot gives an empty string.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::string();
    std::string ext = name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Whole days between now and the file's last write, fraction dropped.
bool IsOld(const std::string& path, int keepDays) {
    struct stat st;
    // A file that cannot be examined is never old.
    if (stat(path.c_str(), &st) != 0) return false;
    const double days = std::fabs(Now() - FromTimeT(st.st_mtime));
    // Dates are counted in days, and fabs counts a future write time as age too. With keepDays 7,
    // an age of 7.9 days truncates to 7 and is kept, while 8.2 gives 8 and is old.
    return static_cast<long>(days) > keepDays;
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
        // dir has to end in a separator, since the name is joined to it without one.
        const std::string path = dir + name;
        struct stat st;
        // lstat does not follow links, so a link to a directory is visited as an entry. Entries
        // that cannot be examined are skipped.
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        visit(path, name);
    }
    closedir(d);
    return true;
}

std::string WithSeparator(std::string dir) {
    // Example: "/bk" becomes "/bk/", "" stays empty, and a trailing backslash is accepted as a
    // separator.
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir;
}

// The job's own sets under an S3 prefix ("[database]_..." directly below it) whose last write is
// older than keepDays, planned as for a directory: never an object without a valid set header,
// never the full set a kept differential set needs. Other jobs' sets under the same prefix are
// theirs to purge.
void PurgeS3Sets(TJobThread& thread, const std::string& url, const std::string& database,
                 int keepDays) {
    s3::S3Location location;
    std::string why;
    if (!s3::ParseS3Url(url, &location, &why)) {
        thread.WriteLog("Failed to pure remote backup set!");
        thread.WriteLog("%s", why.c_str());
        return;
    }
    s3::S3Client client(s3::S3Settings::LoadDefault());
    std::vector<s3::S3Object> objects;
    if (!client.List(location.bucket, location.key, &objects)) {
        thread.WriteLog("Failed to pure remote backup set!");
        thread.WriteLog("%s", client.LastError().c_str());
        return;
    }
    // Names are taken relative to the listing prefix. A name holding '/' lies a level deeper and
    // is skipped, as are names without the job's prefix or without a .bk extension.
    const std::string ownPrefix = SetNamePrefix(database);
    std::vector<SetFile> sets;
    for (const s3::S3Object& object : objects) {
        SetFile set;
        set.name = object.key.substr(location.key.size());
        if (set.name.find('/') != std::string::npos || set.name.rfind(ownPrefix, 0) != 0 ||
            LowerExtension(set.name) != ".bk") {
            continue;
        }
        set.path = s3::MakeS3Url(location.bucket, object.key);
        set.size = object.size;
        set.modified = FromTimeT(object.lastModified);
        std::vector<uint8_t> header;
        // Only the first kHeaderSize bytes are fetched. A failed fetch keeps the set, with its
        // problem text, for the planner, which never removes a set without a valid header.
        if (!client.GetRange(location.bucket, object.key, 0, setformat::kHeaderSize, &header)) {
            set.problem = client.LastError();
        } else {
            DescribeSetHeader(std::string(header.begin(), header.end()), &set);
        }
        sets.push_back(std::move(set));
    }
    std::set<std::string> gone;
    // The gone set here lives only for this call, unlike the one shared across rows in
    // PurgeBackupSets.
    for (const SweepStep& step : PlanSweep(std::move(sets), keepDays, Now(), &gone)) {
        if (!step.remove) {
            thread.ShowStatus("Kept %s: %s", step.path.c_str(), step.reason.c_str());
        } else if (client.Delete(location.bucket, step.path.substr(5 + location.bucket.size() + 1))) {
            thread.ShowStatus("Backup set %s Cleaned! ", step.path.c_str());
        } else {
            thread.ShowStatus("Failed to delete backup set %s: %s", step.path.c_str(),
                              client.LastError().c_str());
        }
    }
}

}  // namespace

void PurgeBackupSets(TJobThread& thread) {
    auto rows = thread.Dm().OpenQuery("select * from jobres where jobtype=0");
    if (!rows) return;
    std::set<std::string> gone;  // deleted by an earlier row of this sweep
    std::map<std::string, std::set<std::string>> goneOnServer;  // the same per storage server
    for (rows->First(); !rows->Eof(); rows->Next()) {
        const int keepDays = rows->AsInt("keepdays");
        // A row with autodelete off, or with keepdays 0, is left alone.
        if (!rows->AsBool("autodelete") || keepDays == 0) continue;
        const std::string jobName = rows->AsText("jobname");
        thread.ShowStatus("Begin to delete backupsets (older than %d days) of job : %s  ... ...",
                          keepDays, jobName.c_str());
        // The separator is added before the S3 test, so an S3 prefix ends in '/' too.
        const std::string dir = WithSeparator(rows->AsText("destdir"));
        if (s3::IsS3Url(dir)) {
            PurgeS3Sets(thread, dir, rows->AsText("databasename"), keepDays);
            continue;
        }
        if (rows->AsBool("localmachine")) {
            // Only our own sets go, and never the full set a kept differential set needs.
            for (const SweepStep& step : PlanLocalSweep(dir, keepDays, Now(), &gone)) {
                if (!step.remove) {
                    thread.ShowStatus("Kept %s: %s", step.path.c_str(), step.reason.c_str());
                } else if (unlink(step.path.c_str()) == 0 || errno == ENOENT) {
                    thread.ShowStatus("Backup set %s Cleaned! ", step.path.c_str());
                } else {
                    thread.ShowStatus("Failed to delete backup set %s: %s", step.path.c_str(),
                                      std::strerror(errno));
                }
            }
            continue;
        }
        StorageClient storage(thread);
        const std::string host = rows->AsText("remotehost");
        const int port = rows->AsInt("port");
        // Another job's storage failure is that job's, not this run's: its message stays.
        const std::string ownMessage = thread.Job().message;
        const bool connected = storage.ConnectStorage(host, rows->AsText("username"),
                                                      rows->AsText("password"), port);
        thread.Job().message = ownMessage;
        if (!connected) {
            // A missing library and an unreachable server get different messages; in both cases
            // the sweep goes on with the next row.
            if (storage.LibraryMissing()) {
                thread.WriteLog("Failed to load depotlink.dll (pure_backupset)");
            } else {
                thread.WriteLog("Job %s: storage server unreachable (%s:%d), its sets were not "
                                "purged (pure_backupset)",
                                jobName.c_str(), host.c_str(), port);
            }
            continue;
        }
        // As for a directory: only this job's sets with a valid header, never a needed full set.
        std::vector<ListedFile> files;
        if (!storage.ListFiles(dir, &files)) {
            thread.WriteLog("Failed to pure remote backup set!");
            thread.WriteLog("Job %s: the storage server %s:%d refused to purge %s: %s",
                            jobName.c_str(), host.c_str(), port, dir.c_str(),
                            storage.LastError().c_str());
            storage.DisconnectStorage();
            // A listing failure ends the whole sweep, so the rows after this one are not purged in
            // this run.
            return;
        }
        // Deletions are tracked per server under the key "host:port". Two rows on the same server
        // share one record, while equal paths on different servers stay apart.
        std::set<std::string>& goneThere = goneOnServer[host + ":" + std::to_string(port)];
        const auto plan = PlanSweep(JobSetsOf(files, dir, rows->AsText("databasename")),
                                    keepDays, Now(), &goneThere);
        for (const SweepStep& step : plan) {
            if (!step.remove) {
                thread.ShowStatus("Kept %s: %s", step.path.c_str(), step.reason.c_str());
            } else if (storage.DeleteFile(step.path)) {
                thread.ShowStatus("Backup set %s Cleaned! ", step.path.c_str());
            } else {
                thread.ShowStatus("Failed to delete backup set %s: %s", step.path.c_str(),
                                  storage.LastError().c_str());
            }
        }
        storage.DisconnectStorage();
    }
}

void PurgeRunRecords(TJobThread& thread) {
    AgentSettings settings;
    if (!settings.CleanJob()) return;
    // keepJob is in days: with 30, records older than Now() - 30, thirty days back, are removed.
    const int keepJob = settings.KeepJob();
    if (keepJob == 0) {
        thread.WriteLog("Do not pure job record!");
        return;
    }
    thread.ShowStatus("Begin to clean job record older than %d days ... ...!", keepJob);
    quendel::PurgeRunRecords(thread.Dm(), Now() - keepJob);
    thread.ShowStatus("Finish cleanning job records!");
}

void PurgeRunLogFiles(TJobThread& thread) {
    AgentSettings settings;
    if (!settings.CleanLog()) return;
    const int keepLog = settings.KeepLog();
    if (keepLog == 0) {
        thread.WriteLog("Do not pure log files!");
        return;
    }
    thread.ShowStatus("Begin to clean log files older than %d days ... ...", keepLog);
    // Walks the Log directory under DataDir, and only names ending in ".log", in any letter case,
    // are considered.
    const bool walked =
        WalkDirectory(DataDir() + "Log/", [&](const std::string& path, const std::string& name) {
            // This run's own log is still open; it is never old.
            if (LowerExtension(name) == ".log" && IsOld(path, keepLog)) {
                unlink(path.c_str());
                thread.ShowStatus("%s Cleaned! ", path.c_str());
            }
        });
    // When the directory cannot be listed, no message follows the start message.
    if (walked) thread.ShowStatus("Finish cleanning log files!");
}

void PurgeStoredLogs(TJobThread& thread) {
    AgentSettings settings;
    // The same CleanLog and KeepLog settings as for log files decide. A keep period of 0 leaves
    // the stored logs untouched and shows no message.
    if (!settings.CleanLog() || settings.KeepLog() == 0) return;
    quendel::PurgeStoredLogs(thread.Dm(), Now() - settings.KeepLog());
}

}  // namespace quendel::agent
