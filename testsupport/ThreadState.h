#pragma once
// Where a process's threads wait, read from /proc (Linux), so that a test can wait until a
// process or thread has reached the wait it needs instead of sleeping and hoping it has.
#include <sys/types.h>

#include <array>
#include <vector>

namespace quendel::test {

// A thread asleep in a system call.
struct BlockedCall {
    pid_t tid = 0;
    long number = -1;  // SYS_poll, SYS_futex, ...
    std::array<unsigned long, 6> args{};
};

// The system calls the threads of process pid are asleep in (threads that run are left out).
std::vector<BlockedCall> BlockedCalls(pid_t pid);
// The call thread tid of this process is asleep in; false when it runs or is in none.
bool BlockedCallOf(pid_t tid, BlockedCall* call);
// True when thread tid of this process is asleep in a timed wait of a condition variable
// (wait_for, wait_until), not in a mutex or another call.
bool InTimedWait(pid_t tid);
// True when thread tid of this process is asleep in a wait without a deadline: a thread's
// join, an untimed wait of a condition variable, a mutex held elsewhere.
bool InUntimedWait(pid_t tid);
// Bytes a connection of process pid to 127.0.0.1:port holds that the peer has not taken (sent
// and not acknowledged, or not yet sent), the most of its connections there; -1 when the process
// has no such connection.
long TcpSendQueue(pid_t pid, int port);
// Waits up to ms until such a connection holds bytes the peer does not take: the same count,
// above zero, on two looks in a row (over loopback the peer's kernel takes what fits in its
// buffer at once, so the peer has stopped reading and its buffer is full).
bool WaitUntilSendStalls(pid_t pid, int port, int ms = 60000);

}  // namespace quendel::test
