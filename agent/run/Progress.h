#pragma once
// Progress of a long transfer: while an engine runs, a watcher shows at most every few seconds
// (2 s, scaled like every designed wait) how many bytes have passed, the share of the expected
// size, the speed and the time left. The lines go to the window (or standard output when
// headless) only, never into the run log.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace quendel::agent {

class ProgressView;

// "Progress : 45% of 200.0 MiB (90.0 MiB), 12.3 MiB/s, about 0:09 left"; without an expected
// size (0) "Progress : 90.0 MiB, 12.3 MiB/s". The share stays below 100% until the end: the
// expected size is an estimate.
std::string ProgressLine(uint64_t done, uint64_t expected, double seconds);
// The window's line under its bar, which shows the share: "90.0 of 200.0 MiB, 12.3 MiB/s, about
// 0:09 left"; without an expected size "90.0 MiB, 12.3 MiB/s".
std::string ProgressDetails(uint64_t done, uint64_t expected, double seconds);
// The share of the expected size in percent, 0-99 until the end; -1 without an expected size.
int ProgressPercent(uint64_t done, uint64_t expected);

// The size of a database's files on SQL Server (what a backup reads), 0 when it cannot be had.
uint64_t DatabaseSizeBytes(const std::string& connection, const std::string& database);

// Shows progress lines from its own thread between construction and destruction. `done` is the
// engine's running count and must outlive the watch.
class ProgressWatch {
public:
    ProgressWatch(ProgressView& view, const std::atomic<uint64_t>& done, uint64_t expected);
    ~ProgressWatch();
    ProgressWatch(const ProgressWatch&) = delete;
    ProgressWatch& operator=(const ProgressWatch&) = delete;

private:
    void Run();
    ProgressView& thread_;
    const std::atomic<uint64_t>& done_;
    uint64_t expected_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // REQUIRES: mutex_
    std::thread watcher_;
};

}  // namespace quendel::agent
