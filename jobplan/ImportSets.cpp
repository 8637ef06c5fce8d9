#include "jobplan/ImportSets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"
#include "core/DateTime.h"
#include "core/Io.h"
#include "core/System.h"
#include "jobplan/SqlLink.h"
#include "jobstore/RunRecords.h"
#include "jobstore/SqlText.h"
#include "s3/S3Client.h"
#include "s3/S3Location.h"

namespace quendel::manager {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The file name without directory and without its extension (from the last '.').
std::string BaseNameOf(const std::string& path) {
    std::string name = FileNameOf(path);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool IsSetFileName(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot != std::string::npos && Lower(name.substr(dot)) == ".bk";
}

// The sets directly below an S3 prefix, as s3:// names.
bool AppendS3SetNames(const std::string& url, std::vector<std::string>* list) {
    s3::S3Location location;
    if (!s3::ParseS3Url(WithTrailingSlash(url), &location).ok()) return false;
    s3::S3Client client(s3::S3Settings::LoadDefault());
    std::vector<s3::S3Object> objects;
    if (!client.List(location.bucket, location.key, &objects)) return false;
    for (const s3::S3Object& object : objects) {
        const std::string name = object.key.substr(location.key.size());
        if (name.find('/') == std::string::npos && IsSetFileName(name)) {
            list->push_back(s3::MakeS3Url(location.bucket, object.key));
        }
    }
    return true;
}

// The first bytes of an object in S3 storage; false when it cannot be read.
bool ReadS3Head(const std::string& url, size_t size, std::vector<uint8_t>* bytes) {
    s3::S3Location location;
    if (!s3::ParseS3Url(url, &location).ok()) return false;
    s3::S3Client client(s3::S3Settings::LoadDefault());
    return client.GetRange(location.bucket, location.key, 0, size, bytes);
}

}  // namespace

bool AppendBackupSetFiles(const std::string& dir, std::vector<std::string>* list) {
    if (s3::IsS3Url(dir)) return AppendS3SetNames(dir, list);
    const std::string base = WithTrailingSlash(dir);
    DIR* d = opendir(base.c_str());
    if (!d) return false;
    std::vector<std::string> found;
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || !IsSetFileName(name)) continue;
        struct stat st;
        // A link is followed: what it points to decides whether it is a directory.
        if (stat((base + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        found.push_back(base + name);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    list->insert(list->end(), found.begin(), found.end());
    return true;
}

std::string DatabaseNameOfSetFile(const std::string& path) {
    const std::string base = BaseNameOf(path);
    if (base.empty()) return std::string();
    size_t close = base.find(']', 1);
    if (close == std::string::npos) return std::string();
    return base.substr(1, close - 1);
}

int32_t BackupLevelOfSetFile(const std::string& path) {
    const std::string name = Lower(BaseNameOf(path));
    if (name.find("[full]") != std::string::npos) return kFullBackup;
    return name.find("]_[log]_[") != std::string::npos ? kLogBackup : kDifferentialBackup;
}

bool ReadSetHeaderBytes(const std::string& path, uint8_t* header) {
    const size_t size = setformat::kHeaderSize;
    size_t got = 0;
    if (s3::IsS3Url(path)) {
        std::vector<uint8_t> bytes;
        if (!ReadS3Head(path, size, &bytes) || bytes.size() < size) return false;
        std::memcpy(header, bytes.data(), size);
        return true;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ReadFull(fd, header, size, &got);
    close(fd);
    return got == size;
}

bool ReadSetHeaderNames(const std::string& path, TextList* names) {
    uint8_t header[setformat::kHeaderSize];
    if (!ReadSetHeaderBytes(path, header)) return false;
    SetHeaderInfo info = ParseSetHeader(header);
    if (!info.ChecksumMatches() || info.extraLength == 0 || !info.ExtraLengthValid()) return false;
    *names = SplitLines(info.extra);
    return true;
}

std::string FileListOnlyStatement(const std::string& path) {
    return SqlFormat("restore filelistonly from disk='%s'", SqlText(path).c_str());
}

FileListQuery FileListQueryOn(SqlLink& link) {
    return [&link](const std::string& path, TextList* names) {
        SqlResult result;
        Status status = link.Query(FileListOnlyStatement(path), &result);
        if (!status.ok()) return status;
        names->clear();
        for (size_t row = 0; row < result.rows.size(); ++row)
            names->push_back(result.Value(row, "LogicalName"));
        return Status::Ok();
    };
}

Status DescribeSetFile(const std::string& path, SQLJOB_PARAM* job) {
    time_t when = 0;
    if (s3::IsS3Url(path)) {
        // A set in S3 storage: its date is the object's last write.
        s3::S3Location location;
        if (Status parsed = s3::ParseS3Url(path, &location); !parsed.ok()) return parsed;
        s3::S3Client client(s3::S3Settings::LoadDefault());
        uint64_t size = 0;
        if (!client.Stat(location.bucket, location.key, &size, &when))
            return Status::Error("Cannot read " + path + ": " + client.LastError());
    } else {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return Status::Error("Cannot read " + path + ": " + std::strerror(errno));
        when = st.st_mtime;
    }
    const TDateTime modified = FromTimeT(when);
    job->jobtype = kBackupJob;
    job->jobname = "Backup[" + FormatLogFileStamp(modified) + "]";
    job->databasename = DatabaseNameOfSetFile(path);
    job->backuplevel = BackupLevelOfSetFile(path);
    job->destdir = DirectoryOf(path);
    job->backupset = path;
    job->runstart = job->runend = job->lastruntime = job->lastendtime = modified;
    job->status = kStatusSucceeded;
    return Status::Ok();
}

namespace {

// Replaces the run records naming the file by the record, all or nothing.
bool ReplaceRunRecord(Tdm& dm, const SQLJOB_PARAM& job) {
    if (!dm.ExecSql("begin transaction")) return false;
    if (DeleteRunRecordsOfBackupSet(dm, job.backupset) && AddRunRecord(dm, job))
        return dm.ExecSql("commit transaction");
    dm.ExecSql("rollback transaction");
    return false;
}

}  // namespace

void ImportOutcome::LeaveOut(std::vector<std::string>::const_iterator first,
                             std::vector<std::string>::const_iterator last, const std::string& reason) {
    for (; first != last; ++first) skipped.push_back({*first, reason});
}

ImportOutcome ImportBackupSets(Tdm& dm, const std::vector<std::string>& files,
                               const FileListQuery& fileList, const std::function<bool()>& cancelled) {
    ImportOutcome outcome;
    SQLJOB_PARAM job;
    InitBackupJob(job);
    for (auto file = files.begin(); file != files.end(); ++file) {
        const std::string& path = *file;
        if (cancelled && cancelled()) {
            outcome.LeaveOut(file, files.end(), kImportCancelled);
            break;
        }
        Status described = DescribeSetFile(path, &job);
        if (!described.ok()) {
            outcome.skipped.push_back({path, described.message()});
            continue;
        }
        if (job.backuplevel == kFullBackup) {
            job.logicalnamelist.clear();
            job.souredbfilelist.clear();
            TextList names;
            if (!ReadSetHeaderNames(path, &names)) {
                Status listed = fileList ? fileList(path, &names) : Status::Error("");
                if (!listed.ok() && cancelled && cancelled()) {
                    outcome.LeaveOut(file, files.end(), kImportCancelled);
                    break;
                }
                if (!listed.ok()) {
                    outcome.skipped.push_back(
                        {path, listed.message().empty() ? "its files cannot be listed" : listed.message()});
                    continue;
                }
            }
            job.logicalnamelist = names;
            job.souredbfilelist.assign(names.size(), " ");
        }
        if (!ReplaceRunRecord(dm, job)) {
            outcome.skipped.push_back({path, "its run record could not be written"});
            continue;
        }
        ++outcome.imported;
    }
    return outcome;
}

std::string ImportReport(const ImportOutcome& outcome, size_t total) {
    std::string report = "Done: " + std::to_string(outcome.imported) + " of " + std::to_string(total) +
                         " backup sets imported.";
    if (!outcome.skipped.empty()) report += "\n\nNot imported:";
    for (const ImportOutcome::Skipped& skipped : outcome.skipped)
        report += "\n" + skipped.file + ": " + skipped.reason;
    return report;
}

}  // namespace quendel::manager
