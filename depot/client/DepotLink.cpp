// libdepotlink.so: the client end of the storage protocol (hello, mutual CRAM-MD5 log-in,
// commands and data phases), one connection per session handle.
#include "depot/client/DepotLink.h"

#include <fcntl.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "core/Md5.h"
#include "depot/wire/Digest.h"
#include "depot/wire/FrameStream.h"
#include "core/Export.h"


namespace {

using quendel::FrameStream;

constexpr int kConnectTimeoutMs = 10000;
constexpr int kStreamTimeoutSeconds = 5;

thread_local std::string t_beginError;

struct Session {
    // The duplicate lets remote_interrupt_session shut the socket down from another thread
    // without racing the stream's own close (the number stays ours until the session ends).
    explicit Session(int fd) : stream(fd, kStreamTimeoutSeconds), cutFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}
    ~Session() {
        if (cutFd >= 0) ::close(cutFd);
    }
    FrameStream stream;
    int cutFd;
    std::string lastError;
    bool writing = false;
    bool writingSet = false;  // begun with remote_create_set: ends with remote_close_set
    std::vector<char> pending;
    bool downloading = false;
};

Session* AsSession(DepotSession handle) { return static_cast<Session*>(handle); }

bool Fail(Session* s, const std::string& text) {
    s->lastError = text;
    return false;
}

bool IsLoopback(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr) >> 24) == 127;
    if (addr.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) ||
               (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

int ConnectTo(const char* host, int port, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host && *host ? host : "127.0.0.1", service.c_str(), &hints, &list);
    if (rc != 0) {
        *error = std::string("cannot resolve ") + (host ? host : "") + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    *error = "cannot connect";
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) continue;
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            r = ::poll(&p, 1, kConnectTimeoutMs) == 1 ? 0 : -1;
            int soError = ETIMEDOUT;
            socklen_t len = sizeof soError;
            if (r == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0)
                r = 0;
            else
                r = -1, errno = soError;
        }
        if (r != 0) {
            *error = std::string("cannot connect to ") + host + ":" + service + ": " + std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(list);
    if (fd >= 0) {
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Over loopback the round trip is nil, so a small send buffer costs no throughput and
        // keeps the data hot in the cache (about twice the speed on a busy machine).
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 && IsLoopback(peer)) {
            int size = 65536;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
    }
    return fd;
}

bool HasWhite(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || (static_cast<unsigned char>(c) < 32); });
}

// A token of a command whose blanks travel as 0x01; other control characters cannot travel.
bool Token(Session* s, const char* text, std::string* out) {
    std::string token = text ? text : "";
    for (char& c : token) {
        if (c == ' ') c = '\x01';
        else if (static_cast<unsigned char>(c) < 32 && c != '\x01')
            return Fail(s, "a name or date holds a control character and cannot be sent");
    }
    if (token.empty()) token.push_back('\x01');
    *out = token;
    return true;
}

std::string DateOfFile(const struct stat& st) {
    std::string date = quendel::FormatDateTime(quendel::FromTimeT(st.st_mtime));
    std::replace(date.begin(), date.end(), ' ', '\x01');
    return date;
}

// Receives one reply: true with the text after the digit; ok tells the digit.
bool ReceiveReply(Session* s, bool* ok, std::string* text) {
    int r = s->stream.ReceiveFrame();
    if (r <= 0) return Fail(s, r == -1 ? "unexpected end signal from the server"
                                       : "connection to the storage server lost");
    std::string reply = s->stream.Text();
    *ok = !reply.empty() && reply[0] == '1';
    *text = reply.empty() ? reply : reply.substr(1);
    return true;
}

bool SendCommand(Session* s, const std::string& command) {
    if (s->writing || s->downloading)
        return Fail(s, "another transfer is still open in this session");
    if (command.size() > static_cast<size_t>(FrameStream::kMaxPayload)) return Fail(s, "command too long");
    if (s->stream.SendFrame(command.data(), static_cast<int>(command.size())) < 0)
        return Fail(s, "connection to the storage server lost");
    return true;
}

// What the server answered a command.
enum class Answer { Yes, No, Lost };

