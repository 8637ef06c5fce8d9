#include "s3/S3UploadRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace quendel::s3 {

namespace {

constexpr char kSuffix[] = ".upload";
// Uploads no record names are taken for dead only after this long without a part.
constexpr time_t kUnrecordedIdleSeconds = 24 * 3600;

struct RecordText {
    std::string owner;
    std::string bucket;
    std::string key;
    std::string uploadId;
    bool complete = false;
};

std::string PercentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

RecordText ParseRecord(const std::string& text) {
    RecordText record;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const std::string value = PercentDecode(line.substr(eq + 1));
        if (name == "owner") record.owner = value;
        if (name == "bucket") record.bucket = value;
        if (name == "key") record.key = value;
        if (name == "uploadid") record.uploadId = value;
        if (name == "end") record.complete = true;
    }
    return record;
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

std::vector<std::string> RecordNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > sizeof kSuffix - 1 &&
            name.compare(name.size() - (sizeof kSuffix - 1), std::string::npos, kSuffix) == 0) {
            names.push_back(name);
        }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Url(const std::string& bucket, const std::string& key) {
    return "s3://" + bucket + "/" + key;
}

}  // namespace

S3UploadRecord::~S3UploadRecord() {
    if (fd_ >= 0) ::close(fd_);
}

Status S3UploadRecord::Create(const std::string& dir, const std::string& owner,
                              const std::string& bucket, const std::string& key) {
    std::string base = dir;
    if (!base.empty() && base.back() != '/') base += '/';
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        return Status::Error("Cannot keep the record of the S3 upload in " + base + ": " +
                             std::strerror(errno));
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string stem = base + std::to_string(::getpid()) + "-" + std::to_string(nanos);
    // Written and locked under a name no sweep looks at, then renamed: a sweep never sees a
    // record before it is whole and held.
    const std::string fresh = stem + ".new";
    fd_ = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        Status failed = Status::Error("Cannot keep the record of the S3 upload in " + fresh + ": " +
                                      std::strerror(errno));
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(fresh.c_str());
        }
        fd_ = -1;
        return failed;
    }
    owner_ = owner;
    bucket_ = bucket;
    key_ = key;
    path_ = stem + kSuffix;
    if (!Write() || ::rename(fresh.c_str(), path_.c_str()) != 0) {
        Status failed = Status::Error("Cannot keep the record of the S3 upload in " + path_ + ": " +
                                      std::strerror(errno));
        ::unlink(fresh.c_str());
        ::close(fd_);
        fd_ = -1;
        return failed;
    }
    return Status::Ok();
}

bool S3UploadRecord::Write() {
    const std::string text = "owner=" + UriEncode(owner_, true) + "\nbucket=" +
                             UriEncode(bucket_, true) + "\nkey=" + UriEncode(key_, true) +
                             "\nuploadid=" + UriEncode(uploadId_, true) + "\nend=\n";
    // Written over the old text, which is never longer: a reader never sees an empty record.
    if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        return false;
    }
    return ::ftruncate(fd_, static_cast<off_t>(text.size())) == 0 && ::fdatasync(fd_) == 0;
}

bool S3UploadRecord::SetUploadId(const std::string& uploadId) {
    if (fd_ < 0) return false;
    uploadId_ = uploadId;
    return Write();
}

void S3UploadRecord::Remove() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

