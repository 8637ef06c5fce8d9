// The virtual-device route of the backup engine (edition 3 and up): the agent creates a virtual
// backup device, has SQL Server back up into it and answers the device's commands.
#include <algorithm>
#include <cstdio>

#include "agent/engine/SetNaming.h"
#include "agent/run/CancelWatch.h"
#include "agent/channels/DataChannel.h"
#include "agent/channels/DeviceService.h"
#include "agent/run/RunContext.h"
#include "agent/channels/SqlSession.h"
#include "core/System.h"
#include "core/Wait.h"
#include "jobstore/JobParam.h"
#include "sqlclient/Vdi.h"

namespace quendel::agent {

namespace {

// How long a finished transfer may take to report its statement's result.
constexpr int kStatementResultMs = 60000;

// The designed "<database>_<tick count>", with this process's id added so that two runs that
// start in the same millisecond never share a device.
std::string DeviceName(const std::string& database) {
    return BlanksToUnderscores(database + "_" + UniqueRunTag());
}

unsigned Hex(vdi::HRESULT code) {
    return static_cast<unsigned>(code);
}

class DeviceChannel : public DataChannel {
public:
    DeviceChannel(RunContext& thread, std::string dbconn)
        : thread_(thread), dbconn_(std::move(dbconn)), sql_(thread) {}
    ~DeviceChannel() override { Release(); }

    Status Prepare() override { return Status::Ok(); }

    Status Start() override {
        SQLJOB_PARAM& job = thread_.Job();
        Status connected = sql_.ConnectSql(dbconn_);
        if (!connected.ok()) return connected;
        connected_ = true;
        deviceSet_ = vdi::ClientVirtualDeviceSet::CreateInstance();
        if (deviceSet_ == nullptr) {
            return thread_.StepFailed(
                FormatText("Could not create backup instacne : x%X", 0x80004005u),
                "Does Microsoft SQL Server run on this machine ?");
        }
        const std::string device = DeviceName(job.databasename);
        vdi::VDConfig config{};
        config.deviceCount = 1;
        vdi::HRESULT hr = deviceSet_->CreateEx(nullptr, device.c_str(), &config);
        if (hr != vdi::VD_NOERROR) {
            return Status::Error(FormatText("Failed to create backup device: x%X", Hex(hr)));
        }
        std::string statement = (job.backuplevel == kLogBackup ? "BACKUP LOG " : "BACKUP DATABASE ") +
                                QuotedSql(job.databasename, '"') + " TO VIRTUAL_DEVICE=" +
                                QuotedSql(device, '\'');
        if (job.backuplevel == kDifferentialBackup) statement += " WITH DIFFERENTIAL";
        thread_.WriteLog("Excuting the backup command...");
        Status executing = sql_.ExecuteSql(statement);
        if (!executing.ok()) return executing;
        thread_.WriteLog("ok");
        thread_.WriteLog("Waiting the backup data....");
        // A statement SQL Server refused never opens the device, and a cancel stops waiting.
        hr = AwaitDeviceServer(deviceSet_, &config,
                               [&] { return !sql_.Running() || thread_.Cancelled(); });
        if (hr == vdi::VD_E_ABORT) {
            if (thread_.Cancelled()) return Status::Error("User terminate the backup!");
            // The statement ended without opening the device: whatever SQL Server answered,
            // no data came.
            const std::string why = sql_.StatementResult(kStatementResultMs).message();
            return thread_.StepFailed("Failed to get data from database!", why);
        }
        if (hr != vdi::VD_NOERROR) {
            return thread_.StepFailed(FormatText("Getconfig fails: x%X", Hex(hr)),
                                      hr == vdi::VD_E_TIMEOUT
                                          ? "Timed out. Was Microsoft SQLServer running?"
                                          : "");
        }
        thread_.WriteLog("ok");
        thread_.WriteLog("Openning backup device ...");
        hr = deviceSet_->OpenDevice(device.c_str(), &device_);
        if (hr != vdi::VD_NOERROR) {
            return Status::Error(FormatText("OpenDevice fails: x%X", Hex(hr)));
        }
        thread_.WriteLog("OK");
        thread_.ShowStatus("Sending data ......");
        return Status::Ok();
    }

    // Answers the device's commands until the server closes it.
    Status Transfer(DataTarget& target) override {
        Status result = Status::Ok();
        bool completionFailed = false;
        // A cancel while a command's data is half read (SQL Server stopped in the middle of
        // it) aborts the device set, which ends that read.
        CancelWatch watch(thread_, [this] { deviceSet_->SignalAbort(); });
        // A backup device is never read: refuse it rather than answer "no data".
        vdi::HRESULT last = ServeDevice(
            device_, vdi::VDC_Write, vdi::ERROR_NOT_SUPPORTED,
            [&](vdi::VDC_Command* command, uint32_t* transferred, bool* stop) {
                result = target.Append(command->buffer, command->size);
                if (!result.ok()) {
                    *stop = true;
                    return vdi::ERROR_HANDLE_EOF;
                }
                *transferred = command->size;
                return vdi::ERROR_SUCCESS;
            },
            &completionFailed, [&] { return thread_.Cancelled(); });
        if (completionFailed) thread_.WriteLog("Completion Failed: x%X", Hex(last));
        // After the target's refusal (its message comes last) these are lines of their own.
        auto ended = [&](std::string line) {
            if (result.ok()) return Status::Error(std::move(line));
            thread_.WriteLog("%s", line.c_str());
            return result;
        };
        if (last == vdi::VD_E_ABORT) return ended("User terminate the backup!");
        if (last == vdi::VD_E_CLOSE) {
            thread_.WriteLog("Successfully completed data transfer.");
            return result;
        }
        // The stream was cut: the set is incomplete.
        return ended(FormatText("Unexpected termination: x%X", Hex(last)));
    }

    Status End(bool transferOk) override {
        if (deviceSet_ != nullptr) {
            if (!transferOk) deviceSet_->SignalAbort();
            deviceSet_->Close();
        }
        Status result = Status::Ok();
        if (transferOk) {
            // The server's own word on the backup: a statement that failed after the transfer
            // leaves a set that cannot be trusted.
            if (Status answered = sql_.StatementResult(kStatementResultMs); !answered.ok())
                result =
                    thread_.StepFailed("Failed to get data from database!", answered.message());
        }
        Release();
        return result;
    }

private:
    void Release() {
        if (deviceSet_ != nullptr) deviceSet_->Release();
        deviceSet_ = nullptr;
        const bool opened = device_ != nullptr;
        device_ = nullptr;
        if (connected_) {
            thread_.ShowStatus("Disconnecting from database ......");
            sql_.DisconnectSql(opened);
            thread_.ShowStatus("ok");
            connected_ = false;
        }
    }

    RunContext& thread_;
    std::string dbconn_;
    SqlSession sql_;
    bool connected_ = false;
    vdi::ClientVirtualDeviceSet* deviceSet_ = nullptr;
    vdi::ClientVirtualDevice* device_ = nullptr;
};

}  // namespace

std::unique_ptr<DataChannel> MakeDeviceChannel(RunContext& thread, const std::string& dbconn) {
    return std::make_unique<DeviceChannel>(thread, dbconn);
}

}  // namespace quendel::agent
