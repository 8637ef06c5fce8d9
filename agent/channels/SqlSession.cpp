#include "agent/channels/SqlSession.h"

#include "agent/run/RunContext.h"
#include "core/Wait.h"
#include "sqlclient/ConnectionString.h"

namespace quendel::agent {

namespace {
constexpr int kConnectTimeoutMs = 15000;
}

std::string SqlServerAddress(const std::string& connection) {
    sql::ConnectionTarget target;
    Status resolved = sql::ResolveConnectionString(connection, &target);
    if (!resolved.ok()) return "(" + resolved.message() + ")";
    std::string where = target.local ? "local socket " + target.socketPath
                                     : target.host + "," + std::to_string(target.port);
    if (!target.integrated) where += " as " + target.user;
    return where;
}

std::string QuotedSql(const std::string& text, char quote) {
    std::string out(1, quote);
    for (char c : text) {
        out += c;
        if (c == quote) out += c;
    }
    return out + quote;
}

Status SqlSession::ConnectSql(const std::string& connection) {
    Status opened = conn_.Open(connection, kConnectTimeoutMs);
    if (!opened.ok()) {
        const std::string& error = opened.message();
        return thread_.StepFailed("failed to connect sql server",
                                  FormatText("SQL Server at %s: %s",
                                             SqlServerAddress(connection).c_str(),
                                             error.empty() ? "no answer" : error.c_str()));
    }
    return Status::Ok();
}

Status SqlSession::ExecuteSql(const std::string& statement) {
    Status sent = conn_.ExecuteAsync(statement);
    if (!sent.ok()) {
        return thread_.StepFailed("Failed to execute sql command", sent.message());
    }
    outstanding_ = true;
    return Status::Ok();
}

Status SqlSession::StatementResult(int timeoutMs) {
    sql::SqlResult result;
    if (!conn_.WaitAsync(timeoutMs, &result)) {
        return Status::Error("SQL Server did not finish the statement.");
    }
    outstanding_ = false;
    if (!result.ok) {
        return Status::Error(result.errorText);
    }
    return Status::Ok();
}

void SqlSession::DisconnectSql(bool deviceOpened) {
    if (deviceOpened) Wait(5000);
    conn_.Close();
}

}  // namespace quendel::agent
