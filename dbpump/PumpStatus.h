#pragma once
// The library's last-error text and the caller's status callback, shared by every operation and
// worker thread of the process.
#include <array>
#include <atomic>
#include <mutex>
#include <string>

namespace quendel::dbpump {

using StatusCallback = int (*)(const char* text, int context);

class PumpStatus {
public:
    // Replaces the callback (nullptr: none) and the value handed back to it.
    void SetCallback(StatusCallback callback, int context);
    void SetLastError(const std::string& text);
    // A failed statement attempt: becomes the last error and goes to the callback, which is
    // called on the calling thread, outside any lock of the library.
    void ReportFailure(const std::string& text);
    // The last-error text, owned by this object and never null. It stays valid and unchanged
    // through the next failures: each new text takes another of a few slots, so a caller that
    // reads it while another thread fails never sees freed memory.
    const char* LastError() const;
    // Failed statement attempts reported so far.
    int Failures() const { return failures_.load(); }

    // The caller gave the running operation up: no further statement attempts, no pauses.
    // Cleared when the next operation starts.
    void Cancel() { cancelled_.store(true); }
    // Cancel, and the user gave the job up: a statement still running is not waited for long.
    void Abort() {
        aborted_.store(true);
        cancelled_.store(true);
    }
    void ClearCancel() {
        cancelled_.store(false);
        aborted_.store(false);
    }
    bool Cancelled() const { return cancelled_.load(); }
    bool Aborted() const { return aborted_.load(); }

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> aborted_{false};
    std::atomic<int> failures_{0};
    static constexpr size_t kSlots = 8;
    mutable std::mutex mutex_;
    std::array<std::string, kSlots> texts_;
    size_t current_ = 0;
    StatusCallback callback_ = nullptr;
    int context_ = 0;
};

}  // namespace quendel::dbpump
