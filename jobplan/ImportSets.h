#pragma once
// Rebuilding run records from backup set files: which files of a directory are sets, what their
// names and dates say, their logical file names (from the set header, else from SQL Server), and
// the import itself, one run record per file.
#include <functional>
#include <string>
#include <vector>

#include "core/Status.h"

#include "jobstore/JobParam.h"
#include "jobstore/Tdm.h"

namespace quendel::manager {

class SqlLink;

// Appends the full paths of the ".bk" files of dir (extension compared without regard to letter
// case; directories skipped, sub-directories not searched) to *list, in name order. False when the
// directory cannot be read (the list is left as it was). dir may be an S3 prefix
// (s3://bucket/prefix/, with the [s3] settings): its sets are listed by their s3:// names.
bool AppendBackupSetFiles(const std::string& dir, std::vector<std::string>* list);

// The database a set file belongs to: its name without directory and extension, from the second
// character up to the first "]"; empty when there is no "]".
std::string DatabaseNameOfSetFile(const std::string& path);
// kFullBackup when the lower-cased name without extension contains "[full]", kLogBackup when it
// contains "]_[log]_[" (a log set, "[db]_[log]_[stamp].bk"), else kDifferentialBackup.
int32_t BackupLevelOfSetFile(const std::string& path);

// The first 2048 bytes (the set header) of a file or an s3:// object; false when there are fewer
// or it cannot be read.
bool ReadSetHeaderBytes(const std::string& path, uint8_t* header);

// The logical file names written into the set header. False when the file cannot be opened, is
// shorter than a header, the header checksum fails or the header holds no names.
bool ReadSetHeaderNames(const std::string& path, TextList* names);

// The "restore filelistonly" statement for a file, its path quoted safely.
std::string FileListOnlyStatement(const std::string& path);

// Asks SQL Server for the logical file names of a backup file; an error with the server's text.
using FileListQuery = std::function<Status(const std::string& path, TextList* names)>;
// The query run on an open connection.
FileListQuery FileListQueryOn(SqlLink& link);

// Sets the fields of the record that describe the set file (all but the logical names); an error
// with the reason when the file's date cannot be read.
Status DescribeSetFile(const std::string& path, SQLJOB_PARAM* job);

// The reason given for each set an import left out because the user cancelled it.
inline constexpr char kImportCancelled[] = "the import was cancelled";

struct ImportOutcome {
    struct Skipped {
        std::string file;
        std::string reason;
    };
    int imported = 0;              // run records written
    std::vector<Skipped> skipped;  // the files not imported and why, in list order

    // Names the files from first on as not imported, each for the reason.
    void LeaveOut(std::vector<std::string>::const_iterator first,
                  std::vector<std::string>::const_iterator last, const std::string& reason);
};

// Imports the files in order: one record (made once with the defaults of a new backup job) is
// described by each file in turn; a full set gets its logical names from the header or, failing
// that, from fileList; a differential set keeps those of the full set before it. Any run record
// naming the file is replaced by the new one. A file that cannot be imported is passed over with
// its reason; the others are imported all the same. Once cancelled says so (asked before each
// file and when fileList failed), the file at hand and all after it are left out with
// kImportCancelled.
ImportOutcome ImportBackupSets(Tdm& dm, const std::vector<std::string>& files,
                               const FileListQuery& fileList,
                               const std::function<bool()>& cancelled = {});

// What the user is told at the end of an import of total sets: "Done: N of M backup sets
// imported." and, when sets were left out, a blank line, "Not imported:" and "file: reason" for
// each of them on a line of its own.
std::string ImportReport(const ImportOutcome& outcome, size_t total);

}  // namespace quendel::manager
