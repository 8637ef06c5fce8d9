#pragma once
// An auto-reset event: set by a worker thread when its statement has ended, taken by the thread
// that waits for it. The waiter wakes as soon as the event is set.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

    // Waits for the event up to the designed time or, once aborted() answers true (before or
    // during the wait), up to the designed grace from then on; true when it came (and resets
    // it). aborted() is asked every 50 ms.
    bool WaitUnlessAborted(int64_t designedMs, int64_t graceDesignedMs,
                           const std::function<bool()>& aborted) {
        using Clock = std::chrono::steady_clock;
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ScaledMs(designedMs));
        bool graceStarted = false;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!graceStarted && aborted()) {
                graceStarted = true;
                deadline = std::min(
                    deadline, Clock::now() + std::chrono::milliseconds(ScaledMs(graceDesignedMs)));
            }
            const Clock::time_point slice =
                std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
            if (changed_.wait_until(lock, slice, [this] { return signalled_; })) {
                signalled_ = false;
                return true;
            }
            if (Clock::now() >= deadline) return false;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;  // REQUIRES: mutex_ held
};

}  // namespace quendel::dbpump
