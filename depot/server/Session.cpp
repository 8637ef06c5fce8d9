/*
 * Runs one client session: a hello naming the account, a mutual challenge-response proof using the
 * MD5 hex of the account's password, then a loop reading frames and dispatching commands. With
 * per-user directories, the session root becomes the account's own directory under the storage
 * root. Failed log-ins share one process-wide table of per-address delay times, so parallel
 * sessions from one address queue their failures behind each other.
 */
#include "depot/server/Session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>

#include "core/Md5.h"
#include "core/Wait.h"
#include "depot/server/Beneath.h"
#include "depot/server/Commands.h"
#include "depot/server/DepotConfig.h"
#include "depot/server/LogHub.h"
#include "depot/wire/Digest.h"

namespace quendel {

namespace {

// The designed pause before a failed log-in is answered.
constexpr int64_t kFailedLoginPauseMs = 5000;
// The same answer goes out for an unknown user and for a failed challenge.
constexpr const char* kNotAuthorized = "1999 You are not authorized.\n";

bool IsWhite(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// "Hello %127s ...": the literal "Hello", optional white space, then up to 127 non-white
// characters. The rest is not looked at.
bool ScanHello(const char* text, std::string* name) {
    // The white space after "Hello" is optional, so "HelloBob" yields the name "Bob".
    if (std::strncmp(text, "Hello", 5) != 0) return false;
    const char* p = text + 5;
    while (*p && IsWhite(*p)) ++p;
    const char* start = p;
    while (*p && !IsWhite(*p) && p - start < 127) ++p;
    if (p == start) return false;
    name->assign(start, p);
    return true;
}

}  // namespace

void DelayFailedLogin(const std::string& peerAddress, const StopSignal* stop) {
    using Clock = std::chrono::steady_clock;
    static std::mutex lock;
    // Shared by every session thread, keyed by peer address, guarded by the static lock.
    static std::map<std::string, Clock::time_point> nextFree;
    const auto pause = std::chrono::milliseconds(ScaledMs(kFailedLoginPauseMs));
    Clock::time_point until;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto now = Clock::now();
        // Entries whose time has passed are dropped, so the map holds only addresses still
        // waiting.
        for (auto it = nextFree.begin(); it != nextFree.end();) {
            it = it->second < now ? nextFree.erase(it) : std::next(it);
        }
        auto& slot = nextFree[peerAddress];
        // Example with an unscaled 5000 ms pause: two failures from one address at the same moment
        // wait until now+5 s and now+10 s; a failure after the slot expired starts from now.
        until = std::max(slot, now) + pause;
        slot = until;
    }
    // Rounding up makes a sub-millisecond remainder wait 1 ms rather than return.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    if (stop) {
        stop->Sleep(left);
    } else {
        std::this_thread::sleep_until(until);
    }
}

bool ChallengePeer(FrameStream* s, const std::string& key, const std::string& peerAddress) {
    // An empty challenge means the random source failed; nothing is sent to the peer.
    std::string challenge = MakeChallenge();
    if (challenge.empty()) {
        LogLine("No challenge: the system's random source cannot be read", 200);
        return false;
    }
    if (s->SendText("auth cram-md5 %s\n", challenge.c_str()) < 0) {
        LogLine("send auth cram-md5 error ", 200);
        return false;
    }
    if (s->ReceiveFrame() <= 0) {
        LogLine("receive auth cram-md5 error ", 200);
        return false;
    }
    std::string expected = ChallengeResponse(key, challenge);
    // The peer's reply must equal the expected response exactly.
    if (std::strcmp(expected.c_str(), s->Text()) == 0) return s->SendText("%s", "1000 OK auth\n") >= 0;
    // The "No auth" answer comes only after the delay, so the peer learns the result no sooner.
    DelayFailedLogin(peerAddress, s->Watched());
    s->SendText("%s", "1999 No auth\n");
    LogLine("Authentication failed", 200);
    return false;
}

bool AnswerChallenge(FrameStream* s, const std::string& key) {
    if (s->ReceiveFrame() <= 0) {
        LogLine("cann't get the auth cram-md5", 200);
        return false;
    }
    const char* text = s->Text();
    // "auth cram-md5 %s": the two words, then the challenge as a run of non-white characters.
    const char* p = text;
    bool match = std::strncmp(p, "auth", 4) == 0;
    if (match) {
        p += 4;
        while (*p && IsWhite(*p)) ++p;
        match = std::strncmp(p, "cram-md5", 8) == 0;
    }
    std::string challenge;
    if (match) {
        p += 8;
        while (*p && IsWhite(*p)) ++p;
        const char* start = p;
        while (*p && !IsWhite(*p) && p - start < 2047) ++p;
        challenge.assign(start, p);
        match = !challenge.empty();
    }
    if (!match) {
        char line[1024];
        std::snprintf(line, sizeof line, "Wanted auth cram... Got: %s", text);
        LogLine(line, 200);
        return false;
    }
    std::string response = ChallengeResponse(key, challenge);
    // The +1 sends the terminating NUL along with the response.
    if (s->SendFrame(response.c_str(), static_cast<int>(response.size()) + 1) < 0) {
        LogLine("send base64 data error", 200);
        return false;
    }
    if (s->ReceiveFrame() <= 0) {
        LogLine("receive auth string failed!", 200);
        return false;
    }
    if (std::strncmp(s->Text(), "1000 OK auth\n", static_cast<size_t>(s->LastLength())) == 0)
        return true;
    LogLine("Authentication failed", 200);
    return false;
}

