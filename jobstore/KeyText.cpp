#include "jobstore/KeyText.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Aes.h"
#include "core/Md5.h"
#include "jobstore/Settings.h"

namespace quendel {
namespace {

// Word positions in the printed text: the sixth number is w6, the seventh w5.
constexpr int kPrintOrder[8] = {0, 1, 2, 3, 4, 6, 5, 7};

uint32_t GetLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Reads up to eight unsigned decimal numbers separated by white space; a number outside the
// 32-bit range ends the reading. Returns how many were read.
int ReadWords(const std::string& text, uint32_t words[8]) {
    const char* p = text.c_str();
    int count = 0;
    while (count < 8) {
        while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (!std::isdigit(static_cast<unsigned char>(*p))) break;
        uint64_t value = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            value = value * 10 + uint64_t(*p - '0');
            if (value > 0xFFFFFFFFull) return count;
            ++p;
        }
        words[count++] = static_cast<uint32_t>(value);
    }
    return count;
}

constexpr char kLongTag[] = "K2 ";
constexpr size_t kBlock = 16;

bool EncodeLongKeyText(const std::string& password, const KeyTextKey& key, std::string* keyText) {
    std::vector<uint8_t> buf((password.size() + 1 + kBlock - 1) / kBlock * kBlock, 0);
    std::memcpy(buf.data(), password.data(), password.size());
    AesEcb aes;
    if (!aes.SetKey(key.data(), 256)) return false;
    uint8_t chain[kBlock] = {};
    for (size_t at = 0; at < buf.size(); at += kBlock) {
        for (size_t i = 0; i < kBlock; ++i) buf[at + i] ^= chain[i];
        if (!aes.Encrypt(buf.data() + at, kBlock)) return false;
        std::memcpy(chain, buf.data() + at, kBlock);
    }
    *keyText = kLongTag + ToHex(buf.data(), buf.size());
    return true;
}

std::string DecodeLongKeyText(const std::string& keyText, const KeyTextKey& key) {
    const std::string hex = keyText.substr(sizeof kLongTag - 1);
    if (hex.empty() || hex.size() % (2 * kBlock) != 0) return std::string();
    std::vector<uint8_t> buf(hex.size() / 2);
    for (size_t i = 0; i < buf.size(); ++i) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1 ||
            !std::isxdigit(static_cast<unsigned char>(hex[2 * i + 1]))) {
            return std::string();
        }
        buf[i] = static_cast<uint8_t>(value);
    }
    AesEcb aes;
    if (!aes.SetKey(key.data(), 256)) return std::string();
    uint8_t chain[kBlock] = {};
    for (size_t at = 0; at < buf.size(); at += kBlock) {
        uint8_t cipher[kBlock];
        std::memcpy(cipher, buf.data() + at, kBlock);
        if (!aes.Decrypt(buf.data() + at, kBlock)) return std::string();
        for (size_t i = 0; i < kBlock; ++i) buf[at + i] ^= chain[i];
        std::memcpy(chain, cipher, kBlock);
    }
    size_t len = 0;
    while (len < buf.size() && buf[len] != 0) ++len;
    return std::string(reinterpret_cast<const char*>(buf.data()), len);
}

}  // namespace

bool IsLongKeyText(const std::string& keyText) { return keyText.rfind(kLongTag, 0) == 0; }

const KeyTextKey& DefaultKeyTextKey() {
    static const KeyTextKey key = [] {
        KeyTextKey k{};
        static const char text[] = "QuendelKeyText-4.00-AgentManager";
        static_assert(sizeof text == 33, "the built-in key is 32 bytes");
        std::memcpy(k.data(), text, 32);
        return k;
    }();
    return key;
}

bool ParseKeyTextKey(const std::string& hex, KeyTextKey* key) {
    if (hex.size() != 64) return false;
    KeyTextKey out{};
    for (size_t i = 0; i < 32; ++i) {
        unsigned value = 0;
        for (size_t j = 0; j < 2; ++j) {
            char c = hex[i * 2 + j];
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            value =
                value * 16 + unsigned(std::isdigit(static_cast<unsigned char>(c))
                                          ? c - '0'
                                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        }
        out[i] = static_cast<uint8_t>(value);
    }
    *key = out;
    return true;
}

bool EncodeKeyText(const std::string& password, std::string* keyText) {
    return EncodeKeyText(password, AgentSettings().KeyTextKeyValue(), keyText);
}

bool EncodeKeyText(const std::string& password, const KeyTextKey& key, std::string* keyText) {
    if (password.size() > kMaxLongKeyTextPassword) return false;
    if (password.size() > kMaxKeyTextPassword) return EncodeLongKeyText(password, key, keyText);
    uint8_t buf[32] = {};
    std::memcpy(buf, password.data(), password.size());
    AesEcb aes;
    if (!aes.SetKey(key.data(), 256) || !aes.Encrypt(buf, sizeof buf)) return false;
    uint32_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = GetLe32(buf + i * 4);
    char text[128];
    std::snprintf(text, sizeof text,
                  "%" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32
                  " %" PRIu32,
                  w[kPrintOrder[0]], w[kPrintOrder[1]], w[kPrintOrder[2]], w[kPrintOrder[3]],
                  w[kPrintOrder[4]], w[kPrintOrder[5]], w[kPrintOrder[6]], w[kPrintOrder[7]]);
    *keyText = text;
    return true;
}

std::string DecodeKeyText(const std::string& keyText) {
    return DecodeKeyText(keyText, AgentSettings().KeyTextKeyValue());
}

std::string DecodeKeyText(const std::string& keyText, const KeyTextKey& key) {
    if (IsLongKeyText(keyText)) return DecodeLongKeyText(keyText, key);
    uint32_t read[8];
    if (ReadWords(keyText, read) < 8) return std::string();
    uint8_t buf[32];
    for (int i = 0; i < 8; ++i) PutLe32(buf + kPrintOrder[i] * 4, read[i]);
    AesEcb aes;
    if (!aes.SetKey(key.data(), 256) || !aes.Decrypt(buf, sizeof buf)) return std::string();
    size_t len = 0;
    while (len < sizeof buf && buf[len] != 0) ++len;
    return std::string(reinterpret_cast<const char*>(buf), len);
}

}  // namespace quendel
