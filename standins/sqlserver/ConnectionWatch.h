#pragma once
// Watches a client's socket while one of its requests runs: anything that arrives then (an
// attention, or the end of the connection when the client went away) interrupts the session's
// statement at once. The request's thread reads what came after the statement stopped.
#include <thread>

#include "standins/sqlserver/Session.h"

namespace quendel::standin {

class ConnectionWatch {
public:
    // Starts watching `fd` for `session` (which must outlive the watch).
    ConnectionWatch(int fd, Session& session);
    // Stops watching; returns once the watch can no longer interrupt.
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

private:
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace quendel::standin
