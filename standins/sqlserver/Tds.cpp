#include "standins/sqlserver/Tds.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/FileUtil.h"
#include "core/System.h"
#include "sqlclient/Wire.h"
#include "standins/sqlserver/Messages.h"
#include "standins/sqlserver/Session.h"

namespace quendel::standin {
namespace tds {

std::string Utf8ToUtf16(const std::string& s) {
    std::string out;
    out.reserve(s.size() * 2);
    auto put = [&](uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            ++i;
        } else {
            cp = n == 1 ? b : b & (0x7F >> n);
            bool ok = true;
            for (size_t k = 1; k < n; ++k) {
                auto c = static_cast<unsigned char>(s[i + k]);
                if ((c >> 6) != 2) ok = false;
                cp = (cp << 6) | (c & 0x3F);
            }
            if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
                cp = 0xFFFD;
                ++i;
            } else {
                i += n;
            }
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

bool Utf16ToUtf8(const std::string& s, std::string* out) {
    if (s.size() % 2) return false;
    out->clear();
    out->reserve(s.size());
    for (size_t i = 0; i < s.size(); i += 2) {
        uint32_t u = static_cast<unsigned char>(s[i]) | static_cast<unsigned char>(s[i + 1]) << 8;
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < s.size()) {
            uint32_t l = static_cast<unsigned char>(s[i + 2]) | static_cast<unsigned char>(s[i + 3]) << 8;
            if (l >= 0xDC00 && l < 0xE000) {
                u = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
                i += 2;
            }
        }
        if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
        if (u < 0x80) {
            out->push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (u >> 6)));
            out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (u < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (u >> 12)));
            out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (u >> 18)));
            out->push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return true;
}

namespace {
// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace

bool DateTimeParts(const std::string& t, int32_t* days, uint32_t* ticks) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = ' ';
    int n = std::sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &s);
    if (n != 3 && n != 7) return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || y < 1753 || y > 9999)
        return false;
    double fraction = 0;
    size_t dot = t.find('.', 19);
    if (n == 7 && dot == 19) fraction = std::atof(("0" + t.substr(dot)).c_str());
    *days = static_cast<int32_t>(DaysFromCivil(y, mo, d) - DaysFromCivil(1900, 1, 1));
    double secs = h * 3600.0 + mi * 60.0 + s + fraction;
    *ticks = static_cast<uint32_t>(secs * 300.0 + 0.5);
    if (*ticks >= 300u * 86400u) *ticks = 300u * 86400u - 1;
    return true;
}

}  // namespace tds

