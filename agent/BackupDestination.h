#pragma once
// Where a backup set is written: a local (or mounted network) file, or a file on the storage
// server. It is the data sink of the backup-set writer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/S3Sink.h"
#include "agent/StorageClient.h"

namespace quendel::agent {

class TJobThread;

class BackupDestination {
public:
    explicit BackupDestination(TJobThread& thread) : thread_(thread), storage_(thread) {}
    ~BackupDestination() { Close(); }

    // Creates the set at path: a local file (truncated when it exists), an object in S3 storage
    // (a path starting with s3://) or, when local is false, a file on the job's storage server.
    // Failures are written with WriteLog.
    bool Open(const std::string& path, bool local);
    // The set is complete: S3 completes the upload (false, with the reason in the run log, when
    // it cannot); the others close as Close() does.
    bool Finish();
    // Local: closes the file. Storage server: ends the file (when the session is open) and the
    // session. S3: aborts an upload that was not finished.
    void Close();

    // The writer's sink (user = the destination). A failed write answers false, so the backup
    // stops as failed instead of leaving a set with a hole in it.
    static bool Sink(const uint8_t* data, size_t count, void* user);
    uint64_t BytesStored() const { return stored_; }

private:
    bool Write(const uint8_t* data, size_t count);

    TJobThread& thread_;
    StorageClient storage_;
    std::unique_ptr<S3Sink> s3_;
    bool local_ = true;
    int fd_ = -1;
    bool remoteOpen_ = false;
    bool writeErrorShown_ = false;
    uint64_t stored_ = 0;
};

}  // namespace quendel::agent
