#include "agent/run/Progress.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "agent/run/RunContext.h"
#include "core/Wait.h"
#include "sqlclient/SqlClient.h"

namespace quendel::agent {

namespace {
constexpr int64_t kProgressIntervalMs = 2000;
constexpr int kSizeQueryTimeoutMs = 10000;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr uint64_t kPageBytes = 8192;
}  // namespace

int ProgressPercent(uint64_t done, uint64_t expected) {
    if (expected == 0) return -1;
    const int percent =
        static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(expected));
    return percent > 99 ? 99 : percent;
}

namespace {

// "12.3 MiB/s" and the time left ("m:ss", rounded up; "unknown" before any data came).
void SpeedAndTimeLeft(uint64_t done, uint64_t expected, double seconds, double* rate,
                      std::string* left) {
    *rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    *left = "unknown";
    if (*rate > 0 && done < expected) {
        const long secondsLeft =
            static_cast<long>(std::ceil(static_cast<double>(expected - done) / *rate));
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld", secondsLeft / 60, secondsLeft % 60);
        *left = buffer;
    } else if (done >= expected) {
        *left = "0:00";
    }
}

}  // namespace

std::string ProgressLine(uint64_t done, uint64_t expected, double seconds) {
    double rate = 0;
    std::string left;
    SpeedAndTimeLeft(done, expected, seconds, &rate, &left);
    char text[160];
    if (expected == 0) {
        std::snprintf(text, sizeof text, "Progress : %.1f MiB, %.1f MiB/s", done / kMiB,
                      rate / kMiB);
    } else {
        std::snprintf(text, sizeof text,
                      "Progress : %d%% of %.1f MiB (%.1f MiB), %.1f MiB/s, about %s left",
                      ProgressPercent(done, expected), expected / kMiB, done / kMiB,
                      rate / kMiB, left.c_str());
    }
    return text;
}

std::string ProgressDetails(uint64_t done, uint64_t expected, double seconds) {
    double rate = 0;
    std::string left;
    SpeedAndTimeLeft(done, expected, seconds, &rate, &left);
    char text[160];
    if (expected == 0) {
        std::snprintf(text, sizeof text, "%.1f MiB, %.1f MiB/s", done / kMiB, rate / kMiB);
    } else {
        std::snprintf(text, sizeof text, "%.1f of %.1f MiB, %.1f MiB/s, about %s left",
                      done / kMiB, expected / kMiB, rate / kMiB, left.c_str());
    }
    return text;
}

uint64_t DatabaseSizeBytes(const std::string& connection, const std::string& database) {
    sql::SqlConnection conn;
    std::string quoted;
    for (char c : database) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    if (!conn.Open(connection, kSizeQueryTimeoutMs).ok()) return 0;
    conn.SetCommandTimeout(kSizeQueryTimeoutMs);
    const sql::SqlResult files = conn.Execute("select * from \"" + quoted + "\"..sysfiles");
    uint64_t bytes = 0;
    if (files.ok) {
        for (size_t i = 0; i < files.rows.size(); ++i) {
            bytes += std::strtoull(files.Text(i, "size").c_str(), nullptr, 10) * kPageBytes;
        }
    }
    return bytes;
}

ProgressWatch::ProgressWatch(ProgressView& thread, const std::atomic<uint64_t>& done,
                             uint64_t expected)
    : thread_(thread), done_(done), expected_(expected), watcher_([this] { Run(); }) {}

ProgressWatch::~ProgressWatch() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    watcher_.join();
}

void ProgressWatch::Run() {
    const auto start = std::chrono::steady_clock::now();
    const auto interval = std::chrono::milliseconds(ScaledMs(kProgressIntervalMs));
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, interval, [this] { return stop_; })) {
        const uint64_t done = done_.load();
        if (done == 0) continue;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        lock.unlock();
        thread_.ShowProgress(done, expected_, seconds);
        lock.lock();
    }
}

}  // namespace quendel::agent
