/*
 * Backs up a database through a single virtual device. RunVdiBackup opens the destination,
 * connects to SQL Server, creates a device set named for the database and this moment, issues
 * BACKUP DATABASE to that device, waits for the server to configure the set, opens the device and
 * starts the set writer. TransferData then answers the device's commands, writing each block into
 * the media and updating thread.bytesTransferred as it goes. Only after the device set is closed
 * is the statement's own result read; the destination is finished when every step succeeded and
 * closed otherwise, and the database connection is dropped on every path.
 */
#include "agent/VdiBackup.h"

#include <algorithm>
#include <cstdio>

#include "agent/BackupDestination.h"
#include "agent/BackupEngine.h"
#include "agent/JobThread.h"
#include "agent/SqlSession.h"
#include "backupset/MyMedia.h"
#include "jobstore/JobParam.h"
#include "core/System.h"
#include "core/Wait.h"
#include "sqlclient/Vdi.h"

namespace quendel::agent {

// Shared with the pipe route (BackupEngine.cpp).
void PrepareSetPath(TJobThread& thread);
bool BeginSetWriter(TJobThread& thread, MyMedia& media, BackupDestination& destination);

namespace {

// Base wait for the server to configure the device set; whatever ScaledMs makes of it, the wait
// used is at least the floor, e.g. a scaled 1500 ms becomes 3000 ms.
constexpr int64_t kConfigTimeoutMs = 30000;
// Scaled like every designed wait, but never so short that a busy server cannot answer.
constexpr int64_t kConfigTimeoutFloorMs = 3000;
// How long a finished transfer may take to report its statement's result.
constexpr int kStatementResultMs = 60000;

// The tick count is printed in decimal after the database name, e.g. database "Sales" at tick
// 123456 gives "Sales_123456" before BlanksToUnderscores.
std::string DeviceName(const std::string& database) {
    char tick[16];
    std::snprintf(tick, sizeof tick, "%u", TickCount());
    return BlanksToUnderscores(database + "_" + tick);
}

// HRESULTs are logged with %X, which needs an unsigned value.
unsigned Hex(vdi::HRESULT code) {
    return static_cast<unsigned>(code);
}

// Answers the device's commands until the server closes it; false when an error was noted.
bool TransferData(TJobThread& thread, vdi::ClientVirtualDevice* device, MyMedia& media,
                  uint64_t* bytes) {
    bool error = false;
    vdi::HRESULT last = vdi::VD_NOERROR;
    for (;;) {
        vdi::VDC_Command* command = nullptr;
        // Waits without limit; any result other than VD_NOERROR ends the loop, and the end of the
        // stream arrives this way as VD_E_CLOSE.
        last = device->GetCommand(vdi::INFINITE, &command);
        if (last != vdi::VD_NOERROR || error) break;
        uint32_t code = vdi::ERROR_SUCCESS;
        uint32_t transferred = 0;
        bool endLoop = false;
        switch (command->commandCode) {
            case vdi::VDC_Write:
                // A negative result from the media is a write failure: the server is answered with
                // ERROR_HANDLE_EOF and the loop ends after that answer.
                if (media.WriteData(command->buffer, command->size, false) < 0) {
                    error = true;
                    thread.WriteLog("Failed to write backup data!");
                    code = vdi::ERROR_HANDLE_EOF;
                    endLoop = true;
                } else {
                    transferred = command->size;
                }
                break;
            // Nothing to do for these; they are answered as successful with 0 bytes.
            case vdi::VDC_Flush:
            case vdi::VDC_ClearError:
                break;
            case vdi::VDC_Read:
                // A backup device is never read: refuse it rather than answer "no data".
                code = vdi::ERROR_NOT_SUPPORTED;
                break;
            default:
                code = vdi::ERROR_NOT_SUPPORTED;
                break;
        }
        // Every fetched command is completed, failed ones too, so the server is never left waiting
        // on an unanswered command.
        last = device->CompleteCommand(command, code, transferred, 0);
        if (last != vdi::VD_NOERROR) {
            thread.WriteLog("Completion Failed: x%X", Hex(last));
            break;
        }
        // Leaves before the count so a refused write adds no bytes.
        if (endLoop) break;
        *bytes += transferred;
        thread.bytesTransferred = *bytes;
        // Cancel is checked only between commands, after the current one has been answered.
        if (thread.Cancelled()) {
            error = true;
            thread.WriteLog("User terminate the backup!");
            break;
        }
    }
    // The closing call (last argument true) is made on every path, even after an error; its
    // failure is logged only when no error was noted yet, so one failure gives one line.
    if (media.WriteData(nullptr, 0, true) < 0 && !error) {
        error = true;
        thread.WriteLog("Failed to write backup data!");
    }
    // Only VD_E_CLOSE is a clean end; any other value, including the VD_NOERROR left after a
    // cancel or a refused write, is logged as unexpected and marks the run failed.
    if (last == vdi::VD_E_CLOSE) {
        thread.WriteLog("Successfully completed data transfer.");
    } else {
        thread.WriteLog("Unexpected termination: x%X", Hex(last));
        // The stream was cut: the set is incomplete.
        error = true;
    }
    return !error;
}

}  // namespace

bool RunVdiBackup(TJobThread& thread, const std::string& dbconn, bool localMachine) {
    SQLJOB_PARAM& job = thread.Job();
    PrepareSetPath(thread);
    BackupDestination destination(thread);
    // The destination is opened before any SQL work, so a failure here returns with no connection
    // or device to undo.
    if (!destination.Open(job.backupset, localMachine)) return false;

    bool error = false;
    uint64_t bytes = 0;
    thread.bytesTransferred = 0;
    SqlSession sql(thread);
    // Stays null when the connect or the instance creation fails, which the Release check below
    // relies on.
    vdi::ClientVirtualDeviceSet* deviceSet = nullptr;
    if (!sql.ConnectSql(dbconn)) {
        error = true;
    } else {
        deviceSet = vdi::ClientVirtualDeviceSet::CreateInstance();
        if (deviceSet == nullptr) {
            // The code logged is a fixed value, not the result of a call.
            thread.WriteLog("Could not create backup instacne : x%X", 0x80004005u);
            thread.WriteLog("Does Microsoft SQL Server run on this machine ?");
            error = true;
        }
    }
    if (!error) {
        // The name is built once and used for the device, the statement and OpenDevice, which must
        // all match.
        const std::string device = DeviceName(job.databasename);
        vdi::VDConfig config{};
        config.deviceCount = 1;
        vdi::HRESULT hr = deviceSet->CreateEx(nullptr, device.c_str(), &config);
        // Anything but a differential level gives a plain BACKUP DATABASE.
        const bool full = job.backuplevel != kDifferentialBackup;
        if (hr != vdi::VD_NOERROR) {
            thread.WriteLog("Failed to create backup device: x%X", Hex(hr));
            error = true;
        } else {
            std::string statement =
                "BACKUP DATABASE \"" + job.databasename + "\" TO VIRTUAL_DEVICE='" + device + "'";
            if (!full) statement += " WITH DIFFERENTIAL";
            thread.WriteLog("Excuting the backup command...");
            if (!sql.ExecuteSql(statement)) {
                error = true;
            } else {
                thread.WriteLog("ok");
                thread.WriteLog("Waiting the backup data....");
                // The statement is issued first; only then does the server configure the set,
                // which GetConfiguration waits for.
                hr = deviceSet->GetConfiguration(
                    static_cast<uint32_t>(
                        std::max(ScaledMs(kConfigTimeoutMs), kConfigTimeoutFloorMs)),
                    &config);
                if (hr != vdi::VD_NOERROR) {
                    thread.WriteLog("Getconfig fails: x%X", Hex(hr));
                    if (hr == vdi::VD_E_TIMEOUT) {
                        thread.WriteLog("Timed out. Was Microsoft SQLServer running?");
                    }
                    error = true;
                }
            }
            // Set only by a successful OpenDevice; TransferData runs only then.
            vdi::ClientVirtualDevice* vd = nullptr;
            if (!error) {
                thread.WriteLog("ok");
                thread.WriteLog("Openning backup device ...");
                hr = deviceSet->OpenDevice(device.c_str(), &vd);
                if (hr != vdi::VD_NOERROR) {
                    thread.WriteLog("OpenDevice fails: x%X", Hex(hr));
                    error = true;
                }
            }
            if (!error) {
                thread.WriteLog("OK");
                thread.ShowStatus("Sending data ......");
                MyMedia media;
                if (!BeginSetWriter(thread, media, destination)) {
                    error = true;
                    // Tells the server the device set is aborted, so the running statement does
                    // not wait on a device nobody serves.
                    deviceSet->SignalAbort();
                } else if (!TransferData(thread, vd, media, &bytes)) {
                    error = true;
                }
            }
        }
        // Reached once the device set exists, whatever failed after its creation, so the device
        // set is always closed before Release.
        deviceSet->Close();
        if (!error) {
            // The server's own word on the backup: a statement that failed after the transfer
            // leaves a set that cannot be trusted.
            std::string why;
            // Asked only when the transfer succeeded; a statement that failed at the server fails
            // the run even though all data arrived.
            if (!sql.StatementResult(kStatementResultMs, &why)) {
                thread.WriteLog("Failed to get data from database!");
                if (!why.empty()) thread.WriteLog("%s", why.c_str());
                error = true;
            }
        }
    }
    if (deviceSet != nullptr) deviceSet->Release();
    // A failed run only closes the destination; a successful one must also finish it, and a failed
    // finish fails the run.
    if (error) {
        destination.Close();
    } else if (!destination.Finish()) {
        error = true;
    }
    thread.ShowStatus("Disconnecting from database ......");
    // Reached on every path, including a failed connect.
    sql.DisconnectSql();
    thread.ShowStatus("ok");

    if (error) return false;
    // The byte count is logged and reported only for a successful run.
    thread.WriteLog("Bytes : %llu", static_cast<unsigned long long>(bytes));
    thread.AddReport("Bytes : %llu", static_cast<unsigned long long>(bytes));
    return true;
}

}  // namespace quendel::agent
