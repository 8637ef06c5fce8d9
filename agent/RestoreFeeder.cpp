/*
 * Feeds a SQL Server restore through a virtual device. The constructor starts a background thread
 * that creates the device set, waits for the engine to collect its configuration and opens the
 * device and a named pipe. It then answers the engine's commands, serving reads from the pipe,
 * until the device stops giving commands. Progress goes out through a mutex-guarded state that
 * WaitForState polls, and the thread waits on a condition variable for EngineConnected before it
 * reads the pipe. Status lines go to the callback as each step succeeds or fails, and the
 * destructor joins, so it blocks until the command loop ends.
 */
#include "agent/RestoreFeeder.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/Wait.h"
#include "sqlclient/Pipe.h"
#include "sqlclient/Vdi.h"

namespace quendel::agent {

namespace {
constexpr uint32_t kConfigTimeoutMs = 30000;
constexpr int64_t kEngineConnectMs = 30000;
constexpr int64_t kStatePollMs = 1000;

// Formats a status line as the text, a colon and the code in uppercase hex, e.g. code 0x1F gives
// "text: x1F".
std::string Hex(const char* text, vdi::HRESULT code) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%s: x%X", text, static_cast<unsigned>(code));
    return buffer;
}
}  // namespace

TApiRestoreThread::TApiRestoreThread(std::string deviceName, std::string pipeName,
                                     StatusCallback status)
    : deviceName_(std::move(deviceName)),
      pipeName_(std::move(pipeName)),
      status_(std::move(status)) {
    // The thread starts in the body, after the initialiser list has set every member Execute
    // reads; Execute runs on it for the object's life.
    thread_ = std::thread([this] { Execute(); });
}

TApiRestoreThread::~TApiRestoreThread() {
    Join();
}

// May be called more than once: a joined thread is no longer joinable, so the destructor's call
// after an explicit Join does nothing.
void TApiRestoreThread::Join() {
    if (thread_.joinable()) thread_.join();
}

int TApiRestoreThread::FeederState() {
    std::lock_guard lock(mutex_);
    return state_;
}

// The flag is set under the mutex before the notify, so the predicate in Execute's wait_for sees
// it even when the notify comes before the wait begins.
void TApiRestoreThread::EngineConnected() {
    std::lock_guard lock(mutex_);
    engineConnected_ = true;
    connected_.notify_all();
}

void TApiRestoreThread::SetState(int state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

// Returns the first state seen that is at least the one asked for, which may be a later one; it
// has no other way out, so the feeder must reach such a state.
int TApiRestoreThread::WaitForState(int state) {
    for (;;) {
        int now = FeederState();
        if (now >= state) return now;
        // The designed poll is once a second; the state is also looked at in between.
        WaitFor(
            kStatePollMs, [&] { return FeederState() >= state; }, 5);
    }
}

void TApiRestoreThread::Execute() {
    vdi::ClientVirtualDeviceSet* set = vdi::ClientVirtualDeviceSet::CreateInstance();
    if (set == nullptr) {
        SetState(kGaveUp);
        return;
    }
    vdi::VDConfig config{};
    config.deviceCount = 1;
    int fd = -1;
    std::string pipePath;
    vdi::HRESULT hr = set->CreateEx(nullptr, deviceName_.c_str(), &config);
    if (hr != vdi::VD_NOERROR) {
        status_(Hex("Failed to create restore device", hr));
        SetState(kGaveUp);
    } else {
        // Set before GetConfiguration, which blocks until the engine takes the configuration or
        // the timeout passes.
        SetState(kDeviceWaiting);
        hr = set->GetConfiguration(
            static_cast<uint32_t>(std::max<int64_t>(ScaledMs(kConfigTimeoutMs), 3000)), &config);
        vdi::ClientVirtualDevice* device = nullptr;
        if (hr != vdi::VD_NOERROR) {
            status_(Hex("Getconfig fails", hr));
            if (hr == vdi::VD_E_TIMEOUT) status_("Timed out. Was Microsoft SQLServer running?");
            // A failed configuration still reports kReady, so a caller waiting for kReady wakes;
            // device stays null and the command loop is skipped.
            SetState(kReady);
        } else {
            status_("ok");
            status_("Openning restore device ...");
            hr = set->OpenDevice(deviceName_.c_str(), &device);
            if (hr != vdi::VD_NOERROR) {
                status_(Hex("OpenDevice fails", hr));
                device = nullptr;
                SetState(kReady);
            }
        }
        if (device != nullptr) {
            status_("ok");
            std::string error;
            if (pipes::CreatePipe(pipeName_, &pipePath, &error)) {
                // Stored before SetState(kReady), and both sides of the state go through the
                // mutex, so a caller that has seen kReady also sees the path.
                pipePath_ = pipePath;
                // The read end is open before the engine hears the pipe is ready, so that its
                // open for writing finds a reader.
                fd = pipes::OpenPipeReadEnd(pipePath, &error);
                SetState(kReady);
                std::unique_lock lock(mutex_);
                // The wait runs only when the read end opened; if EngineConnected does not come in
                // time the pipe is closed and fd becomes -1, so each later read command completes
                // with end of file instead of blocking.
                if (fd >= 0 && !connected_.wait_for(
                                   lock, std::chrono::milliseconds(ScaledMs(kEngineConnectMs)),
                                   [this] { return engineConnected_; })) {
                    pipes::ClosePipe(fd);
                    fd = -1;
                }
            } else {
                status_(error);
                SetState(kReady);
            }
            std::vector<uint8_t> staging(102400);
            for (;;) {
                vdi::VDC_Command* command = nullptr;
                // The loop ends only when GetCommand or CompleteCommand reports an error; it has
                // no timeout of its own.
                if (device->GetCommand(vdi::INFINITE, &command) != vdi::VD_NOERROR) break;
                uint32_t code = vdi::ERROR_SUCCESS;
                uint32_t transferred = 0;
                switch (command->commandCode) {
                    case vdi::VDC_Read: {
                        // Reads larger than the staging buffer go straight into the device's.
                        ssize_t n =
                            fd >= 0 ? pipes::ReadFull(fd, command->buffer, command->size) : -1;
                        // A short or failed read reports the bytes actually got with EOF, e.g.
                        // 3000 of a 4096-byte request completes as 3000 and ERROR_HANDLE_EOF.
                        transferred = n > 0 ? static_cast<uint32_t>(n) : 0;
                        code = transferred == command->size ? vdi::ERROR_SUCCESS
                                                            : vdi::ERROR_HANDLE_EOF;
                        break;
                    }
                    // These are acknowledged as successful with nothing transferred.
                    case vdi::VDC_Write:
                    case vdi::VDC_Flush:
                    case vdi::VDC_ClearError:
                        break;
                    default:
                        code = vdi::ERROR_NOT_SUPPORTED;
                        break;
                }
                if (device->CompleteCommand(command, code, transferred, 0) != vdi::VD_NOERROR) {
                    break;
                }
            }
        }
    }
    // Cleanup runs after every outcome of CreateEx: the device set goes first, then the read end,
    // then the pipe itself when one was created.
    set->Close();
    set->Release();
    pipes::ClosePipe(fd);
    if (!pipePath.empty()) pipes::RemovePipe(pipePath);
}

}  // namespace quendel::agent
