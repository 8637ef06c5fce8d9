#pragma once
// Reading the OLE DB connection strings the system writes ("Provider=SQLOLEDB.1;Data Source=.;
// Integrated Security=SSPI;..." or "...;User ID=sa;Password=...") and deciding where they lead.
#include <map>
#include <string>

#include "core/Status.h"

namespace quendel::sql {

struct ConnectionTarget {
    bool local = true;          // local Unix socket (else TCP)
    std::string socketPath;     // local: the server's socket
    std::string host;           // TCP: host name or address
    int port = 1433;            // TCP: port
    std::string instance;       // TCP: named instance ("host\\NAME" without a port), found as FreeTDS does
    bool encrypt = false;       // Encrypt / Use Encryption for Data: TLS required for the whole session
    bool integrated = false;    // Integrated Security=SSPI/true/yes
    std::string user;           // SQL login
    std::string password;
    std::string database;       // Initial Catalog / Database
};

// Splits "key=value;key=value" (keys case-insensitive and trimmed; values may be quoted with
// '"' or '\'', doubled quotes inside). Keys come back lower-case.
std::map<std::string, std::string> ParseConnectionString(const std::string& text);

// The default local socket: $QUENDEL_SQL_SOCKET when set, else <pipe dir>/sqlserver.sock.
std::string DefaultSocketPath();

// Data Source empty, ".", "(local)", "localhost", this computer's name (any case, an instance
// suffix "\NAME" ignored, "lpc:" prefix allowed) means the local socket; "host[,port]" (or
// "tcp:host[,port]") means TCP. "localhost,port" is TCP because of the port.
Status ResolveConnectionString(const std::string& text, ConnectionTarget* target);

}  // namespace quendel::sql