namespace {

using tds::Utf8ToUtf16;

// Packet types.
constexpr uint8_t kSqlBatch = 0x01;
constexpr uint8_t kRpc = 0x03;
constexpr uint8_t kReply = 0x04;
constexpr uint8_t kAttention = 0x06;
constexpr uint8_t kLogin7 = 0x10;
constexpr uint8_t kPrelogin = 0x12;
// Packet status bits.
constexpr uint8_t kEndOfMessage = 0x01;
constexpr uint8_t kIgnore = 0x02;
// Prelogin encryption values.
constexpr uint8_t kEncryptOff = 0;
constexpr uint8_t kEncryptOn = 1;
constexpr uint8_t kEncryptNotSupported = 2;
constexpr uint8_t kEncryptRequired = 3;
// DONE status bits.
constexpr uint16_t kDoneMore = 0x0001;
constexpr uint16_t kDoneError = 0x0002;
constexpr uint16_t kDoneCount = 0x0010;
constexpr uint16_t kDoneAttention = 0x0020;

constexpr size_t kMaxPacket = 32768;
// What a batch may carry: twice the longest statement in UTF-16 plus headers. Longer ones are read
// to their end and refused ("The statement is too long").
constexpr size_t kMaxBatch = 2 * sql::kMaxStatementLength + 4096;
constexpr int kLoginTimeoutMs = 30000;
// TDS versions as LOGIN7 and LOGINACK carry them.
constexpr uint32_t kTds71 = 0x71000001, kTds72 = 0x72090002, kTds73 = 0x730B0003, kTds74 = 0x74000004;
// SQL_Latin1_General_CP1_CI_AS.
constexpr unsigned char kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// Little-endian token stream builder.
class Tokens {
public:
    void U8(uint8_t v) { s_.push_back(static_cast<char>(v)); }
    void U16(uint16_t v) { Le(v, 2); }
    void U32(uint32_t v) { Le(v, 4); }
    void U64(uint64_t v) { Le(v, 8); }
    void Raw(const std::string& b) { s_ += b; }
    void Raw(const void* p, size_t n) { s_.append(static_cast<const char*>(p), n); }
    // B_VARCHAR / US_VARCHAR: a character count, then UTF-16LE.
    void BVarChar(const std::string& utf8) {
        std::string w = Utf8ToUtf16(utf8);
        if (w.size() > 510) w.resize(510);
        U8(static_cast<uint8_t>(w.size() / 2));
        Raw(w);
    }
    void UsVarChar(const std::string& utf8) {
        std::string w = Utf8ToUtf16(utf8);
        if (w.size() > 131070) w.resize(131070);
        U16(static_cast<uint16_t>(w.size() / 2));
        Raw(w);
    }
    size_t size() const { return s_.size(); }
    // Writes a u16 length at `at` covering everything after it.
    void PatchLength16(size_t at) {
        uint16_t n = static_cast<uint16_t>(s_.size() - at - 2);
        s_[at] = static_cast<char>(n & 0xFF);
        s_[at + 1] = static_cast<char>(n >> 8);
    }
    std::string& data() { return s_; }

private:
    void Le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    std::string s_;
};

uint16_t Le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
uint32_t Le32(const std::string& s, size_t at) {
    return Le16(s, at) | static_cast<uint32_t>(Le16(s, at + 2)) << 16;
}

// The connection: raw TCP, or TLS on it after the handshake (which travels inside PRELOGIN
// packets).
class Channel {
public:
    explicit Channel(int fd) : fd_(fd) {}
    ~Channel() {
        if (ssl_) SSL_free(ssl_);
    }

