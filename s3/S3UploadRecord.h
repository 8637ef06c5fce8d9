#pragma once
// What a run killed in the middle of an upload leaves behind, and how a later run finds it.
//
// A run that writes a set into S3 keeps a small record file on local disk while its multipart
// upload is open (owner, bucket, key, and the upload id once S3 gave one) and holds an exclusive
// lock on that file for as long as it lives. The record goes when the upload was completed or
// aborted. A record whose lock can be taken is therefore one of a run that ended without either:
// killed, or the abort did not reach the server. The kernel drops the lock of a killed process, so
// no process id is trusted (a reused one cannot make a dead run look alive).
//
// AbortStaleUploads, run by the next run of the same owner before it starts its own upload,
// aborts the uploads of those records. Uploads below the prefix that no record names are left to
// the owner only when they carry its set names and have been idle for a day (those of an earlier
// version of this system, or of a run killed between the upload's start and its record); a run of
// another owner, a live record, or a younger upload is never touched.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/Status.h"
#include "s3/S3Client.h"

namespace quendel::s3 {

class S3UploadRecord {
public:
    S3UploadRecord() = default;
    // Drops the lock; the file stays unless Remove() was called.
    ~S3UploadRecord();
    S3UploadRecord(const S3UploadRecord&) = delete;
    S3UploadRecord& operator=(const S3UploadRecord&) = delete;

    // Creates a record of its own in dir (made when missing) and holds it. Fails with a line
    // saying why.
    Status Create(const std::string& dir, const std::string& owner, const std::string& bucket,
                  const std::string& key);
    // Notes the id S3 gave the upload.
    bool SetUploadId(const std::string& uploadId);
    // The upload was completed or aborted: nothing is left to clean.
    void Remove();

private:
    bool Write();

    int fd_ = -1;
    std::string path_;
    std::string owner_;
    std::string bucket_;
    std::string key_;
    std::string uploadId_;
};

struct StaleUploadSweep {
    int aborted = 0;
    // Bytes of the parts the aborted uploads held; bytesKnown is false when the server did not
    // tell for one of them.
    uint64_t bytes = 0;
    bool bytesKnown = true;
    // One line for each thing that could not be done (an abort refused, a listing that failed).
    std::vector<std::string> problems;
};

// Aborts the uploads that ended runs of owner left open: those of the records in recordDir (by
// the id they name, in whatever bucket; a record without an id by its key, when no other record
// has that key), and those below bucket/prefix that no record names, whose key is directly below
// the prefix and starts with namePrefix, begun and last written more than a day before now.
// client's settings say where S3 is.
StaleUploadSweep AbortStaleUploads(S3Client& client, const std::string& recordDir,
                                   const std::string& owner, const std::string& bucket,
                                   const std::string& prefix, const std::string& namePrefix,
                                   time_t now);

}  // namespace quendel::s3
