#pragma once
// The server's log path: any thread puts a text into a ring of ten slots and posts it to the main
// loop. The notification carries the text itself besides the slot number, so a burst of more
// than ten texts before the main loop gets to them loses none (the log names every session and
// every failed log-in, also under a flood of them).
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace quendel {

class TLogQueue {
public:
    int Put(const std::string& text);
    std::string Read(int slot);

private:
    std::mutex lock_;
    std::string slots_[10];
    int next_ = 0;
};

// What the main loop receives: a log notification, the end of a session, or the exit request.
struct MainEvent {
    enum Kind { Log, SessionEnded, Exit } kind = Log;
    int slot = 0;
    int level = 0;
    std::string text;  // Log: the text put into the slot
    std::shared_ptr<void> entry;  // SessionEnded: the session entry
};

// The main loop's inbox (the window's message queue).
class MainQueue {
public:
    void Post(MainEvent event);
    // Waits up to timeoutMs for an event; false when none came.
    bool Take(MainEvent* event, int timeoutMs);
    bool TryTake(MainEvent* event);

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<MainEvent> events_;
};

// Process-wide log entry points. Before Attach (and after Detach) texts are stored in the queue
// but nothing is posted; after Shutdown nothing happens at all.
void LogStart();
void LogAttach(MainQueue* queue);
void LogDetach();
void LogShutdown();
// Reads the text of a queue slot (main loop).
std::string LogReadSlot(int slot);
void LogLine(const std::string& text, int level);
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quendel