    bool ReadExact(char* p, size_t n, int timeoutMs) {
        while (n > 0) {
            if (!ssl_ || SSL_pending(ssl_) == 0) {
                pollfd pfd{fd_, POLLIN, 0};
                int r = poll(&pfd, 1, timeoutMs);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
            }
            ssize_t got;
            if (ssl_) {
                int r = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
                if (r <= 0) {
                    int e = SSL_get_error(ssl_, r);
                    if (e == SSL_ERROR_WANT_READ) continue;
                    return false;
                }
                got = r;
            } else {
                got = recv(fd_, p, n, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;
            }
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    bool WriteAll(const char* p, size_t n) {
        while (n > 0) {
            ssize_t put;
            if (ssl_) {
                int r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
                if (r <= 0) return false;
                put = r;
            } else {
                put = send(fd_, p, n, MSG_NOSIGNAL);
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) return false;
            }
            p += put;
            n -= static_cast<size_t>(put);
        }
        return true;
    }

    // One whole message: packets of one type up to the end-of-message bit. Up to `max` payload
    // bytes are kept; *overflow tells that more came (and was read past). False when the peer
    // left, stalled past the timeout or broke the packet rules.
    // want >= 0: a message of another type is refused at its first header.
    bool ReadMessage(uint8_t* type, std::string* payload, size_t max, int timeoutMs, bool* overflow,
                     int want = -1) {
        payload->clear();
        *overflow = false;
        bool first = true;
        for (;;) {
            char h[8];
            if (!ReadExact(h, 8, timeoutMs)) return false;
            auto ptype = static_cast<uint8_t>(h[0]);
            auto status = static_cast<uint8_t>(h[1]);
            size_t length = static_cast<unsigned char>(h[2]) << 8 | static_cast<unsigned char>(h[3]);
            if (length < 8 || length > kMaxPacket) return false;
            if (first) *type = ptype;
            else if (ptype != *type) return false;
            if (want >= 0 && ptype != want) return false;
            first = false;
            size_t n = length - 8;
            size_t keep = payload->size() < max ? std::min(n, max - payload->size()) : 0;
            size_t at = payload->size();
            payload->resize(at + keep);
            if (keep && !ReadExact(payload->data() + at, keep, timeoutMs)) return false;
            if (keep < n) {
                *overflow = true;
                char sink[4096];
                for (size_t left = n - keep; left > 0;) {
                    size_t k = std::min(left, sizeof(sink));
                    if (!ReadExact(sink, k, timeoutMs)) return false;
                    left -= k;
                }
            }
            if (status & kEndOfMessage) {
                if (status & kIgnore) {  // the client withdrew this message
                    payload->clear();
                    *overflow = false;
                    first = true;
                    continue;
                }
                return true;
            }
        }
    }

    bool WriteMessage(uint8_t type, const std::string& payload) {
        size_t chunk = packetSize_ - 8;
        size_t at = 0;
        uint8_t id = 1;
        std::string out;
        do {
            size_t n = std::min(chunk, payload.size() - at);
            bool last = at + n == payload.size();
            out.clear();
            out.push_back(static_cast<char>(type));
            out.push_back(static_cast<char>(last ? kEndOfMessage : 0));
            out.push_back(static_cast<char>((n + 8) >> 8));
            out.push_back(static_cast<char>((n + 8) & 0xFF));
            out.append("\0\0", 2);
            out.push_back(static_cast<char>(id++));
            out.push_back('\0');
            out.append(payload, at, n);
            if (!WriteAll(out.data(), out.size())) return false;
            at += n;
        } while (at < payload.size());
        return true;
    }

    // TLS handshake as the server; its records travel in PRELOGIN packets. Afterwards the
    // channel reads and writes TLS records straight on the socket.
    bool StartTls(SSL_CTX* ctx) {
        ssl_ = SSL_new(ctx);
        if (!ssl_) return false;
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in, out);
        SSL_set_accept_state(ssl_);
        SSL* ssl = ssl_;
        ssl_ = nullptr;  // packets of the handshake go raw
        bool done = false;
        while (!done) {
            int r = SSL_do_handshake(ssl);
            std::string flight;
            char buf[4096];
            int n;
            while ((n = BIO_read(out, buf, sizeof(buf))) > 0) flight.append(buf, static_cast<size_t>(n));
            if (!flight.empty() && !WriteMessage(kPrelogin, flight)) break;
            if (r == 1) {
                done = true;
                break;
            }
            if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) break;
            uint8_t type = 0;
            std::string payload;
            bool overflow = false;
            if (!ReadMessage(&type, &payload, 1 << 16, kLoginTimeoutMs, &overflow, kPrelogin) || overflow)
                break;
            BIO_write(in, payload.data(), static_cast<int>(payload.size()));
        }
        ssl_ = ssl;
        if (!done || BIO_ctrl_pending(in) > 0) return false;
        BIO* sock = BIO_new_socket(fd_, BIO_NOCLOSE);
        SSL_set_bio(ssl_, sock, sock);
        return true;
    }

    // After a login-only encryption: back to plain TCP.
    void EndTls() {
        if (ssl_) SSL_free(ssl_);
        ssl_ = nullptr;
    }

    void SetPacketSize(size_t n) { packetSize_ = std::clamp<size_t>(n, 512, kMaxPacket); }
    size_t packetSize() const { return packetSize_; }
    // Something (an attention, or the end of the connection) is waiting to be read.
    bool InputWaiting() {
        if (ssl_ && SSL_pending(ssl_) > 0) return true;
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    size_t packetSize_ = 4096;
};

class Connection {
public:
    Connection(int fd, Instance& instance, SSL_CTX* tls)
        : channel_(fd), instance_(instance), tls_(tls), serverName_(ComputerName()) {}

