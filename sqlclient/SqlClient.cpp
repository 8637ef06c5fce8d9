/*
 * Implements the SQL client connection over one of two transports: framed messages on a Unix
 * socket, built with WireWriter and WireReader, or a TdsLink for TCP targets. Open resolves the
 * connection string and connects within the timeout; for the socket it also sends a login frame
 * and expects a reply starting with 'O'. ExecuteAsync sends a statement and sets the shared
 * pending flag. WaitAsync waits on whichever descriptor is in use, clears pending, and decodes or
 * collects the result; Execute chains the two. Close and Interrupt share the lifetime mutex, so
 * Interrupt's shutdown does not overlap with Close closing the descriptor.
 */
#include "sqlclient/SqlClient.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sqlclient/ConnectionString.h"
#include "sqlclient/Pipe.h"
#include "sqlclient/TdsLink.h"
#include "sqlclient/Wire.h"

namespace quendel::sql {

// Returned for an unreachable socket server, a socket path that is too long, and a login reply
// that cannot be decoded.
const char* const kNoServerText =
    "[DBNETLIB][ConnectionOpen (Connect()).]SQL Server does not exist or access denied.";

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Connects a socket within the time left; -1 on failure.
int ConnectWithin(int fd, const sockaddr* addr, socklen_t len, int64_t deadline) {
    // The socket is made non-blocking so that connect returns at once. EINPROGRESS or EAGAIN means
    // the outcome is awaited with poll until the deadline and then read from SO_ERROR. The
    // original flags are restored on success; after a failure, the caller closes the socket.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = connect(fd, addr, len);
    if (r != 0 && errno != EINPROGRESS && errno != EAGAIN) return -1;
    if (r != 0) {
        for (;;) {
            int64_t left = deadline - NowMs();
            if (left <= 0) return -1;
            pollfd p{fd, POLLOUT, 0};
            int pr = poll(&p, 1, static_cast<int>(left));
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) return -1;
            int err = 0;
            socklen_t elen = sizeof(err);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
            if (err != 0) return -1;
            break;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return 0;
}

// A frame holds a kind byte. 'E' is followed by a count and that many (number, text) messages; 'R'
// is followed by a column count, the names, a row count, and for each value a null flag with text
// when the flag is zero. False means the frame was truncated or has an unknown kind. Messages
// 50000 "a" and 3013 "b" give errorNumber 50000 and errorText "a\nb".
bool DecodeResult(const std::string& frame, SqlResult* result) {
    *result = SqlResult{};
    WireReader in(frame);
    uint8_t kind;
    if (!in.U8(&kind)) return false;
    if (kind == 'E') {
        uint32_t count;
        if (!in.U32(&count)) return false;
        for (uint32_t i = 0; i < count; ++i) {
            SqlMessage m;
            if (!in.I32(&m.number) || !in.Str(&m.text)) return false;
            result->messages.push_back(m);
        }
        result->ok = false;
        if (!result->messages.empty()) result->errorNumber = result->messages.front().number;
        for (size_t i = 0; i < result->messages.size(); ++i) {
            if (i) result->errorText += "\n";
            result->errorText += result->messages[i].text;
        }
        return true;
    }
    if (kind != 'R') return false;
    uint32_t columns, rows;
    // Column counts above 100000 are refused before the resize, and the row reservation is capped
    // at 2^20. A count read from the frame thus never sets an allocation above these bounds before
    // the reads run out.
    if (!in.U32(&columns) || columns > 100000) return false;
    result->columns.resize(columns);
    for (auto& c : result->columns)
        if (!in.Str(&c)) return false;
    if (!in.U32(&rows)) return false;
    result->rows.reserve(std::min<uint32_t>(rows, 1u << 20));
    for (uint32_t r = 0; r < rows; ++r) {
        std::vector<std::optional<std::string>> row(columns);
        for (auto& v : row) {
            uint8_t isNull;
            if (!in.U8(&isNull)) return false;
            if (!isNull) {
                std::string s;
                if (!in.Str(&s)) return false;
                v = std::move(s);
            }
        }
        result->rows.push_back(std::move(row));
    }
    result->ok = true;
    return true;
}

// Gives a failure the same fields a server error fills, with one message.
SqlResult Failure(const std::string& text, int number = 0) {
    SqlResult r;
    r.ok = false;
    r.messages.push_back({number, text});
    r.errorNumber = number;
    r.errorText = text;
    return r;
}

}  // namespace

int SqlResult::ColumnIndex(const std::string& name) const {
    // Matching ignores case; with duplicate names the first column wins.
    for (size_t i = 0; i < columns.size(); ++i)
        if (strcasecmp(columns[i].c_str(), name.c_str()) == 0) return static_cast<int>(i);
    return -1;
}

std::string SqlResult::Text(size_t row, const std::string& column) const {
    int c = ColumnIndex(column);
    // An unknown column, a row out of range and NULL all give an empty string; IsNull tells them
    // apart from an empty value.
    if (c < 0 || row >= rows.size() || !rows[row][c]) return {};
    return *rows[row][c];
}

bool SqlResult::IsNull(size_t row, const std::string& column) const {
    int c = ColumnIndex(column);
    return c < 0 || row >= rows.size() || !rows[row][c];
}

// Open calls Close first and then fills only one of fd and tds, so at most one transport is live.
// WaitFd gives the descriptor to poll for either.
struct SqlConnection::Impl {
    std::mutex lifetime;           // Interrupt against Close: the socket is not closed under it
    int fd = -1;                   // local socket
    std::unique_ptr<TdsLink> tds;  // TCP data source
    bool pending = false;          // an asynchronous statement has not answered
    int WaitFd() const { return tds ? tds->fd() : fd; }
};

// With SIGPIPE ignored, a write to a socket the server has closed returns an error instead of
// ending the process.
SqlConnection::SqlConnection() : impl_(new Impl) { pipes::IgnoreSigpipe(); }

SqlConnection::~SqlConnection() { Close(); }

bool SqlConnection::IsOpen() const { return impl_->fd >= 0 || impl_->tds != nullptr; }

Status SqlConnection::Open(const std::string& connectionString, int timeoutMs) {
    Close();
    ConnectionTarget target;
    Status resolved = ResolveConnectionString(connectionString, &target);
    if (!resolved.ok()) return resolved;
    // A timeoutMs of 0 or less becomes 15000 ms. The one deadline covers connecting and the login
    // reply; TdsLink gets the milliseconds still left.
    int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 15000);
    if (!target.local) {
        impl_->pending = false;
        return TdsLink::Open(target, static_cast<int>(deadline - NowMs()), &impl_->tds);
    }
    int fd = -1;
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path also needs room for the terminating NUL, so a path of sizeof(sun_path) bytes or
        // more is treated as no server.
        if (target.socketPath.size() >= sizeof(addr.sun_path)) {
            return Status::Error(kNoServerText);
        }
        std::memcpy(addr.sun_path, target.socketPath.c_str(), target.socketPath.size() + 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ConnectWithin(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr),
                                     deadline) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        return Status::Error(kNoServerText);
    }
    WireWriter login;
    // The login frame is 'L', an integrated-security byte, then user, password and database.
    login.U8('L');
    login.U8(target.integrated ? 1 : 0);
    login.Str(target.user);
    login.Str(target.password);
    login.Str(target.database);
    std::string reply;
    // At least 1 ms, so an expired deadline still gives ReadFrame a positive timeout rather than 0
    // or a negative value.
    int left = static_cast<int>(std::max<int64_t>(1, deadline - NowMs()));
    if (!WriteFrame(fd, login.data()) || !ReadFrame(fd, &reply, kMaxFrame, left)) {
        close(fd);
        return Status::Error(kNoServerText);
    }
    // A reply other than 'O' is decoded as an 'E' result that carries the server's login failure
    // text. If it does not decode, or decodes as a success, kNoServerText is used.
    if (reply.empty() || reply[0] != 'O') {
        SqlResult r;
        if (!DecodeResult(reply, &r) || r.ok) r = Failure(kNoServerText);
        close(fd);
        return Status::Error(r.errorText);
    }
    impl_->fd = fd;
    impl_->pending = false;
    return Status::Ok();
}

