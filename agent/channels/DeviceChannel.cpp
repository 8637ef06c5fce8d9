// The virtual-device route of the backup engine (edition 3 and up): the agent creates a virtual
// backup device, has SQL Server back up into it and answers the device's commands.
#include <algorithm>
#include <cstdio>

#include "agent/engine/SetNaming.h"
#include "agent/run/CancelWatch.h"
#include "agent/channels/DataChannel.h"
#include "agent/channels/DeviceService.h"
#include "agent/run/JobThread.h"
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
    DeviceChannel(TJobThread& thread, std::string dbconn)
        : thread_(thread), dbconn_(std::move(dbconn)), sql_(thread) {}
    ~DeviceChannel() override { Release(); }

    Status Prepare() override { return Status::Ok(); }

    Status Start() override {
        SQLJOB_PARAM& job = thread_.Job();
        if (!sql_.ConnectSql(dbconn_)) return Status::Error("");
        connected_ = true;
        deviceSet_ = vdi::ClientVirtualDeviceSet::CreateInstance();
        if (deviceSet_ == nullptr) {
            thread_.WriteLog("Could not create backup instacne : x%X", 0x80004005u);
            thread_.WriteLog("Does Microsoft SQL Server run on this machine ?");
            return Status::Error("");
        }
        const std::string device = DeviceName(job.databasename);
        vdi::VDConfig config{};
        config.deviceCount = 1;
        vdi::HRESULT hr = deviceSet_->CreateEx(nullptr, device.c_str(), &config);
        if (hr != vdi::VD_NOERROR) {
            thread_.WriteLog("Failed to create backup device: x%X", Hex(hr));
            return Status::Error("");
        }
        std::string statement = "BACKUP DATABASE " + QuotedSql(job.databasename, '"') +
                                " TO VIRTUAL_DEVICE=" + QuotedSql(device, '\'');
        if (job.backuplevel == kDifferentialBackup) statement += " WITH DIFFERENTIAL";
        thread_.WriteLog("Excuting the backup command...");
        if (!sql_.ExecuteSql(statement)) return Status::Error("");
        thread_.WriteLog("ok");
        thread_.WriteLog("Waiting the backup data....");
        // A statement SQL Server refused never opens the device, and a cancel stops waiting.
        hr = AwaitDeviceServer(deviceSet_, &config,
                               [&] { return !sql_.Running() || thread_.Cancelled(); });
        if (hr == vdi::VD_E_ABORT) {
            std::string why;
            if (thread_.Cancelled()) {
                thread_.WriteLog("User terminate the backup!");
            } else if (!sql_.StatementResult(kStatementResultMs, &why)) {
                thread_.WriteLog("Failed to get data from database!");
                return Status::Error(why);
            }
            return Status::Error("");
        }
        if (hr != vdi::VD_NOERROR) {
            thread_.WriteLog("Getconfig fails: x%X", Hex(hr));
            if (hr == vdi::VD_E_TIMEOUT) {
                thread_.WriteLog("Timed out. Was Microsoft SQLServer running?");
            }
            return Status::Error("");
        }
        thread_.WriteLog("ok");
        thread_.WriteLog("Openning backup device ...");
        hr = deviceSet_->OpenDevice(device.c_str(), &device_);
        if (hr != vdi::VD_NOERROR) {
            thread_.WriteLog("OpenDevice fails: x%X", Hex(hr));
            return Status::Error("");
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
        if (last == vdi::VD_E_ABORT) {
            thread_.WriteLog("User terminate the backup!");
            if (result.ok()) result = Status::Error("");
        } else if (last == vdi::VD_E_CLOSE) {
            thread_.WriteLog("Successfully completed data transfer.");
        } else {
            thread_.WriteLog("Unexpected termination: x%X", Hex(last));
            // The stream was cut: the set is incomplete.
            if (result.ok()) result = Status::Error("");
        }
        return result;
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
            std::string why;
            if (!sql_.StatementResult(kStatementResultMs, &why)) {
                thread_.WriteLog("Failed to get data from database!");
                result = Status::Error(why);
            }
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

    TJobThread& thread_;
    std::string dbconn_;
    SqlSession sql_;
    bool connected_ = false;
    vdi::ClientVirtualDeviceSet* deviceSet_ = nullptr;
    vdi::ClientVirtualDevice* device_ = nullptr;
};

}  // namespace

std::unique_ptr<DataChannel> MakeDeviceChannel(TJobThread& thread, const std::string& dbconn) {
    return std::make_unique<DeviceChannel>(thread, dbconn);
}

}  // namespace quendel::agent
