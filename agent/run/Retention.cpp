#include "agent/run/Retention.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "backupset/SetFormat.h"
#include "backupset/SetManifest.h"
#include "core/FileUtil.h"
#include "core/System.h"
#include "jobstore/JobParam.h"
#include "jobstore/RunRecords.h"
#include "s3/S3Client.h"
#include "s3/S3Location.h"

namespace quendel::agent {

namespace {

// How far a last write may lie ahead of this clock (another machine's clock, a file system's
// rounding) before the set counts as dated in the future.
constexpr double kClockSlackDays = 5.0 / (24 * 60);

std::string LowerExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool IsSetFileName(const std::string& name) {
    const std::string ext = LowerExtension(name);
    return ext == ".bk" || ext == ".fs";
}

bool ParseInstallationId(const std::string& text, uint64_t* id) {
    if (text.size() < 16) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < 16; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
        if (digit < 0) return false;
        value = value << 4 | uint64_t(digit);
    }
    if (value == 0) return false;
    *id = value;
    return true;
}

// Why a set is not the job's; empty when it is.
std::string NotOwnedReason(const SetFile& set, const SweepJob& job) {
    if (set.job) {
        if (job.mark && *set.job == *job.mark) return std::string();
        if (job.mark && set.job->installation == job.mark->installation) {
            return "made by another job (job id " + std::to_string(set.job->jobId) + ")";
        }
        return "made by a job of another installation";
    }
    if (job.recordedPaths.count(set.path) != 0) return std::string();
    return "not shown to be this job's (its header names no job and no run record of the job "
           "names it)";
}

// The stamp of the full set a set belongs with: its own for a full set; for a differential set
// the full set it needs when that is in the list, else the base its header records (empty when
// unknown).
std::string ChainKey(const std::vector<SetFile>& sets, size_t i) {
    if (sets[i].level == 0) return sets[i].stamp;
    const int full = NeededFullSet(sets, i);
    return full >= 0 ? sets[size_t(full)].stamp : sets[i].baseStamp;
}

// Whether a log set ends after a full set: by their LSNs when both headers record them, else by
// the stamps of their names.
bool LogEndsAfter(const SetFile& log, const SetFile& full) {
    if (log.backup && full.backup && !log.backup->lastLsn.Empty() &&
        !full.backup->lastLsn.Empty())
        return log.backup->lastLsn > full.backup->lastLsn;
    return log.stamp > full.stamp;
}

}  // namespace

void AddListedFile(void* user, const char* name, long long size, long long modified,
                   const void* head, int headBytes) {
    ListedFile file;
    file.name = name;
    file.size = size > 0 ? static_cast<uint64_t>(size) : 0;
    file.modified = FromTimeT(static_cast<time_t>(modified));
    file.head.assign(static_cast<const char*>(head), headBytes > 0 ? size_t(headBytes) : 0);
    static_cast<std::vector<ListedFile>*>(user)->push_back(std::move(file));
}

std::vector<SetFile> SetFilesOf(const std::vector<ListedFile>& files, const std::string& dir) {
    std::vector<SetFile> sets;
    for (const ListedFile& file : files) {
        if (!IsSetFileName(file.name)) continue;
        SetFile set;
        set.name = file.name;
        set.path = dir + file.name;
        set.size = file.size;
        set.modified = file.modified;
        DescribeSetHeader(file.head, &set);
        sets.push_back(std::move(set));
    }
    std::sort(sets.begin(), sets.end(),
              [](const SetFile& a, const SetFile& b) { return a.name < b.name; });
    return sets;
}

