// The pipe route of the backup engine (editions 0-2): the pump library has SQL Server back up
// into a named pipe, which the agent reads.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agent/engine/SetNaming.h"
#include "agent/run/CancelWatch.h"
#include "agent/channels/DataChannel.h"
#include "agent/run/RunContext.h"
#include "agent/channels/PumpLibrary.h"
#include "jobstore/JobParam.h"
#include "sqlclient/Pipe.h"

namespace quendel::agent {

namespace {

// Pieces of sixteen block payloads (64512 bytes each; the pipe's buffer is 1 MiB) that the pipe
// is drained into once the target has failed.
constexpr size_t kPipePiece = 16 * 64512;
constexpr int kCancelCheckMs = 200;

class PipeChannel : public DataChannel {
public:
    PipeChannel(RunContext& thread, std::string dbconn)
        : thread_(thread), dbconn_(std::move(dbconn)), pump_(thread) {}
    ~PipeChannel() override {
        if (fd_ >= 0) pipes::ClosePipe(fd_);
    }

    Status Prepare() override {
        if (!pump_.Load()) return Status::Error("dbpump.dll is missing!");
        return Status::Ok();
    }

    Status Start() override {
        SQLJOB_PARAM& job = thread_.Job();
        // The pump's levels: 1 full, 2 log, 0 differential.
        const bool log = job.backuplevel == kLogBackup;
        const bool full = !log && job.backuplevel != kDifferentialBackup;
        // The pipe carries this run's name, so two runs never read one stream.
        const std::string pipeName = BlanksToUnderscores(job.databasename) +
                                     (full ? "_full_" : log ? "_log_" : "_diff_") +
                                     UniqueRunTag();
        if (!pump_.Backup(dbconn_, job.databasename, full ? 1 : log ? 2 : 0, pipeName))
            return thread_.StepFailed("Failed to get data from database!", pump_.LastError());
        started_ = true;
        thread_.ShowStatus("Backing up database ......");
        bool terminated = false;
        // A statement that SQL Server refused never makes its pipe: no point waiting for it.
        Status opened = pipes::OpenPipeWithRetry(
            "//./pipe/" + pipeName, pipes::PipeAccess::Read, kPipeAttempts, kPipeRetryMs,
            [&] { return (terminated = thread_.Terminated()) || pump_.FailedAttempts() > 0; },
            &fd_);
        if (!opened.ok()) {
            if (terminated) return Status::Error("User terminate the backup!");
            return thread_.StepFailed("Failed to open the specified database!",
                                      pump_.LastError());
        }
        return Status::Ok();
    }

    Status Transfer(DataTarget& target) override { return ReadPipe(target); }

    Status End(bool transferOk) override {
        if (fd_ >= 0) {
            pipes::ClosePipe(fd_);
            fd_ = -1;
        }
        if (!started_) return Status::Ok();
        // The pipe has been read to its end (or given up): a further attempt of the statement
        // would write into a pipe nobody reads.
        pump_.CancelOperation();
        bool ended = false;
        {
            // A job cancelled before or while SQL Server ends its statement (it may have stopped
            // answering) gives the statement its grace, then cuts it.
            CancelWatch watch(thread_, [this] { pump_.AbortOperation(); });
            ended = pump_.EndBackup();
        }
        std::string why = pump_.LastError();
        int failedAttempts = pump_.FailedAttempts();
        pump_.Unload();
        // SQL Server ends a backup it could not finish by closing the pipe early: the pump's
        // report of a failed statement (or one that never ended) tells a cut stream from a
        // whole one.
        if (transferOk && (failedAttempts > 0 || !ended)) {
            // All data came, but the user gave the job up while SQL Server was to end it.
            if (thread_.Cancelled()) return Status::Error("User terminate the backup!");
            return thread_.StepFailed("Failed to get data from database!", why);
        }
        return Status::Ok();
    }

private:
    // Reads the pipe to its end: straight into the target's memory while it takes the data,
    // into a piece that is dropped once it failed. The pipe is read without blocking, so that a
    // read finds the data waiting in one call; only an empty pipe is waited on, in short waits,
    // so that a cancel is seen even when SQL Server stops sending.
    Status ReadPipe(DataTarget& target) {
        Status result = Status::Ok();
        std::vector<uint8_t> piece;
        int flags = ::fcntl(fd_, F_GETFL);
        bool nonBlocking = flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0;
        for (;;) {
            if (!nonBlocking) {  // a blocking read must not start before the data is there
                bool ready = false;
                while (!ready && WaitForData(&result, &ready)) {
                }
                if (!ready) break;
            }
            size_t room = 0;
            uint8_t* space = result.ok() ? target.Space(&room) : nullptr;
            const bool inPlace = space != nullptr;
            if (result.ok() && !inPlace) {
                result = target.Commit(0);  // tells why the target has no room
                if (result.ok()) result = Status::Error("The backup data has nowhere to go.");
            }
            if (!inPlace) {
                piece.resize(kPipePiece);
                space = piece.data();
                room = piece.size();
            }
            ssize_t n = ::read(fd_, space, room);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                bool ready = false;
                if (!WaitForData(&result, &ready)) break;
                continue;
            }
            if (n <= 0) break;
            if (!result.ok()) continue;  // drain the pipe so SQL Server can end its statement
            result = target.Commit(static_cast<size_t>(n));
            if (!result.ok() && thread_.Cancelled()) break;
        }
        pipes::ClosePipe(fd_);
        fd_ = -1;
        return result;
    }

    // Waits a short while for the pipe to have data or its end (*ready); false when the transfer
    // is to stop: the job was cancelled (*result then says so) or the pipe failed.
    bool WaitForData(Status* result, bool* ready) {
        pollfd wanted{fd_, POLLIN, 0};
        int polled = ::poll(&wanted, 1, kCancelCheckMs);
        if (polled < 0 && errno != EINTR) return false;
        *ready = polled > 0;
        if (*ready || !thread_.Cancelled()) return true;
        if (result->ok()) *result = Status::Error("User terminate the backup!");
        return false;
    }

    RunContext& thread_;
    std::string dbconn_;
    PumpLibrary pump_;
    bool started_ = false;
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<DataChannel> MakePipeChannel(RunContext& thread, const std::string& dbconn) {
    return std::make_unique<PipeChannel>(thread, dbconn);
}

}  // namespace quendel::agent
