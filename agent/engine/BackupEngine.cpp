#include "agent/engine/BackupEngine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <memory>

#include "core/ByteSink.h"
#include "agent/channels/DataChannel.h"
#include "agent/engine/SetNaming.h"
#include "agent/sinks/DepotSink.h"
#include "agent/sinks/FileSink.h"
#include "agent/run/JobKeyCache.h"
#include "agent/run/JobThread.h"
#include "agent/run/Retention.h"
#include "agent/sinks/S3Sink.h"
#include "backupset/MyMedia.h"
#include "backupset/SetFormat2.h"
#include "core/DateTime.h"
#include "core/Md5.h"
#include "jobstore/Settings.h"
#include "core/System.h"
#include "jobstore/JobParam.h"
#include "jobstore/KeyText.h"
#include "s3/S3Location.h"

namespace quendel::agent {

namespace {

// Builds the set's path, stores it in the job and shows it.
void PrepareSetPath(TJobThread& thread) {
    SQLJOB_PARAM& job = thread.Job();
    if (!job.destdir.empty() && job.destdir.back() != '/' && job.destdir.back() != '\\') {
        job.destdir += '/';
    }
    job.backupset = BackupSetPath(job.destdir, job.databasename, job.backuplevel, job.runstart);
    thread.WriteLog("Backup Set : %s", job.backupset.c_str());
}

// Writes a failure's reason, when it has one that was not written yet.
void LogStatus(TJobThread& thread, const Status& status) {
    if (!status.ok() && !status.message().empty()) thread.WriteLog("%s", status.message().c_str());
}

// The set writer as the channel's target: pieces, and data read into its buffers, go into the
// set and count as transferred; Finish writes the set's end. A write that failed after a cancel
// failed because of it (the cancel cuts a stalled storage server off); a cancel also stops the
// transfer after the piece it came in.
class SetTarget final : public DataTarget {
public:
    SetTarget(TJobThread& thread, MyMedia& media) : thread_(thread), media_(media) {}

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
    Status Failed(const Status& written) {
        if (thread_.Cancelled()) {
            thread_.WriteLog("User terminate the backup!");
            return Status::Error("");
        }
        thread_.WriteLog("Failed to write backup data!");
        return written;
    }
    Status Taken(const Status& written, size_t count) {
        if (!written.ok()) return Failed(written);
        appended_ += count;
        thread_.bytesTransferred = appended_;
        if (thread_.Cancelled()) {
            thread_.WriteLog("User terminate the backup!");
            return Status::Error("");
        }
        return Status::Ok();
    }

    TJobThread& thread_;
    MyMedia& media_;
};

// One backup of a database at a time in this installation: an flock on a file in the data
// directory, held for the engine's run and dropped by the kernel when the process ends.
class DatabaseLock {
public:
    ~DatabaseLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    Status Acquire(const std::string& database) {
        const std::string path = DataDir() + ".backup-" + Md5Hex(database) + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            return Status::Error("Cannot lock the database for the backup: " + path + ": " +
                                 std::strerror(errno));
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            return Status::Error("Another backup of database " + database +
                                 " is running on this installation; this run stops and leaves "
                                 "that one alone.");
        }
        return Status::Ok();
    }

private:
    int fd_ = -1;
};

Status OpenDestination(TJobThread& thread, bool localMachine, std::unique_ptr<ByteSink>* sink) {
    const std::string& path = thread.Job().backupset;
    if (s3::IsS3Url(path)) {
        Status status = S3Sink::Open(thread, path, sink);
        if (!status.ok()) thread.WriteLog("Failed to create backup set!");
        return status;
    }
    if (localMachine) {
        std::unique_ptr<FileSink> file;
        Status status = FileSink::Open(path, &file);
        if (!status.ok()) {
            thread.WriteLog("Failed to create backup set!");
            return status;
        }
        *sink = std::move(file);
        return status;
    }
    std::unique_ptr<DepotSink> remote;
    Status status = DepotSink::Open(thread, path, &remote);
    if (status.ok()) *sink = std::move(remote);
    return status;
}

// The job's master key for format-2 sets: from the key cache, or derived once and kept there.
bool JobMaster(TJobThread& thread, const AgentSettings& settings, const KdfParams& params,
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

}  // namespace

bool RunBackupEngine(TJobThread& thread, const std::string& dbconn, int edition,
                     bool localMachine) {
    SQLJOB_PARAM& job = thread.Job();
    DatabaseLock lock;
    Status locked = lock.Acquire(job.databasename);
    if (!locked.ok()) {
        LogStatus(thread, locked);
        return false;
    }
    // The set's layout, and for a sealed format-2 set the job's master key, before SQL Server
    // starts handing out data: a first run derives the key, which takes a while.
    MediaWriteOptions options;
    AgentSettings settings;
    options.format = static_cast<uint32_t>(settings.BackupSetFormat());
    options.codec = job.codec == kCodecZstd ? setformat2::kCodecZstd : setformat2::kCodecZlib;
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
    std::unique_ptr<DataChannel> channel =
        edition <= 2   ? MakePipeChannel(thread, dbconn)
        : edition == 4 ? MakeStagedChannel(thread, dbconn)
                       : MakeDeviceChannel(thread, dbconn);
    Status status = channel->Prepare();
    if (!status.ok()) {
        LogStatus(thread, status);
        return false;
    }
    PrepareSetPath(thread);
    std::unique_ptr<ByteSink> sink;
    status = OpenDestination(thread, localMachine, &sink);
    if (!status.ok()) {
        LogStatus(thread, status);
        return false;
    }

    status = channel->Start();
    uint64_t bytes = 0;
    thread.bytesTransferred = 0;
    if (status.ok()) {
        // The set writer appends straight to the destination; a refusal comes back with the
        // destination's reason.
        MyMedia media;
        const std::string extra = ListText(job.logicalnamelist);
        media.SetWriteOptions(options);
        media.SetWorkerThreads(thread.WorkerThreads());
        Status writing = media.BeginWrite(FileNameOf(job.backupset), job.compress,
                                          job.compresslevel, job.encrypt, job.encrypttype,
                                          job.encryptbits, job.encryptpwd, extra.data(),
                                          extra.size(), sink.get());
        if (!writing.ok()) {
            thread.WriteLog("Failed to write backup data!");
            LogStatus(thread, writing);
            status = Status::Error("");
        } else {
            // Data read from a pipe goes straight into the set writer's buffers.
            SetTarget target(thread, media);
            status = channel->Transfer(target);
            LogStatus(thread, status);
            if (status.ok()) {
                status = target.Finish();
                LogStatus(thread, status);
            }
            bytes = target.BytesAppended();
        }
    } else {
        LogStatus(thread, status);
    }
    const bool transferOk = status.ok();
    Status ended = channel->End(transferOk);
    LogStatus(thread, ended);
    channel.reset();
    if (!transferOk || !ended.ok()) {
        sink->Abort();
        return false;
    }
    // Only now, with SQL Server's word that the backup is whole, does the set get its name.
    Status finished = sink->Finish();
    if (!finished.ok()) {
        if (thread.Cancelled()) {
            thread.WriteLog("User terminate the backup!");
        } else {
            thread.WriteLog("Failed to write backup data!");
            LogStatus(thread, finished);
        }
        return false;
    }
    thread.ShowStatus("ok!");
    thread.WriteLog("Bytes : %llu", static_cast<unsigned long long>(bytes));
    thread.AddReport("Bytes : %llu", static_cast<unsigned long long>(bytes));
    return true;
}

}  // namespace quendel::agent
