#pragma once
// A TCP connection to SQL Server (or the stand-in's TDS port) through FreeTDS db-lib. Internal to
// the client library: SqlConnection uses it for every TCP data source.
#include <memory>
#include <string>

#include "core/Status.h"
#include "sqlclient/ConnectionString.h"
#include "sqlclient/SqlClient.h"

namespace quendel::sql {

class TdsLink {
public:
    ~TdsLink();
    TdsLink(const TdsLink&) = delete;
    TdsLink& operator=(const TdsLink&) = delete;

    // Connects and logs in (SQL login, Initial Catalog) within timeoutMs. Null with the server's
    // login messages, or kNoServerText when nobody answers. *link is null unless it opened.
    static Status Open(const ConnectionTarget& target, int timeoutMs,
                       std::unique_ptr<TdsLink>* link);
    // Sends a batch without waiting for its answer.
    Status Send(const std::string& statement);
    // The socket the answer arrives on (to wait with poll).
    int fd() const;
    // Reads the whole answer of the batch sent last. False when the connection broke (then
    // *result says so and the link is unusable).
    bool Collect(SqlResult* result);
    // Lets the server end the session (so that what it held is free), then closes.
    void Close(bool graceful);

private:
    TdsLink() = default;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quendel::sql
