/*
 * Restores the backup sets recorded for a job into SQL Server, one FILESET_STEP after another in
 * the order read from the job store. SetFeed opens one set from a storage-server download, an S3
 * object or a local file. It feeds the set to MyMedia up to the end of its header, where the
 * password is asked, and later pushes the plain data into a pipe or file descriptor. The edition
 * chooses the route: pump library and named pipe, a staged disk file, or a virtual device fed by
 * TApiRestoreThread. Each route stops at the first set that fails and answers true only when at
 * least one set went in and none failed.
 */
#include "agent/RestoreEngine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/JobThread.h"
#include "agent/PipeWriter.h"
#include "agent/ReadAhead.h"
#include "agent/PumpLibrary.h"
#include "agent/RestoreFeeder.h"
#include "agent/SqlSession.h"
#include "agent/StagedRoute.h"
#include "agent/StorageClient.h"
#include "s3/S3Location.h"
#include "s3/S3Upload.h"
#include "backupset/MyMedia.h"
#include "backupset/SetFormat.h"
#include "jobstore/FileSets.h"
#include "jobstore/JobParam.h"
#include "core/System.h"
#include "core/Wait.h"
#include "sqlclient/Pipe.h"

namespace quendel::agent {

namespace {

constexpr int kPipeAttempts = 20;
constexpr int64_t kPipeRetryMs = 3000;
// Pause between consecutive sets; there is none after the last set.
constexpr int64_t kBetweenSetsMs = 3000;
// How long, in ms, the statement's result is awaited once the data is in.
constexpr int kStatementResultMs = 120000;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Replaces every occurrence of what (any letter case) by with.
std::string ReplaceNoCase(const std::string& text, const std::string& what,
                          const std::string& with) {
    // An empty pattern returns the text unchanged; find of an empty string would otherwise match
    // at the same place forever.
    if (what.empty()) return text;
    // Matching runs on lower-cased copies, and per-byte tolower keeps the length, so positions
    // found there index the original text. Example: ("a FROM Pipe b", "from pipe", "from DISK")
    // gives "a from DISK b".
    const std::string lowerText = Lower(text);
    const std::string lowerWhat = Lower(what);
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t at = lowerText.find(lowerWhat, from);
        if (at == std::string::npos) break;
        out.append(text, from, at - from);
        out += with;
        from = at + what.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

// kNotOpened means the set could not be opened or downloaded at all. kFailed means it opened but
// the reading, the password or the writing failed.
enum class FeedResult { kFed, kFailed, kNotOpened };

// One backup set on its way into SQL Server. Open() reads the set as far as the end of its
// header, so the password is asked and the key derived before SQL Server is asked to restore
// (no wait of the restore statement or the device covers a person typing or a slow key
// derivation); Feed() then sends the plain data into the pipe.
class SetFeed {
public:
    SetFeed(TJobThread& thread, const FILESET_STEP& step, StorageClient* storage)
        : thread_(thread), step_(step), storage_(storage) {}
    ~SetFeed() {
        // The reader is released before the descriptor it reads from is closed.
        source_.reset();
        if (file_ >= 0) ::close(file_);
    }
    SetFeed(const SetFeed&) = delete;
    SetFeed& operator=(const SetFeed&) = delete;

    FeedResult Open() {
        if (storage_ != nullptr && !s3::IsS3Url(step_.bkset)) {
            if (!storage_->DownloadFile(step_.bkset)) {
                thread_.WriteLog("Failed to download backup set %s", step_.bkset.c_str());
                const std::string why = storage_->LastError();
                if (!why.empty()) thread_.WriteLog("%s", why.c_str());
                return FeedResult::kNotOpened;
            }
            // downloading_ makes a broken read report a network error with the storage client's
            // reason.
            source_ = std::make_unique<ReadAhead>(ReadAhead::Download(storage_));
            downloading_ = true;
        } else if (s3::IsS3Url(step_.bkset)) {
            // An object in S3 storage, read with ranged requests.
            std::string why;
            s3::S3Location location;
            if (s3::ParseS3Url(step_.bkset, &location, &why)) {
                const s3::S3Settings settings = s3::S3Settings::LoadDefault();
                object_ = std::make_unique<s3::S3Reader>(settings, location.bucket, location.key);
                // why holds the parser's reason when the URL is bad, or the reader's reason when
                // opening fails.
                if (!object_->Open()) why = object_->LastError();
            }
            if (!why.empty()) {
                thread_.WriteLog("Failed to open backup set %s: %s", step_.bkset.c_str(),
                                 why.c_str());
                return FeedResult::kNotOpened;
            }
            source_ = std::make_unique<ReadAhead>(ReadAhead::S3(object_.get()));
        } else {
            file_ = ::open(step_.bkset.c_str(), O_RDONLY | O_CLOEXEC);
            if (file_ < 0) {
                thread_.WriteLog("Failed to open backup set %s: %s", step_.bkset.c_str(),
                                 std::strerror(errno));
                return FeedResult::kNotOpened;
            }
            source_ = std::make_unique<ReadAhead>(ReadAhead::File(file_));
        }
        // The callbacks get this SetFeed as user. Pump(true) stops right after the header, so the
        // password is asked before any restore statement runs.
        media_.BeginRead(&PasswordCallback, &MessageCallback, &DataSink, this);
        return Pump(true);
    }

    FeedResult Feed(int fd) {
        // Everything queued reaches the pipe before the caller closes it.
        struct Writer {
            TJobThread& thread;
            PipeWriter pipe;
            // Runs on every exit from Feed: it flushes the pipe writer and adds what reached the
            // pipe to restoreBytesOut.
            ~Writer() {
                pipe.Finish();
                thread.restoreBytesOut += static_cast<uint32_t>(pipe.Written());
            }
        } writer{thread_, PipeWriter(fd)};
        writer_ = &writer.pipe;
        // Data the reader produced during the header phase goes out first, which keeps the stream
        // in order.
        if (!pending_.empty()) writer_->Write(pending_.data(), pending_.size());
        pending_.clear();
        FeedResult result = Pump(false);
        if (result == FeedResult::kFed) {
            // The final call, with last set, lets the reader flush what it still holds.
            int64_t last = media_.FeedData(nullptr, 0, true);
            if (last < 0)
                result = Report(last, "Failed to write the last package data  back  to database!");
        }
        // Cleared before the local writer is destroyed, so writer_ never points at a dead object.
        writer_ = nullptr;
        return result;
    }

private:
    static bool PasswordCallback(char* password, size_t capacity, void* user) {
        auto* self = static_cast<SetFeed*>(user);
        std::string typed;
        // A refused prompt or an empty entry answers false.
        if (!self->thread_.AskPassword(&typed) || typed.empty()) return false;
        // The reader keys a format-1 set with the first 32 characters, a format-2 set with all.
        std::snprintf(password, capacity, "%s", typed.c_str());
        // The local copy is overwritten once it has been copied out.
        std::fill(typed.begin(), typed.end(), '\0');
        return true;
    }
    static void MessageCallback(const char* text, void* user) {
        static_cast<SetFeed*>(user)->thread_.WriteLog("%s", text);
    }
    // A write that fails (SQL Server stopped reading) is not reported here: SQL Server's own
    // verdict on the statement says what went wrong. The rest of the set is read and dropped.
    // Data of the header phase (a file without a set header is passed on as it is) waits for
    // the pipe.
    static bool DataSink(const uint8_t* data, size_t count, void* user) {
        auto* self = static_cast<SetFeed*>(user);
        // restoreBytesIn counts every plain byte the reader gives out, whether it is written or
        // queued. The staged route compares it with the staging file's size.
        self->thread_.restoreBytesIn += static_cast<uint32_t>(count);
        if (self->writer_ != nullptr)
            self->writer_->Write(data, count);
        else
            self->pending_.insert(self->pending_.end(), data, data + count);
        return true;
    }

    FeedResult Report(int64_t result, const char* failText) {
        // The no-password result gets "Invalid password!" instead of failText and the reader's
        // error.
        if (result == kMediaNoPassword) {
            thread_.WriteLog("Invalid password!");
        } else {
            thread_.WriteLog("%s", failText);
            if (!media_.LastError().empty()) thread_.WriteLog("%s", media_.LastError().c_str());
        }
        return FeedResult::kFailed;
    }

    // Feeds pieces of the set to the reader: up to the end of the set header when headerOnly,
    // else to the end of the set (not the final call).
    FeedResult Pump(bool headerOnly) {
        while (!ended_) {
            // The header phase stops once the reader has the whole header, has found no header
            // (raw mode), or has taken kHeaderSize bytes.
            if (headerOnly && (media_.HeaderComplete() || media_.RawMode() ||
                               consumed_ >= setformat::kHeaderSize))
                break;
            // Also true at the start, when piece_ is empty and used_ is 0.
            if (used_ == piece_.size()) {
                ReadAhead::Result got = source_->Next(&piece_);
                used_ = 0;
                if (got == ReadAhead::kBroken) {
                    if (downloading_) {
                        // The download broke off: what came is incomplete.
                        thread_.WriteLog("Network error  , failed to receive data!");
                        const std::string why = storage_->LastError();
                        if (!why.empty()) thread_.WriteLog("%s", why.c_str());
                    } else {
                        thread_.WriteLog("Failed to read backup set %s", step_.bkset.c_str());
                        if (object_) thread_.WriteLog("%s", object_->LastError().c_str());
                    }
                    return FeedResult::kFailed;
                }
                if (got == ReadAhead::kEnd) {
                    // An empty piece_ keeps used_ == piece_.size() true.
                    piece_.clear();
                    ended_ = true;
                    break;
                }
            }
            size_t take = piece_.size() - used_;
            // In the header phase no byte past kHeaderSize is fed. With 100 bytes to go and a full
            // piece, only 100 go in, and the rest waits in piece_ at used_ for Feed.
            if (headerOnly) take = std::min(take, setformat::kHeaderSize - consumed_);
            int64_t result = media_.FeedData(piece_.data() + used_, take, false);
            used_ += take;
            consumed_ += take;
            if (result < 0) return Report(result, "Failed to write back to database!");
            // Cancel is checked after each piece that is fed.
            if (thread_.Cancelled()) {
                thread_.WriteLog("User terminate the restore!");
                return FeedResult::kFailed;
            }
        }
        return FeedResult::kFed;
    }

    TJobThread& thread_;
    const FILESET_STEP& step_;
    StorageClient* storage_;
    int file_ = -1;
    std::unique_ptr<s3::S3Reader> object_;
    bool downloading_ = false;
    std::unique_ptr<ReadAhead> source_;
    std::vector<uint8_t> piece_;
    size_t used_ = 0;       // bytes of piece_ already fed
    uint64_t consumed_ = 0;  // bytes of the set fed so far
    bool ended_ = false;
    MyMedia media_;
    std::vector<uint8_t> pending_;
    PipeWriter* writer_ = nullptr;
};

bool ConnectJobStorage(TJobThread& thread, StorageClient& storage) {
    SQLJOB_PARAM& job = thread.Job();
    return storage.ConnectStorage(job.remotehost, job.username, job.password, job.port);
}

std::string PipePathOf(const FILESET_STEP& step) {
    return "\\\\.\\pipe\\" + step.extradata;
}

bool RunPipeRestore(TJobThread& thread, const std::string& dbconn, bool localMachine) {
    SQLJOB_PARAM& job = thread.Job();
    std::vector<FILESET_STEP> steps;
    if (!ReadFileSets(thread.Dm(), job.id, &steps)) return false;
    PumpLibrary pump(thread);
    if (!pump.Load()) {
        thread.WriteLog("dbpump.dll is missing!");
        return false;
    }
    StorageClient storage(thread);
    // A storage-server run that cannot connect fails before anything is restored.
    if (!localMachine && !ConnectJobStorage(thread, storage)) return false;
    thread.WriteLog("Restoring ... ...");

    int fed = 0;
    bool failed = false;
    for (const FILESET_STEP& step : steps) {
        SetFeed set(thread, step, localMachine ? nullptr : &storage);
        FeedResult opened = set.Open();
        // A set that could not be opened ends the run at once.
        if (opened == FeedResult::kNotOpened) return false;
        if (opened != FeedResult::kFed) {
            failed = true;
            break;
        }
        // Failures are counted before this statement, so only this set's failures are noticed
        // below.
        const int failuresBefore = pump.FailedAttempts();
        // The pipe is opened only after the statement has been started in the pump's thread.
        if (!pump.BeginExecSqlInThread(dbconn, step.detail)) {
            const std::string why = pump.LastError();
            if (!why.empty()) thread.WriteLog("%s", why.c_str());
            failed = true;
            break;
        }
        std::string error;
        // There is no cancel check while waiting for the pipe.
        int fd = pipes::OpenPipeWithRetry(PipePathOf(step), pipes::PipeAccess::Write, kPipeAttempts,
                                          kPipeRetryMs, nullptr, &error);
        if (fd < 0) {
            thread.WriteLog("Failed to open the specified database!");
            pump.EndExecSqlInThread();
            return false;
        }
        FeedResult result = set.Feed(fd);
        pipes::ClosePipe(fd);
        pump.EndExecSqlInThread();
        // Only a feed that succeeded is turned into a failure here; a failed feed keeps its own
        // message.
        if (result == FeedResult::kFed && pump.FailedAttempts() > failuresBefore) {
            // SQL Server refused the data (a damaged or cut set, a refused option).
            const std::string why = pump.LastError();
            if (!why.empty()) thread.WriteLog("%s", why.c_str());
            result = FeedResult::kFailed;
        }
        if (result != FeedResult::kFed) {
            failed = true;
            break;
        }
        ++fed;
    }
    thread.WriteLog(failed ? "Failed to restore database!" : "OK!");
    pump.Unload();
    storage.DisconnectStorage();
    // An empty step list gives false, since fed stays 0.
    return fed > 0 && !failed;
}

bool RunVdiRestore(TJobThread& thread, const std::string& dbconn, bool localMachine) {
    SQLJOB_PARAM& job = thread.Job();
    std::vector<FILESET_STEP> steps;
    if (!ReadFileSets(thread.Dm(), job.id, &steps)) return false;
    StorageClient storage(thread);
    if (!localMachine && !ConnectJobStorage(thread, storage)) return false;

    SqlSession sql(thread);
    int fed = 0;
    bool failed = false;
    if (sql.ConnectSql(dbconn)) {
        thread.WriteLog("Restoring ... ...");
        for (size_t i = 0; i < steps.size(); ++i) {
            const FILESET_STEP& step = steps[i];
            SetFeed set(thread, step, localMachine ? nullptr : &storage);
            if (set.Open() != FeedResult::kFed) {
                failed = true;
                break;
            }
            char device[32];
            // Example: TickCount 12345 gives "SUPERRES_12345". The 32-byte buffer holds the prefix
            // and any %u value.
            std::snprintf(device, sizeof device, "SUPERRES_%u", TickCount());
            // The step's pipe path and "from pipe", in any case, are replaced so the statement
            // restores from the virtual device.
            std::string statement = ReplaceNoCase(step.detail, PipePathOf(step), device);
            statement = ReplaceNoCase(statement, "from pipe", "from VIRTUAL_DEVICE");

            // The feeder's own pipe carries the data from here to the device.
            TApiRestoreThread feeder(
                device, std::string(device) + "_feed",
                [&thread](const std::string& text) { thread.ShowStatus("%s", text.c_str()); });
            // The feeder must be waiting for the device before the statement runs; a feeder that
            // gave up fails the set.
            if (feeder.WaitForState(TApiRestoreThread::kDeviceWaiting) ==
                TApiRestoreThread::kGaveUp) {
                failed = true;
                break;
            }
            thread.WriteLog("Excuting the restore command...");
            if (!sql.ExecuteSql(statement)) {
                failed = true;
                break;
            }
            thread.WriteLog("ok");
            thread.WriteLog("Waiting the restore data....");
            feeder.WaitForState(TApiRestoreThread::kReady);
            std::string error;
            // An empty pipe path from the feeder fails without an open attempt. Otherwise the open
            // waits up to ScaledMs(30000).
            int fd = feeder.PipePath().empty()
                         ? -1
                         : pipes::OpenPipe(feeder.PipePath(), pipes::PipeAccess::Write,
                                           ScaledMs(30000), &error);
            if (fd < 0) {
                thread.WriteLog("Failed to alloc buffer!");
                failed = true;
                break;
            }
            feeder.EngineConnected();
            thread.WriteLog("OK");
            thread.ShowStatus("Sending data ......");
            FeedResult result = set.Feed(fd);
            pipes::ClosePipe(fd);
            // The feeder thread is joined before the statement's verdict is read.
            feeder.Join();
            std::string why;
            // SQL Server's verdict is awaited up to 120 s. A failed statement turns a good feed
            // into a failure and logs the reason.
            const bool statementOk = sql.StatementResult(kStatementResultMs, &why);
            if (result == FeedResult::kFed && !statementOk) {
                if (!why.empty()) thread.WriteLog("%s", why.c_str());
                result = FeedResult::kFailed;
            }
            if (result != FeedResult::kFed) {
                failed = true;
                break;
            }
            ++fed;
            if (i + 1 < steps.size()) Wait(kBetweenSetsMs);
        }
    }
    storage.DisconnectStorage();
    thread.ShowStatus("Disconnecting from database ......");
    sql.DisconnectSql();
    thread.ShowStatus("ok");
    thread.WriteLog(failed ? "Failed to restore database!" : "OK!");
    return fed > 0 && !failed;
}

// Edition 4: each set is unpacked into a per-run file in the staging directory, then SQL Server
// restores from that file; the file goes afterwards, also after a failure or a cancel.
bool RunStagedRestore(TJobThread& thread, const std::string& dbconn, bool localMachine) {
    SQLJOB_PARAM& job = thread.Job();
    std::vector<FILESET_STEP> steps;
    if (!ReadFileSets(thread.Dm(), job.id, &steps)) return false;
    StorageClient storage(thread);
    if (!localMachine && !ConnectJobStorage(thread, storage)) return false;

    SqlSession sql(thread);
    int fed = 0;
    bool failed = false;
    if (!sql.ConnectSql(dbconn)) failed = true;
    if (!failed) thread.WriteLog("Restoring ... ...");
    for (size_t i = 0; !failed && i < steps.size(); ++i) {
        const FILESET_STEP& step = steps[i];
        std::string serverPath, agentPath;
        // StagingFile gives two names for one file: serverPath for the statement and agentPath for
        // opening it here.
        if (!StagingFile(thread, job.databasename, &serverPath, &agentPath)) {
            failed = true;
            break;
        }
        struct Remove {
            std::string path;
            // Removes the staging file whenever the loop body is left, whether by success, break
            // or return.
            ~Remove() { ::unlink(path.c_str()); }
        } remove{agentPath};
        // Readable by the SQL Server service through the directory's group (see the README).
        int fd = ::open(agentPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd < 0) {
            // The create failed, for example because O_EXCL found an existing file. The path is
            // cleared so a file this run did not create is not removed.
            remove.path.clear();
            thread.WriteLog("Failed to create the staging file %s: %s", agentPath.c_str(),
                            std::strerror(errno));
            failed = true;
            break;
        }
        thread.WriteLog("Staging file : %s", serverPath.c_str());
        thread.ShowStatus("Sending data ......");
        const uint32_t before = thread.restoreBytesIn;
        SetFeed set(thread, step, localMachine ? nullptr : &storage);
        FeedResult result = set.Open();
        if (result == FeedResult::kFed) result = set.Feed(fd);
        struct stat st {};
        // The file must hold exactly the bytes the reader gave out for this set. Both sides are
        // taken modulo 2^32, matching the 32-bit counter, so the comparison is consistent once the
        // counter wraps.
        const bool written = ::fstat(fd, &st) == 0 &&
                             static_cast<uint32_t>(st.st_size) ==
                                 static_cast<uint32_t>(thread.restoreBytesIn - before);
        // close is checked too, since write errors may be reported only when the file is closed.
        const bool closed = ::close(fd) == 0;
        // Returns right away; the guard still removes the staging file.
        if (result == FeedResult::kNotOpened) return false;
        if (result == FeedResult::kFed && (!written || !closed)) {
            thread.WriteLog("Failed to write the staging file %s: %s", agentPath.c_str(),
                            std::strerror(errno ? errno : ENOSPC));
            result = FeedResult::kFailed;
        }
        if (result != FeedResult::kFed) {
            failed = true;
            break;
        }
        std::string statement = ReplaceNoCase(step.detail, PipePathOf(step), serverPath);
        // The statement now reads from the staging file on disk.
        statement = ReplaceNoCase(statement, "from pipe", "from DISK");
        thread.WriteLog("Excuting the restore command...");
        if (!sql.ExecuteSql(statement)) {
            failed = true;
            break;
        }
        // A restore may take long: wait for it, but let a cancel end the wait.
        while (sql.Running() && !thread.Cancelled()) Wait(200);
        std::string why;
        // A bad or missing result within 120 s fails the set, and a cancel adds its own message.
        if (!sql.StatementResult(kStatementResultMs, &why)) {
            if (thread.Cancelled()) thread.WriteLog("User terminate the restore!");
            if (!why.empty()) thread.WriteLog("%s", why.c_str());
            failed = true;
            break;
        }
        thread.WriteLog("ok");
        ++fed;
        if (i + 1 < steps.size()) Wait(kBetweenSetsMs);
    }
    storage.DisconnectStorage();
    thread.ShowStatus("Disconnecting from database ......");
    sql.DisconnectSql();
    thread.ShowStatus("ok");
    thread.WriteLog(failed ? "Failed to restore database!" : "OK!");
    return fed > 0 && !failed;
}

}  // namespace

bool RunRestoreEngine(TJobThread& thread, const std::string& dbconn, int edition,
                      bool localMachine) {
    // The same edition split as for backups: up to 2 takes the pipe, 4 the staged file, and every
    // other edition the virtual device.
    if (edition <= 2) return RunPipeRestore(thread, dbconn, localMachine);
    if (edition == 4) return RunStagedRestore(thread, dbconn, localMachine);
    return RunVdiRestore(thread, dbconn, localMachine);
}

}  // namespace quendel::agent
