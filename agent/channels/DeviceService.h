#pragma once
// What the backup channel and the restore feeder share on the virtual-device route: waiting for
// SQL Server to open the device set, and answering the device's commands.
#include <cstdint>
#include <functional>

#include "sqlclient/Vdi.h"

namespace quendel::agent {

// The designed wait for SQL Server to take up the device set (GetConfiguration), scaled, but
// never so short that a busy server cannot answer.
constexpr int64_t kDeviceConfigTimeoutMs = 30000;
constexpr int64_t kDeviceConfigTimeoutFloorMs = 3000;

// GetConfiguration within the designed time, asked in short slices so that stop() (the
// statement ended without opening the device, or the job was cancelled) ends the wait at once:
// then VD_E_ABORT.
vdi::HRESULT AwaitDeviceServer(vdi::ClientVirtualDeviceSet* set, vdi::VDConfig* config,
                               const std::function<bool()>& stop);

// Serves one data command: fills *transferred and answers the completion code; *last true when
// no further command should be served after this one.
using DeviceData =
    std::function<uint32_t(vdi::VDC_Command* command, uint32_t* transferred, bool* last)>;

// Answers commands until GetCommand or CompleteCommand fails, or onData says last. Commands of
// kind dataCommand go to onData; flush and clear-error complete at once; the other direction
// of data completes with otherCode; anything else is not supported. Returns the last result
// (VD_E_CLOSE when the server ended the device); *completionFailed tells a refused completion.
// With stop, commands are awaited in short slices and stop() true (the job was cancelled) ends
// the wait: then VD_E_ABORT, even when the server no longer sends anything.
vdi::HRESULT ServeDevice(vdi::ClientVirtualDevice* device, uint32_t dataCommand,
                         uint32_t otherCode, const DeviceData& onData,
                         bool* completionFailed = nullptr,
                         const std::function<bool()>& stop = nullptr);

}  // namespace quendel::agent
