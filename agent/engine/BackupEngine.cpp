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
#include "agent/run/JobKeyCache.h"
#include "agent/run/RunContext.h"
#include "agent/run/Retention.h"
#include "backupset/MyMedia.h"
#include "backupset/SetFormat2.h"
#include "core/DateTime.h"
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
    std::string error;
    bool ok = JobMasterKey(JobKeyCacheDir(), keyTextKey, request, master, &outcome, &error);
    std::fill(request.password.begin(), request.password.end(), '\0');
    if (!ok) {
        thread.WriteLog("Failed to write backup data!");
        thread.WriteLog("%s", error.c_str());
        return false;
    }
    if (!outcome.storeError.empty())
        thread.WriteLog("The key of this job could not be kept for its next runs (%s); each run "
                        "derives it again.", outcome.storeError.c_str());
    return true;
}

}  // namespace

bool RunBackupEngine(RunContext& thread, std::unique_ptr<DataChannel> channel,
                     const SetSinkOpener& openSink) {
    SQLJOB_PARAM& job = thread.Job();
    DatabaseLock lock;
    Status locked = lock.Acquire(job.databasename);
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
    std::unique_ptr<ByteSink> sink;
    status = openSink(thread.Job().backupset, &sink);
    if (!status.ok()) {
        thread.LogFailure(status);
        return false;
    }

    status = channel->Start();
    uint64_t bytes = 0;
    thread.bytesTransferred = 0;
    // A cancel seen while the data flows is said at once: the route may write lines of its own
    // after the engine refused its data, and they follow. The refusal that comes back from the
    // route is then not written again.
    bool cancelSaid = false;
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
            status = writing;
        } else {
            auto cancelled = [&] {
                thread.WriteLog("%s", kUserTerminate);
                cancelSaid = true;
                return Status::Error(kUserTerminate);
            };
            // A write that failed after a cancel failed because of it: the cancel cuts a
            // stalled storage server off.
            auto writeFailed = [&](const Status& written) -> Status {
                if (thread.Cancelled()) return cancelled();
                thread.WriteLog("Failed to write backup data!");
                return written;
            };
            auto taken = [&](const Status& written, size_t count) -> Status {
                if (!written.ok()) return writeFailed(written);
                bytes += count;
                thread.bytesTransferred = bytes;
                if (thread.Cancelled()) return cancelled();
                return Status::Ok();
            };
            // Data read from a pipe goes straight into the set writer's buffers.
            DataTarget target;
            target.space = [&](size_t* room) { return media.WriteSpace(room); };
            target.commit = [&](size_t count) { return taken(media.CommitWrite(count), count); };
            status = channel->TransferInto(
                [&](const uint8_t* data, size_t count) {
                    return taken(media.WriteData(data, count, false), count);
                },
                target);
            // What comes back is the engine's own refusal, or a failure of the route's.
            cancelSaid = cancelSaid && !status.ok() && status.message() == kUserTerminate;
            if (Status last = media.WriteData(nullptr, 0, true); !last.ok() && status.ok())
                status = writeFailed(last);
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
    thread.ShowStatus("ok!");
    thread.WriteLog("Bytes : %llu", static_cast<unsigned long long>(bytes));
    thread.AddReport("Bytes : %llu", static_cast<unsigned long long>(bytes));
    return true;
}

}  // namespace quendel::agent
