/*
 * Builds the texts of the challenge-response login. MakeChallenge draws 128 bits through
 * SecureRandomBytes and returns "" if none can be had. ChallengeResponse takes the HMAC-MD5 of a
 * challenge under the key and prints the 16 bytes with EncodeDigest.
 */
#include "depot/wire/Digest.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/Md5.h"

namespace quendel {

// Emits six bits per character from the 64-letter alphabet, highest bits first, with no padding;
// acc holds the bits not yet written and pending counts them.
std::string EncodeDigest(const uint8_t* data, size_t len) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int pending = 0;
    size_t i = 0;
    while (i < len) {
        if (pending < 6) {
            // Each byte is sign-extended first, so a byte of 0x80 or more sets every higher bit of
            // acc. For 0x12 0x34 0xAB 0xCD, the four bits left over from 0x34 turn to ones, and
            // the third character becomes '+' (62): the result is "Ej+rzB".
            int32_t widened = static_cast<int8_t>(data[i++]);
            acc = (acc << 8) | static_cast<uint32_t>(widened);
            pending += 8;
        }
        out.push_back(kAlphabet[(acc >> (pending - 6)) & 0x3f]);
        pending -= 6;
    }
    // The 2, 4 or 6 bits left at the end are written unshifted: "ab" leaves 0010, value 2, so it
    // ends in 'C' and gives "YWC".
    if (pending > 0) out.push_back(kAlphabet[acc & ((1u << pending) - 1)]);
    return out;
}

std::string ChallengeResponse(const std::string& key, const std::string& challenge) {
    Md5Digest mac = HmacMd5(key, challenge.data(), challenge.size());
    return EncodeDigest(mac.data(), mac.size());
}

bool SecureRandomBytes(void* out, size_t len) {
    auto* at = static_cast<unsigned char*>(out);
    // getrandom may return fewer bytes than asked for, so the loop goes on until len is used up;
    // an interrupted call is simply retried.
    while (len > 0) {
        ssize_t got = ::getrandom(at, len, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Kernels without getrandom: the same source through its device.
            int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            if (fd < 0) return false;
            got = ::read(fd, at, len);
            ::close(fd);
            if (got <= 0) return false;
        }
        at += got;
        len -= static_cast<size_t>(got);
    }
    return true;
}

std::string MakeChallenge() {
    // 128 bits from the kernel's random source: no two challenges are alike, so an answer seen
    // on the wire is worth nothing on another connection.
    uint64_t number[2];
    if (!SecureRandomBytes(number, sizeof number)) return std::string();
    char host[256] = {};
    // The buffer starts zeroed and one byte is kept back, so the name stays terminated; on failure
    // the host part is empty.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    char text[500];
    // Each 64-bit half is padded to 20 digits, so 40 digits always come first, then the seconds
    // from time(), then the host.
    std::snprintf(text, sizeof text, "<%020llu%020llu.%lld@%s>",
                  static_cast<unsigned long long>(number[0]),
                  static_cast<unsigned long long>(number[1]),
                  static_cast<long long>(std::time(nullptr)), host);
    return text;
}

}  // namespace quendel
