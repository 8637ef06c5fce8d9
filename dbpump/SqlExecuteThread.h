#pragma once
#include <atomic>
#include <string>
#include <thread>

#include "dbpump/OperationEvent.h"
#include "dbpump/PumpPlatform.h"
#include "dbpump/PumpStatus.h"

namespace quendel::dbpump {

// Runs one statement with ExecuteWithRetry on a thread of its own (started by the constructor),
// then sets the event. The session, event and status must outlive the object; destroying it waits
// for the thread to finish. The session is not touched by anyone else while the thread runs.
class TSqlExecuteThread {
public:
    TSqlExecuteThread(SqlSession& session, std::string statement, OperationEvent& event,
                      PumpStatus& status);
    ~TSqlExecuteThread();
    TSqlExecuteThread(const TSqlExecuteThread&) = delete;
    TSqlExecuteThread& operator=(const TSqlExecuteThread&) = delete;

    // True once the statement has ended (whatever its result).
    bool Finished() const { return finished_.load(); }
    // Waits for the thread to finish; the statement's result.
    bool Join();

private:
    void Execute();

    SqlSession& session_;
    const std::string statement_;
    OperationEvent& event_;
    PumpStatus& status_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> succeeded_{false};
    std::thread thread_;
};

// The worker of a pipe backup: the same thread, setting the operation event.
using TQuendelThread = TSqlExecuteThread;

}  // namespace quendel::dbpump
