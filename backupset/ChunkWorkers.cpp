/*
 * A fixed pool of threads that run queued tasks: Run wraps each task in a packaged_task, queues it
 * under the mutex and wakes one worker, and that worker's Loop takes tasks from the front. The
 * destructor raises stopping_ and wakes every worker; each one keeps running tasks until the queue
 * is empty, then returns and is joined.
 */
#include "backupset/ChunkWorkers.h"

#include <algorithm>

namespace quendel {

unsigned ChunkWorkers::DefaultThreads() {
    // hardware_concurrency may report 0 when it cannot tell, and the clamp turns that into 1; it
    // also caps large machines at 64 threads.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 64u);
}

ChunkWorkers::ChunkWorkers(unsigned threads) {
    unsigned count = threads == 0 ? DefaultThreads() : threads;
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Loop(); });
}

ChunkWorkers::~ChunkWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

std::future<void> ChunkWorkers::Run(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(packaged));
    }
    wake_.notify_one();
    return done;
}

void ChunkWorkers::Loop() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and nothing left to run
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

}  // namespace quendel
