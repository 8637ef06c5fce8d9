#pragma once
// One storage session: hello, the mutual challenge-response log-in, then the command loop.
#include <atomic>
#include <string>

#include "depot/wire/FrameStream.h"

namespace quendel {

struct DepotSettings;

// Runs the whole session over the connected socket fd (closed at the end). terminate is polled
// before each command is read; once stop is raised every wait of the session ends at once
// (reads, writes, the delay of a failed log-in) and the session ends. peerAddress (numeric)
// names the client in log lines and keys the delay of its failed log-ins. A session idle for
// settings.idleTimeoutMs ends.
void RunSession(int fd, const DepotSettings& settings, const std::atomic<bool>& terminate,
                const StopSignal* stop, const std::string& peerAddress);

// Holds a failed log-in's answer back: every failure from one address waits for the failures
// before it, then for the designed pause (5 s, scaled), so guesses from one address come no
// faster than one per pause however many connections they use. A raised stop ends the wait.
void DelayFailedLogin(const std::string& peerAddress, const StopSignal* stop = nullptr);

// The hello and both challenge halves; the first frame is already in the stream's buffer.
// *user is the name of the account that logged in.
bool CheckHello(FrameStream* s, const std::string& confPath, const std::string& peerAddress,
                std::string* user);
bool ChallengePeer(FrameStream* s, const std::string& key, const std::string& peerAddress);
bool AnswerChallenge(FrameStream* s, const std::string& key);

}  // namespace quendel