// Sends a command and reads its reply. Yes: the server answered 1 (the session's error is
// cleared). No: it answered 0, its text is the session's error. Lost: the command could not go
// out or no reply came (the session's error says which).
Answer Ask(Session* s, const std::string& command) {
    bool ok = false;
    std::string text;
    if (!SendCommand(s, command) || !ReceiveReply(s, &ok, &text)) return Answer::Lost;
    if (!ok) {
        Fail(s, text);
        return Answer::No;
    }
    s->lastError.clear();
    return Answer::Yes;
}

// Sends "keyword path" (blanks of the path as 0x01); true when the server answered 1, else
// false with its text as the session's error.
bool PathCommand(Session* s, const std::string& keyword, const char* remotePath) {
    std::string path;
    return Token(s, remotePath, &path) && Ask(s, keyword + " " + path) == Answer::Yes;
}

bool FlushPending(Session* s) {
    if (s->pending.empty()) return true;
    int n = static_cast<int>(s->pending.size());
    int sent = s->stream.SendFrame(s->pending.data(), n);
    s->pending.clear();
    if (sent < 0) return Fail(s, "connection to the storage server lost while sending data");
    return true;
}

// Ends the data phase: the rest of the data, (for a set, its head,) the end signal, then the
// server's end signal.
bool FinishUpload(Session* s, const void* head = nullptr, int headCount = 0) {
    bool ok = FlushPending(s);
    s->writing = false;
    s->writingSet = false;
    s->pending.clear();
    if (!ok) return false;
    if (head != nullptr && (s->stream.SendSignal(FrameStream::kHeadSignal) != 4 ||
                            s->stream.SendFrame(head, headCount) != headCount))
        return Fail(s, "connection to the storage server lost while sending the set header");
    if (s->stream.SendSignal(FrameStream::kEndSignal) != 4)
        return Fail(s, "connection to the storage server lost while sending data");
    for (;;) {
        int r = s->stream.ReceiveFrame();
        if (r == -1) return true;
        if (r < -1) return Fail(s, "connection to the storage server lost after the data");
    }
}

bool Authenticate(Session* s, const std::string& user, const std::string& password) {
    std::string hello = "Hello " + user + " calling\n";
    if (s->stream.SendFrame(hello.data(), static_cast<int>(hello.size())) < 0)
        return Fail(s, "cannot send the hello");
    if (s->stream.ReceiveFrame() <= 0) return Fail(s, "the storage server closed the connection");
    std::string text = s->stream.Text();
    if (text.compare(0, 14, "auth cram-md5 ") != 0) {
        if (text.compare(0, 4, "1999") == 0) return Fail(s, "user " + user + " is not authorized");
        return Fail(s, "unexpected answer to the hello: " + text);
    }
    std::string challenge = text.substr(14);
    while (!challenge.empty() && (challenge.back() == '\n' || challenge.back() == '\r'))
        challenge.pop_back();
    std::string key = quendel::Md5Hex(password);
    std::string response = quendel::ChallengeResponse(key, challenge);
    if (s->stream.SendFrame(response.data(), static_cast<int>(response.size())) < 0)
        return Fail(s, "connection lost during the log-in");
    if (s->stream.ReceiveFrame() <= 0) return Fail(s, "connection lost during the log-in");
    if (std::strcmp(s->stream.Text(), "1000 OK auth\n") != 0)
        return Fail(s, "wrong password for user " + user);

    std::string mine = quendel::MakeChallenge();
    if (mine.empty()) return Fail(s, "the system's random source cannot be read");
    std::string ask = "auth cram-md5 " + mine + "\n";
    if (s->stream.SendFrame(ask.data(), static_cast<int>(ask.size())) < 0)
        return Fail(s, "connection lost during the log-in");
    if (s->stream.ReceiveFrame() <= 0) return Fail(s, "connection lost during the log-in");
    std::string expected = quendel::ChallengeResponse(key, mine);
    if (std::strcmp(s->stream.Text(), expected.c_str()) != 0) {
        static const char kNo[] = "1999 No auth\n";
        s->stream.SendFrame(kNo, sizeof kNo - 1);
        return Fail(s, "the storage server failed to prove the password");
    }
    static const char kOk[] = "1000 OK auth\n";
    if (s->stream.SendFrame(kOk, sizeof kOk - 1) < 0) return Fail(s, "connection lost during the log-in");
    if (s->stream.ReceiveFrame() <= 0) return Fail(s, "connection lost during the log-in");
    if (std::strcmp(s->stream.Text(), "1000 OK:") != 0)
        return Fail(s, std::string("log-in refused: ") + s->stream.Text());
    return true;
}

}  // namespace

