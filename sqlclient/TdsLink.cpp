#include "sqlclient/TdsLink.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sybdb.h>
#include <sybfront.h>
#include <unistd.h>

namespace quendel::sql {
namespace {

// db-lib reports through process-wide handlers; they hand what they get to the link the calling
// thread works on (one connection is used by one thread at a time).
struct Sink {
    std::vector<SqlMessage> errors;   // server messages above severity 10
    int libraryError = 0;             // db-lib's own error number (20003 timeout, 20006 write ...)
    std::string libraryText;
};
thread_local Sink* currentSink = nullptr;

int OnError(DBPROCESS*, int, int dberr, int, char* dberrstr, char*) {
    if (currentSink && currentSink->libraryError == 0) {
        currentSink->libraryError = dberr;
        currentSink->libraryText = dberrstr ? dberrstr : "";
    }
    return INT_CANCEL;
}

int OnMessage(DBPROCESS*, DBINT msgno, int, int severity, char* msgtext, char*, char*, int) {
    if (currentSink && severity > 10)
        currentSink->errors.push_back({static_cast<int>(msgno), msgtext ? msgtext : ""});
    return 0;
}

// The login timeout of db-lib is process-wide: it is set and used under this lock.
std::mutex loginMutex;

void InitOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        dbinit();
        dberrhandle(OnError);
        dbmsghandle(OnMessage);
    });
}

// db-lib keeps one error and one message handler per process. A program and a library it
// loads (the pump) each carry this code, so the handlers are set again for every call: they
// then always belong to the copy whose sink is current.
class SinkScope {
public:
    explicit SinkScope(Sink* sink) : previous_(currentSink) {
        *sink = Sink{};
        currentSink = sink;
        dberrhandle(OnError);
        dbmsghandle(OnMessage);
    }
    ~SinkScope() { currentSink = previous_; }

private:
    Sink* previous_;
};

std::string Hex(const BYTE* data, DBINT n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s = "0x";
    for (DBINT i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// A value as the local protocol gives it: numbers in decimal, binary as 0x..., dates as
// yyyy-mm-dd hh:mm:ss.mmm, text as UTF-8.
std::string ValueText(DBPROCESS* dbproc, int type, BYTE* data, DBINT len) {
    char buf[64];
    switch (type) {
        case SYBINT1: return std::to_string(*reinterpret_cast<DBTINYINT*>(data));
        case SYBINT2: return std::to_string(*reinterpret_cast<DBSMALLINT*>(data));
        case SYBINT4: return std::to_string(*reinterpret_cast<DBINT*>(data));
        case SYBINT8: return std::to_string(*reinterpret_cast<DBBIGINT*>(data));
        case SYBBIT: return *data ? "1" : "0";
        case SYBFLT8:
        case SYBREAL: {
            double d = type == SYBFLT8 ? *reinterpret_cast<DBFLT8*>(data) : *reinterpret_cast<DBREAL*>(data);
            std::snprintf(buf, sizeof(buf), "%.15g", d);
            std::string s = buf;
            if (std::isfinite(d) && s.find_first_of(".eEn") == std::string::npos) s += ".0";
            return s;
        }
        case SYBCHAR:
        case SYBVARCHAR:
        case SYBTEXT:
            return std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len));
        case SYBBINARY:
        case SYBVARBINARY:
        case SYBIMAGE:
            return Hex(data, len);
        case SYBDATETIME: {
            DBDATEREC d{};
            dbdatecrack(dbproc, &d, reinterpret_cast<DBDATETIME*>(data));
            std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", d.dateyear,
                          d.datemonth + 1, d.datedmonth, d.datehour, d.dateminute, d.datesecond,
                          d.datemsecond);
            return buf;
        }
        default: {
            std::string out(static_cast<size_t>(len) * 4 + 64, '\0');
            DBINT n = dbconvert(dbproc, type, data, len, SYBCHAR,
                                reinterpret_cast<BYTE*>(out.data()), static_cast<DBINT>(out.size()));
            out.resize(n > 0 ? static_cast<size_t>(n) : 0);
            while (!out.empty() && out.back() == '\0') out.pop_back();
            return out;
        }
    }
}

}  // namespace

struct TdsLink::State {
    DBPROCESS* dbproc = nullptr;
    Sink sink;
};

TdsLink::~TdsLink() { Close(false); }