    void Run() {
        bool loginOnlyTls = false;
        if (!Prelogin(&loginOnlyTls)) return;
        std::string login;
        uint8_t type = 0;
        bool overflow = false;
        if (!channel_.ReadMessage(&type, &login, 1 << 16, kLoginTimeoutMs, &overflow, kLogin7) || overflow)
            return;
        if (loginOnlyTls) channel_.EndTls();
        if (!Login(login)) return;
        Serve();
    }

private:
    // PRELOGIN: answers version, encryption, instance and MARS; starts TLS when agreed.
    bool Prelogin(bool* loginOnlyTls) {
        uint8_t type = 0;
        std::string in;
        bool overflow = false;
        if (!channel_.ReadMessage(&type, &in, 4096, kLoginTimeoutMs, &overflow, kPrelogin) || overflow)
            return false;
        uint8_t clientEncryption = kEncryptNotSupported;
        bool sawVersion = false;
        for (size_t i = 0;; i += 5) {
            if (i >= in.size()) return false;
            auto token = static_cast<uint8_t>(in[i]);
            if (token == 0xFF) break;
            if (i + 5 > in.size()) return false;
            size_t offset = static_cast<unsigned char>(in[i + 1]) << 8 | static_cast<unsigned char>(in[i + 2]);
            size_t length = static_cast<unsigned char>(in[i + 3]) << 8 | static_cast<unsigned char>(in[i + 4]);
            if (offset + length > in.size()) return false;
            if (token == 0) sawVersion = length >= 6;
            if (token == 1 && length >= 1) clientEncryption = static_cast<uint8_t>(in[offset]);
        }
        if (!sawVersion) return false;
        uint8_t answer = kEncryptNotSupported;
        if (clientEncryption == kEncryptOn || clientEncryption == kEncryptRequired)
            answer = tls_ ? kEncryptOn : kEncryptNotSupported;
        else if (clientEncryption == kEncryptOff && tls_)
            answer = kEncryptOff;  // the login (its password) travels encrypted, the rest not
        // Options: version, encryption, instance, thread id, MARS; then their data.
        const uint8_t tokens[] = {0, 1, 2, 3, 4};
        const uint16_t lengths[] = {6, 1, 1, 0, 1};
        std::string out;
        uint16_t offset = sizeof(tokens) * 5 + 1;
        for (size_t i = 0; i < sizeof(tokens); ++i) {
            out.push_back(static_cast<char>(tokens[i]));
            out.push_back(static_cast<char>(offset >> 8));
            out.push_back(static_cast<char>(offset & 0xFF));
            out.push_back(static_cast<char>(lengths[i] >> 8));
            out.push_back(static_cast<char>(lengths[i] & 0xFF));
            offset = static_cast<uint16_t>(offset + lengths[i]);
        }
        out.push_back(static_cast<char>(0xFF));
        const unsigned char version[6] = {16, 0, 0x03, 0xE8, 0, 0};  // 16.0.1000
        out.append(reinterpret_cast<const char*>(version), 6);
        out.push_back(static_cast<char>(answer));
        out.push_back('\0');  // instance name accepted
        out.push_back('\0');  // no MARS
        if (!channel_.WriteMessage(kReply, out)) return false;
        if (clientEncryption == kEncryptOn || clientEncryption == kEncryptRequired) {
            if (answer == kEncryptNotSupported) return false;  // the client gives up itself
            return channel_.StartTls(tls_);
        }
        if (answer == kEncryptOff) {
            *loginOnlyTls = true;
            return channel_.StartTls(tls_);
        }
        return true;
    }

