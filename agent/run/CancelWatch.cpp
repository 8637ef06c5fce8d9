#include "agent/run/CancelWatch.h"

#include <chrono>

#include "agent/run/RunContext.h"

namespace quendel::agent {
namespace {

// How often the watch looks at the job's cancel flag.
constexpr auto kWatchInterval = std::chrono::milliseconds(200);

}  // namespace

CancelWatch::CancelWatch(const CancelFlag& thread, std::function<void()> onCancel) {
    watcher_ = std::thread([this, &thread, onCancel = std::move(onCancel)] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (thread.Cancelled()) {
                onCancel();
                return;
            }
            changed_.wait_for(lock, kWatchInterval);
        }
    });
}

CancelWatch::~CancelWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

}  // namespace quendel::agent
