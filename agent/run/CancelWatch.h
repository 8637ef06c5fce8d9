#pragma once
// Runs an action once, on a thread of its own, as soon as the job is cancelled while the object
// lives: for calls that block where the job thread cannot look at its cancel flag (a storage
// server or SQL Server that stopped answering). Destroying the object stops the watch.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quendel::agent {

class CancelFlag;

class CancelWatch {
public:
    CancelWatch(const CancelFlag& cancel, std::function<void()> onCancel);
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::thread watcher_;
};

}  // namespace quendel::agent
