#include "agent/engine/BackupEngine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <memory>

#include "core/ByteSink.h"
#include "agent/channels/BackupRecordQuery.h"
#include "agent/channels/DataChannel.h"
#include "agent/engine/SetNaming.h"
#include "agent/run/JobKeyCache.h"
#include "agent/run/RunContext.h"
#include "agent/run/Retention.h"
#include "backupset/MyMedia.h"
#include "backupset/SetDigest.h"
#include "backupset/SetFormat2.h"
#include "core/DateTime.h"
#include "core/Wait.h"
#include "core/Md5.h"
#include "jobstore/Settings.h"
#include "core/System.h"
#include "jobstore/JobParam.h"
#include "jobstore/KeyText.h"

namespace quendel::agent {

namespace {

// Builds the set's path, stores it in the job and shows it.
void PrepareSetPath(RunContext& thread) {
    SQLJOB_PARAM& job = thread.Job();
    if (!job.destdir.empty() && job.destdir.back() != '/' && job.destdir.back() != '\\') {
        job.destdir += '/';
    }
    job.backupset = BackupSetPath(job.destdir, job.databasename, job.backuplevel, job.runstart);
    thread.WriteLog("Backup Set : %s", job.backupset.c_str());
}

constexpr const char* kUserTerminate = "User terminate the backup!";

// The set writer as the channel's target: pieces, and data read into its buffers, go into the
// set and count as transferred; Finish writes the set's end. A write that failed after a cancel
// failed because of it (the cancel cuts a stalled storage server off); a cancel also stops the
// transfer after the piece it came in.
//
// The target's refusals are said at once: the route may write lines of its own after the
// refusal, and they follow. A refusal for a cancel carries its line, which the engine then does
// not write again (Said).
class SetTarget final : public DataTarget {
public:
    SetTarget(RunContext& thread, MyMedia& media) : thread_(thread), media_(media) {}

    // Whether status is this target's refusal for a cancel, already in the run log.
    bool Said(const Status& status) const {
        return cancelSaid_ && !status.ok() && status.message() == kUserTerminate;
    }

    Status Append(const uint8_t* data, size_t count) override {
        return Taken(media_.WriteData(data, count, false), count);
    }
    uint8_t* Space(size_t* room) override { return media_.WriteSpace(room); }
    Status Commit(size_t count) override { return Taken(media_.CommitWrite(count), count); }
    Status Finish() override {
        Status written = media_.WriteData(nullptr, 0, true);
        return written.ok() ? written : Failed(written);
    }
    // The destination is the engine's to abort.
    void Abort() override {}

private:
    Status Cancelled() {
        thread_.WriteLog("%s", kUserTerminate);
        cancelSaid_ = true;
        return Status::Error(kUserTerminate);
    }
    Status Failed(const Status& written) {
        if (thread_.Cancelled()) return Cancelled();
        thread_.WriteLog("Failed to write backup data!");
        return written;
    }
    Status Taken(const Status& written, size_t count) {
        if (!written.ok()) return Failed(written);
        appended_ += count;
        thread_.bytesTransferred = appended_;
        if (thread_.Cancelled()) return Cancelled();
        return Status::Ok();
    }

    RunContext& thread_;
    MyMedia& media_;
    bool cancelSaid_ = false;
};

// The sink as the set writer sees it: every byte and the rewritten head go through the set
// digest on their way to the destination; the hashing runs on a thread of its own, beside the
// thread that reads the backup and writes the set.
class DigestingSink final : public ByteSink {
public:
    explicit DigestingSink(ByteSink& sink) : sink_(sink) {}

    Status Append(const uint8_t* data, size_t count) override {
        Status status = sink_.Append(data, count);
        if (status.ok()) {
            digester_.Append(data, count);
            appended_ += count;
        }
        return status;
    }
    Status RewriteHead(const uint8_t* data, size_t count) override {
        Status status = sink_.RewriteHead(data, count);
        if (status.ok() && !digester_.RewriteHead(data, count))
            return Status::Error("the set header is longer than what was written of the set");
        return status;
    }
    // The destination is the engine's to finish and abort.
    Status Finish() override { return Status::Ok(); }
    void Abort() override {}

