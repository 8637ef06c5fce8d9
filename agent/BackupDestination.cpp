/*
 * Writes a backup set's bytes to one of three targets chosen by Open: an S3 upload through S3Sink,
 * a local file descriptor, or a file on the job's storage server. Write is reached through the
 * static Sink trampoline. It checks s3_ first, then local_, otherwise the storage session, and
 * adds each accepted count to stored_. Finish completes an S3 upload and otherwise falls back to
 * Close, which releases whichever target is open. The destructor calls Close, so an unfinished set
 * is released too.
 */
#include "agent/BackupDestination.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/JobThread.h"
#include "jobstore/JobParam.h"
#include "s3/S3Location.h"

namespace quendel::agent {

bool BackupDestination::Open(const std::string& path, bool local) {
    // Recorded before the S3 test, so an S3 path still leaves local_ as given; Write looks at s3_
    // first, so it makes no difference there.
    local_ = local;
    SQLJOB_PARAM& job = thread_.Job();
    if (s3::IsS3Url(path)) {
        std::string why;
        if (!S3Sink::Open(path, &s3_, &why)) {
            thread_.WriteLog("Failed to create backup set!");
            thread_.WriteLog("%s", why.c_str());
            return false;
        }
        return true;
    }
    if (local) {
        // Backup sets hold the whole database: only their owner may read them.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            thread_.WriteLog("Failed to create backup set!");
            return false;
        }
        return true;
    }
    if (!storage_.ConnectStorage(job.remotehost, job.username, job.password, job.port)) {
        return false;
    }
    if (!storage_.CreateFile(path)) {
        thread_.WriteLog("Failed to create remote backup set!");
        // A failed create drops the session at once, so Close finds nothing half open.
        storage_.DisconnectStorage();
        return false;
    }
    // Tells Close that a remote file has to be ended before the session is dropped.
    remoteOpen_ = true;
    return true;
}

bool BackupDestination::Finish() {
    if (s3_) {
        const bool done = s3_->Finish();
        // When Write has already logged the upload error, it is not logged a second time.
        if (!done && !writeErrorShown_) thread_.WriteLog("%s", s3_->Error().c_str());
        if (!s3_->AbortError().empty()) thread_.WriteLog("%s", s3_->AbortError().c_str());
        // Dropped so the later Close, also run by the destructor, does not abort a completed
        // upload.
        s3_.reset();
        return done;
    }
    Close();
    return true;
}

void BackupDestination::Close() {
    if (s3_) {
        s3_->Abort();
        if (!s3_->AbortError().empty()) thread_.WriteLog("%s", s3_->AbortError().c_str());
        s3_.reset();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (storage_.Connected()) {
        if (remoteOpen_) storage_.CloseFile();
        remoteOpen_ = false;
        storage_.DisconnectStorage();
    }
}

bool BackupDestination::Sink(const uint8_t* data, size_t count, void* user) {
    return static_cast<BackupDestination*>(user)->Write(data, count);
}

bool BackupDestination::Write(const uint8_t* data, size_t count) {
    if (s3_) {
        if (!s3_->Append(data, count)) {
            if (!writeErrorShown_) {
                thread_.WriteLog("Failed to write the backup set: %s", s3_->Error().c_str());
                writeErrorShown_ = true;
            }
            return false;
        }
        stored_ += count;
        return true;
    }
    if (local_) {
        size_t done = 0;
        while (done < count) {
            ssize_t n = ::write(fd_, data + done, count - done);
            // An interrupted write is retried and a short write loops for the rest, so the whole
            // count is stored or the call fails.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (!writeErrorShown_) {
                    thread_.WriteLog("Failed to write the backup set: %s", std::strerror(errno));
                    writeErrorShown_ = true;
                }
                return false;
            }
            done += static_cast<size_t>(n);
        }
        stored_ += count;
        return true;
    }
    int result = storage_.WriteFile(data, count);
    if (result < -1) {
        thread_.WriteLog("Network error  , failed to send data!");
        return false;
    }
    stored_ += count;
    return true;
}

}  // namespace quendel::agent