StaleUploadSweep AbortStaleUploads(S3Client& client, const std::string& recordDir,
                                   const std::string& owner, const std::string& bucket,
                                   const std::string& prefix, const std::string& namePrefix,
                                   time_t now) {
    StaleUploadSweep sweep;
    std::string dir = recordDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';

    // The records: those still held belong to live runs; those this sweep can take and that
    // are the owner's belong to its ended runs.
    struct Stale {
        int fd;
        std::string path;
        RecordText record;
    };
    std::vector<Stale> stale;
    // Keys and ids named by any record (live or ended, of any owner): two runs may have used one
    // key (the set names go by the second), and an upload another record names is never this
    // owner's to guess at.
    std::map<std::pair<std::string, std::string>, int> recordedKeys;
    std::set<std::string> recordedIds;
    for (const std::string& name : RecordNames(dir)) {
        const std::string path = dir + name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        const RecordText record = ParseRecord(ReadAll(fd));
        if (record.complete) {
            ++recordedKeys[{record.bucket, record.key}];
            if (!record.uploadId.empty()) recordedIds.insert(record.uploadId);
        }
        if (held || !record.complete || record.owner != owner) {
            ::close(fd);
            continue;
        }
        stale.push_back({fd, path, record});
    }

    // What is open below the prefix: the ids of the stale records' keys (a run killed before
    // its record had the id), and uploads of the owner's names that no record knows.
    std::vector<S3PendingUpload> listed;
    const bool haveListing = client.ListUploads(bucket, prefix, &listed);
    if (!haveListing) {
        sweep.problems.push_back("Uploads left below " + Url(bucket, prefix) +
                                 " by ended runs could not be listed: " + client.LastError());
    }

    // Aborts one upload; false when it is still there.
    auto abort = [&](const std::string& upBucket, const std::string& key, const std::string& id) {
        uint64_t bytes = 0;
        time_t newest = 0;
        const bool sized = client.ListParts(upBucket, key, id, &bytes, &newest);
        if (!client.AbortUpload(upBucket, key, id)) {
            sweep.problems.push_back("S3 upload " + id + " of " + Url(upBucket, key) +
                                     " left by an ended run could not be aborted (" +
                                     client.LastError() + "); the next run tries again");
            return false;
        }
        if (client.LastCode() == "NoSuchUpload") return true;
        ++sweep.aborted;
        if (sized) {
            sweep.bytes += bytes;
        } else {
            sweep.bytesKnown = false;
        }
        return true;
    };

    for (Stale& s : stale) {
        std::set<std::string> ids;
        bool resolved = true;
        if (!s.record.uploadId.empty()) {
            ids.insert(s.record.uploadId);
        } else if (haveListing && s.record.bucket == bucket) {
            // Killed before it noted the id: the upload is the one of its key that no record
            // names, unless another record has the same key (then it is not told apart and is
            // left alone).
            if (recordedKeys[{s.record.bucket, s.record.key}] == 1) {
                for (const S3PendingUpload& u : listed) {
                    if (u.key == s.record.key && recordedIds.count(u.uploadId) == 0) {
                        ids.insert(u.uploadId);
                    }
                }
            }
        } else {
            // The server could not be asked: the record stays for the next run.
            resolved = false;
        }
        bool all = resolved;
        for (const std::string& id : ids) all = abort(s.record.bucket, s.record.key, id) && all;
        if (all) ::unlink(s.path.c_str());
        ::close(s.fd);
    }

    if (haveListing) {
        for (const S3PendingUpload& u : listed) {
            if (recordedKeys.count({bucket, u.key}) != 0) continue;
            const std::string name = u.key.substr(std::min(prefix.size(), u.key.size()));
            if (u.key.compare(0, prefix.size(), prefix) != 0 || name.find('/') != std::string::npos ||
                name.compare(0, namePrefix.size(), namePrefix) != 0 || name.size() < 3 ||
                name.compare(name.size() - 3, 3, ".bk") != 0) {
                continue;
            }
            if (u.initiated == 0 || now - u.initiated < kUnrecordedIdleSeconds) continue;
            uint64_t bytes = 0;
            time_t newest = 0;
            if (!client.ListParts(bucket, u.key, u.uploadId, &bytes, &newest)) continue;
            if (newest != 0 && now - newest < kUnrecordedIdleSeconds) continue;
            abort(bucket, u.key, u.uploadId);
        }
    }
    return sweep;
}

}  // namespace quendel::s3
