#include "depot/wire/Digest.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <random>

#include "core/Md5.h"

namespace quendel {

std::string EncodeDigest(const uint8_t* data, size_t len) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int pending = 0;
    size_t i = 0;
    while (i < len) {
        if (pending < 6) {
            int32_t widened = static_cast<int8_t>(data[i++]);
            acc = (acc << 8) | static_cast<uint32_t>(widened);
            pending += 8;
        }
        out.push_back(kAlphabet[(acc >> (pending - 6)) & 0x3f]);
        pending -= 6;
    }
    if (pending > 0) out.push_back(kAlphabet[acc & ((1u << pending) - 1)]);
    return out;
}

std::string ChallengeResponse(const std::string& key, const std::string& challenge) {
    Md5Digest mac = HmacMd5(key, challenge.data(), challenge.size());
    return EncodeDigest(mac.data(), mac.size());
}

std::string MakeChallenge() {
    static thread_local std::minstd_rand gen;
    gen.seed(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(getpid()));
    unsigned number = static_cast<unsigned>(gen() % 32768);
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    char text[500];
    std::snprintf(text, sizeof text, "<%u.%u@%s>", number, static_cast<unsigned>(std::time(nullptr)),
                  host);
    return text;
}

}  // namespace quendel