    // LOGIN7: fixed part, then offset/length pairs into the variable part.
    bool Login(const std::string& p) {
        if (p.size() < 94 || Le32(p, 0) != p.size()) return false;
        version_ = Le32(p, 4);  // bytes 04 00 00 74 for 7.4
        if (version_ < kTds71) return false;
        version_ = version_ >= kTds74 ? kTds74 : version_ >= kTds73 ? kTds73
                   : version_ >= kTds72 ? kTds72 : kTds71;
        uint32_t packetSize = Le32(p, 8);
        bool integrated = (static_cast<unsigned char>(p[25]) & 0x80) != 0;
        auto field = [&](size_t at, std::string* out, bool password) {
            size_t offset = Le16(p, at), chars = Le16(p, at + 2);
            if (chars == 0) {
                out->clear();
                return true;
            }
            if (offset < 36 || offset + 2 * chars > p.size() || chars > 256) return false;
            std::string w = p.substr(offset, 2 * chars);
            if (password)  // swap the nibbles back after undoing the XOR with 0xA5
                for (auto& c : w) {
                    auto b = static_cast<unsigned char>(c) ^ 0xA5;
                    c = static_cast<char>(((b & 0x0F) << 4) | (b >> 4));
                }
            return tds::Utf16ToUtf8(w, out);
        };
        std::string user, password, database;
        if (!field(40, &user, false) || !field(44, &password, true) || !field(68, &database, false))
            return false;
        channel_.SetPacketSize(packetSize ? packetSize : 4096);

        Tokens t;
        ::quendel::standin::Login who;
        bool failed = false;
        if (integrated) {
            Error(&t, 18452, msg::UntrustedLogin());
            failed = true;
        } else if (!instance_.catalog.CheckLogin(user, password, &who.sysadmin)) {
            Error(&t, 18456, msg::LoginFailed(user));
            failed = true;
        }
        if (!failed) {
            who.name = user;
            session_ = std::make_unique<Session>(instance_, who);
            if (!database.empty() && !session_->UseDatabase(database).ok) {
                Error(&t, 4060, msg::CannotOpenRequested(database));
                Error(&t, 18456, msg::LoginFailed(user));
                failed = true;
            }
        }
        if (failed) {
            Done(&t, kDoneError, 0, -1);
            channel_.WriteMessage(kReply, t.data());
            return false;
        }
        database_ = session_->database();
        EnvChange(&t, 1, database_, "master");
        Info(&t, 5701, "Changed database context to '" + database_ + "'.");
        // Collation, then the packet size.
        t.U8(0xE3);
        t.U16(1 + 1 + 5 + 1);
        t.U8(7);
        t.U8(5);
        t.Raw(kCollation, 5);
        t.U8(0);
        EnvChange(&t, 4, std::to_string(channel_.packetSize()), "4096");
        // LOGINACK.
        t.U8(0xAD);
        size_t at = t.size();
        t.U16(0);
        t.U8(1);  // T-SQL
        t.U8(static_cast<uint8_t>(version_ >> 24));
        t.U8(static_cast<uint8_t>(version_ >> 16));
        t.U8(static_cast<uint8_t>(version_ >> 8));
        t.U8(static_cast<uint8_t>(version_));
        t.BVarChar("sqlstandin");
        const unsigned char progVersion[4] = {16, 0, 0x03, 0xE8};
        t.Raw(progVersion, 4);
        t.PatchLength16(at);
        Done(&t, 0, 0, -1);
        return channel_.WriteMessage(kReply, t.data());
    }

    void Serve() {
        for (;;) {
            uint8_t type = 0;
            std::string payload;
            bool overflow = false;
            if (!channel_.ReadMessage(&type, &payload, kMaxBatch, -1, &overflow)) return;
            Tokens t;
            if (type == kAttention) {
                Done(&t, kDoneAttention, 0, -1);
            } else if (type == kSqlBatch) {
                Outcome outcome;
                if (overflow) {
                    outcome = Outcome::Fail(50000, "The statement is too long: more than " +
                                                       std::to_string(kMaxBatch) + " bytes, at most " +
                                                       std::to_string(sql::kMaxStatementLength) + ".");
                } else {
                    std::string text;
                    if (!BatchText(payload, &text)) return;
                    outcome = session_->Execute(text);
                }
                // A cancel that came while the batch ran: its results are dropped.
                if (channel_.InputWaiting()) {
                    std::string next;
                    if (!channel_.ReadMessage(&type, &next, 64, -1, &overflow)) return;
                    if (type != kAttention) return;  // nothing else may come before the answer
                    Done(&t, kDoneAttention, 0, -1);
                } else {
                    Result(&t, outcome);
                }
            } else if (type == kRpc) {
                Error(&t, 2812, "Remote procedure calls are not supported; send the statement as a batch.");
                Done(&t, kDoneError, 0, -1);
            } else {
                return;
            }
            if (!channel_.WriteMessage(kReply, t.data())) return;
        }
    }

    // The statement text of a batch: ALL_HEADERS (7.2 on) skipped, UTF-16LE to UTF-8.
    bool BatchText(const std::string& payload, std::string* text) {
        size_t skip = 0;
        if (version_ >= kTds72) {
            if (payload.size() < 4) return false;
            skip = Le32(payload, 0);
            if (skip < 4 || skip > payload.size()) return false;
        }
        return tds::Utf16ToUtf8(payload.substr(skip), text);
    }

