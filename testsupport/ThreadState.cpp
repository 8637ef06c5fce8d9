#include "testsupport/ThreadState.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "testsupport/TempDir.h"

namespace quendel::test {
namespace {

// The call the thread is asleep in, from /proc/<pid>/task/<tid>/{stat,syscall}; false when it
// runs, is not in a call or is gone.
bool CallOf(pid_t pid, pid_t tid, BlockedCall* call) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    // The state follows the command name, which may hold blanks: it comes after the last ')'.
    const std::string stat = ReadFile(task + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    if (state != 'S' && state != 'D') return false;
    std::istringstream in(ReadFile(task + "/syscall"));
    std::string number;
    if (!(in >> number) || number.empty() || number[0] < '0' || number[0] > '9') return false;
    call->tid = tid;
    call->number = std::strtol(number.c_str(), nullptr, 10);
    for (unsigned long& arg : call->args) {
        std::string text;
        if (!(in >> text)) return false;
        arg = std::strtoul(text.c_str(), nullptr, 16);
    }
    return true;
}

}  // namespace

std::vector<BlockedCall> BlockedCalls(pid_t pid) {
    std::vector<BlockedCall> calls;
    for (const std::string& name : ListDir("/proc/" + std::to_string(pid) + "/task")) {
        BlockedCall call;
        if (CallOf(pid, static_cast<pid_t>(std::atoi(name.c_str())), &call)) calls.push_back(call);
    }
    return calls;
}

bool BlockedCallOf(pid_t tid, BlockedCall* call) { return CallOf(::getpid(), tid, call); }

bool InTimedWait(pid_t tid) {
    BlockedCall call;
    // A mutex sleeps in FUTEX_WAIT; a condition variable's timed wait in FUTEX_WAIT_BITSET with
    // a deadline.
    return BlockedCallOf(tid, &call) && call.number == SYS_futex &&
           (call.args[1] & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET && call.args[3] != 0;
}

bool InUntimedWait(pid_t tid) {
    BlockedCall call;
    return BlockedCallOf(tid, &call) && call.number == SYS_futex && call.args[3] == 0;
}

long TcpSendQueue(pid_t pid, int port) {
    // The process's sockets, by inode.
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    for (const std::string& fd : ListDir(fds)) {
        char target[128];
        const ssize_t n = ::readlink((fds + fd).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string link(target, static_cast<size_t>(n));
        if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    std::istringstream table(ReadFile("/proc/" + std::to_string(pid) + "/net/tcp"));
    long most = -1;
    std::string line;
    std::getline(table, line);  // the heading
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        // sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ...
        std::istringstream fields(line);
        std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        if (rem != remote || state != "01" || !inodes.count(inode)) continue;
        most = std::max(most, std::strtol(queues.substr(0, queues.find(':')).c_str(), nullptr, 16));
    }
    return most;
}

bool WaitUntilSendStalls(pid_t pid, int port, int ms) {
    long last = -1;
    return WaitUntil(
        [&] {
            const long queued = TcpSendQueue(pid, port);
            const bool same = queued > 0 && queued == last;
            last = queued;
            return same;
        },
        ms);
}

}  // namespace quendel::test
