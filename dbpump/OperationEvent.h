#pragma once
// An auto-reset event: set by a worker thread when its statement has ended, taken by the thread
// that waits for it. The waiter wakes as soon as the event is set.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/Wait.h"

namespace quendel::dbpump {

class OperationEvent {
public:
    void Set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            signalled_ = true;
        }
        changed_.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = false;
    }
    // Waits up to the designed time (scaled) for the event; true when it came (and resets it).
    bool Wait(int64_t designedMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool came = changed_.wait_for(lock, std::chrono::milliseconds(ScaledMs(designedMs)),
                                      [this] { return signalled_; });
        signalled_ = false;
        return came;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;  // REQUIRES: mutex_ held
};

}  // namespace quendel::dbpump