    // The batch's earlier results first (DONE with "more"), each after its messages.
    void Result(Tokens* t, const Outcome& o) {
        for (const auto& e : o.earlier) Result(t, e, kDoneMore);
        Result(t, o, 0);
    }
    void Result(Tokens* t, const Outcome& o, uint16_t more) {
        bool raised = false;
        for (const auto& m : o.infos) {
            Send(t, m);
            raised |= SeverityOf(m) > 10;
        }
        uint16_t status = static_cast<uint16_t>(more | (raised ? kDoneError : 0));
        if (!o.ok) {
            for (const auto& m : o.messages) Send(t, m);
            Done(t, static_cast<uint16_t>(status | kDoneError), 0, -1);
            return;
        }
        std::string now = session_->database();
        if (now != database_) {
            EnvChange(t, 1, now, database_);
            Info(t, 5701, "Changed database context to '" + now + "'.");
            database_ = now;
        }
        if (!o.columns.empty()) {
            Rows(t, o);
            Done(t, static_cast<uint16_t>(status | kDoneCount), 0xC1, static_cast<int64_t>(o.rows.size()));
            return;
        }
        Done(t, static_cast<uint16_t>(status | (o.rowCount >= 0 ? kDoneCount : 0)),
             o.rowCount >= 0 ? 0xC3 : 0, o.rowCount);
    }

    // COLMETADATA and one ROW (or NBCROW when it holds NULLs) per row.
    void Rows(Tokens* t, const Outcome& o) {
        size_t n = o.columns.size();
        std::vector<ColumnType> types = o.types;
        types.resize(n, ColumnType::Text);
        std::vector<DecimalSpec> decimals = o.decimals;
        decimals.resize(n);
        // DATE needs 7.3; older clients get the text, as SQL Server sends them.
        for (auto& type : types)
            if (type == ColumnType::Date && version_ < kTds73) type = ColumnType::Text;
        // A text or binary column longer than 8000 bytes goes as (MAX), which needs 7.2.
        std::vector<bool> big(n, false);
        for (const auto& row : o.rows)
            for (size_t c = 0; c < n; ++c) {
                if (!row[c]) continue;
                size_t bytes = types[c] == ColumnType::Binary ? (row[c]->size() - 2) / 2
                                                               : Utf8ToUtf16(*row[c]).size();
                if ((types[c] == ColumnType::Text || types[c] == ColumnType::Binary) && bytes > 8000)
                    big[c] = true;
            }
        bool plp = version_ >= kTds72;
        t->U8(0x81);
        t->U16(static_cast<uint16_t>(n));
        for (size_t c = 0; c < n; ++c) {
            if (version_ >= kTds72) t->U32(0);
            else t->U16(0);
            t->U16(0x0001);  // nullable
            switch (types[c]) {
                case ColumnType::Int: t->U8(0x26); t->U8(4); break;
                case ColumnType::BigInt: t->U8(0x26); t->U8(8); break;
                case ColumnType::Float: t->U8(0x6D); t->U8(8); break;
                case ColumnType::DateTime: t->U8(0x6F); t->U8(8); break;
                case ColumnType::Date: t->U8(0x28); break;
                case ColumnType::Money: t->U8(0x6E); t->U8(8); break;
                case ColumnType::Decimal:
                    t->U8(0x6A);
                    t->U8(DecimalBytes(decimals[c].precision));
                    t->U8(static_cast<uint8_t>(decimals[c].precision));
                    t->U8(static_cast<uint8_t>(decimals[c].scale));
                    break;
                case ColumnType::Binary:
                    t->U8(0xA5);
                    t->U16(big[c] && plp ? 0xFFFF : 8000);
                    break;
                case ColumnType::Text:
                    t->U8(0xE7);
                    t->U16(big[c] && plp ? 0xFFFF : 8000);
                    t->Raw(kCollation, 5);
                    break;
            }
            t->BVarChar(o.columns[c]);
        }
        for (const auto& row : o.rows) {
            bool hasNull = false;
            for (const auto& v : row) hasNull |= !v;
            bool nbc = hasNull && version_ >= kTds73;
            if (nbc) {
                t->U8(0xD2);
                std::string bitmap((n + 7) / 8, '\0');
                for (size_t c = 0; c < n; ++c)
                    if (!row[c]) bitmap[c / 8] = static_cast<char>(bitmap[c / 8] | (1 << (c % 8)));
                t->Raw(bitmap);
            } else {
                t->U8(0xD1);
            }
            for (size_t c = 0; c < n; ++c) {
                if (nbc && !row[c]) continue;
                Value(t, types[c], big[c] && plp, row[c], decimals[c]);
            }
        }
    }

