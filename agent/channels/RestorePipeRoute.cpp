// The pipe route of a restore (editions 0-2): the pump library runs the restore statement on its
// worker thread; the set's data goes into the pipe the statement reads.
#include <memory>
#include <string>

#include "agent/channels/PumpLibrary.h"
#include "agent/channels/RestoreRoute.h"
#include "agent/engine/SetFeed.h"
#include "agent/run/CancelWatch.h"
#include "agent/run/RunContext.h"
#include "sqlclient/Pipe.h"

namespace quendel::agent {
namespace {

// The pump library is unloaded with the route, after the run's closing line.
class PipeRestoreRoute : public RestoreRoute {
public:
    PipeRestoreRoute(RunContext& run, std::string dbconn)
        : thread_(run), dbconn_(std::move(dbconn)), pump_(run) {}
    bool Load() override {
        if (pump_.Load()) return true;
        thread_.WriteLog("dbpump.dll is missing!");
        return false;
    }
    bool PauseBetweenSets() const override { return false; }

    bool Restore(const FILESET_STEP& step, SetFeed& set) override {
        if (set.Open() != FeedResult::kFed) return false;
        if (thread_.Terminated()) {
            // Cancelled while the set was opened: a statement begun now would wait for a
            // writer that never comes.
            thread_.WriteLog("User terminate the restore!");
            return false;
        }
        const int failuresBefore = pump_.FailedAttempts();
        if (!pump_.BeginExecSqlInThread(dbconn_, step.detail)) {
            const std::string why = pump_.LastError();
            if (!why.empty()) thread_.WriteLog("%s", why.c_str());
            return false;
        }
        // A statement that SQL Server refused never opens its pipe: waiting on for the pipe,
        // or letting the pump try the statement again, would only hold the run up.
        auto refused = [&] { return pump_.FailedAttempts() > failuresBefore; };
        int fd = -1;
        (void)pipes::OpenPipeWithRetry(
            RestorePipePath(step), pipes::PipeAccess::Write, kPipeAttempts, kPipeRetryMs,
            [&] { return thread_.Terminated() || refused(); }, &fd);
        if (fd < 0) {
            // A statement still waiting for its pipe after a cancel is cut off rather than
            // waited for: nobody will open that pipe.
            if (thread_.Terminated()) {
                pump_.AbortOperation();
            } else {
                pump_.CancelOperation();
            }
            pump_.EndExecSqlInThread();
            if (thread_.Terminated()) {
                thread_.WriteLog("User terminate the restore!");
            } else {
                thread_.WriteLog("Failed to open the specified database!");
                const std::string why = pump_.LastError();
                if (refused() && !why.empty()) thread_.WriteLog("%s", why.c_str());
            }
            return false;
        }
        FeedResult result = set.Feed(fd);
        pipes::ClosePipe(fd);
        // The data went into the pipe once: a further attempt of the statement would find
        // nobody feeding it. A cancel while SQL Server finishes the restore cuts it after its
        // grace (the target is then put back as it was).
        pump_.CancelOperation();
        {
            CancelWatch watch(thread_, [this] { pump_.AbortOperation(); });
            pump_.EndExecSqlInThread();
        }
        if (result == FeedResult::kFed && pump_.FailedAttempts() > failuresBefore) {
            // SQL Server refused the data (a damaged or cut set, a refused option).
            const std::string why = pump_.LastError();
            if (!why.empty()) thread_.WriteLog("%s", why.c_str());
            result = FeedResult::kFailed;
        }
        return result == FeedResult::kFed;
    }

private:
    RunContext& thread_;
    std::string dbconn_;
    PumpLibrary pump_;
};

}  // namespace

std::unique_ptr<RestoreRoute> MakePipeRestoreRoute(RunContext& run, const std::string& dbconn) {
    return std::make_unique<PipeRestoreRoute>(run, dbconn);
}

}  // namespace quendel::agent
