// The virtual-device route of a restore (edition 3): the agent's own connection runs the restore
// statement from a virtual device, which a feeder thread serves from the set's plain data.
#include <cstdio>
#include <memory>
#include <string>

#include "agent/channels/RestoreRoute.h"
#include "agent/engine/RestoreFeeder.h"
#include "agent/engine/SetFeed.h"
#include "agent/run/RunContext.h"
#include "core/System.h"
#include "core/Wait.h"
#include "sqlclient/Pipe.h"

namespace quendel::agent {
namespace {

class DeviceRestoreRoute : public OwnConnectionRoute {
public:
    using OwnConnectionRoute::OwnConnectionRoute;

    bool Restore(const FILESET_STEP& step, SetFeed& set) override {
        if (set.Open() != FeedResult::kFed) return false;
        char device[32];
        std::snprintf(device, sizeof device, "SUPERRES_%u", TickCount());
        std::string statement = ReplaceNoCase(step.detail, RestorePipePath(step), device);
        statement = ReplaceNoCase(statement, "from pipe", "from VIRTUAL_DEVICE");

        // The feeder's own pipe carries the data from here to the device.
        TApiRestoreThread feeder(
            device, std::string(device) + "_feed",
            [this](const std::string& text) { thread_.ShowStatus("%s", text.c_str()); });
        if (feeder.WaitForState(TApiRestoreThread::kDeviceWaiting) == TApiRestoreThread::kGaveUp)
            return false;
        thread_.WriteLog("Excuting the restore command...");
        Status executing = sql_.ExecuteSql(statement);
        if (!executing.ok()) {
            thread_.LogFailure(executing);
            feeder.Abort();
            return false;
        }
        thread_.WriteLog("ok");
        thread_.WriteLog("Waiting the restore data....");
        // A statement SQL Server refused never opens the device: its answer ends the wait.
        if (feeder.WaitForState(TApiRestoreThread::kReady, [&] {
                return !sql_.Running() || thread_.Cancelled();
            }) < TApiRestoreThread::kReady) {
            feeder.Abort();
            feeder.Join();
            if (thread_.Cancelled()) thread_.WriteLog("User terminate the restore!");
            if (Status answered = sql_.StatementResult(kStatementResultMs);
                !answered.ok() && !answered.message().empty())
                thread_.WriteLog("%s", answered.message().c_str());
            return false;
        }
        int fd = -1;
        if (!feeder.PipePath().empty())
            (void)pipes::OpenPipe(feeder.PipePath(), pipes::PipeAccess::Write, ScaledMs(30000), &fd);
        if (fd < 0) {
            thread_.WriteLog("Failed to alloc buffer!");
            feeder.Abort();
            return false;
        }
        feeder.EngineConnected();
        thread_.WriteLog("OK");
        thread_.ShowStatus("Sending data ......");
        FeedResult result = set.Feed(fd);
        pipes::ClosePipe(fd);
        feeder.Join();
        Status answered = sql_.StatementResult(kStatementResultMs);
        if (result == FeedResult::kFed && !answered.ok()) {
            if (!answered.message().empty()) thread_.WriteLog("%s", answered.message().c_str());
            result = FeedResult::kFailed;
        }
        return result == FeedResult::kFed;
    }
};

}  // namespace

std::unique_ptr<RestoreRoute> MakeDeviceRestoreRoute(RunContext& run, const std::string& dbconn) {
    return std::make_unique<DeviceRestoreRoute>(run, dbconn);
}

}  // namespace quendel::agent
