// agentjob verify: checks the stored sets of a job (or of every backup job) where they lie. With
// --remote (the default) the storage side reads each set: here for a folder, Depot's "hashfile"
// for a storage server, a HEAD of the object for S3 (size and ETag; only the small manifest
// object is fetched). What it finds is compared with the manifest beside the set and with the run
// record of the backup that made it. With --read-data every byte of every set goes through the
// set reader (the check "bkset verify" makes), with the job's password. --subset checks a share
// of the sets, so that M scheduled runs of --subset next/M cover them all.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/engine/ReadAhead.h"
#include "agent/jobcli/Commands.h"
#include "agent/jobcli/DepotAccess.h"
#include "agent/jobcli/JobStoreAccess.h"
#include "agent/run/SetInventory.h"
#include "agent/run/VerifyResults.h"
#include "backupset/MyMedia.h"
#include "backupset/SetDigest.h"
#include "backupset/SetFraming.h"
#include "backupset/SetManifest.h"
#include "core/Crc32.h"
#include "core/DateTime.h"
#include "core/FileUtil.h"
#include "core/System.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"
#include "s3/S3Client.h"
#include "s3/S3Location.h"
#include "s3/S3Settings.h"
#include "s3/S3Upload.h"

namespace quendel::jobcli {

namespace {

using Json = nlohmann::ordered_json;

// A manifest is a few hundred bytes; anything larger is not one.
constexpr size_t kManifestMax = 65536;

enum class Verdict { kOk, kDamaged, kMissing, kTruncated, kUnchecked };

const char* VerdictWord(Verdict verdict) {
    switch (verdict) {
        case Verdict::kOk: return "OK";
        case Verdict::kDamaged: return "DAMAGED";
        case Verdict::kMissing: return "MISSING";
        case Verdict::kTruncated: return "TRUNCATED";
        case Verdict::kUnchecked: return "UNCHECKED";
    }
    return "UNCHECKED";
}

struct Outcome {
    Verdict verdict = Verdict::kUnchecked;
    std::string why;
};

// One file of a destination listing.
struct Entry {
    std::string name;
    uint64_t size = 0;
};

// What the storage side found of a set without sending it.
struct Found {
    bool exists = true;
    uint64_t size = 0;
    std::optional<SetDigest> digest;  // folder and Depot
    std::string framing;              // "ok", "bad", "unknown"; empty when not walked
    std::string framingDetail;
    std::string etag;                 // S3
    std::string checksum;             // S3, where the server keeps one
    std::string cannot;               // non-empty: the storage could not check it (why)
};

// What was recorded of a set when it was stored.
struct Recorded {
    std::optional<SetManifest> manifest;
    std::string manifestProblem;  // a manifest that is there and cannot be read
    std::optional<uint64_t> recordSize;
    std::string recordSha256;
    TDateTime recordEnd = 0;  // when the run that stored it ended
    bool recordHere = false;  // the run stored it at the job's destination as it is now
};

// A job's destination: its listing, the check on the storage side, the small reads of manifests
// and the whole reads of --read-data.
class Place {
public:
    virtual ~Place() = default;
    virtual std::string Where() const = 0;
    virtual std::string PathOf(const std::string& name) const = 0;
    virtual Status List(std::vector<Entry>* entries) = 0;
    // The text of a small file; *absent (with an error) when there is none.
    virtual Status ReadSmall(const std::string& name, std::string* text, bool* absent) = 0;
    virtual Found Check(const Entry& entry) = 0;
    // A reader of the whole file, piece by piece.
    virtual Status Open(const Entry& entry, std::unique_ptr<agent::ReadAhead>* reader) = 0;
};

// ---- a folder on this machine ----

class FolderPlace final : public Place {
public:
    explicit FolderPlace(std::string dir) : dir_(WithTrailingSlash(std::move(dir))) {}
    ~FolderPlace() override {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string Where() const override { return dir_; }
    std::string PathOf(const std::string& name) const override { return dir_ + name; }

    Status List(std::vector<Entry>* entries) override {
        DIR* dir = ::opendir(dir_.c_str());
        if (dir == nullptr) return Status::Error(dir_ + ": " + std::strerror(errno));
        while (dirent* item = ::readdir(dir)) {
            struct stat st{};
            if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            entries->push_back({item->d_name, static_cast<uint64_t>(st.st_size)});
        }
        ::closedir(dir);
        return Status::Ok();
    }

    Status ReadSmall(const std::string& name, std::string* text, bool* absent) override {
        struct stat st{};
        *absent = ::stat(PathOf(name).c_str(), &st) != 0 && errno == ENOENT;
        if (*absent) return Status::Error("no " + name);
        if (st.st_size > static_cast<off_t>(kManifestMax) || !ReadWholeFile(PathOf(name), text))
            return Status::Error("cannot read " + PathOf(name));
        return Status::Ok();
    }

    Found Check(const Entry& entry) override {
        Found found;
        const int fd = ::open(PathOf(entry.name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            found.exists = errno != ENOENT;
            found.cannot = PathOf(entry.name) + ": " + std::strerror(errno);
            return found;
        }
        SetDigest digest;
        FramingReport framing;
        const Status read = CheckSetFile(fd, &digest, &framing);
        ::close(fd);
        if (!read.ok()) {
            found.cannot = read.message();
            return found;
        }
        found.size = digest.size;
        found.digest = digest;
        found.framing = framing.Word();
        found.framingDetail = framing.reason;
        return found;
    }

    Status Open(const Entry& entry, std::unique_ptr<agent::ReadAhead>* reader) override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::open(PathOf(entry.name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return Status::Error(PathOf(entry.name) + ": " + std::strerror(errno));
        *reader = std::make_unique<agent::ReadAhead>(agent::ReadAhead::File(fd_));
        return Status::Ok();
    }

private:
    std::string dir_;
    int fd_ = -1;
};

// ---- a directory on a storage server ----

class DepotPlace final : public Place {
public:
    explicit DepotPlace(const SQLJOB_PARAM& job)
        : job_(job), dir_(WithTrailingSlash(job.destdir)) {}
    Status Connect() {
        return depot_.Connect(job_.remotehost, job_.port, job_.username, job_.password);
    }
    std::string Where() const override { return DestinationText(job_); }
    std::string PathOf(const std::string& name) const override { return dir_ + name; }

    Status List(std::vector<Entry>* entries) override {
        std::vector<agent::ListedFile> files;
        if (Status listed = depot_.ListFiles(dir_, &files); !listed.ok()) return listed;
        for (const agent::ListedFile& file : files) entries->push_back({file.name, file.size});
        return Status::Ok();
    }

    Status ReadSmall(const std::string& name, std::string* text, bool* absent) override {
        uint64_t size = 0;
        Status read = depot_.ReadFile(PathOf(name), kManifestMax, text, &size);
        *absent = !read.ok() && read.message() == "File dosen't exists! Failed";
        if (read.ok() && size > kManifestMax) return Status::Error(name + " is too large");
        return read;
    }

    Found Check(const Entry& entry) override {
        Found found;
        if (notKnown_) {
            found.cannot = notKnownWhy_;
            return found;
        }
        HashFileAnswer answer;
        bool notKnown = false;
        const Status hashed = depot_.HashFile(PathOf(entry.name), &answer, &notKnown);
        if (notKnown) {
            // An older server: none of this job's sets can be checked there.
            notKnown_ = true;
            notKnownWhy_ = hashed.message();
            if (notKnownWhy_.find("cannot check remotely") == std::string::npos)
                notKnownWhy_ = "cannot check remotely: " + notKnownWhy_;
            found.cannot = notKnownWhy_;
            return found;
        }
        if (!hashed.ok()) {
            found.exists = hashed.message() != "File dosen't exists! Failed";
            found.cannot = hashed.message();
            return found;
        }
        found.size = answer.size;
        found.digest = SetDigest{answer.size, answer.head, answer.body, answer.sha256};
        found.framing = answer.framing;
        found.framingDetail = answer.detail;
        return found;
    }

    Status Open(const Entry& entry, std::unique_ptr<agent::ReadAhead>* reader) override {
        reader->reset();
        if (Status begun = depot_.BeginDownload(PathOf(entry.name)); !begun.ok()) return begun;
        DepotAccess* depot = &depot_;
        *reader = std::make_unique<agent::ReadAhead>([depot](std::vector<uint8_t>* piece) {
            const int got = depot->NextPiece(piece);
            return got > 0 ? agent::ReadAhead::kPiece
                           : got == 0 ? agent::ReadAhead::kEnd : agent::ReadAhead::kBroken;
        });
        return Status::Ok();
    }

    std::string LastError() { return depot_.Error(); }

private:
    const SQLJOB_PARAM& job_;
    std::string dir_;
    DepotAccess depot_;
    bool notKnown_ = false;
    std::string notKnownWhy_;
};

// ---- an S3 prefix ----

class S3Place final : public Place {
public:
    explicit S3Place(std::string url)
        : url_(WithTrailingSlash(std::move(url))), client_(s3::S3Settings::LoadDefault()) {}
    Status Parse() { return s3::ParseS3Url(url_, &location_); }
    std::string Where() const override { return url_; }
    std::string PathOf(const std::string& name) const override {
        return s3::MakeS3Url(location_.bucket, location_.key + name);
    }

    Status List(std::vector<Entry>* entries) override {
        std::vector<s3::S3Object> objects;
        if (!client_.List(location_.bucket, location_.key, &objects))
            return Status::Error(client_.LastError());
        for (const s3::S3Object& object : objects) {
            const std::string name = object.key.substr(location_.key.size());
            if (name.find('/') == std::string::npos) entries->push_back({name, object.size});
        }
        return Status::Ok();
    }

    Status ReadSmall(const std::string& name, std::string* text, bool* absent) override {
        std::vector<uint8_t> data;
        *absent = false;
        if (!client_.GetRange(location_.bucket, location_.key + name, 0, kManifestMax, &data)) {
            *absent = client_.LastCode() == "NoSuchKey";
            return Status::Error(client_.LastError());
        }
        text->assign(data.begin(), data.end());
        return Status::Ok();
    }

    Found Check(const Entry& entry) override {
        Found found;
        s3::S3ObjectHead head;
        if (!client_.HeadObject(location_.bucket, location_.key + entry.name, &head)) {
            found.exists = client_.LastCode() != "NoSuchKey" && client_.LastCode() != "404";
            found.cannot = client_.LastError();
            return found;
        }
        found.size = head.size;
        found.etag = head.etag;
        found.checksum = head.checksumSha256;
        return found;
    }

    Status Open(const Entry& entry, std::unique_ptr<agent::ReadAhead>* reader) override {
        reader->reset();
        object_ = std::make_unique<s3::S3Reader>(s3::S3Settings::LoadDefault(), location_.bucket,
                                                 location_.key + entry.name);
        if (!object_->Open()) return Status::Error(object_->LastError());
        *reader = std::make_unique<agent::ReadAhead>(agent::ReadAhead::S3(object_.get()));
        return Status::Ok();
    }

private:
    std::string url_;
    s3::S3Location location_;
    s3::S3Client client_;
    std::unique_ptr<s3::S3Reader> object_;
};

// ---- comparing ----

// Whether the manifest and the run record, where both exist, say the same of the set.
std::string Disagreement(const Recorded& recorded) {
    if (!recorded.manifest || !recorded.recordSize) return std::string();
    const SetDigest& digest = recorded.manifest->digest;
    if (digest.size != *recorded.recordSize)
        return "the manifest says " + std::to_string(digest.size) + " bytes, the run record " +
               std::to_string(*recorded.recordSize);
    if (!recorded.recordSha256.empty() && digest.digest != recorded.recordSha256)
        return "the manifest and the run record name different digests";
    return std::string();
}

// The size and digest the set should have: the manifest's, else the run record's.
std::optional<uint64_t> ExpectedSize(const Recorded& recorded) {
    if (recorded.manifest) return recorded.manifest->digest.size;
    return recorded.recordSize;
}

Outcome Compare(const Recorded& recorded, const Found& found, bool s3) {
    if (!found.exists) return {Verdict::kMissing, "not there: " + found.cannot};
    if (!found.cannot.empty()) return {Verdict::kUnchecked, found.cannot};
    const std::string framingFault =
        found.framing == "bad" ? "framing: " + found.framingDetail : std::string();
    if (!recorded.manifest && !recorded.recordSize) {
        if (!framingFault.empty()) return {Verdict::kDamaged, framingFault};
        std::string why = recorded.manifestProblem.empty()
                              ? "no manifest and no run record to compare with"
                              : recorded.manifestProblem;
        if (found.framing == "ok") why += " (its framing is sound)";
        return {Verdict::kUnchecked, why};
    }
    if (const std::string differ = Disagreement(recorded); !differ.empty())
        return {Verdict::kDamaged, differ};
    const uint64_t expected = *ExpectedSize(recorded);
    if (found.size < expected)
        return {Verdict::kTruncated,
                std::to_string(found.size) + " of " + std::to_string(expected) + " bytes"};
    if (found.size > expected)
        return {Verdict::kDamaged, std::to_string(found.size - expected) +
                                       " bytes more than were stored (" +
                                       std::to_string(expected) + ")"};
    if (s3) {
        if (!recorded.manifest || recorded.manifest->etag.empty())
            return {Verdict::kUnchecked, "no ETag recorded to compare with (the size matches)"};
        if (found.etag != recorded.manifest->etag)
            return {Verdict::kDamaged, "ETag " + found.etag + " is not the stored " +
                                           recorded.manifest->etag + " (the object was replaced)"};
        return {Verdict::kOk, "size and ETag match"};
    }
    if (!found.digest) return {Verdict::kUnchecked, "the storage gave no digest"};
    std::string damage;
    if (recorded.manifest) {
        const SetDigest& want = recorded.manifest->digest;
        const bool head = found.digest->head != want.head, body = found.digest->body != want.body;
        if (head || body)
            damage = std::string(head && body ? "head and body differ"
                                 : head       ? "head (its first 2048 bytes) differs"
                                              : "body (after its first 2048 bytes) differs") +
                     " from the manifest";
    }
    if (damage.empty() && !recorded.recordSha256.empty() &&
        found.digest->digest != recorded.recordSha256)
        damage = "the digest differs from the run record";
    if (!framingFault.empty()) damage += (damage.empty() ? "" : "; ") + framingFault;
    if (!damage.empty()) return {Verdict::kDamaged, damage};
    return {Verdict::kOk, "size and digest match" +
                              std::string(found.framing == "ok" ? ", framing sound" : "")};
}

// ---- reading every byte ----

struct ReadContext {
    std::string password;
    int asked = 0;
};

bool AnswerPassword(char* password, size_t capacity, void* user) {
    auto* context = static_cast<ReadContext*>(user);
    // The job's password once: asking again gets the same refusal.
    if (context->password.empty() || context->asked++ > 0) return false;
    std::snprintf(password, capacity, "%s", context->password.c_str());
    return true;
}

void IgnoreMessage(const char*, void*) {}

Outcome ReadWhole(Place& place, const Entry& entry, const Recorded& recorded,
                  const std::string& password) {
    std::unique_ptr<agent::ReadAhead> reader;
    if (Status opened = place.Open(entry, &reader); !opened.ok())
        return {Verdict::kUnchecked, "cannot read it: " + opened.message()};
    ReadContext context{password};
    MyMedia media;
    media.BeginRead(&AnswerPassword, &IgnoreMessage, nullptr, &context);
    SetDigester digester;
    std::vector<uint8_t> piece;
    int64_t result = 0;
    for (;;) {
        const agent::ReadAhead::Result got = reader->Next(&piece);
        if (got == agent::ReadAhead::kBroken) return {Verdict::kUnchecked, "the read broke off"};
        if (got == agent::ReadAhead::kEnd) break;
        digester.Append(piece.data(), piece.size());
        if (result >= 0) result = media.FeedData(piece.data(), piece.size(), false);
    }
    reader.reset();
    if (result >= 0) result = media.FeedData(nullptr, 0, true);
    const SetDigest digest = digester.Finish();
    if (result == kMediaNoPassword)
        return {Verdict::kUnchecked, password.empty()
                                         ? "encrypted, and the job holds no password"
                                         : "encrypted, and the job's password does not open it"};
    if (media.RawMode()) return {Verdict::kDamaged, "not a backup set: its header checksum does not match"};
    if (result < 0) return {Verdict::kDamaged, media.LastError()};
    if (const std::string differ = Disagreement(recorded); !differ.empty())
        return {Verdict::kDamaged, differ};
    if (recorded.manifest && recorded.manifest->digest.digest != digest.digest)
        return {Verdict::kDamaged, "read soundly, but its digest differs from the manifest"};
    if (!recorded.recordSha256.empty() && recorded.recordSha256 != digest.digest)
        return {Verdict::kDamaged, "read soundly, but its digest differs from the run record"};
    return {Verdict::kOk, "every byte read, " + std::to_string(media.PlainBytesRead()) +
                              " plain bytes"};
}

// ---- the command ----

struct Options {
    std::string job;
    bool all = false;
    bool readData = false;
    bool json = false;
    int share = 0;  // 1..shares; 0: every set
    int shares = 0;
    bool next = false;
};

Status ParseOptions(const Args& args, Options* options) {
    bool remote = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--all") {
            options->all = true;
        } else if (arg == "--remote") {
            remote = true;
        } else if (arg == "--read-data") {
            options->readData = true;
        } else if (arg == "--json") {
            options->json = true;
        } else if (arg == "--subset") {
            if (++i == args.size()) return Status::Error("--subset needs N/M or next/M");
            const std::string& value = args[i];
            const size_t slash = value.find('/');
            char* end = nullptr;
            const long shares =
                slash == std::string::npos ? 0 : std::strtol(value.c_str() + slash + 1, &end, 10);
            if (slash == std::string::npos || end == nullptr || *end != 0 || shares < 1 ||
                shares > 10000)
                return Status::Error("--subset wants N/M or next/M (M from 1 to 10000), not \"" +
                                     value + "\"");
            options->shares = static_cast<int>(shares);
            const std::string first = value.substr(0, slash);
            if (first == "next") {
                options->next = true;
            } else {
                const long share = std::strtol(first.c_str(), &end, 10);
                if (first.empty() || *end != 0 || share < 1 || share > shares)
                    return Status::Error("--subset " + value + ": N must be from 1 to M");
                options->share = static_cast<int>(share);
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return Status::Error("unknown option " + arg);
        } else if (options->job.empty()) {
            options->job = arg;
        } else {
            return Status::Error("one job at a time (or --all), not also \"" + arg + "\"");
        }
    }
    if (remote && options->readData) return Status::Error("--remote or --read-data, not both");
    if (options->all && !options->job.empty()) return Status::Error("a JOB or --all, not both");
    if (options->job.empty()) options->all = true;
    return Status::Ok();
}

// The stable share (1..shares) of a set: its file name's CRC-32.
int ShareOf(const std::string& name, int shares) {
    return static_cast<int>(Crc32(name) % static_cast<uint32_t>(shares)) + 1;
}

struct SetResult {
    std::string job;
    std::string path;
    Outcome outcome;
    bool repeated = false;  // checked for an earlier job of this command
};

struct Tally {
    uint64_t checked = 0, ok = 0, failed = 0, unchecked = 0;
    void Add(Verdict verdict) {
        ++checked;
        if (verdict == Verdict::kOk) ++ok;
        else if (verdict == Verdict::kUnchecked) ++unchecked;
        else ++failed;
    }
};

// The run records of the job's sets by file name: size and digest where the run recorded them.
std::map<std::string, Recorded> RecordsOf(Tdm& dm, const SQLJOB_PARAM& job) {
    std::map<std::string, Recorded> out;
    const std::string dir = WithTrailingSlash(job.destdir);
    auto rows = QueryRunRecordsOfJob(dm, job.jobname);
    for (rows && (rows->First(), true); rows && !rows->Eof(); rows->Next()) {
        if (rows->AsInt("jobtype") != kBackupJob || rows->IsNull("setsize") ||
            rows->AsText("setsha256").empty())
            continue;
        Recorded& recorded = out[FileNameOf(rows->AsText("backupset"))];
        recorded.recordSize = static_cast<uint64_t>(rows->AsInteger("setsize"));
        recorded.recordSha256 = rows->AsText("setsha256");
        recorded.recordEnd = rows->AsDateTime("lastendtime");
        recorded.recordHere =
            WithTrailingSlash(rows->AsText("destdir")) == dir &&
            rows->AsBool("localmachine") == job.localmachine &&
            (job.localmachine || s3::IsS3Url(dir) ||
             (rows->AsText("remotehost") == job.remotehost && rows->AsInt("port") == job.port));
    }
    return out;
}

// Whether the retention sweep may have deleted a set the job stored when: it deletes only sets
// older than the job's days (none when the job keeps all).
bool MayHaveExpired(const SQLJOB_PARAM& job, TDateTime end) {
    return job.autodelete && job.keepdays > 0 && Now() - end >= job.keepdays;
}

// Checks the sets of one job; false when its destination could not be read at all.
// checked: the outcome of every set already checked in this command, by path: jobs of one
// database with one destination share their sets, and each set is read once.
bool VerifyJob(Tdm& dm, const SQLJOB_PARAM& job, const Options& options, int share,
               std::map<std::string, Outcome>* checked, std::vector<SetResult>* results,
               Tally* tally, std::string* error) {
    std::unique_ptr<Place> place;
    const std::string dir = WithTrailingSlash(job.destdir);
    if (s3::IsS3Url(dir)) {
        auto s3 = std::make_unique<S3Place>(dir);
        if (Status parsed = s3->Parse(); !parsed.ok()) {
            *error = parsed.message();
            return false;
        }
        place = std::move(s3);
    } else if (job.localmachine) {
        place = std::make_unique<FolderPlace>(dir);
    } else {
        auto depot = std::make_unique<DepotPlace>(job);
        if (Status connected = depot->Connect(); !connected.ok()) {
            *error = connected.message();
            return false;
        }
        place = std::move(depot);
    }
    std::vector<Entry> entries;
    if (Status listed = place->List(&entries); !listed.ok()) {
        *error = "cannot list " + place->Where() + ": " + listed.message();
        return false;
    }
    // The job's sets: the files named as sets of its database, and the sets whose manifest is
    // there without them.
    struct Candidate {
        Entry entry;
        bool present = false;
        bool manifest = false;
    };
    std::map<std::string, Candidate> sets;
    for (const Entry& entry : entries) {
        const bool manifest = IsManifestName(entry.name);
        const std::string setName = manifest ? SetNameOfManifest(entry.name) : entry.name;
        std::string database, stamp;
        int32_t level = -1;
        if (!agent::ParseSetName(setName, &database, &level, &stamp) ||
            database != job.databasename)
            continue;
        Candidate& candidate = sets[setName];
        if (manifest) {
            candidate.manifest = true;
            if (!candidate.present) candidate.entry.name = setName;
        } else {
            candidate.entry = entry;
            candidate.present = true;
        }
    }
    std::map<std::string, Recorded> records = RecordsOf(dm, job);
    // A set a run stored here lately, gone with its manifest: lost, not expired.
    for (const auto& [name, recorded] : records) {
        if (sets.count(name) == 0 && recorded.recordHere && !MayHaveExpired(job, recorded.recordEnd))
            sets[name].entry.name = name;
    }
    const bool s3 = s3::IsS3Url(dir);
    std::string password;
    if (options.readData) {
        SQLJOB_PARAM loaded;
        if (LoadJob(dm, loaded, job.jobname)) password = loaded.encryptpwd;
    }
    for (const auto& [name, candidate] : sets) {
        const Entry& entry = candidate.entry;
        if (share != 0 && ShareOf(name, options.shares) != share) continue;
        if (auto earlier = checked->find(place->PathOf(name)); earlier != checked->end()) {
            tally->Add(earlier->second.verdict);
            results->push_back({job.jobname, earlier->first, earlier->second, true});
            continue;
        }
        Recorded recorded;
        if (auto record = records.find(name); record != records.end()) recorded = record->second;
        if (candidate.manifest) {
            std::string text;
            bool absent = false;
            SetManifest manifest;
            Status read = place->ReadSmall(ManifestNameFor(name), &text, &absent);
            if (read.ok()) read = ParseManifest(text, &manifest);
            if (read.ok() && manifest.set != name)
                read = Status::Error("the manifest names another set, " + manifest.set);
            if (read.ok()) {
                recorded.manifest = manifest;
            } else {
                recorded.manifestProblem = "its manifest cannot be read: " + read.message();
            }
        }
        Outcome outcome;
        if (!candidate.present && candidate.manifest) {
            outcome = {Verdict::kMissing, "its manifest is there, the set is not"};
        } else if (!candidate.present) {
            outcome = {Verdict::kMissing, "the run that ended " + FormatDateTime(recorded.recordEnd) +
                                              " stored it here, and it is gone with its manifest "
                                              "before the job's retention would delete it"};
        } else if (options.readData) {
            outcome = ReadWhole(*place, entry, recorded, password);
        } else {
            outcome = Compare(recorded, place->Check(entry), s3);
        }
        if (!recorded.manifestProblem.empty() && outcome.verdict == Verdict::kOk)
            outcome = {Verdict::kDamaged, recorded.manifestProblem};
        tally->Add(outcome.verdict);
        (*checked)[place->PathOf(name)] = outcome;
        results->push_back({job.jobname, place->PathOf(name), outcome});
    }
    return true;
}

}  // namespace

int VerifyCommand(const Args& args) {
    Options options;
    if (Status parsed = ParseOptions(args, &options); !parsed.ok())
        return Refuse("verify: " + parsed.message());
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    std::vector<SQLJOB_PARAM> jobs;
    if (!options.all) {
        SQLJOB_PARAM job;
        Status found = FindJob(dm, options.job, &job);
        if (!found.ok() || job.jobtype != kBackupJob)
            return Refuse(found.message().empty() ? "\"" + options.job + "\" is not a backup job"
                                                  : found.message());
        jobs.push_back(job);
    } else {
        std::vector<std::string> names;
        if (!ListJobNames(dm, kBackupJob, &names)) return Fail("cannot read the job store");
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            SQLJOB_PARAM job;
            if (FindJob(dm, name, &job).ok() && job.jobtype == kBackupJob) jobs.push_back(job);
        }
    }
    std::vector<SetResult> results;
    std::map<std::string, Outcome> checked;
    Tally total;
    int unreadable = 0;
    Json jobsJson = Json::array();
    for (const SQLJOB_PARAM& job : jobs) {
        const int share = options.next ? agent::NextVerifyShare(job.id, options.shares)
                                       : options.share;
        const size_t first = results.size();
        Tally tally;
        std::string error;
        const bool read = VerifyJob(dm, job, options, share, &checked, &results, &tally, &error);
        for (size_t i = first; i < results.size(); ++i) {
            const SetResult& result = results[i];
            // A set shared with a job before is said and counted once.
            if (result.repeated) continue;
            total.Add(result.outcome.verdict);
            if (!options.json)
                std::printf("%s %s: %s\n", VerdictWord(result.outcome.verdict),
                            result.path.c_str(), result.outcome.why.c_str());
        }
        if (!read) {
            ++unreadable;
            std::fprintf(stderr, "agentjob: job %s: %s\n", job.jobname.c_str(), error.c_str());
        }
        agent::VerifyFacts facts;
        facts.job = job.jobname;
        facts.lastVerify = static_cast<int64_t>(std::time(nullptr));
        facts.mode = options.readData ? "read-data" : "remote";
        facts.checked = tally.checked;
        facts.ok = tally.ok;
        facts.failed = tally.failed + (read ? 0 : 1);
        facts.unchecked = tally.unchecked;
        if (Status kept = agent::WriteVerifyFacts(job.id, facts); !kept.ok())
            std::fprintf(stderr, "agentjob: %s\n", kept.message().c_str());
        if (options.next && read) {
            if (Status kept = agent::KeepVerifyShare(job.id, options.shares, share); !kept.ok())
                std::fprintf(stderr, "agentjob: %s\n", kept.message().c_str());
        }
        if (options.json) {
            Json sets = Json::array();
            for (size_t i = first; i < results.size(); ++i)
                sets.push_back({{"path", results[i].path},
                                {"verdict", VerdictWord(results[i].outcome.verdict)},
                                {"why", results[i].outcome.why}});
            Json entry = {{"job", job.jobname},
                          {"share", share},
                          {"shares", share == 0 ? 0 : options.shares},
                          {"sets", sets}};
            if (!read) entry["error"] = error;
            jobsJson.push_back(entry);
        }
    }
    const bool sound = unreadable == 0 && total.checked == total.ok;
    if (options.json) {
        const Json out = {{"mode", options.readData ? "read-data" : "remote"},
                          {"jobs", jobsJson},
                          {"checked", total.checked},
                          {"ok", total.ok},
                          {"failed", total.failed},
                          {"unchecked", total.unchecked},
                          {"sound", sound}};
        std::printf("%s\n", out.dump(2).c_str());
    } else {
        std::printf("%llu set(s) checked: %llu OK, %llu failed, %llu unchecked%s\n",
                    static_cast<unsigned long long>(total.checked),
                    static_cast<unsigned long long>(total.ok),
                    static_cast<unsigned long long>(total.failed),
                    static_cast<unsigned long long>(total.unchecked),
                    unreadable == 0 ? ""
                                    : (", " + std::to_string(unreadable) +
                                       " destination(s) unreadable").c_str());
    }
    return sound ? kExitOk : kExitFailed;
}

}  // namespace quendel::jobcli