bool CheckHello(FrameStream* s, const std::string& confPath, const std::string& peerAddress,
                std::string* user) {
    // An empty hello or one over 500 bytes is refused with no reply and no delay.
    if (s->LastLength() > 500 || s->LastLength() <= 0) return false;
    std::string name;
    if (!ScanHello(s->Text(), &name)) return false;
    std::string password;
    if (!FindUserPassword(confPath, name, &password)) {
        LogMessage("Failed log-in: unknown user %s from %s", name.c_str(), peerAddress.c_str());
        DelayFailedLogin(peerAddress, s->Watched());
        s->SendText("%s", kNotAuthorized);
        return false;
    }
    // The server challenges the client first, then answers the client's challenge with the same
    // key.
    std::string key = Md5Hex(password);
    if (ChallengePeer(s, key, peerAddress) && AnswerChallenge(s, key)) {
        s->SendText("%s", "1000 OK:");
        *user = name;
        return true;
    }
    LogMessage("Failed log-in of user %s from %s", name.c_str(), peerAddress.c_str());
    s->SendText("%s", kNotAuthorized);
    return false;
}

void RunSession(int fd, const DepotSettings& settings, const std::atomic<bool>& terminate,
                const StopSignal* stop, const std::string& peerAddress) {
    FrameStream stream(fd, 5);
    stream.SetIdleLimit(settings.idleTimeoutMs);
    // Every read and write of the stream now ends as soon as stop is raised.
    stream.Watch(stop);
    UAContext ctx;
    ctx.stream = &stream;
    ctx.settings = &settings;
    ctx.root = settings.root;
    if (stream.ReceiveFrame() < -1) {
        LogMessage("Cann't receive the user login info!");
        // A first read ended by the idle limit is logged with that limit.
        if (stream.IdleTimedOut()) {
            LogMessage("Connection from %s closed: idle for %lld ms", peerAddress.c_str(),
                       static_cast<long long>(settings.idleTimeoutMs));
        }
        return;
    }
    if (!CheckHello(&stream, settings.confPath, peerAddress, &ctx.user)) {
        LogMessage("Faile to recognize the user!");
        return;
    }
    if (settings.perUserDirs) {
        // The account's own directory is the root of everything the session names.
        const std::string dir = AccountDirectoryName(ctx.user);
        // It is a directory of its own: a link in its place (to another account's) is refused.
        struct stat st{};
        // O_NOFOLLOW with O_PATH opens a link itself, so fstat reports it as a link rather than
        // its target.
        const int probe = OpenBeneath(settings.root, dir, O_PATH | O_NOFOLLOW);
        const bool link = probe >= 0 && ::fstat(probe, &st) == 0 && S_ISLNK(st.st_mode);
        if (probe >= 0) ::close(probe);
        // ELOOP gives the log line below a reason when the place is a link.
        if (link) errno = ELOOP;
        // A missing directory leaves probe negative and is made here with mode 0700.
        const int made = link ? -1 : MakeDirectoriesBeneath(settings.root, dir, 0700);
        if (made < 0) {
            LogMessage("User %s logged in from %s, but the directory of its sets %s%s cannot be "
                       "made: %s",
                       ctx.user.c_str(), peerAddress.c_str(), settings.root.c_str(), dir.c_str(),
                       std::strerror(errno));
            return;
        }
        ::close(made);
        // For a name d and root "/srv/", the session root becomes "/srv/d/".
        ctx.root = settings.root + dir + "/";
    }
    LogMessage("User %s logged in from %s (sets in %s)", ctx.user.c_str(), peerAddress.c_str(),
               ctx.root.c_str());
    while (!terminate.load() && !(stop && stop->Raised())) {
        int r = stream.ReceiveFrame();
        // A zero result waits again without a command; any negative result ends the session.
        if (r == 0) continue;
        if (r < 0) break;
        ctx.commandText = stream.Text();
        ParseCommand(&ctx);
        // Only EndSession ends the loop; a failed command keeps the session open.
        if (DispatchCommand(&ctx) == CommandOutcome::EndSession) break;
    }
    // Idle ends are told apart from other ends in the log.
    if (stream.IdleTimedOut()) {
        LogMessage("Connection from %s closed: idle for %lld ms", peerAddress.c_str(),
                   static_cast<long long>(settings.idleTimeoutMs));
    }
}

}  // namespace quendel
