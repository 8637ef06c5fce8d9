#include "standins/sqlserver/Tds.h"

#include <algorithm>
#include <functional>
#include <map>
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
#include "core/Io.h"
#include "core/System.h"
#include "sqlclient/Wire.h"
#include "standins/sqlserver/Messages.h"
#include "standins/sqlserver/ConnectionWatch.h"
#include "standins/sqlserver/ResultSink.h"
#include "standins/sqlserver/Session.h"
#include "standins/sqlserver/TdsRpc.h"
#include "standins/sqlserver/TdsTokens.h"
#include "standins/sqlserver/TsqlText.h"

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
constexpr uint8_t kTransactionManager = 0x0E;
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
using tds::kTds71;
using tds::kTds72;
using tds::kTds73;
using tds::kTds74;
// SQL_Latin1_General_CP1_CI_AS.
constexpr unsigned char kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

using tds::Tokens;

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
        if (!ssl_) return SendAll(fd_, p, n);
        while (n > 0) {
            int put = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
            if (put <= 0) return false;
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

    // One packet of a message (`last`: with the end-of-message bit).
    bool WritePacket(uint8_t type, const char* p, size_t n, bool last, uint8_t id) {
        char h[8] = {static_cast<char>(type), static_cast<char>(last ? kEndOfMessage : 0),
                     static_cast<char>((n + 8) >> 8), static_cast<char>((n + 8) & 0xFF), 0, 0,
                     static_cast<char>(id), 0};
        std::string packet(h, 8);
        packet.append(p, n);
        return WriteAll(packet.data(), packet.size());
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
        : fd_(fd), channel_(fd), instance_(instance), tls_(tls), serverName_(ComputerName()) {}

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
            // OptionFlags2's fODBC: the server starts the session with the ANSI defaults, among
            // them QUOTED_IDENTIFIER; without it (DB-Library) quoted identifiers start off.
            session_->SetQuotedIdentifier((static_cast<unsigned char>(p[25]) & 0x02) != 0);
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

    // Requests after login, one at a time. While one runs, a watch on the socket interrupts it
    // when an attention (or the end of the connection) arrives; the reply then ends where it
    // was, and the acknowledgement (DONE with the attention bit) follows as a message of its own,
    // as clients expect it after the response to the cancelled request.
    void Serve() {
        for (;;) {
            uint8_t type = 0;
            std::string payload;
            bool overflow = false;
            if (!channel_.ReadMessage(&type, &payload, kMaxBatch, -1, &overflow)) return;
            if (type == kAttention) {  // nothing was running any more: acknowledge it alone
                Tokens t;
                Done(&t, kDoneAttention, 0, -1);
                if (!channel_.WriteMessage(kReply, t.data())) return;
                continue;
            }
            if (type != kSqlBatch && type != kRpc && type != kTransactionManager) return;
            Reply reply(channel_);
            Tokens last;  // the reply's last tokens
            bool wellFormed = true;
            session_->ClearInterrupt();
            {
                ConnectionWatch watch(fd_, *session_);
                if (channel_.InputWaiting()) session_->Interrupt();
                if (type == kSqlBatch) wellFormed = RunBatch(payload, overflow, reply, &last);
                else if (type == kRpc) wellFormed = RunRpc(payload, overflow, reply, &last);
                else wellFormed = RunTransactionRequest(payload, reply, &last);
            }
            if (!wellFormed || !reply.ok()) return;
            if (session_->Interrupted()) {
                // Only an attention may come while a request runs; anything else ends the connection.
                uint8_t next = 0;
                std::string ignored;
                if (!channel_.ReadMessage(&next, &ignored, 64, kLoginTimeoutMs, &overflow) || next != kAttention)
                    return;
            }
            reply.t().Raw(last.data());
            if (!reply.End()) return;
            if (session_->Interrupted()) {
                Tokens ack;
                Done(&ack, kDoneAttention, 0, -1);
                if (!channel_.WriteMessage(kReply, ack.data())) return;
            }
        }
    }

    // A reply written as it grows: whole packets go out as soon as they are full, so a result of
    // any size passes through a packet's worth of memory.
    class Reply {
    public:
        explicit Reply(Channel& channel) : channel_(channel) {}
        Tokens& t() { return tokens_; }
        bool ok() const { return ok_; }
        // Sends the full packets held (keeping at least one byte back for the last packet).
        bool Push() {
            size_t chunk = channel_.packetSize() - 8;
            const std::string& d = tokens_.data();
            while (ok_ && d.size() - sent_ > chunk) {
                ok_ = channel_.WritePacket(kReply, d.data() + sent_, chunk, false, id_++);
                sent_ += chunk;
            }
            if (sent_ >= (256u << 10) || sent_ == d.size()) {
                tokens_.data().erase(0, sent_);
                sent_ = 0;
            }
            return ok_;
        }
        // Sends everything held now, in a packet shorter than the agreed size if need be: what a
        // statement produced reaches the client before the next one (which may run long) starts.
        bool Flush() {
            if (!Push()) return false;
            const std::string& d = tokens_.data();
            if (d.size() > sent_) ok_ = channel_.WritePacket(kReply, d.data() + sent_, d.size() - sent_, false, id_++);
            tokens_.data().clear();
            sent_ = 0;
            return ok_;
        }
        // Sends the rest, the last packet with the end-of-message bit.
        bool End() {
            if (!Push()) return false;
            const std::string& d = tokens_.data();
            ok_ = channel_.WritePacket(kReply, d.data() + sent_, d.size() - sent_, true, id_++);
            tokens_.data().clear();
            sent_ = 0;
            return ok_;
        }

    private:
        Channel& channel_;
        Tokens tokens_;
        size_t sent_ = 0;
        uint8_t id_ = 1;
        bool ok_ = true;
    };

    // The token writer behind a request: result sets, counts and messages as the session reports
    // them. The DONE of a statement is held until it is known whether more follows (its MORE bit).
    class TdsSink : public ResultSink {
    public:
        TdsSink(Connection& c, Reply& reply, bool inProcedure) : c_(c), reply_(reply), inProc_(inProcedure) {}
        void BeginResult(const std::vector<ResultColumn>& columns) override {
            if (Dropping()) return;
            Before();
            columns_ = columns;
            c_.ColumnMetadata(&reply_.t(), columns_);
            reply_.Push();
        }
        void Row(const std::vector<Cell>& row) override {
            if (Dropping()) return;
            c_.RowToken(reply_, columns_, row);
            reply_.Push();
        }
        void EndResult(int64_t rows) override {
            if (Dropping()) return;
            Before();
            pending_ = {kDoneCount, 0xC1, rows, true};
            reply_.Flush();
        }
        void Done(int64_t rows) override {
            if (Dropping()) return;
            Before();
            pending_ = {static_cast<uint16_t>(rows >= 0 ? kDoneCount : 0), 0xC3, rows, true};
            reply_.Flush();
        }
        // Messages go out at once: progress reaches the client while the statement runs.
        void Info(int number, const std::string& text, int severity, int state) override {
            if (Dropping()) return;
            Before();
            c_.Message(&reply_.t(), 0xAB, number, severity, state, text);
            reply_.Flush();
        }
        void Error(int number, const std::string& text, int severity, int state) override {
            if (Dropping()) return;
            Before();
            c_.Message(&reply_.t(), 0xAA, number, severity < 0 ? msg::SeverityOf(number) : severity, state, text);
            error_ = true;
            reply_.Flush();
        }
        void NextStatement() override {
            if (Dropping() || !pending_.held) return;
            Before();
            reply_.Flush();
        }
        bool Cancelled() const override { return Dropping(); }
        // Writes the held DONE (with MORE) and the environment changes so far.
        void Before() {
            c_.EnvChanges(&reply_.t());
            if (pending_.held) c_.DoneToken(&reply_.t(), inProc_ ? 0xFF : 0xFD, pending_.status | kDoneMore,
                                            pending_.command, pending_.count);
            pending_.held = false;
        }
        // The end of a batch: the environment changes and its last DONE, into `out`.
        void Finish(Tokens* out, bool more) {
            c_.EnvChanges(out);
            uint16_t status = static_cast<uint16_t>((error_ ? kDoneError : 0) | (more ? kDoneMore : 0));
            if (pending_.held) c_.DoneToken(out, 0xFD, pending_.status | status, pending_.command, pending_.count);
            else c_.DoneToken(out, 0xFD, status, 0, -1);
            pending_.held = false;
        }
        bool failed() const { return error_; }

    private:
        bool Dropping() const { return c_.session_->Interrupted() || !reply_.ok(); }
        struct Pending {
            uint16_t status = 0, command = 0;
            int64_t count = -1;
            bool held = false;
        };
        Connection& c_;
        Reply& reply_;
        bool inProc_;
        std::vector<ResultColumn> columns_;
        Pending pending_;
        bool error_ = false;
    };

    // The statement text of a batch: ALL_HEADERS (7.2 on) skipped, UTF-16LE to UTF-8.
    bool BatchText(const std::string& payload, std::string* text) {
        size_t skip = 0;
        if (!SkipHeaders(payload, &skip)) return false;
        return tds::Utf16ToUtf8(payload.substr(skip), text);
    }
    bool SkipHeaders(const std::string& payload, size_t* skip) {
        *skip = 0;
        if (version_ < kTds72) return true;
        if (payload.size() < 4) return false;
        *skip = Le32(payload, 0);
        return *skip >= 4 && *skip <= payload.size();
    }

    bool RunBatch(const std::string& payload, bool overflow, Reply& reply, Tokens* last) {
        TdsSink sink(*this, reply, false);
        if (overflow) {
            sink.Error(50000, "The statement is too long: more than " + std::to_string(kMaxBatch) +
                                  " bytes, at most " + std::to_string(sql::kMaxStatementLength) + ".", -1, 1);
        } else {
            std::string text;
            if (!BatchText(payload, &text)) return false;
            session_->Execute(text, sink);
        }
        sink.Finish(last, false);
        return true;
    }

    // Transaction-manager requests: begin, commit, rollback (each with a new transaction after it
    // when asked). The transaction descriptor travels in ENVCHANGE.
    bool RunTransactionRequest(const std::string& payload, Reply& reply, Tokens* last) {
        size_t skip = 0;
        if (!SkipHeaders(payload, &skip)) return false;
        tds::Reader in(payload, skip);
        uint16_t request = 0;
        if (!in.U16(&request)) return false;
        TdsSink sink(*this, reply, false);
        auto name = [&] {
            uint8_t chars = 0;
            return in.U8(&chars) && in.Skip(2u * chars);
        };
        auto begin = [&] {
            uint8_t isolation = 0;
            if (!in.U8(&isolation) || !name()) return false;
            Outcome o = session_->BeginTransaction();
            if (!o.ok) Emit(o, sink);
            return true;
        };
        switch (request) {
            case 5:  // TM_BEGIN_XACT
                if (!begin()) return false;
                break;
            case 7:    // TM_COMMIT_XACT
            case 8: {  // TM_ROLLBACK_XACT
                uint8_t flags = 0;
                if (!name() || !in.U8(&flags)) return false;
                Outcome o = request == 7 ? session_->CommitTransaction() : session_->RollbackTransaction();
                if (!o.ok) {
                    Emit(o, sink);
                    break;
                }
                if ((flags & 0x01) && !begin()) return false;
                break;
            }
            case 9:  // TM_SAVE_XACT
                sink.Error(50000, "Savepoints are not supported by this server.", -1, 1);
                break;
            default:
                sink.Error(50000, "Distributed transactions are not supported by this server.", -1, 1);
                break;
        }
        sink.Finish(last, false);
        return true;
    }

    // RPC requests: sp_executesql, sp_prepare, sp_execute, sp_prepexec, sp_unprepare, each call
    // ending with RETURNSTATUS, its output parameters (RETURNVALUE) and DONEPROC.
    bool RunRpc(const std::string& payload, bool overflow, Reply& reply, Tokens* last) {
        size_t skip = 0;
        if (!overflow && !SkipHeaders(payload, &skip)) return false;
        tds::Reader in(payload, skip);
        std::vector<tds::RpcCall> calls;
        int number = 0;
        std::string error;
        if (overflow) {
            number = 50000;
            error = "The request is too long: more than " + std::to_string(kMaxBatch) + " bytes.";
        }
        if (overflow || !tds::ParseRpcRequest(in, version_, &calls, &number, &error)) {
            TdsSink sink(*this, reply, false);
            sink.Error(number, error, -1, 1);
            sink.Finish(last, false);
            return true;
        }
        for (size_t i = 0; i < calls.size(); ++i) {
            bool lastCall = i + 1 == calls.size() || session_->Interrupted();
            Tokens end;
            RunCall(calls[i], reply, &end, !lastCall);
            if (lastCall) {
                *last = std::move(end);
                break;
            }
            reply.t().Raw(end.data());
            reply.Push();
        }
        return true;
    }

    void RunCall(tds::RpcCall& call, Reply& reply, Tokens* end, bool more) {
        TdsSink sink(*this, reply, true);
        std::vector<tds::RpcParameter>& p = call.parameters;
        std::vector<ProcArgument> args(p.size());
        for (size_t i = 0; i < p.size(); ++i) {
            args[i].name = p[i].name;
            args[i].value = p[i].value;
            args[i].value.output = p[i].byReference;
            args[i].value.assigned = false;
        }
        session_->CallProcedure(call.procId ? tds::ProcedureName(call) : call.procName, args, sink);
        sink.Before();
        Tokens& t = *end;
        EnvChanges(&t);
        t.U8(0x79);  // RETURNSTATUS
        t.U32(sink.failed() ? 1u : 0u);
        for (size_t i = 0; i < p.size(); ++i) {
            if (!p[i].byReference) continue;
            int number = 0;
            std::string error;
            if (!tds::AppendReturnValue(&t, static_cast<uint16_t>(i), p[i], args[i].value, version_, &number, &error)) {
                Message(&t, 0xAA, number, msg::SeverityOf(number), 1, error);
                sinkFailedLate_ = true;
            }
        }
        uint16_t status = static_cast<uint16_t>((sink.failed() || sinkFailedLate_ ? kDoneError : 0) | (more ? kDoneMore : 0));
        sinkFailedLate_ = false;
        DoneToken(&t, 0xFE, status, 0xE0, -1);  // DONEPROC
    }

    // The environment changes since the last look: the database (ENVCHANGE 1 and message 5701),
    // the transaction (ENVCHANGE 8 begin, 9 commit, 10 rollback with its descriptor, from 7.2 on).
    void EnvChanges(Tokens* t) {
        std::string now = session_->database();
        if (now != database_) {
            EnvChange(t, 1, now, database_);
            Message(t, 0xAB, 5701, 0, 1, "Changed database context to '" + now + "'.");
            database_ = now;
        }
        if (version_ < kTds72) return;
        uint64_t id = session_->TransactionId();
        if (id == transaction_) return;
        auto descriptor = [](uint64_t v) {
            std::string d;
            for (int i = 0; i < 8; ++i) d.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
            return d;
        };
        if (transaction_) TransactionChange(t, session_->LastEndWasRollback() ? 10 : 9, "", descriptor(transaction_));
        if (id) TransactionChange(t, 8, descriptor(id), "");
        transaction_ = id;
    }
    static void TransactionChange(Tokens* t, uint8_t type, const std::string& now, const std::string& before) {
        t->U8(0xE3);
        size_t at = t->size();
        t->U16(0);
        t->U8(type);
        t->U8(static_cast<uint8_t>(now.size()));
        t->Raw(now);
        t->U8(static_cast<uint8_t>(before.size()));
        t->Raw(before);
        t->PatchLength16(at);
    }

    // How a column goes on the wire: text and binary of more than 8000 bytes (or of unknown
    // length) as (MAX) from 7.2 on, as ntext/image before.
    bool Large(const ResultColumn& c) const {
        return (c.type == ColumnType::Text || c.type == ColumnType::Binary) && c.longest > 8000;
    }

    void ColumnMetadata(Tokens* t, const std::vector<ResultColumn>& columns) {
        const bool plp = version_ >= kTds72;
        t->U8(0x81);
        t->U16(static_cast<uint16_t>(columns.size()));
        for (const auto& c : columns) {
            if (version_ >= kTds72) t->U32(0);
            else t->U16(0);
            t->U16(0x0001);  // nullable
            bool large = Large(c);
            switch (c.type) {
                case ColumnType::Int: t->U8(0x26); t->U8(4); break;
                case ColumnType::BigInt: t->U8(0x26); t->U8(8); break;
                case ColumnType::Float: t->U8(0x6D); t->U8(8); break;
                case ColumnType::DateTime: t->U8(0x6F); t->U8(8); break;
                case ColumnType::Date:
                    if (version_ >= kTds73) {
                        t->U8(0x28);
                    } else {  // older clients get the date as text, as SQL Server sends it them
                        t->U8(0xE7);
                        t->U16(20);
                        t->Raw(kCollation, 5);
                    }
                    break;
                case ColumnType::Money: t->U8(0x6E); t->U8(8); break;
                case ColumnType::Decimal:
                    t->U8(0x6A);
                    t->U8(DecimalBytes(c.decimal.precision));
                    t->U8(static_cast<uint8_t>(c.decimal.precision));
                    t->U8(static_cast<uint8_t>(c.decimal.scale));
                    break;
                case ColumnType::Binary:
                case ColumnType::Text:
                    if (large && !plp) {  // image / ntext with a table name of no parts
                        t->U8(c.type == ColumnType::Binary ? 0x22 : 0x63);
                        t->U32(0x7FFFFFFF);
                        if (c.type == ColumnType::Text) t->Raw(kCollation, 5);
                        t->U16(0);
                        break;
                    }
                    t->U8(c.type == ColumnType::Binary ? 0xA5 : 0xE7);
                    t->U16(large ? 0xFFFF : 8000);
                    if (c.type == ColumnType::Text) t->Raw(kCollation, 5);
                    break;
            }
            t->BVarChar(c.name);
        }
    }

    // ROW, or NBCROW when it holds NULLs (7.3 on). Long values go out in pieces.
    void RowToken(Reply& reply, const std::vector<ResultColumn>& columns, const std::vector<Cell>& row) {
        Tokens* t = &reply.t();
        const size_t n = columns.size();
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
            Value(reply, columns[c], row[c]);
        }
    }

    // DECIMALN's value length for a precision: sign byte and 4, 8, 12 or 16 bytes.
    static uint8_t DecimalBytes(int precision) {
        return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
    }

    // "-123.45" as its digits without the point (a 128-bit magnitude) and its sign.
    static unsigned __int128 ScaledInteger(std::string_view text, bool* negative) {
        unsigned __int128 x = 0;
        *negative = !text.empty() && text[0] == '-';
        for (char ch : text)
            if (ch >= '0' && ch <= '9') x = x * 10 + static_cast<unsigned>(ch - '0');
        return x;
    }

    void Value(Reply& reply, const ResultColumn& column, const Cell& v) {
        Tokens* t = &reply.t();
        switch (column.type) {
            case ColumnType::Date: {
                if (version_ < kTds73) break;  // as text
                int y = 0, mo = 0, day = 0;
                if (!v || std::sscanf(std::string(*v).c_str(), "%4d-%2d-%2d", &y, &mo, &day) != 3)
                    return t->U8(0);
                // Days since 0001-01-01.
                auto d = static_cast<uint32_t>(tds::DaysFromCivil(y, mo, day) -
                                               tds::DaysFromCivil(1, 1, 1));
                t->U8(3);
                t->U8(static_cast<uint8_t>(d));
                t->U8(static_cast<uint8_t>(d >> 8));
                t->U8(static_cast<uint8_t>(d >> 16));
                return;
            }
            case ColumnType::Money: {
                if (!v) return t->U8(0);
                bool negative = false;
                auto x = static_cast<int64_t>(ScaledInteger(*v, &negative));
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
                uint8_t bytes = DecimalBytes(column.decimal.precision);
                t->U8(bytes);
                t->U8(negative ? 0 : 1);
                for (int i = 0; i < bytes - 1; ++i) t->U8(static_cast<uint8_t>(x >> (8 * i)));
                return;
            }
            case ColumnType::Int:
            case ColumnType::BigInt: {
                if (!v) return t->U8(0);
                int64_t x = std::strtoll(std::string(*v).c_str(), nullptr, 10);
                if (column.type == ColumnType::Int) {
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
                double d = std::strtod(std::string(*v).c_str(), nullptr);
                uint64_t bits;
                std::memcpy(&bits, &d, 8);
                t->U8(8);
                t->U64(bits);
                return;
            }
            case ColumnType::DateTime: {
                int32_t days = 0;
                uint32_t ticks = 0;
                if (!v || !tds::DateTimeParts(std::string(*v), &days, &ticks)) return t->U8(0);
                t->U8(8);
                t->U32(static_cast<uint32_t>(days));
                t->U32(ticks);
                return;
            }
            case ColumnType::Binary:
            case ColumnType::Text:
                break;
        }
        if (column.type == ColumnType::Date) {  // before 7.3: nvarchar
            if (!v) return t->U16(0xFFFF);
            std::string bytes = tds::Utf8ToUtf16(std::string(*v));
            t->U16(static_cast<uint16_t>(bytes.size()));
            t->Raw(bytes);
            return;
        }
        const bool binary = column.type == ColumnType::Binary;
        if (!Large(column)) {
            if (!v) return t->U16(0xFFFF);
            std::string bytes = binary ? std::string(*v) : tds::Utf8ToUtf16(std::string(*v));
            if (bytes.size() > 8000) bytes.resize(8000);  // cannot happen: the column was measured
            t->U16(static_cast<uint16_t>(bytes.size()));
            t->Raw(bytes);
            return;
        }
        // Pieces of at most kPiece source bytes, cut where a UTF-8 character starts.
        constexpr size_t kPiece = 1u << 16;
        auto pieces = [&](const std::function<void(const char*, size_t)>& each) {
            std::string_view s = *v;
            for (size_t at = 0; at < s.size();) {
                size_t n = std::min(kPiece, s.size() - at);
                if (!binary)
                    while (at + n < s.size() && n > 1 && (static_cast<unsigned char>(s[at + n]) & 0xC0) == 0x80) --n;
                if (binary) {
                    each(s.data() + at, n);
                } else {
                    std::string w = tds::Utf8ToUtf16(std::string(s.substr(at, n)));
                    each(w.data(), w.size());
                }
                at += n;
            }
        };
        uint64_t total = 0;
        if (v) {
            if (binary) total = v->size();
            else pieces([&](const char*, size_t n) { total += n; });
        }
        if (version_ < kTds72) {  // ntext / image: a text pointer, a timestamp, then the bytes
            if (!v) return t->U8(0);
            t->U8(16);
            t->Raw(std::string(16, '\xFF'));
            t->Raw(std::string(8, '\0'));
            t->U32(static_cast<uint32_t>(std::min<uint64_t>(total, 0x7FFFFFFF)));
            pieces([&](const char* p, size_t n) {
                reply.t().Raw(p, n);
                reply.Push();
            });
            return;
        }
        if (!v) return t->U64(~0ull);
        t->U64(total);
        pieces([&](const char* p, size_t n) {
            reply.t().U32(static_cast<uint32_t>(n));
            reply.t().Raw(p, n);
            reply.Push();
        });
        reply.t().U32(0);
    }

    void Message(Tokens* t, uint8_t token, int number, int cls, int state, const std::string& text) {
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
        Message(t, 0xAA, number, msg::SeverityOf(number), 1, text);
    }
    void Info(Tokens* t, int number, const std::string& text) { Message(t, 0xAB, number, 0, 1, text); }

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
        DoneToken(t, 0xFD, status, command, count);
    }
    // DONE (0xFD), DONEPROC (0xFE) or DONEINPROC (0xFF).
    void DoneToken(Tokens* t, uint8_t token, uint16_t status, uint16_t command, int64_t count) {
        t->U8(token);
        t->U16(status);
        t->U16(command);
        uint64_t c = count > 0 ? static_cast<uint64_t>(count) : 0;
        if (version_ >= kTds72 || version_ == 0) t->U64(c);
        else t->U32(static_cast<uint32_t>(c));
    }

    int fd_;
    Channel channel_;
    Instance& instance_;
    SSL_CTX* tls_;
    std::string serverName_;
    uint32_t version_ = 0;  // 0 until LOGIN7 said it
    std::unique_ptr<Session> session_;
    std::string database_;
    uint64_t transaction_ = 0;  // the descriptor the client was last told; 0: none
    bool sinkFailedLate_ = false;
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
