#pragma once
// The TCP side of the stand-in: SQL Server's own wire protocol, TDS 7.x (7.1 to 7.4), so that SQL
// Server clients (FreeTDS, pymssql, pyodbc, tedious, ...) reach it. One call serves one connection:
//
//   PRELOGIN      version, encryption (TLS inside TDS when the client requires it; only the login
//                 encrypted when the client offers it; none when it cannot), no MARS
//   LOGIN7        SQL logins checked against the catalog (18456 otherwise), Initial Catalog
//   SQL batch     runs through the session, its results written as they come (ResultSink):
//                 COLMETADATA, ROW/NBCROW, DONE with counts and MORE, ERROR/INFO, ENVCHANGE
//   RPC           sp_executesql, sp_prepare, sp_execute, sp_prepexec, sp_unprepare with typed and
//                 output parameters (TdsRpc.h); RETURNSTATUS, RETURNVALUE, DONEPROC
//   transaction   begin, commit, rollback; ENVCHANGE with the transaction descriptor
//   attention     interrupts the running statement; acknowledged by DONE with the attention bit
//                 in a message after the cut reply
//
// Anything malformed (packet lengths, types, truncated LOGIN7 fields, odd UTF-16) closes that
// connection; nothing else is affected.
#include <memory>
#include <string>

#include "standins/sqlserver/Instance.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace quendel::standin {

// The server's TLS credentials: <dataDir>/tls.pem (key and self-signed certificate, mode 0600),
// made on first use. Null with a reason when neither loading nor making them works.
SSL_CTX* MakeTlsContext(const std::string& dataDir, std::string* error);

// Serves one TCP connection until the client leaves or breaks the protocol. tls may be null
// (then a client that requires encryption is turned away).
void ServeTds(int fd, Instance& instance, SSL_CTX* tls);

namespace tds {
// Text conversions of the protocol (UTF-16LE on the wire), exposed for tests.
std::string Utf8ToUtf16(const std::string& utf8);
// False on an odd byte count.
bool Utf16ToUtf8(const std::string& utf16, std::string* utf8);
// "yyyy-mm-dd[ hh:mm:ss[.fff]]" to days since 1900-01-01 and 1/300 s ticks since midnight.
bool DateTimeParts(const std::string& text, int32_t* days, uint32_t* ticks);
}  // namespace tds

}  // namespace quendel::standin
