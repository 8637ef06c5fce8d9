#pragma once
// The virtual device set: the client side of a backup device that the SQL Server stand-in writes
// to (BACKUP ... TO VIRTUAL_DEVICE='NAME') or reads from (RESTORE ... FROM VIRTUAL_DEVICE='NAME').
//
// The client owns the set: CreateEx makes the Unix socket <pipe dir>/vdi/NAME; the server connects
// to it when the statement runs and sends commands (write with data, read with a size, flush, clear
// error, then close). The calls and result codes are those of the Windows interface:
//
//   ClientVirtualDeviceSet* set = ClientVirtualDeviceSet::CreateInstance();
//   VDConfig config{}; config.deviceCount = 1;
//   set->CreateEx(nullptr, "dev1", &config);
//   conn.ExecuteAsync("BACKUP DATABASE \"x\" TO VIRTUAL_DEVICE='dev1'");
//   set->GetConfiguration(30000, &config);          // VD_E_TIMEOUT when no server comes
//   ClientVirtualDevice* device; set->OpenDevice("dev1", &device);
//   for (;;) {
//       VDC_Command* cmd;
//       HRESULT hr = device->GetCommand(INFINITE, &cmd);   // VD_E_CLOSE at the end
//       if (hr != VD_NOERROR) break;
//       ... cmd->commandCode / size / buffer ...
//       device->CompleteCommand(cmd, 0, bytes, 0);
//   }
//   set->Close(); set->Release();
//
// Timeouts are taken as given (not scaled). One thread drives one device; Close may be called from
// any thread (it wakes a waiting GetCommand with VD_E_ABORT).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Status.h"

namespace quendel::vdi {

using HRESULT = int32_t;

constexpr HRESULT VD_NOERROR = 0;  // success (NOERROR on Windows)
constexpr HRESULT VD_E_NOTSUPPORTED = static_cast<HRESULT>(0x80770001u);
constexpr HRESULT VD_E_MEMORY = static_cast<HRESULT>(0x80770002u);
constexpr HRESULT VD_E_TIMEOUT = static_cast<HRESULT>(0x80770003u);
constexpr HRESULT VD_E_PROTOCOL = static_cast<HRESULT>(0x80770004u);
constexpr HRESULT VD_E_ABORT = static_cast<HRESULT>(0x80770005u);
constexpr HRESULT VD_E_INVALID = static_cast<HRESULT>(0x80770009u);
constexpr HRESULT VD_E_CLOSE = static_cast<HRESULT>(0x8077000Eu);
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// Completion codes the client gives (Windows error numbers).
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;

enum VDCommandCode : uint32_t {
    VDC_Read = 1,
    VDC_Write = 2,
    VDC_Flush = 3,
    VDC_ClearError = 12,
};

struct VDConfig {
    uint32_t deviceCount = 0;
    uint32_t features = 0;
    uint32_t prefixZoneSize = 0;
    uint32_t alignment = 0;
    uint32_t softFileMarkBlockSize = 0;
    uint32_t EOMWarningSize = 0;
    uint32_t serverTimeOut = 0;
    uint32_t blockSize = 0;
    uint32_t maxIODepth = 0;
    uint32_t maxTransferSize = 0;
    uint32_t bufferAreaSize = 0;
};

struct VDC_Command {
    uint32_t commandCode = 0;
    uint32_t size = 0;         // write: bytes in buffer; read: bytes wanted
    uint64_t position = 0;
    uint8_t* buffer = nullptr; // valid until CompleteCommand
};

class ClientVirtualDeviceSet;

class ClientVirtualDevice {
public:
    // Waits up to timeoutMs (INFINITE: no limit) for the server's next command. VD_E_CLOSE when
    // the server has finished, VD_E_ABORT when it went away or the set was closed, VD_E_TIMEOUT.
    HRESULT GetCommand(uint32_t timeoutMs, VDC_Command** command);
    // Answers the command: completion code (0 = done, 38 = end of data, ...), bytes transferred
    // (for a read: the bytes placed in the command's buffer) and position (unused).
    HRESULT CompleteCommand(VDC_Command* command, uint32_t completionCode,
                            uint32_t bytesTransferred, uint64_t position);

private:
    friend class ClientVirtualDeviceSet;
    explicit ClientVirtualDevice(ClientVirtualDeviceSet* set) : set_(set) {}
    ClientVirtualDeviceSet* set_;
    VDC_Command command_;
    std::vector<uint8_t> buffer_;
    bool pending_ = false;
    bool closed_ = false;
};

class ClientVirtualDeviceSet {
public:
    // The in-process object (CoCreateInstance's counterpart); free it with Release().
    static ClientVirtualDeviceSet* CreateInstance();
    ClientVirtualDeviceSet();
    ~ClientVirtualDeviceSet();
    ClientVirtualDeviceSet(const ClientVirtualDeviceSet&) = delete;
    ClientVirtualDeviceSet& operator=(const ClientVirtualDeviceSet&) = delete;

    // Creates the device set NAME (instance name: null or empty for the default instance).
    // config->deviceCount must be 1. VD_E_INVALID for a bad name, an error HRESULT
    // (0x8007xxxx from errno) when the socket cannot be made.
    HRESULT CreateEx(const char* instanceName, const char* deviceName, const VDConfig* config);
    HRESULT CreateEx(const wchar_t* instanceName, const wchar_t* deviceName, const VDConfig* config);
    // Waits up to timeoutMs for the server to open the set; fills in the server's configuration
    // (maxTransferSize = the server's transfer size). VD_E_TIMEOUT when no server came.
    HRESULT GetConfiguration(uint32_t timeoutMs, VDConfig* config);
    // The device of the set (the name given to CreateEx). Owned by the set.
    HRESULT OpenDevice(const char* deviceName, ClientVirtualDevice** device);
    HRESULT OpenDevice(const wchar_t* deviceName, ClientVirtualDevice** device);
    // Aborts the transfer: the server sees the device fail.
    HRESULT SignalAbort();
    // Closes the set and removes its socket; a device obtained from it is no longer usable.
    HRESULT Close();
    // Close() and free an object made by CreateInstance.
    void Release();

    // The socket path of a device name (for diagnostics and tests).
    static Status SocketPath(const std::string& deviceName, std::string* path);

private:
    friend class ClientVirtualDevice;
    std::mutex mutex_;
    std::string name_;
    std::string socketPath_;
    int listenFd_ = -1;
    int connFd_ = -1;
    int wakeFds_[2] = {-1, -1};  // self-pipe: Close/SignalAbort wake a blocked wait
    VDConfig serverConfig_;
    bool configured_ = false;
    bool aborted_ = false;
    std::unique_ptr<ClientVirtualDevice> device_;
};

// Converts a device name given as UTF-16/32 wide text to UTF-8.
std::string WideToUtf8(const wchar_t* text);

}  // namespace quendel::vdi
