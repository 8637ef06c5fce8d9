#pragma once
// The agent's own connection to SQL Server on the virtual-device route: connect, start one
// statement asynchronously, collect or drop its result, disconnect.
#include <string>

#include "core/Status.h"
#include "sqlclient/SqlClient.h"

namespace quendel::agent {

class RunLog;

// Where a connection string leads, for messages: "local socket PATH" or "HOST,PORT", with
// " as LOGIN" for a SQL login (never the password).
std::string SqlServerAddress(const std::string& connection);

// text between quote characters, each quote inside doubled: "name" for a database, 'text' for a
// string, so that no name or path can end its quotes early and change the statement.
std::string QuotedSql(const std::string& text, char quote);

class SqlSession {
public:
    explicit SqlSession(RunLog& log) : thread_(log) {}
    ~SqlSession() { conn_.Close(); }

    // Fails with "failed to connect sql server" written to the log and the server's reason.
    Status ConnectSql(const std::string& connection);
    // Starts the statement and returns while it runs; fails with "Failed to execute sql command"
    // (written to the log when the server's reason follows as the message).
    Status ExecuteSql(const std::string& statement);
    // True while the statement started by ExecuteSql has not answered.
    bool Running() const { return conn_.IsExecuting(); }
    // Waits up to timeoutMs for the statement started by ExecuteSql; fails (with the server's
    // text) when it failed or did not answer in time.
    Status StatementResult(int timeoutMs);
    // True unless a statement started by ExecuteSql has not been answered (StatementResult has
    // not collected its answer): once a statement answered, SQL Server let go of its device.
    bool StatementAnswered() const { return !outstanding_; }
    // Pauses (5 s, scaled) so SQL Server lets go of the device, then closes; without a device
    // that SQL Server opened there is nothing to let go of and no pause.
    void DisconnectSql(bool deviceOpened = true);

private:
    RunLog& thread_;
    sql::SqlConnection conn_;
    bool outstanding_ = false;  // a statement was started and its answer not collected
};

}  // namespace quendel::agent
