#pragma once
// One storage session: hello, the mutual challenge-response log-in, then the command loop.
#include <atomic>
#include <string>

#include "depot/wire/FrameStream.h"

namespace quendel {

struct DepotSettings;

// Runs the whole session over the connected socket fd (closed at the end). terminate is polled
// before each command is read. peerAddress (numeric) names the client in log lines and keys
// the delay of its failed log-ins. A session idle for settings.idleTimeoutMs ends.
void RunSession(int fd, const DepotSettings& settings, const std::atomic<bool>& terminate,
                const std::string& peerAddress);

// Holds a failed log-in's answer back: every failure from one address waits for the failures
// before it, then for the designed pause (5 s, scaled), so guesses from one address come no
// faster than one per pause however many connections they use.
void DelayFailedLogin(const std::string& peerAddress);

// The hello and both challenge halves; the first frame is already in the stream's buffer.
bool CheckHello(FrameStream* s, const std::string& confPath, const std::string& peerAddress);
bool ChallengePeer(FrameStream* s, const std::string& key, const std::string& peerAddress);
bool AnswerChallenge(FrameStream* s, const std::string& key);

}  // namespace quendel
