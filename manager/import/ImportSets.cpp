/*
 * Turns backup set files on disk into run records of succeeded backup jobs. AppendBackupSetFiles
 * collects a directory's .bk files in sorted order. ImportBackupSets then describes each file from
 * its name and modification time. For a full backup, it takes the logical file names from the
 * set's header, or failing that from the fileList query, such as the one FileListQueryOn builds.
 * Each file's record replaces earlier records naming the same set inside one transaction, and the
 * first failure stops the import.
 */
#include "manager/import/ImportSets.h"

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
#include "jobstore/RunRecords.h"
#include "jobstore/SqlText.h"
#include "core/System.h"
#include "manager/SqlLink.h"

namespace quendel::manager {

namespace {

std::string Lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The file name without directory and without its extension (from the last '.').
std::string BaseNameOf(const std::string& path) {
    std::string name = FileNameOf(path);
    // A name without a dot is returned whole; for "a.b.bk" only ".bk" is cut, giving "a.b".
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool IsSetFileName(const std::string& name) {
    size_t dot = name.rfind('.');
    // The extension compare ignores case, so ".BK" matches too; a name with no dot fails.
    return dot != std::string::npos && Lower(name.substr(dot)) == ".bk";
}

}  // namespace

bool AppendBackupSetFiles(const std::string& dir, std::vector<std::string>* list) {
    const std::string base = WithTrailingSlash(dir);
    DIR* d = opendir(base.c_str());
    // Returns false only when the directory cannot be opened; entries that cannot be examined are
    // skipped.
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
    // Only this directory's finds are sorted, so entries already in list stay first and the new
    // ones follow in byte order.
    std::sort(found.begin(), found.end());
    list->insert(list->end(), found.begin(), found.end());
    return true;
}

std::string DatabaseNameOfSetFile(const std::string& path) {
    const std::string base = BaseNameOf(path);
    if (base.empty()) return std::string();
    // Takes the text from the second character up to the first ']' after the first character; for
    // example, "[sales][Full]" gives "sales". With no such ']', the result is an empty name.
    size_t close = base.find(']', 1);
    if (close == std::string::npos) return std::string();
    return base.substr(1, close - 1);
}

int32_t BackupLevelOfSetFile(const std::string& path) {
    // Any base name containing "[full]" in any case counts as full; every other file counts as
    // differential.
    return Lower(BaseNameOf(path)).find("[full]") != std::string::npos ? kFullBackup
                                                                       : kDifferentialBackup;
}

bool ReadSetHeaderNames(const std::string& path, TextList* names) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t header[setformat::kHeaderSize];
    size_t got = 0;
    // Reads until the fixed header size is filled, retrying on EINTR and stopping at end of file
    // or on an error.
    while (got < sizeof header) {
        ssize_t n = read(fd, header + got, sizeof header - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // A file shorter than the header is rejected.
    if (got < sizeof header) return false;
    SetHeaderInfo info = ParseSetHeader(header);
    // The header must pass its checksum and carry a non-empty, valid extra section, whose lines
    // become the names.
    if (!info.ChecksumMatches() || info.extraLength == 0 || !info.ExtraLengthValid()) return false;
    *names = SplitLines(info.extra);
    return true;
}

std::string FileListOnlyStatement(const std::string& path) {
    return SqlFormat("restore filelistonly from disk='%s'", SqlText(path).c_str());
}

FileListQuery FileListQueryOn(SqlLink& link) {
    // The returned function keeps a reference to link, so link must outlive every call.
    return [&link](const std::string& path, TextList* names, std::string* error) {
        SqlResult result;
        if (!link.Query(FileListOnlyStatement(path), &result, error)) return false;
        names->clear();
        for (size_t row = 0; row < result.rows.size(); ++row)
            names->push_back(result.Value(row, "LogicalName"));
        return true;
    };
}

bool DescribeSetFile(const std::string& path, SQLJOB_PARAM* job, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = "Cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // The file's modification time fills the job name and every run time of the record.
    const TDateTime modified = FromTimeT(st.st_mtime);
    job->jobtype = kBackupJob;
    job->jobname = "Backup[" + FormatLogFileStamp(modified) + "]";
    // The database and the level come from the file name alone; a name without brackets gives an
    // empty database name.
    job->databasename = DatabaseNameOfSetFile(path);
    job->backuplevel = BackupLevelOfSetFile(path);
    job->destdir = DirectoryOf(path);
    job->backupset = path;
    job->runstart = job->runend = job->lastruntime = job->lastendtime = modified;
    job->status = kStatusSucceeded;
    return true;
}

namespace {

// Replaces the run records naming the file by the record, all or nothing.
bool ReplaceRunRecord(Tdm& dm, const SQLJOB_PARAM& job) {
    if (!dm.ExecSql("begin transaction")) return false;
    // The commit is attempted only after both the delete and the add succeed; otherwise the
    // transaction is rolled back. False is also returned when the commit fails.
    if (DeleteRunRecordsOfBackupSet(dm, job.backupset) && AddRunRecord(dm, job))
        return dm.ExecSql("commit transaction");
    dm.ExecSql("rollback transaction");
    return false;
}

}  // namespace

ImportOutcome ImportBackupSets(Tdm& dm, const std::vector<std::string>& files,
                               const FileListQuery& fileList) {
    ImportOutcome outcome;
    // One job record is reused for every file, and DescribeSetFile rewrites its per-file fields.
    SQLJOB_PARAM job;
    InitBackupJob(job);
    for (const std::string& path : files) {
        if (!DescribeSetFile(path, &job, &outcome.error)) return outcome;
        if (job.backuplevel == kFullBackup) {
            job.logicalnamelist.clear();
            job.souredbfilelist.clear();
            TextList names;
            if (!ReadSetHeaderNames(path, &names)) {
                std::string error;
                // The query is used only when the header cannot be read. With no query, or a
                // failed one, the import stops, using the query's error if it gave one.
                if (!fileList || !fileList(path, &names, &error)) {
                    outcome.error = error.empty() ? "Cannot list the files of " + path : error;
                    return outcome;
                }
            }
            job.logicalnamelist = names;
            // Each name gets a source file entry of a single space.
            job.souredbfilelist.assign(names.size(), " ");
        }
        if (!ReplaceRunRecord(dm, job)) {
            outcome.error = "Failed to write the run record of " + path;
            return outcome;
        }
        // imported counts the files written before any failure, so a stopped import still reports
        // them along with its error.
        ++outcome.imported;
    }
    return outcome;
}

}  // namespace quendel::manager
