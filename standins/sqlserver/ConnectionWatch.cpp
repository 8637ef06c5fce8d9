#include "standins/sqlserver/ConnectionWatch.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quendel::standin {

ConnectionWatch::ConnectionWatch(int fd, Session& session) {
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        wake_[0] = wake_[1] = -1;
        return;  // no watch: the statement runs to its end as before
    }
    thread_ = std::thread([this, fd, &session] {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        for (;;) {
            int n = poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || fds[0].revents) return;
            if (fds[1].revents) {
                session.Interrupt();
                return;
            }
        }
    });
}

ConnectionWatch::~ConnectionWatch() {
    if (wake_[1] >= 0) {
        char c = 1;
        while (write(wake_[1], &c, 1) < 0 && errno == EINTR) {}
    }
    if (thread_.joinable()) thread_.join();
    for (int f : wake_)
        if (f >= 0) close(f);
}

}  // namespace quendel::standin
