#include "agent/channels/DeviceService.h"

#include <algorithm>

#include "core/Wait.h"

namespace quendel::agent {

namespace {
constexpr int64_t kConfigSliceMs = 200;
}

vdi::HRESULT AwaitDeviceServer(vdi::ClientVirtualDeviceSet* set, vdi::VDConfig* config,
                               const std::function<bool()>& stop) {
    const int64_t total = std::max(ScaledMs(kDeviceConfigTimeoutMs), kDeviceConfigTimeoutFloorMs);
    for (int64_t waited = 0;;) {
        const int64_t slice = std::min(kConfigSliceMs, total - waited);
        vdi::HRESULT hr = set->GetConfiguration(static_cast<uint32_t>(slice), config);
        waited += slice;
        if (hr != vdi::VD_E_TIMEOUT || waited >= total) return hr;
        if (stop && stop()) return vdi::VD_E_ABORT;
    }
}

vdi::HRESULT ServeDevice(vdi::ClientVirtualDevice* device, uint32_t dataCommand,
                         uint32_t otherCode, const DeviceData& onData, bool* completionFailed,
                         const std::function<bool()>& stop) {
    if (completionFailed != nullptr) *completionFailed = false;
    const uint32_t otherCommand = dataCommand == vdi::VDC_Read ? vdi::VDC_Write : vdi::VDC_Read;
    for (;;) {
        vdi::VDC_Command* command = nullptr;
        vdi::HRESULT hr = device->GetCommand(stop ? kConfigSliceMs : vdi::INFINITE, &command);
        if (hr == vdi::VD_E_TIMEOUT && stop) {
            if (stop()) return vdi::VD_E_ABORT;
            continue;
        }
        if (hr != vdi::VD_NOERROR) return hr;
        uint32_t code = vdi::ERROR_SUCCESS;
        uint32_t transferred = 0;
        bool last = false;
        if (command->commandCode == dataCommand) {
            code = onData(command, &transferred, &last);
        } else if (command->commandCode == otherCommand) {
            code = otherCode;
        } else if (command->commandCode != vdi::VDC_Flush &&
                   command->commandCode != vdi::VDC_ClearError) {
            code = vdi::ERROR_NOT_SUPPORTED;
        }
        hr = device->CompleteCommand(command, code, transferred, 0);
        if (hr != vdi::VD_NOERROR) {
            if (completionFailed != nullptr) *completionFailed = true;
            return hr;
        }
        if (last) return hr;
    }
}

}  // namespace quendel::agent
