#pragma once
// A small pool of worker threads for the chunks of a format-2 set. Tasks run in the order they
// were given, on any worker; the caller waits on each task's future, in its own order.
// The destructor runs what is still queued, then joins the threads, so a task never outlives
// the pool (declare the pool after the data its tasks use).
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quendel {

class ChunkWorkers {
public:
    // threads 0: one per core.
    explicit ChunkWorkers(unsigned threads);
    ~ChunkWorkers();
    ChunkWorkers(const ChunkWorkers&) = delete;
    ChunkWorkers& operator=(const ChunkWorkers&) = delete;

    unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }
    std::future<void> Run(std::function<void()> task);

    // Worker threads a pool of 0 gets: the cores of the machine.
    static unsigned DefaultThreads();

private:
    void Loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> queue_;  // REQUIRES: mutex_ held
    bool stopping_ = false;                          // REQUIRES: mutex_ held
    std::vector<std::thread> threads_;
};

}  // namespace quendel
