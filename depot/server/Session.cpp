#include "depot/server/Session.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/Md5.h"
#include "core/Wait.h"
#include "depot/server/Commands.h"
#include "depot/server/DepotConfig.h"
#include "depot/server/LogHub.h"
#include "depot/wire/Digest.h"

namespace quendel {

namespace {

constexpr const char* kNotAuthorized = "1999 You are not authorized.\n";

bool IsWhite(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// "Hello %127s ...": the literal "Hello", optional white space, then up to 127 non-white
// characters. The rest is not looked at.
bool ScanHello(const char* text, std::string* name) {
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

bool ChallengePeer(FrameStream* s, const std::string& key) {
    std::string challenge = MakeChallenge();
    if (s->SendText("auth cram-md5 %s\n", challenge.c_str()) < 0) {
        LogLine("send auth cram-md5 error ", 200);
        return false;
    }
    if (s->ReceiveFrame() <= 0) {
        LogLine("receive auth cram-md5 error ", 200);
        return false;
    }
    std::string expected = ChallengeResponse(key, challenge);
    if (std::strcmp(expected.c_str(), s->Text()) == 0) return s->SendText("%s", "1000 OK auth\n") >= 0;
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

bool CheckHello(FrameStream* s, const std::string& confPath) {
    if (s->LastLength() > 500 || s->LastLength() <= 0) return false;
    std::string name;
    if (!ScanHello(s->Text(), &name)) return false;
    std::string password;
    if (!FindUserPassword(confPath, name, &password)) {
        s->SendText("%s", kNotAuthorized);
        return false;
    }
    std::string key = Md5Hex(password);
    if (ChallengePeer(s, key) && AnswerChallenge(s, key)) {
        s->SendText("%s", "1000 OK:");
        return true;
    }
    s->SendText("%s", kNotAuthorized);
    Wait(5000);
    return false;
}

void RunSession(int fd, const DepotSettings& settings, const std::atomic<bool>& terminate) {
    FrameStream stream(fd, 5);
    UAContext ctx;
    ctx.stream = &stream;
    ctx.settings = &settings;
    if (stream.ReceiveFrame() < -1) {
        LogMessage("Cann't receive the user login info!");
        return;
    }
    if (!CheckHello(&stream, settings.confPath)) {
        LogMessage("Faile to recognize the user!");
        return;
    }
    while (!terminate.load()) {
        int r = stream.ReceiveFrame();
        if (r == 0) continue;
        if (r < 0) break;
        ctx.commandText = stream.Text();
        ParseCommand(&ctx);
        if (DispatchCommand(&ctx) == CommandOutcome::EndSession) break;
    }
}

}  // namespace quendel
