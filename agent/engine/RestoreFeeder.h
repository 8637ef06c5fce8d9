#pragma once
// TApiRestoreThread: serves SQL Server's virtual restore device from a pipe that the restore
// engine writes the plain backup data into. One feeder per file set.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sqlclient/Vdi.h"

namespace quendel::agent {

class TApiRestoreThread {
public:
    enum State {
        kStarting = 0,
        kDeviceWaiting = 1,  // device created, waiting for SQL Server
        kReady = 2,          // pipe ready, or failed after the device was created
        kGaveUp = 3,         // failed before the device existed
    };
    using StatusCallback = std::function<void(const std::string&)>;

    // Starts running at once.
    TApiRestoreThread(std::string deviceName, std::string pipeName, StatusCallback status);
    // Waits for the thread to end.
    ~TApiRestoreThread();

    int FeederState();
    // Waits until the state is at least `state` (or kGaveUp), woken by the change, or until
    // stop() answers true (looked at every few milliseconds); returns the state then.
    int WaitForState(int state, const std::function<bool()>& stop = {});
    // Gives the device up: a wait for SQL Server or for the engine ends, the device set is
    // aborted (SQL Server's statement fails), and the thread ends.
    void Abort();
    // The FIFO path the engine opens for writing (valid once the state is kReady).
    const std::string& PipePath() const { return pipePath_; }
    // The engine has opened the pipe for writing. The feeder serves no device read before (a
    // pipe without a writer reads as ended) and waits for it as long as the designed pipe
    // time-out; after it, reads wait for the data however long it takes (a password typed, a
    // key derived, a download).
    void EngineConnected();
    void Join();

private:
    void Execute();
    void SetState(int state);

    std::string deviceName_;
    std::string pipeName_;
    std::string pipePath_;
    StatusCallback status_;
    std::mutex mutex_;
    std::condition_variable connected_;
    std::condition_variable stateChanged_;
    bool engineConnected_ = false;  // REQUIRES: mutex_ held
    bool aborted_ = false;          // REQUIRES: mutex_ held
    vdi::ClientVirtualDeviceSet* set_ = nullptr;  // REQUIRES: mutex_ held
    int state_ = kStarting;  // REQUIRES: mutex_ held
    std::thread thread_;
};

}  // namespace quendel::agent