QUENDEL_EXPORT DepotSession remote_begin_session(const char* host, int port, const char* user,
                                                   const char* password) {
    std::string name = user ? user : "";
    if (name.empty() || HasWhite(name) || name.size() > 127) {
        t_beginError = "the user name must be 1 to 127 characters without blanks";
        return nullptr;
    }
    std::string error;
    int fd = ConnectTo(host, port, &error);
    if (fd < 0) {
        t_beginError = error;
        return nullptr;
    }
    auto* s = new Session(fd);
    if (!Authenticate(s, name, password ? password : "")) {
        t_beginError = s->lastError;
        delete s;
        return nullptr;
    }
    t_beginError.clear();
    return s;
}

QUENDEL_EXPORT void remote_end_session(DepotSession handle) {
    Session* s = AsSession(handle);
    if (!s) return;
    // A file still open for writing is abandoned: closing the connection without the end
    // signal makes the server drop the upload and keep an earlier file of that name.
    if (!s->writing && !s->downloading) s->stream.SendSignal(FrameStream::kEndSignal);
    s->stream.CloseStream();
    delete s;
}

QUENDEL_EXPORT void remote_interrupt_session(DepotSession handle) {
    Session* s = AsSession(handle);
    if (s && s->cutFd >= 0) ::shutdown(s->cutFd, SHUT_RDWR);
}

QUENDEL_EXPORT int get_last_error(DepotSession handle, char* buffer, int size) {
    const std::string& text = handle ? AsSession(handle)->lastError : t_beginError;
    if (buffer && size > 0) {
        size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
        std::memcpy(buffer, text.data(), n);
        buffer[n] = 0;
    }
    return static_cast<int>(text.size());
}

namespace {

// createfile, or createset (asSet): the upload begins once the server answered 1.
int BeginUpload(DepotSession handle, const char* remotePath, bool asSet) {
    Session* s = AsSession(handle);
    if (!s) return 0;
    std::string path = remotePath ? remotePath : "";
    if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
        return Fail(s, "the path holds a control character");
    switch (Ask(s, (asSet ? "createset " : "createfile ") + path)) {
        case Answer::Yes: break;
        case Answer::No: return 0;
        case Answer::Lost:
            if (!asSet) return 0;
            // A server that does not know the command does not answer it at all.
            return Fail(s, "the storage server did not answer \"createset\" (" + s->lastError +
                               "); a server older than this agent cannot store a backup set "
                               "whose header is completed after its data: update Depot");
    }
    s->writing = true;
    s->writingSet = asSet;
    s->pending.clear();
    s->pending.reserve(FrameStream::kMaxPayload);
    return 1;
}

}  // namespace

QUENDEL_EXPORT int remote_create_file(DepotSession handle, const char* remotePath) {
    return BeginUpload(handle, remotePath, false);
}

QUENDEL_EXPORT int remote_create_set(DepotSession handle, const char* remotePath) {
    return BeginUpload(handle, remotePath, true);
}

QUENDEL_EXPORT int remote_close_set(DepotSession handle, const void* head, int count) {
    Session* s = AsSession(handle);
    if (!s) return 0;
    if (!s->writing || !s->writingSet) return Fail(s, "no backup set is open for writing");
    if (head == nullptr || count <= 0 || count > FrameStream::kMaxPayload)
        return Fail(s, "a backup set needs its header to end");
    return FinishUpload(s, head, count) ? 1 : 0;
}