Status SqlConnection::ExecuteAsync(const std::string& statement) {
    if (!IsOpen()) {
        return Status::Error("The connection is closed.");
    }
    // A statement still pending is waited for without limit and its result dropped, so its answer
    // is not taken as this statement's. If that wait lost the connection, nothing is sent.
    if (impl_->pending) {
        SqlResult dropped;
        WaitAsync(-1, &dropped);
        if (!IsOpen()) {
            return Status::Error("The connection is broken.");
        }
    }
    if (impl_->tds) {
        // A failed send closes the connection, so IsOpen is false afterwards.
        Status sent = impl_->tds->Send(statement);
        if (!sent.ok()) {
            Close();
            return sent;
        }
        impl_->pending = true;
        return Status::Ok();
    }
    WireWriter q;
    q.U8('Q');
    q.Str(statement);
    if (!WriteFrame(impl_->fd, q.data())) {
        Close();
        return Status::Error("The connection is broken.");
    }
    impl_->pending = true;
    return Status::Ok();
}

bool SqlConnection::IsExecuting() const {
    if (!impl_->pending || !IsOpen()) return false;
    // A readable descriptor means the answer, or the end of the connection, has arrived. The poll
    // has a zero timeout; a poll error also reports that nothing is executing.
    pollfd p{impl_->WaitFd(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

bool SqlConnection::WaitAsync(int timeoutMs, SqlResult* result) {
    if (!impl_->pending || !IsOpen()) return false;
    // With timeoutMs -1 there is no poll and the read blocks. Pending is cleared before reading,
    // so even a broken answer ends the statement. A lost connection still returns true, with a
    // failure result, and the connection is closed. False means only a timeout or no pending
    // statement.
    if (timeoutMs >= 0) {
        pollfd p{impl_->WaitFd(), POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, timeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return false;
    }
    impl_->pending = false;
    if (impl_->tds) {
        if (!impl_->tds->Collect(result)) Close();
        return true;
    }
    std::string frame;
    if (!ReadFrame(impl_->fd, &frame, kMaxFrame, -1) || !DecodeResult(frame, result)) {
        Close();
        *result = Failure("The connection to the server was lost.");
        return true;
    }
    return true;
}

SqlResult SqlConnection::Execute(const std::string& statement) {
    Status sent = ExecuteAsync(statement);
    if (!sent.ok()) return Failure(sent.message());
    SqlResult result;
    // A timeout closes the connection, so the caller must Open again before the next statement.
    if (!WaitAsync(commandTimeoutMs_ > 0 ? commandTimeoutMs_ : -1, &result)) {
        Close();
        return Failure("Query timeout expired");
    }
    return result;
}

void SqlConnection::Interrupt() {
    // shutdown rather than close keeps the descriptor number valid. The owner's blocked poll or
    // read wakes with end of data, and the number cannot be reused before the owner's Close. The
    // mutex keeps Close from closing it at the same moment.
    std::lock_guard<std::mutex> lock(impl_->lifetime);
    int fd = impl_->WaitFd();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void SqlConnection::Close() {
    std::lock_guard<std::mutex> lock(impl_->lifetime);
    if (impl_->tds) {
        // TdsLink is told whether the session is idle, meaning no statement is pending.
        impl_->tds->Close(!impl_->pending);
        impl_->tds.reset();
    }
    if (impl_->fd >= 0) {
        if (!impl_->pending) {
            // Idle: let the server end the session first, so that what it held (the database in
            // use) is free when Close returns.
            shutdown(impl_->fd, SHUT_WR);
            pollfd p{impl_->fd, POLLIN, 0};
            char buf[256];
            // Up to 100 polls of 20 ms, about 2 s in all, read and discard data until the server
            // closes its side (recv returns 0) or an error occurs. Polls that time out simply go
            // round again.
            for (int i = 0; i < 100 && poll(&p, 1, 20) >= 0; ++i) {
                if (!(p.revents & (POLLIN | POLLHUP))) continue;
                if (recv(impl_->fd, buf, sizeof(buf), 0) <= 0) break;
            }
        }
        shutdown(impl_->fd, SHUT_RDWR);
        close(impl_->fd);
    }
    impl_->fd = -1;
    impl_->pending = false;
}

}  // namespace quendel::sql
