/*
 * Names backup sets, starts the set writer on a destination and runs one backup, choosing the
 * route by SQL Server edition. The pipe route here loads the pump library, builds and opens the
 * set, and has the pump start the backup. It then opens the pipe the data arrives on and copies
 * the data piece by piece through MyMedia into the destination. Only after the pump's statement
 * has ended does it decide between finishing the set and dropping it, and then it unloads the
 * library.
 */
#include "agent/BackupEngine.h"

#include <vector>

#include "agent/BackupDestination.h"
#include "agent/JobThread.h"
#include "agent/PumpLibrary.h"
#include "agent/StagedRoute.h"
#include "agent/VdiBackup.h"
#include "backupset/MyMedia.h"
#include "core/DateTime.h"
#include "jobstore/JobParam.h"
#include "jobstore/Settings.h"
#include "core/System.h"
#include "sqlclient/Pipe.h"

namespace quendel::agent {

namespace {

// Pieces of one block's payload (within the designed 64 KiB) reach the set writer's sink without
// being copied into its block buffer.
constexpr size_t kPipePiece = 64512;
// Opening the pipe is tried up to 20 times, 3000 ms apart.
constexpr int kPipeAttempts = 20;
constexpr int64_t kPipeRetryMs = 3000;

// A database name may hold a '/', which must not lead the set into another directory.
std::string SafeFileNamePart(std::string name) {
    for (char& c : name) {
        // Only '/' is replaced: "a/b" becomes "a_b", and a backslash stays.
        if (c == '/') c = '_';
    }
    return name;
}

}  // namespace

std::string BlanksToUnderscores(std::string text) {
    for (char& c : text) {
        if (c == ' ') c = '_';
    }
    return text;
}

std::string SetNamePrefix(const std::string& database) {
    // For "Sales" this is "[Sales]_". PurgeS3Sets finds a job's sets by this prefix.
    return "[" + SafeFileNamePart(database) + "]_";
}

std::string BackupSetPath(const std::string& destdir, const std::string& database, int level,
                          double runStart) {
    std::string dir = destdir;
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    // Any level other than kDifferentialBackup is named full. Example: destdir "/bk", database
    // "Sales" and a full level give "/bk/[Sales]_[full]_[stamp].bk", with the stamp from
    // FormatSetFileStamp(runStart).
    return dir + SetNamePrefix(database) +
           (level == kDifferentialBackup ? "[diff]" : "[full]") + "_[" +
           FormatSetFileStamp(runStart) + "].bk";
}

bool BeginSetWriter(TJobThread& thread, MyMedia& media, BackupDestination& destination) {
    SQLJOB_PARAM& job = thread.Job();
    // The job's logical name list, as text, is handed to the writer as its extra data.
    const std::string extra = ListText(job.logicalnamelist);
    MediaWriteOptions options;
    options.format = static_cast<uint32_t>(AgentSettings().BackupSetFormat());
    media.SetWriteOptions(options);
    media.SetWorkerThreads(thread.WorkerThreads());
    // The writer is given only the file-name part of the set path and sends its output through
    // BackupDestination::Sink to destination.
    if (!media.BeginWrite(FileNameOf(job.backupset), job.compress, job.compresslevel, job.encrypt,
                          job.encrypttype, job.encryptbits, job.encryptpwd, extra.data(),
                          extra.size(), &BackupDestination::Sink, &destination)) {
        thread.WriteLog("Failed to write backup data!");
        if (!media.LastError().empty()) thread.WriteLog("%s", media.LastError().c_str());
        return false;
    }
    return true;
}

// Builds the set's path, stores it in the job and shows it.
void PrepareSetPath(TJobThread& thread) {
    SQLJOB_PARAM& job = thread.Job();
    // The stored destdir itself gains the separator, so later uses of job.destdir see it too.
    if (!job.destdir.empty() && job.destdir.back() != '/' && job.destdir.back() != '\\') {
        job.destdir += '/';
    }
    job.backupset = BackupSetPath(job.destdir, job.databasename, job.backuplevel, job.runstart);
    thread.WriteLog("Backup Set : %s", job.backupset.c_str());
}

namespace {

bool RunPipeBackup(TJobThread& thread, const std::string& dbconn, bool localMachine) {
    SQLJOB_PARAM& job = thread.Job();
    PumpLibrary pump(thread);
    if (!pump.Load()) {
        thread.WriteLog("dbpump.dll is missing!");
        return false;
    }
    PrepareSetPath(thread);
    BackupDestination destination(thread);
    if (!destination.Open(job.backupset, localMachine)) return false;

    const bool full = job.backuplevel != kDifferentialBackup;
    // The pump takes 1 for a full backup and 0 for a differential one.
    if (!pump.Backup(dbconn, job.databasename, full ? 1 : 0)) {
        thread.WriteLog("Failed to get data from database!");
        const std::string why = pump.LastError();
        if (!why.empty()) thread.WriteLog("%s", why.c_str());
        destination.Close();
        return false;
    }

    // Example: database "Sales DB" at full level is read from "//./pipe/Sales_DB_full".
    const std::string pipeName =
        "//./pipe/" + BlanksToUnderscores(job.databasename) + (full ? "_full" : "_diff");
    thread.ShowStatus("Backing up database ......");

    bool terminated = false;
    std::string pipeError;
    int fd = pipes::OpenPipeWithRetry(
        pipeName, pipes::PipeAccess::Read, kPipeAttempts, kPipeRetryMs,
        [&] { return terminated = thread.Terminated(); }, &pipeError);
    if (fd < 0) {
        thread.WriteLog(terminated ? "User terminate the backup!"
                                   : "Failed to open the specified database!");
        // The pump's statement still has to end before the library can go.
        destination.Close();
        pump.EndBackup();
        return false;
    }

    bool error = false;
    uint64_t bytes = 0;
    thread.bytesTransferred = 0;
    {
        MyMedia media;
        // If the writer fails to start, the loop still runs, but only to drain the pipe.
        if (!BeginSetWriter(thread, media, destination)) error = true;
        std::vector<uint8_t> piece(kPipePiece);
        for (;;) {
            ssize_t n = pipes::ReadSome(fd, piece.data(), piece.size());
            // A read of zero or less ends the stream.
            if (n <= 0) break;
            if (error) continue;  // drain the pipe
            if (media.WriteData(piece.data(), static_cast<size_t>(n), false) < 0) {
                error = true;
                thread.WriteLog("Failed to write backup data!");
                continue;
            }
            bytes += static_cast<uint64_t>(n);
            thread.bytesTransferred = bytes;
            // A cancel leaves the loop at once, without draining the rest of the pipe.
            if (thread.Cancelled()) {
                error = true;
                thread.WriteLog("User terminate the backup!");
                break;
            }
        }
        // The final call, with last set, flushes the writer. Its failure is logged only when
        // nothing failed before.
        if (media.WriteData(nullptr, 0, true) < 0 && !error) {
            error = true;
            thread.WriteLog("Failed to write backup data!");
        }
        // The pipe is closed inside the block, before MyMedia goes out of scope.
        pipes::ClosePipe(fd);
    }

    bool ended = pump.EndBackup();
    // SQL Server ends a backup it could not finish by closing the pipe early: the pump's report
    // of a failed statement (or a statement that never ended) tells a cut stream from a whole one.
    if (!error && (pump.FailedAttempts() > 0 || !ended)) {
        error = true;
        const std::string why = pump.LastError();
        thread.WriteLog("Failed to get data from database!");
        if (!why.empty()) thread.WriteLog("%s", why.c_str());
    }
    // Only a whole set is finished (an S3 upload completed); anything else is dropped.
    if (error) {
        destination.Close();
    } else if (!destination.Finish()) {
        error = true;
    }
    // Reached on every path that got past opening the pipe.
    pump.Unload();

    if (error) return false;
    thread.ShowStatus("ok!");
    // Bytes counts the payload read from the pipe, not what the destination stored.
    thread.WriteLog("Bytes : %llu", static_cast<unsigned long long>(bytes));
    thread.AddReport("Bytes : %llu", static_cast<unsigned long long>(bytes));
    return true;
}

}  // namespace

bool RunBackupEngine(TJobThread& thread, const std::string& dbconn, int edition,
                     bool localMachine) {
    // Editions up to 2, negative values included, take the pipe route, and 4 takes the staged
    // route. Edition 3 and every edition above 4 use the virtual device.
    if (edition <= 2) return RunPipeBackup(thread, dbconn, localMachine);
    if (edition == 4) return RunStagedBackup(thread, dbconn, localMachine);
    return RunVdiBackup(thread, dbconn, localMachine);
}

}  // namespace quendel::agent
