#include "agent/engine/RestoreFeeder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "agent/channels/DeviceService.h"
#include "core/Io.h"
#include "core/Wait.h"
#include "sqlclient/Pipe.h"
#include "sqlclient/Vdi.h"

namespace quendel::agent {

namespace {
constexpr int64_t kEngineConnectMs = 30000;
// How often a wait for the feeder's state looks at what else may end it (a statement's answer,
// a cancel); a change of the state itself wakes the wait at once.
constexpr auto kStopCheck = std::chrono::milliseconds(5);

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
    thread_ = std::thread([this] { Execute(); });
}

TApiRestoreThread::~TApiRestoreThread() {
    Join();
}

void TApiRestoreThread::Join() {
    if (thread_.joinable()) thread_.join();
}

int TApiRestoreThread::FeederState() {
    std::lock_guard lock(mutex_);
    return state_;
}

void TApiRestoreThread::EngineConnected() {
    std::lock_guard lock(mutex_);
    engineConnected_ = true;
    connected_.notify_all();
}

void TApiRestoreThread::SetState(int state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    stateChanged_.notify_all();
}

int TApiRestoreThread::WaitForState(int state, const std::function<bool()>& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const int now = state_;
        if (now >= state) return now;
        if (!stop) {
            stateChanged_.wait(lock, [&] { return state_ >= state; });
            continue;
        }
        lock.unlock();
        const bool stopped = stop();
        lock.lock();
        if (stopped) return now;
        stateChanged_.wait_for(lock, kStopCheck, [&] { return state_ >= state; });
    }
}

void TApiRestoreThread::Abort() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    if (set_ != nullptr) set_->SignalAbort();
    connected_.notify_all();
}

void TApiRestoreThread::Execute() {
    vdi::ClientVirtualDeviceSet* set = vdi::ClientVirtualDeviceSet::CreateInstance();
    if (set == nullptr) {
        SetState(kGaveUp);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        set_ = set;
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
        SetState(kDeviceWaiting);
        hr = AwaitDeviceServer(set, &config, [this] {
            std::lock_guard lock(mutex_);
            return aborted_;
        });
        vdi::ClientVirtualDevice* device = nullptr;
        if (hr != vdi::VD_NOERROR) {
            status_(Hex("Getconfig fails", hr));
            if (hr == vdi::VD_E_TIMEOUT) status_("Timed out. Was Microsoft SQLServer running?");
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
            Status created = pipes::CreatePipe(pipeName_, &pipePath);
            if (created.ok()) {
                pipePath_ = pipePath;
                // The read end is open before the engine hears the pipe is ready, so that its
                // open for writing finds a reader.
                (void)pipes::OpenPipeReadEnd(pipePath, &fd);
                SetState(kReady);
                std::unique_lock lock(mutex_);
                if (fd >= 0 && !connected_.wait_for(
                                   lock, std::chrono::milliseconds(ScaledMs(kEngineConnectMs)),
                                   [this] { return engineConnected_ || aborted_; })) {
                    pipes::ClosePipe(fd);
                    fd = -1;
                }
            } else {
                status_(created.message());
                SetState(kReady);
            }
            // Reads larger than the designed staging buffer go straight into the device's; a
            // short read (the engine closed the pipe early) answers "end of file".
            ServeDevice(device, vdi::VDC_Read, vdi::ERROR_SUCCESS,
                        [fd](vdi::VDC_Command* command, uint32_t* transferred, bool*) {
                            ssize_t n = fd >= 0 ? ReadFull(fd, command->buffer, command->size)
                                                : -1;
                            *transferred = n > 0 ? static_cast<uint32_t>(n) : 0;
                            return *transferred == command->size ? vdi::ERROR_SUCCESS
                                                                 : vdi::ERROR_HANDLE_EOF;
                        });
        }
    }
    {
        std::lock_guard lock(mutex_);
        set_ = nullptr;
    }
    set->Close();
    set->Release();
    pipes::ClosePipe(fd);
    if (!pipePath.empty()) pipes::RemovePipe(pipePath);
}

}  // namespace quendel::agent