    // DECIMALN's value length for a precision: sign byte and 4, 8, 12 or 16 bytes.
    static uint8_t DecimalBytes(int precision) {
        return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
    }

    // "-123.45" as its digits without the point, as a 128-bit magnitude; the sign apart.
    static unsigned __int128 ScaledInteger(const std::string& text, bool* negative) {
        unsigned __int128 x = 0;
        *negative = !text.empty() && text[0] == '-';
        for (char ch : text)
            if (ch >= '0' && ch <= '9') x = x * 10 + static_cast<unsigned>(ch - '0');
        return x;
    }

    static void Value(Tokens* t, ColumnType type, bool plp, const std::optional<std::string>& v,
                      const DecimalSpec& decimal = {}) {
        switch (type) {
            case ColumnType::Date: {
                int y = 0, mo = 0, day = 0;
                if (!v || std::sscanf(v->c_str(), "%4d-%2d-%2d", &y, &mo, &day) != 3) return t->U8(0);
                // Days since 0001-01-01.
                uint32_t d = static_cast<uint32_t>(tds::DaysFromCivil(y, mo, day) - tds::DaysFromCivil(1, 1, 1));
                t->U8(3);
                t->U8(static_cast<uint8_t>(d));
                t->U8(static_cast<uint8_t>(d >> 8));
                t->U8(static_cast<uint8_t>(d >> 16));
                return;
            }
            case ColumnType::Money: {
                if (!v) return t->U8(0);
                bool negative = false;
                int64_t x = static_cast<int64_t>(ScaledInteger(*v, &negative));
                if (negative) x = -x;
                t->U8(8);
                t->U32(static_cast<uint32_t>(static_cast<uint64_t>(x) >> 32));
                t->U32(static_cast<uint32_t>(static_cast<uint64_t>(x)));
                return;
            }
            case ColumnType::Decimal: {
                if (!v) return t->U8(0);
                bool negative = false;
                unsigned __int128 x = ScaledInteger(*v, &negative);
                uint8_t bytes = DecimalBytes(decimal.precision);
                t->U8(bytes);
                t->U8(negative ? 0 : 1);
                for (int i = 0; i < bytes - 1; ++i) t->U8(static_cast<uint8_t>(x >> (8 * i)));
                return;
            }
            case ColumnType::Int:
            case ColumnType::BigInt: {
                if (!v) return t->U8(0);
                int64_t x = std::strtoll(v->c_str(), nullptr, 10);
                if (type == ColumnType::Int) {
                    t->U8(4);
                    t->U32(static_cast<uint32_t>(static_cast<int32_t>(x)));
                } else {
                    t->U8(8);
                    t->U64(static_cast<uint64_t>(x));
                }
                return;
            }
            case ColumnType::Float: {
                if (!v) return t->U8(0);
                double d = std::strtod(v->c_str(), nullptr);
                uint64_t bits;
                std::memcpy(&bits, &d, 8);
                t->U8(8);
                t->U64(bits);
                return;
            }
            case ColumnType::DateTime: {
                int32_t days = 0;
                uint32_t ticks = 0;
                if (!v || !tds::DateTimeParts(*v, &days, &ticks)) return t->U8(0);
                t->U8(8);
                t->U32(static_cast<uint32_t>(days));
                t->U32(ticks);
                return;
            }
            case ColumnType::Binary:
            case ColumnType::Text: {
                std::string bytes;
                if (v && type == ColumnType::Binary) {
                    for (size_t i = 2; i + 1 < v->size(); i += 2)
                        bytes.push_back(static_cast<char>(std::stoi(v->substr(i, 2), nullptr, 16)));
                } else if (v) {
                    bytes = Utf8ToUtf16(*v);
                }
                if (!plp) {
                    if (!v) return t->U16(0xFFFF);
                    if (bytes.size() > 8000) bytes.resize(8000);
                    t->U16(static_cast<uint16_t>(bytes.size()));
                    t->Raw(bytes);
                    return;
                }
                if (!v) return t->U64(~0ull);
                t->U64(bytes.size());
                for (size_t at = 0; at < bytes.size(); at += 65536) {
                    size_t k = std::min<size_t>(65536, bytes.size() - at);
                    t->U32(static_cast<uint32_t>(k));
                    t->Raw(bytes.data() + at, k);
                }
                t->U32(0);
                return;
            }
        }
    }

