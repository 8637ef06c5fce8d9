#pragma once
// One storage session: hello, the mutual challenge-response log-in, then the command loop.
#include <atomic>
#include <string>

#include "depot/wire/FrameStream.h"

namespace quendel {

struct DepotSettings;

// Runs the whole session over the connected socket fd (closed at the end). terminate is polled
// before each command is read.
void RunSession(int fd, const DepotSettings& settings, const std::atomic<bool>& terminate);

// The hello and both challenge halves; the first frame is already in the stream's buffer.
bool CheckHello(FrameStream* s, const std::string& confPath);
bool ChallengePeer(FrameStream* s, const std::string& key);
bool AnswerChallenge(FrameStream* s, const std::string& key);

}  // namespace quendel