QUENDEL_EXPORT int remote_write_file(DepotSession handle, const void* data, int count) {
    Session* s = AsSession(handle);
    if (!s) return -2;
    if (!s->writing) {
        Fail(s, "no file is open for writing");
        return -2;
    }
    if (count <= 0) return 0;
    const char* in = static_cast<const char*>(data);
    int left = count;
    while (left > 0) {
        if (s->pending.empty() && left >= FrameStream::kMaxPayload) {
            // Whole frames go out straight from the caller's buffer.
            if (s->stream.SendFrame(in, FrameStream::kMaxPayload) < 0) {
                s->writing = false;
                Fail(s, "connection to the storage server lost while sending data");
                return -3;
            }
            in += FrameStream::kMaxPayload;
            left -= FrameStream::kMaxPayload;
            continue;
        }
        int room = FrameStream::kMaxPayload - static_cast<int>(s->pending.size());
        int take = std::min(room, left);
        s->pending.insert(s->pending.end(), in, in + take);
        in += take;
        left -= take;
        if (static_cast<int>(s->pending.size()) == FrameStream::kMaxPayload && !FlushPending(s)) {
            s->writing = false;
            return -3;
        }
    }
    return count;
}

QUENDEL_EXPORT int remote_close_file(DepotSession handle) {
    Session* s = AsSession(handle);
    if (!s) return 0;
    if (!s->writing) return Fail(s, "no file is open for writing");
    if (s->writingSet) return Fail(s, "a backup set ends with its header (remote_close_set)");
    return FinishUpload(s) ? 1 : 0;
}

QUENDEL_EXPORT int download_file(DepotSession handle, const char* remotePath) {
    Session* s = AsSession(handle);
    if (!s) return 0;
    if (!PathCommand(s, "filedownload", remotePath)) return 0;
    s->downloading = true;
    return 1;
}

QUENDEL_EXPORT int get_download_data(DepotSession handle, const void** data, int* count) {
    Session* s = AsSession(handle);
    if (count) *count = 0;
    if (data) *data = nullptr;
    if (!s) return 0;
    if (!s->downloading) return Fail(s, "no download is open");
    if (s->stream.SendFrame(nullptr, 0) < 0) {
        s->downloading = false;
        return Fail(s, "connection to the storage server lost during the download");
    }
    for (;;) {
        int r = s->stream.ReceiveFrame();
        if (r > 0) {
            if (data) *data = s->stream.Data();
            if (count) *count = r;
            return 1;
        }
        if (r == 0) continue;
        s->downloading = false;
        if (r == -1) return 1;  // the end signal: the whole file has come
        return Fail(s, "connection to the storage server lost during the download");
    }
}

QUENDEL_EXPORT int remote_delete_expired_files(DepotSession handle, const char* directory,
                                                 const char* pattern, int days) {
    Session* s = AsSession(handle);
    if (!s) return 0;
    std::string dir, pat;
    if (!Token(s, directory, &dir) || !Token(s, pattern && *pattern ? pattern : "*.bk", &pat))
        return 0;
    return Ask(s, "del " + dir + " " + pat + " " + std::to_string(days)) == Answer::Yes ? 1 : 0;
}

QUENDEL_EXPORT int remote_list_files(DepotSession handle, const char* directory,
                                      depot_list_entry_fn entry, void* user) {
    Session* s = AsSession(handle);
    if (!s) return 0;
    if (!PathCommand(s, "filelist", directory)) return 0;
    for (;;) {
        const int r = s->stream.ReceiveFrame();
        if (r == -1) break;  // the end signal: the whole list has come
        if (r < 0) return Fail(s, "connection to the storage server lost during the listing");
        const char* data = s->stream.Data();
        const std::string frame(data, static_cast<size_t>(r));
        const size_t a = frame.find('\n');
        const size_t b = a == std::string::npos ? a : frame.find('\n', a + 1);
        const size_t c = b == std::string::npos ? b : frame.find('\n', b + 1);
        if (c == std::string::npos) return Fail(s, "the storage server sent a malformed listing");
        if (entry) {
            entry(user, frame.substr(0, a).c_str(), std::atoll(frame.c_str() + a + 1),
                  std::atoll(frame.c_str() + b + 1), data + c + 1, r - static_cast<int>(c + 1));
        }
    }
    s->lastError.clear();
    return 1;
}

QUENDEL_EXPORT int remote_delete_file(DepotSession handle, const char* remotePath) {
    Session* s = AsSession(handle);
    if (!s) return 0;
    return PathCommand(s, "filedelete", remotePath) ? 1 : 0;
}