    void Message(Tokens* t, uint8_t token, int number, int cls, const std::string& text, int state = 1) {
        t->U8(token);
        size_t at = t->size();
        t->U16(0);
        t->U32(static_cast<uint32_t>(number));
        t->U8(static_cast<uint8_t>(state));
        t->U8(static_cast<uint8_t>(cls));
        t->UsVarChar(text);
        t->BVarChar(serverName_);
        t->BVarChar("");
        if (version_ >= kTds72 || version_ == 0) t->U32(1);
        else t->U16(1);
        t->PatchLength16(at);
    }
    void Error(Tokens* t, int number, const std::string& text) {
        Message(t, 0xAA, number, msg::SeverityOf(number), text);
    }
    static int SeverityOf(const standin::Message& m) {
        return m.severity >= 0 ? m.severity : msg::SeverityOf(m.number);
    }
    // ERROR above class 10, INFO otherwise, with the message's own class and state.
    void Send(Tokens* t, const standin::Message& m) {
        int cls = SeverityOf(m);
        Message(t, cls > 10 ? 0xAA : 0xAB, m.number, cls, m.text, m.state);
    }
    void Info(Tokens* t, int number, const std::string& text) { Message(t, 0xAB, number, 0, text); }

    static void EnvChange(Tokens* t, uint8_t type, const std::string& now, const std::string& before) {
        t->U8(0xE3);
        size_t at = t->size();
        t->U16(0);
        t->U8(type);
        t->BVarChar(now);
        t->BVarChar(before);
        t->PatchLength16(at);
    }

    void Done(Tokens* t, uint16_t status, uint16_t command, int64_t count) {
        t->U8(0xFD);
        t->U16(status);
        t->U16(command);
        uint64_t c = count > 0 ? static_cast<uint64_t>(count) : 0;
        if (version_ >= kTds72 || version_ == 0) t->U64(c);
        else t->U32(static_cast<uint32_t>(c));
    }

    Channel channel_;
    Instance& instance_;
    SSL_CTX* tls_;
    std::string serverName_;
    uint32_t version_ = 0;  // 0 until LOGIN7 said it
    std::unique_ptr<Session> session_;
    std::string database_;
};

bool MakeCredentials(const std::string& path, std::string* error) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        X509_set_version(cert, 2);
        unsigned char serial[16];
        std::FILE* r = std::fopen("/dev/urandom", "rb");
        size_t got = r ? std::fread(serial, 1, sizeof(serial), r) : 0;
        if (r) std::fclose(r);
        serial[0] &= 0x7F;
        BIGNUM* bn = BN_bin2bn(serial, static_cast<int>(got), nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
        BN_free(bn);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        std::string cn = ComputerName();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    std::string pem;
    if (ok) {
        BIO* mem = BIO_new(BIO_s_mem());
        ok = PEM_write_bio_PrivateKey(mem, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
             PEM_write_bio_X509(mem, cert) == 1;
        char* data = nullptr;
        long n = BIO_get_mem_data(mem, &data);
        if (ok && n > 0) pem.assign(data, static_cast<size_t>(n));
        BIO_free(mem);
        OPENSSL_cleanse(data, static_cast<size_t>(n > 0 ? n : 0));
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok || pem.empty()) {
        *error = "cannot make a TLS certificate";
        return false;
    }
    if (!AtomicWriteFile(path, pem, 0600)) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    OPENSSL_cleanse(pem.data(), pem.size());
    return true;
}

}  // namespace

SSL_CTX* MakeTlsContext(const std::string& dataDir, std::string* error) {
    std::string path = dataDir + "/tls.pem";
    if (!FileExists(path) && !MakeCredentials(path, error)) return nullptr;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *error = "cannot set up TLS";
        return nullptr;
    }
    // TLS 1.2, as SQL Server does inside TDS 7.x: with 1.3 the client's last handshake message
    // comes after the server's, and clients differ in how they wrap it.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        *error = "cannot load the TLS certificate " + path + " (remove it to get a new one)";
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void ServeTds(int fd, Instance& instance, SSL_CTX* tls) {
    Connection connection(fd, instance, tls);
    connection.Run();
    ERR_clear_error();
}

}  // namespace quendel::standin