    SetDigest Digest() { return digester_.Finish(); }

private:
    ByteSink& sink_;
    OverlappedSetDigester digester_;
};

// One backup of a database at a time in this installation: an flock on a file in the data
// directory, held for the engine's run and dropped by the kernel when the process ends. A run
// that finds the database taken waits its turn (two schedules due together run one after the
// other), up to [options] queuewait minutes, then gives up with the reason.
class DatabaseLock {
public:
    ~DatabaseLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    Status Acquire(RunContext& thread, const std::string& database, int waitMinutes) {
        const std::string path = DataDir() + ".backup-" + Md5Hex(database) + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            return Status::Error("Cannot lock the database for the backup: " + path + ": " +
                                 std::strerror(errno));
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Status::Ok();
        if (waitMinutes <= 0) {
            return Status::Error("Another backup of database " + database +
                                 " is running on this installation; this run stops and leaves "
                                 "that one alone.");
        }
        thread.WriteLog("Another backup of database %s is running on this installation; this run "
                        "waits until it has ended (at most %d minutes).",
                        database.c_str(), waitMinutes);
        bool cancelled = false;
        const bool taken = WaitFor(int64_t{waitMinutes} * 60 * 1000, [&] {
            cancelled = thread.Cancelled();
            return cancelled || ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
        }, 1000);
        if (cancelled) return Status::Error(kUserTerminate);
        if (!taken) {
            return Status::Error("Another backup of database " + database +
                                 " was still running after " + std::to_string(waitMinutes) +
                                 " minutes; this run gave up waiting and leaves that one alone.");
        }
        thread.WriteLog("The other backup of database %s has ended; this run goes on.",
                        database.c_str());
        return Status::Ok();
    }

private:
    int fd_ = -1;
};

// The job's master key for format-2 sets: from the key cache, or derived once and kept there.
bool JobMaster(RunContext& thread, const AgentSettings& settings, const KdfParams& params,
               MasterKey* master) {
    const SQLJOB_PARAM& job = thread.Job();
    JobKeyRequest request;
    request.jobName = job.jobname;
    request.keyText = job.encryptkeytext;
    request.password = job.encryptpwd;
    request.params = params;
    const KeyTextKey keyTextKey = settings.KeyTextKeyValue();
    if (request.keyText.empty()) EncodeKeyText(job.encryptpwd, keyTextKey, &request.keyText);
    JobKeyOutcome outcome;
    Status made = JobMasterKey(JobKeyCacheDir(), keyTextKey, request, master, &outcome);
    std::fill(request.password.begin(), request.password.end(), '\0');
    if (!made.ok()) {
        thread.WriteLog("Failed to write backup data!");
        thread.WriteLog("%s", made.message().c_str());
        return false;
    }
    if (!outcome.storeError.empty())
        thread.WriteLog("The key of this job could not be kept for its next runs (%s); each run "
                        "derives it again.", outcome.storeError.c_str());
    return true;
}

// The type SQL Server records for a backup of the level.
char RecordTypeOf(int32_t level) {
    return level == kLogBackup ? 'L' : level == kDifferentialBackup ? 'I' : 'D';
}

// SQL Server's record of the backup that just ended, into the set header: the writer renews the
// header and hands it to the destination again. Fails with why (no record, another kind of
// backup than asked for, a destination that refused).
Status CompleteSetHeader(RunContext& thread, BackupRecordSource& records, MyMedia& media,
                         SetBackupRecord* completed) {
    SetBackupRecord& record = *completed;
    if (Status read = records.Read(&record); !read.ok()) return read;
    const char wanted = RecordTypeOf(thread.Job().backuplevel);
    if (record.type != wanted) {
        return Status::Error(std::string("SQL Server recorded a ") + BackupTypeText(record.type) +
                             " backup, not the " + BackupTypeText(wanted) + " backup asked for");
    }
    return media.CompleteHeader(record);
}

}  // namespace

bool RunBackupEngine(RunContext& thread, std::unique_ptr<DataChannel> channel,
                     const SetSinkOpener& openSink, BackupRecordSource& records) {
    SQLJOB_PARAM& job = thread.Job();
    DatabaseLock lock;
    Status locked = lock.Acquire(thread, job.databasename, AgentSettings().QueueWaitMinutes());
    if (!locked.ok()) {
        thread.LogFailure(locked);
        return false;
    }
    // The set's layout, and for a sealed format-2 set the job's master key, before SQL Server
    // starts handing out data: a first run derives the key, which takes a while.
    MediaWriteOptions options;
    AgentSettings settings;
    options.format = static_cast<uint32_t>(settings.BackupSetFormat());
    options.codec = job.codec == kCodecZstd ? setformat2::kCodecZstd : setformat2::kCodecZlib;
    options.backupRecordRoom = true;
    if (job.backuplevel == kDifferentialBackup) options.baseStamp = thread.BaseStamp();
    // The set names the job that makes it: the retention sweep deletes only its own job's sets.
    uint64_t installation = 0;
    if (InstallationId(DataDir(), true, &installation)) {
        options.job = SetJobMark{static_cast<uint32_t>(job.id), installation};
    } else {
        thread.WriteLog("The set does not name its job: no installation id could be kept in %s",
                        DataDir().c_str());
    }
    MasterKey master;
    if (options.format == setformat2::kVersion && job.encrypt) {
        options.kdf.cost = static_cast<uint32_t>(settings.ScryptCost());
        if (!JobMaster(thread, settings, options.kdf, &master)) return false;
        options.master = &master;
    }
    Status status = channel->Prepare();
    if (!status.ok()) {
        thread.LogFailure(status);
        return false;
    }
    PrepareSetPath(thread);
    std::unique_ptr<SetSink> sink;
    status = openSink(thread.Job().backupset, &sink);
    if (!status.ok()) {
        thread.LogFailure(status);
        return false;
    }
    // What SQL Server recorded before: the record read after the backup must be newer. Asked
    // once the destination took the set, so a destination that cannot is named first.
    if (Status noted = records.Note(); !noted.ok()) {
        sink->Abort();
        thread.LogFailure(thread.StepFailed("Cannot read the backup history of the database!",
                                            noted.message()));
        return false;
    }

    status = channel->Start();
    uint64_t bytes = 0;
    thread.bytesTransferred = 0;
    // Whether the failure in status is a cancel the set target already wrote.
    bool cancelSaid = false;
    // The set writer appends straight to the destination; a refusal comes back with the
    // destination's reason. It lives until the header is completed.
    MyMedia media;
    DigestingSink digesting(*sink);
    if (status.ok()) {
        const std::string extra = ListText(job.logicalnamelist);
        media.SetWriteOptions(options);
        media.SetWorkerThreads(thread.WorkerThreads());
        Status writing = media.BeginWrite(FileNameOf(job.backupset), job.compress,
                                          job.compresslevel, job.encrypt, job.encrypttype,
                                          job.encryptbits, job.encryptpwd, extra.data(),
                                          extra.size(), &digesting);
        if (!writing.ok()) {
            thread.WriteLog("Failed to write backup data!");
            status = writing;
        } else {
            // Data read from a pipe goes straight into the set writer's buffers.
            SetTarget target(thread, media);
            status = channel->Transfer(target);
            // What comes back is the target's own refusal, or a failure of the route's.
            cancelSaid = target.Said(status);
            if (status.ok()) {
                status = target.Finish();
                cancelSaid = target.Said(status);
            }
            bytes = target.BytesAppended();
        }
    }
    if (!cancelSaid) thread.LogFailure(status);
    const bool transferOk = status.ok();
    Status ended = channel->End(transferOk);
    thread.LogFailure(ended);
    channel.reset();
    if (!transferOk || !ended.ok()) {
        sink->Abort();
        return false;
    }
    // The backup has ended: SQL Server's record of it completes the header. Without it the set
    // could not be placed in its chain, so there is no set.
    SetBackupRecord record;
    if (Status completed = CompleteSetHeader(thread, records, media, &record); !completed.ok()) {
        sink->Abort();
        thread.LogFailure(
            thread.StepFailed("Failed to complete the backup set header!", completed.message()));
        return false;
    }
    // Only now, with SQL Server's word that the backup is whole, does the set get its name.
    Status finished = sink->Finish();
    if (!finished.ok()) {
        if (thread.Cancelled()) {
            thread.WriteLog("%s", kUserTerminate);
        } else {
            thread.WriteLog("Failed to write backup data!");
            thread.LogFailure(finished);
        }
        return false;
    }
    for (const auto& [label, value] : BackupRecordLines(record))
        thread.WriteLog("%s : %s", label.c_str(), value.c_str());
    thread.WriteLog("Bytes : %llu", static_cast<unsigned long long>(bytes));
    thread.AddReport("Bytes : %llu", static_cast<unsigned long long>(bytes));
    // The set is durable under its name: its size and digest go into the run record, and its
    // manifest beside it.
    const SetDigest digest = digesting.Digest();
    job.setsize = static_cast<int64_t>(digest.size);
    job.setsha256 = digest.digest;
    SetManifest manifest;
    manifest.set = FileNameOf(job.backupset);
    manifest.digest = digest;
    if (Status stored = sink->StoreManifest(manifest); !stored.ok()) {
        thread.WriteLog("The backup set is stored, but its manifest %s is missing: %s",
                        sink->ManifestPlace().c_str(), stored.message().c_str());
        thread.LogFailure(Status::Error(
            "Without its manifest the set cannot be checked where it lies; the run fails and "
            "the set stays: " + job.backupset));
        return false;
    }
    thread.WriteLog("Set SHA-256 : %s (%llu bytes stored)", digest.digest.c_str(),
                    static_cast<unsigned long long>(digest.size));
    thread.ShowStatus("ok!");
    return true;
}

}  // namespace quendel::agent