// A server that does not know a command does not answer it at all, so "hashfile" goes out with
// a command every server answers at once right behind it: "filecheck" of the root, which is never
// a file ("A new file"). A server that knows "hashfile" answers it first, one that does not
// answers only the check, without any wait for a reply that never comes.
QUENDEL_EXPORT int remote_hash_file(DepotSession handle, const char* remotePath, char* answer,
                                    int size) {
    Session* s = AsSession(handle);
    if (answer && size > 0) answer[0] = 0;
    if (!s) return 0;
    constexpr const char* kProbe = "filecheck / 2000-01-01\x01" "00:00:00";
    constexpr const char* kProbeAnswer = "A new file , please send it!";
    std::string path;
    if (!Token(s, remotePath, &path) || !SendCommand(s, "hashfile " + path) ||
        !SendCommand(s, kProbe))
        return 0;
    bool ok = false;
    std::string text;
    if (!ReceiveReply(s, &ok, &text)) return 0;
    if (ok && text == kProbeAnswer) {
        Fail(s, "the storage server does not know \"hashfile\" (it is older than this client): "
                "cannot check remotely");
        return -1;
    }
    bool probeOk = false;
    std::string probe;
    if (!ReceiveReply(s, &probeOk, &probe)) return 0;
    if (!ok) return Fail(s, text) ? 1 : 0;
    s->lastError.clear();
    if (answer && size > 0) {
        const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
        std::memcpy(answer, text.data(), n);
        answer[n] = 0;
    }
    return 1;
}

QUENDEL_EXPORT int file_checkex(DepotSession handle, const char* localPath, const char* remotePath) {
    Session* s = AsSession(handle);
    if (!s) return -1;
    struct stat st{};
    if (!localPath || ::stat(localPath, &st) != 0) {
        Fail(s, std::string("cannot read ") + (localPath ? localPath : "") + ": " + std::strerror(errno));
        return -1;
    }
    std::string path;
    if (!Token(s, remotePath, &path)) return -1;
    switch (Ask(s, "filecheck " + path + " " + DateOfFile(st))) {
        case Answer::Yes:
            return 1;
        case Answer::No:
            return s->lastError == "old file , don't send" ? 0 : -1;
        case Answer::Lost:
            break;
    }
    return -1;
}

QUENDEL_EXPORT int upload_fileex(DepotSession handle, const char* localPath, const char* remotePath) {
    Session* s = AsSession(handle);
    if (!s) return 0;
    int fd = localPath ? ::open(localPath, O_RDONLY | O_CLOEXEC) : -1;
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        Fail(s, std::string("cannot read ") + (localPath ? localPath : "") + ": " + std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return 0;
    }
    std::string path;
    if (!Token(s, remotePath, &path) ||
        Ask(s, "fileupload " + path + " " + DateOfFile(st)) != Answer::Yes) {
        ::close(fd);
        return 0;
    }
    s->writing = true;
    std::vector<char> buffer(FrameStream::kMaxPayload);
    bool readFailed = false;
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) readFailed = true;
        if (got <= 0) break;
        if (s->stream.SendFrame(buffer.data(), static_cast<int>(got)) < 0) {
            ::close(fd);
            s->writing = false;
            return Fail(s, "connection to the storage server lost while sending data");
        }
    }
    ::close(fd);
    if (!FinishUpload(s)) return 0;
    if (readFailed) return Fail(s, std::string("read error on ") + localPath);
    s->lastError.clear();
    return 1;
}

QUENDEL_EXPORT int remote_sync_sqlserver(DepotSession handle, const char* directory,
                                           const char* setName, int withDifferential,
                                           int withOptions, int reserved,
                                           const char* targetDatabase, const char* options) {
    Session* s = AsSession(handle);
    if (!s) return 0;
    std::string dir, set, target, opts;
    if (!Token(s, directory, &dir) || !Token(s, setName, &set) || !Token(s, targetDatabase, &target) ||
        !Token(s, options, &opts))
        return 0;
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, " %d %d %d ", withDifferential, withOptions, reserved);
    return Ask(s, "syncsqlserver " + dir + " " + set + numbers + target + " " + opts) == Answer::Yes
               ? 1
               : 0;
}
