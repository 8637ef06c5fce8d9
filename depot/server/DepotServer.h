#pragma once
// The storage server program around the sessions: single instance, listener, session list,
// log window contents, and the orderly shutdown.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "depot/server/DepotConfig.h"
#include "depot/server/LogHub.h"
#include "depot/server/LogView.h"
#include "depot/wire/FrameStream.h"

namespace quendel {

// Holds the single-instance name (an abstract Unix socket "HarnmoorFileRpcServer-<hash of the
// data directory>") for the life of the process. -1 when another instance holds it.
int AcquireSingleInstance(const std::string& dataDir);

struct SessionEntry {
    std::atomic<bool> stopping{false};
    std::atomic<bool> terminate{false};
    std::mutex lock;
    std::condition_variable cv;
    bool ended = false;  // the end event

    void SetEnded();
    // Waits for the end event: a designed (scaled) time, or ms as they are.
    bool WaitEnded(int64_t designedMs);
    bool WaitEndedFor(int64_t ms);
};

struct DepotOptions {
    std::string dataDir;
    int port = -1;  // -1: from server.conf
    bool echoToStdout = true;
    // Override server.conf's address and root when set (the root with or without trailing '/').
    std::optional<std::string> address;
    std::optional<std::string> root;
};

class DepotServer {
public:
    explicit DepotServer(DepotOptions options);
    ~DepotServer();

    // Opens the listener and shows the banner; false (with the reason in Error()) when the
    // listener cannot be opened.
    bool Start();
    // Runs the main loop until RequestExit; then shuts down.
    void Run();
    // Handles the events waiting now, without blocking (for a GUI's own loop); true once the exit
    // has been requested.
    bool PumpEvents();
    // The exit path: no new sessions, running ones stopped (whatever they are waiting for), the
    // log saved.
    void Shutdown();
    // Asks the main loop to run the exit path (callable from any thread or a signal handler).
    void RequestExit() { exitRequested_.store(true); }

    // Sounded when a session's end does not come in time (a window's beep; nothing headless).
    void SetBeep(std::function<void()> beep) { beep_ = std::move(beep); }

    int Port() const { return port_; }
    const std::string& Error() const { return error_; }
    size_t SessionCount();
    LogView& View() { return view_; }

private:
    void AcceptLoop();
    void StartSession(int fd, const std::string& peerHost, const std::string& peerAddress);
    void HandleEvent(const MainEvent& event);
    void SessionEnded(const std::shared_ptr<SessionEntry>& entry);
    void ProcessPendingLogs();
    void RemovePartialUploads();

    DepotOptions options_;
    bool wroteDefaultConf_ = false;
    DepotSettings settings_;
    LogView view_;
    MainQueue queue_;
    int listenFd_ = -1;
    bool acceptStalled_ = false;  // accept loop only
    int wakePipe_[2] = {-1, -1};
    int port_ = 0;
    std::string error_;
    std::thread acceptThread_;
    std::atomic<bool> closing_{false};
    bool shutDown_ = false;
    std::atomic<bool> exitRequested_{false};
    // Raised by the shutdown: every session's waits end at once. Shared with the session
    // threads, which may outlive the server when one of them is stuck.
    std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
    std::function<void()> beep_;
    std::mutex sessionsLock_;
    std::list<std::shared_ptr<SessionEntry>> sessions_;
};

}  // namespace quendel