std::vector<std::string> ManifestPathsOf(const std::vector<ListedFile>& files,
                                         const std::string& dir) {
    std::vector<std::string> paths;
    for (const ListedFile& file : files)
        if (IsManifestName(file.name)) paths.push_back(dir + file.name);
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool InstallationId(const std::string& dataDir, bool create, uint64_t* id) {
    const std::string path = dataDir + "installation.id";
    std::string text;
    if (ReadWholeFile(path, &text)) return ParseInstallationId(text, id);
    if (!create) return false;
    uint64_t value = 0;
    while (value == 0) {
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return false;
    }
    char line[32];
    std::snprintf(line, sizeof line, "%016" PRIx64 "\n", value);
    // Written whole beside the final name and linked to it, never over it: when two runs make
    // one at once, both then use the one that got there first.
    const std::string part = dataDir + ".installation.id." + std::to_string(getpid()) + ".part";
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const size_t length = std::strlen(line);
    const bool written = write(fd, line, length) == static_cast<ssize_t>(length) && fsync(fd) == 0;
    close(fd);
    const bool linked = written && (link(part.c_str(), path.c_str()) == 0 || errno == EEXIST);
    unlink(part.c_str());
    return linked && ReadWholeFile(path, &text) && ParseInstallationId(text, id);
}

SweepJob SweepJobOf(Tdm& dm, int32_t jobId, const std::string& jobName,
                    const std::string& database, int keepDays) {
    SweepJob job;
    job.jobName = jobName;
    job.database = database;
    job.keepDays = keepDays;
    uint64_t installation = 0;
    if (InstallationId(DataDir(), false, &installation)) {
        job.mark = SetJobMark{static_cast<uint32_t>(jobId), installation};
    }
    if (auto runs = QueryRunRecordsOfJob(dm, jobName)) {
        for (runs->First(); !runs->Eof(); runs->Next()) {
            if (runs->AsInt("jobtype") != kBackupJob || runs->AsInt("status") != kStatusSucceeded ||
                runs->AsText("databasename") != database) {
                continue;
            }
            const std::string path = runs->AsText("backupset");
            if (!path.empty()) job.recordedPaths.insert(path);
        }
    }
    return job;
}

std::vector<SweepStep> PlanSweep(std::vector<SetFile> found, const SweepJob& job, TDateTime now,
                                 std::set<std::string>* gone) {
    std::vector<SetFile> sets;
    for (SetFile& set : found) {
        if (gone->count(set.path) == 0) sets.push_back(std::move(set));
    }
    std::sort(sets.begin(), sets.end(),
              [](const SetFile& a, const SetFile& b) { return a.name < b.name; });
    const size_t n = sets.size();
    std::vector<SweepStep> steps(n);
    std::vector<bool> listed(n), future(n), ours(n);
    const std::string days = std::to_string(job.keepDays);
    for (size_t i = 0; i < n; ++i) {
        const SetFile& set = sets[i];
        SweepStep& step = steps[i];
        step.path = set.path;
        const double age = now - set.modified;
        future[i] = age < -kClockSlackDays;
        const bool old = !future[i] && static_cast<long>(age) > job.keepDays;
        const bool ofDatabase = set.isSet && set.database == job.database;
        const std::string notOwned = ofDatabase ? NotOwnedReason(set, job) : std::string();
        ours[i] = ofDatabase && notOwned.empty();
        listed[i] = old || (future[i] && ours[i]);
        if (!set.isSet) {
            step.reason = "not a backup set (" + set.problem + ")";
        } else if (!ofDatabase) {
            step.reason = "a set of another database (" +
                          (set.database.empty() ? std::string("unknown") : set.database) + ")";
        } else if (!ours[i]) {
            step.reason = notOwned;
        } else if (future[i]) {
            step.future = true;
            step.reason = "dated in the future (last write " + FormatDateTime(set.modified) +
                          "); the clock may have been set back";
        } else {
            step.remove = old;
            step.reason = "older than " + days + " days";
        }
    }

    // The newest restorable chains stay whatever their age: the database's (its newest full set
    // here, whoever made it) and the job's own (the chain of its newest set). Sets dated in the
    // future stay anyway and do not count as the newest.
    std::vector<std::string> keys(n);
    std::string databaseKey, newestOwnStamp;
    size_t newestOwn = n;
    for (size_t i = 0; i < n; ++i) {
        if (!sets[i].isSet || sets[i].database != job.database || future[i]) continue;
        keys[i] = ChainKey(sets, i);
        if (sets[i].level == 0 && sets[i].stamp > databaseKey) databaseKey = sets[i].stamp;
        if (ours[i] && (newestOwn == n || sets[i].stamp > newestOwnStamp)) {
            newestOwn = i;
            newestOwnStamp = sets[i].stamp;
        }
    }
    const std::string ownKey = newestOwn < n ? keys[newestOwn] : std::string();
    for (size_t i = 0; i < n; ++i) {
        if (!steps[i].remove) continue;
        if (!databaseKey.empty() && keys[i] == databaseKey) {
            steps[i].remove = false;
            steps[i].reason = "in the newest restorable chain of database " + job.database;
        } else if (i == newestOwn || (!ownKey.empty() && keys[i] == ownKey)) {
            steps[i].remove = false;
            steps[i].reason = "in the newest restorable chain of job " + job.jobName;
        }
    }
    // A full set that a staying differential set needs stays too.
    for (size_t i = 0; i < n; ++i) {
        if (steps[i].remove || !sets[i].isSet || sets[i].level != 1) continue;
        const int full = NeededFullSet(sets, i);
        if (full >= 0 && steps[size_t(full)].remove) {
            steps[size_t(full)].remove = false;
            steps[size_t(full)].reason = "needed by the differential set " + sets[i].name;
        }
    }

    // Every point in time from the oldest full set that stays on needs the logs after it: the
    // logs that end after that full set stay.
    size_t oldestFull = n;
    for (size_t i = 0; i < n; ++i) {
        if (steps[i].remove || future[i] || !sets[i].isSet || sets[i].database != job.database ||
            sets[i].level != kFullBackup)
            continue;
        if (oldestFull == n || sets[i].stamp < sets[oldestFull].stamp) oldestFull = i;
    }
    for (size_t i = 0; oldestFull < n && i < n; ++i) {
        if (!steps[i].remove || sets[i].level != kLogBackup) continue;
        if (LogEndsAfter(sets[i], sets[oldestFull])) {
            steps[i].remove = false;
            steps[i].reason = "needed for the points in time after the kept full set " +
                              sets[oldestFull].name;
        }
    }

    std::vector<SweepStep> plan;
    for (size_t i = 0; i < n; ++i) {
        if (!listed[i]) continue;
        if (steps[i].remove) gone->insert(steps[i].path);
        plan.push_back(std::move(steps[i]));
    }
    return plan;
}

SweepPlace LocalSweepPlace(const std::string& dir) {
    SweepPlace place;
    place.list = [dir](std::vector<SetFile>* files) { return ScanSetDirectory(dir, files); };
    place.remove = [](const std::string& path) {
        if (unlink(path.c_str()) == 0 || errno == ENOENT) return Status::Ok();
        return Status::Error(std::strerror(errno));
    };
    place.manifests = [dir](std::vector<std::string>* paths) { return ScanManifests(dir, paths); };
    return place;
}

namespace {

// The objects directly below the prefix of url (no deeper "folders"), with their names.
Status ObjectsBelow(s3::S3Client& client, const std::string& url, s3::S3Location* location,
                    std::vector<std::pair<std::string, s3::S3Object>>* named) {
    if (Status parsed = s3::ParseS3Url(url, location); !parsed.ok()) return parsed;
    std::vector<s3::S3Object> objects;
    if (!client.List(location->bucket, location->key, &objects))
        return Status::Error(client.LastError());
    for (s3::S3Object& object : objects) {
        std::string name = object.key.substr(location->key.size());
        if (name.find('/') == std::string::npos) named->emplace_back(std::move(name), std::move(object));
    }
    return Status::Ok();
}

}  // namespace

SweepPlace S3SweepPlace(const std::string& url) {
    auto client = std::make_shared<s3::S3Client>(s3::S3Settings::LoadDefault());
    SweepPlace place;
    place.list = [client, url](std::vector<SetFile>* files) {
        s3::S3Location location;
        std::vector<std::pair<std::string, s3::S3Object>> objects;
        if (Status listed = ObjectsBelow(*client, url, &location, &objects); !listed.ok())
            return listed;
        for (const auto& [name, object] : objects) {
            if (!IsSetFileName(name)) continue;
            SetFile set;
            set.name = name;
            set.path = s3::MakeS3Url(location.bucket, object.key);
            set.size = object.size;
            set.modified = FromTimeT(object.lastModified);
            std::vector<uint8_t> header;
            if (!client->GetRange(location.bucket, object.key, 0, setformat::kHeaderSize,
                                  &header)) {
                set.problem = "header unreadable: " + client->LastError();
            } else {
                DescribeSetHeader(std::string(header.begin(), header.end()), &set);
            }
            files->push_back(std::move(set));
        }
        return Status::Ok();
    };
    place.remove = [client](const std::string& path) {
        s3::S3Location location;
        if (Status parsed = s3::ParseS3Url(path, &location); !parsed.ok()) return parsed;
        if (client->Delete(location.bucket, location.key)) return Status::Ok();
        return Status::Error(client->LastError());
    };
    place.manifests = [client, url](std::vector<std::string>* paths) {
        s3::S3Location location;
        std::vector<std::pair<std::string, s3::S3Object>> objects;
        if (Status listed = ObjectsBelow(*client, url, &location, &objects); !listed.ok())
            return listed;
        for (const auto& [name, object] : objects)
            if (IsManifestName(name)) paths->push_back(s3::MakeS3Url(location.bucket, object.key));
        return Status::Ok();
    };
    return place;
}

namespace {

// The time of a set file name's stamp "yyyy_mm_dd_hh_mm_ss"; none for another text.
std::optional<TDateTime> SetStampTime(std::string stamp) {
    if (stamp.size() != 19) return std::nullopt;
    for (size_t i : {4u, 7u}) stamp[i] = '-';
    stamp[10] = ' ';
    for (size_t i : {13u, 16u}) stamp[i] = ':';
    TDateTime value = 0;
    if (!ParseDateTime(stamp, &value)) return std::nullopt;
    return value;
}

}  // namespace

Status RunSweep(
    const SweepPlace& place, const SweepJob& job, TDateTime now, bool dryRun,
    std::set<std::string>* gone,
    const std::function<void(const SweepStep&, SweepOutcome, const std::string&)>& report) {
    // Manifests are listed before the sets: a manifest is written only after its set, so a set
    // stored between the two listings shows with its manifest, never its manifest alone.
    std::vector<std::string> manifests;
    if (place.manifests) {
        if (Status listed = place.manifests(&manifests); !listed.ok()) return listed;
    }
    std::vector<SetFile> files;
    if (Status listed = place.list(&files); !listed.ok()) return listed;
    // What is listed is there, also a set whose deletion failed before in this sweep.
    std::set<std::string> present;
    for (const SetFile& file : files) present.insert(file.path);
    const std::set<std::string> listedManifests(manifests.begin(), manifests.end());

    // Deletes (or plans) a manifest; true when it went (or would go).
    const auto removeManifest = [&](const std::string& path, std::string reason) {
        SweepStep step;
        step.path = path;
        step.remove = true;
        step.manifest = true;
        step.reason = std::move(reason);
        gone->insert(path);
        if (dryRun) {
            report(step, SweepOutcome::kPlanned, "");
        } else if (Status removed = place.remove(path); removed.ok()) {
            report(step, SweepOutcome::kDeleted, "");
        } else {
            report(step, SweepOutcome::kFailed, removed.message());
        }
    };
    for (const SweepStep& step : PlanSweep(std::move(files), job, now, gone)) {
        bool went = false;
        if (!step.remove) {
            report(step, SweepOutcome::kKept, "");
        } else if (dryRun) {
            report(step, SweepOutcome::kPlanned, "");
            went = true;
        } else if (Status removed = place.remove(step.path); removed.ok()) {
            report(step, SweepOutcome::kDeleted, "");
            went = true;
        } else {
            report(step, SweepOutcome::kFailed, removed.message());
        }
        // The set's manifest after the set (a set that stays keeps it).
        const std::string manifest = ManifestNameFor(step.path);
        if (went && listedManifests.count(manifest) != 0 && gone->count(manifest) == 0)
            removeManifest(manifest, "the manifest of " + FileNameOf(step.path));
    }
    for (const std::string& manifest : manifests) {
        const std::string setPath = SetNameOfManifest(manifest);
        if (gone->count(manifest) != 0 || present.count(setPath) != 0) continue;
        // Only the manifests of this job's database are its business; and a set that vanished
        // before its retention ended was lost, not expired: its manifest stays as the record.
        std::string database, stamp;
        int32_t level = -1;
        if (!ParseSetName(FileNameOf(setPath), &database, &level, &stamp) ||
            database != job.database)
            continue;
        const std::optional<TDateTime> made = SetStampTime(stamp);
        if (made && now - *made <= job.keepDays) {
            SweepStep step;
            step.path = manifest;
            step.manifest = true;
            step.lost = true;
            step.reason = "its set " + FileNameOf(setPath) + " is missing, " +
                          std::to_string(static_cast<long>(now - *made)) +
                          " day(s) old where the job keeps " + std::to_string(job.keepDays) +
                          "; the manifest stays as the record of a lost set";
            report(step, SweepOutcome::kKept, "");
            continue;
        }
        removeManifest(manifest, "a manifest whose set is gone");
    }
    return Status::Ok();
}

}  // namespace quendel::agent
