/*
 * Keeps a process-wide ring of ten text slots and forwards each logged text to an attached main
 * queue as a Log event carrying slot, level and text. One hub lock guards the ring pointer and the
 * target queue. LogStart creates the ring, LogAttach and LogDetach set or clear the target, and
 * LogShutdown deletes the ring so later LogLine calls do nothing. MainQueue is a locked deque:
 * Post wakes one waiter, Take waits with a timeout, and TryTake never blocks.
 */
#include "depot/server/LogHub.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace quendel {

int TLogQueue::Put(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    int slot = next_;
    slots_[slot] = text;
    // After slot 9 comes 0 again, so the eleventh Put overwrites the first text.
    next_ = (next_ + 1) % 10;
    return slot;
}

std::string TLogQueue::Read(int slot) {
    std::lock_guard<std::mutex> guard(lock_);
    // A slot outside 0..9 reads as an empty text.
    if (slot < 0 || slot > 9) return {};
    return slots_[slot];
}

void MainQueue::Post(MainEvent event) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(std::move(event));
    }
    cv_.notify_one();
}

bool MainQueue::Take(MainEvent* event, int timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate form ignores spurious wake-ups; false comes only when the deque is still empty
    // at the timeout.
    if (!cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !events_.empty(); }))
        return false;
    *event = std::move(events_.front());
    events_.pop_front();
    return true;
}

bool MainQueue::TryTake(MainEvent* event) {
    std::lock_guard<std::mutex> guard(lock_);
    if (events_.empty()) return false;
    *event = std::move(events_.front());
    events_.pop_front();
    return true;
}

namespace {
std::mutex g_hubLock;
TLogQueue* g_queue = nullptr;
MainQueue* g_window = nullptr;
}  // namespace

void LogStart() {
    std::lock_guard<std::mutex> guard(g_hubLock);
    if (!g_queue) g_queue = new TLogQueue;
}

void LogAttach(MainQueue* queue) {
    std::lock_guard<std::mutex> guard(g_hubLock);
    g_window = queue;
}

void LogDetach() {
    std::lock_guard<std::mutex> guard(g_hubLock);
    g_window = nullptr;
}

void LogShutdown() {
    std::lock_guard<std::mutex> guard(g_hubLock);
    g_window = nullptr;
    delete g_queue;
    g_queue = nullptr;
}

std::string LogReadSlot(int slot) {
    std::lock_guard<std::mutex> guard(g_hubLock);
    return g_queue ? g_queue->Read(slot) : std::string();
}

void LogLine(const std::string& text, int level) {
    // The hub lock stays held across Put and Post, so posts keep slot order and LogShutdown cannot
    // delete the ring mid-call.
    std::lock_guard<std::mutex> guard(g_hubLock);
    if (!g_queue) return;
    int slot = g_queue->Put(text);
    if (g_window) g_window->Post(MainEvent{MainEvent::Log, slot, level, text, nullptr});
}

void LogMessage(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the text at 1023 characters; a formatting error or an empty result is
    // dropped, and the rest logs at level 500.
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0 && text[0]) LogLine(text, 500);
}

}  // namespace quendel