Status TdsLink::Open(const ConnectionTarget& target, int timeoutMs,
                     std::unique_ptr<TdsLink>* opened) {
    opened->reset();
    InitOnce();
    std::unique_ptr<TdsLink> link(new TdsLink);
    link->state_ = std::make_unique<State>();
    State& s = *link->state_;
    LOGINREC* login = dblogin();
    if (!login) {
        return Status::Error("Out of memory for the login.");
    }
    DBSETLUSER(login, target.user.c_str());
    DBSETLPWD(login, target.password.c_str());
    DBSETLAPP(login, "Quendel");
    DBSETLCHARSET(login, "UTF-8");
    DBSETLVERSION(login, DBVERSION_74);
    if (target.encrypt) DBSETLENCRYPT(login, TRUE);
    if (!target.database.empty()) DBSETLDBNAME(login, target.database.c_str());
    // host:port, or host\NAME for a named instance (FreeTDS asks the server's browser service).
    std::string server = target.host + (target.instance.empty() ? ":" + std::to_string(target.port)
                                                               : "\\" + target.instance);
    {
        SinkScope scope(&s.sink);
        std::lock_guard<std::mutex> lock(loginMutex);
        dbsetlogintime(std::max(1, (timeoutMs + 999) / 1000));
        s.dbproc = dbopen(login, server.c_str());
    }
    dbloginfree(login);
    if (!s.dbproc) {
        std::string text;
        for (const auto& m : s.sink.errors) text += (text.empty() ? "" : "\n") + m.text;
        // Integrated security over TCP needs Kerberos; when the server was reached but the
        // login could not be made, say so as SQL Server does.
        constexpr int kCannotConnect = 20009;  // SYBECONN
        if (text.empty() && target.integrated && target.user.empty() && s.sink.libraryError != 0 &&
            s.sink.libraryError != kCannotConnect)
            text = "Login failed for user '(null)'. Reason: Not associated with a trusted SQL Server connection.";
        return Status::Error(text.empty() ? kNoServerText : text);
    }
    {
        // Whole values, not the library's default of 64 KiB for text and binary.
        SinkScope scope(&s.sink);
        dbsetopt(s.dbproc, DBTEXTSIZE, "2147483647", 0);
    }
    // A DB-Library login starts with QUOTED_IDENTIFIER off, and then "x" in BACKUP DATABASE "x"
    // is text, not the database: SQL Server refuses the product's statements. The providers the
    // statements were written for start with it on.
    SqlResult options;
    Status sent = link->Send("SET QUOTED_IDENTIFIER ON");
    if (!sent.ok()) return sent;
    if (!link->Collect(&options) || !options.ok) {
        return Status::Error(options.errorText.empty()
                                 ? "The connection's options could not be set."
                                 : options.errorText);
    }
    *opened = std::move(link);
    return Status::Ok();
}

int TdsLink::fd() const { return state_ && state_->dbproc ? dbiordesc(state_->dbproc) : -1; }

Status TdsLink::Send(const std::string& statement) {
    State& s = *state_;
    SinkScope scope(&s.sink);
    dbfreebuf(s.dbproc);
    if (statement.find('\0') != std::string::npos) {
        // db-lib takes C strings; a NUL goes to the server as the end of the statement.
        std::string cut = statement.substr(0, statement.find('\0'));
        if (dbcmd(s.dbproc, cut.c_str()) != SUCCEED) {
            return Status::Error("The statement could not be prepared.");
        }
    } else if (dbcmd(s.dbproc, statement.c_str()) != SUCCEED) {
        return Status::Error("The statement could not be prepared.");
    }
    if (dbsqlsend(s.dbproc) != SUCCEED) {
        return Status::Error("The connection is broken.");
    }
    return Status::Ok();
}

bool TdsLink::Collect(SqlResult* result) {
    State& s = *state_;
    *result = SqlResult{};
    SinkScope scope(&s.sink);
    bool failed = dbsqlok(s.dbproc) != SUCCEED;
    SqlResult rows;
    rows.ok = true;
    RETCODE rc;
    while (!dbdead(s.dbproc) && (rc = dbresults(s.dbproc)) != NO_MORE_RESULTS) {
        if (rc != SUCCEED) {
            failed = true;
            if (dbdead(s.dbproc)) break;
            continue;
        }
        int columns = dbnumcols(s.dbproc);
        if (columns <= 0) continue;
        SqlResult part;
        part.ok = true;
        for (int c = 1; c <= columns; ++c) part.columns.push_back(dbcolname(s.dbproc, c));
        STATUS row;
        while ((row = dbnextrow(s.dbproc)) != NO_MORE_ROWS) {
            if (row == FAIL) {
                failed = true;
                break;
            }
            if (row != REG_ROW) continue;
            std::vector<std::optional<std::string>> values(static_cast<size_t>(columns));
            for (int c = 1; c <= columns; ++c) {
                BYTE* data = dbdata(s.dbproc, c);
                if (!data) continue;  // NULL
                values[c - 1] = ValueText(s.dbproc, dbcoltype(s.dbproc, c), data, dbdatlen(s.dbproc, c));
            }
            part.rows.push_back(std::move(values));
        }
        rows = std::move(part);
    }
    bool dead = dbdead(s.dbproc);
    if (!s.sink.errors.empty()) {
        result->ok = false;
        result->messages = s.sink.errors;
        result->errorNumber = s.sink.errors.front().number;
        for (size_t i = 0; i < s.sink.errors.size(); ++i)
            result->errorText += (i ? "\n" : "") + s.sink.errors[i].text;
    } else if (dead || failed) {
        result->ok = false;
        result->errorText = dead ? "The connection to the server was lost."
                                 : (s.sink.libraryText.empty() ? "The statement failed." : s.sink.libraryText);
        result->errorNumber = 0;
        result->messages.push_back({0, result->errorText});
    } else {
        *result = std::move(rows);
    }
    return !dead;
}

void TdsLink::Close(bool graceful) {
    if (!state_ || !state_->dbproc) return;
    if (graceful) {
        // Half-close and wait briefly for the server to end the session.
        int fd = dbiordesc(state_->dbproc);
        if (fd >= 0) {
            shutdown(fd, SHUT_WR);
            char buf[256];
            pollfd p{fd, POLLIN, 0};
            for (int i = 0; i < 100 && poll(&p, 1, 20) >= 0; ++i) {
                if (!(p.revents & (POLLIN | POLLHUP))) continue;
                if (recv(fd, buf, sizeof(buf), 0) <= 0) break;
            }
        }
    }
    SinkScope scope(&state_->sink);
    dbclose(state_->dbproc);
    state_->dbproc = nullptr;
}

}  // namespace quendel::sql
