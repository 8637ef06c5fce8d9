#pragma once
// The client connection to the SQL Server stand-in (what ADO is to the Windows programs).
//
//   quendel::sql::SqlConnection conn;
//   Status opened = conn.Open("Provider=SQLOLEDB.1;Integrated Security=SSPI;Data Source=.", 10000);
//   if (!opened.ok()) ...;                     // opened.message(): "Login failed for user 'x'." etc.
//   SqlResult r = conn.Execute("select name from master..sysdatabases order by name");
//   if (!r.ok) ... r.errorText ...;            // SQL Server's message text(s)
//   for (size_t i = 0; i < r.rows.size(); ++i) r.Text(i, "name");
//
//   conn.ExecuteAsync("BACKUP DATABASE \"x\" TO VIRTUAL_DEVICE='dev'");  // returns at once
//   ... drive the device ...
//   conn.WaitAsync(-1, &r);                    // or drop the result: Close()
//
// Where the server is: see ConnectionString.h (local socket <pipe dir>/sqlserver.sock or
// $QUENDEL_SQL_SOCKET; "Data Source=127.0.0.1,PORT" for TCP).
//
// Thread safety: one connection is used by one thread at a time, except that Close() may be called
// while an asynchronous statement runs. A statement is run to its end by the server even when the
// client goes away; its result is then dropped.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Status.h"

namespace quendel::sql {

struct SqlMessage {
    int number = 0;
    std::string text;
};

struct SqlResult {
    bool ok = false;
    // Failure: every message in the order the server gave them; errorNumber/errorText of the
    // whole (errorText joins the texts with "\n"; errorNumber is the first message's number).
    std::vector<SqlMessage> messages;
    int errorNumber = 0;
    std::string errorText;
    // Success: column names and rows of text values (nullopt = NULL).
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;

    // Index of a column by name (case-insensitive), -1 when missing.
    int ColumnIndex(const std::string& name) const;
    // Value of a row's column as text; empty for NULL or a missing column.
    std::string Text(size_t row, const std::string& column) const;
    bool IsNull(size_t row, const std::string& column) const;
};

class SqlConnection {
public:
    SqlConnection();
    ~SqlConnection();
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;

    // Connects and logs in within timeoutMs (taken as given). An error with the reason: the login
    // failure text of the server, or a connection failure ("[DBNETLIB][ConnectionOpen
    // (Connect()).]SQL Server does not exist or access denied." when nobody answers).
    Status Open(const std::string& connectionString, int timeoutMs);
    bool IsOpen() const;
    // Command timeout in ms for Execute; 0 (default) waits without limit.
    void SetCommandTimeout(int ms) { commandTimeoutMs_ = ms; }

    // Runs a statement and waits for its result. An asynchronous statement still running is
    // waited for first (its result dropped).
    SqlResult Execute(const std::string& statement);

    // Sends a statement and returns at once; an error when it could not be sent.
    Status ExecuteAsync(const std::string& statement);
    // True while an asynchronous statement has not answered.
    bool IsExecuting() const;
    // Waits up to timeoutMs (-1 without limit) for the asynchronous result; false on timeout or
    // when no statement was started.
    bool WaitAsync(int timeoutMs, SqlResult* result);

    // Closes the connection, dropping a pending asynchronous result.
    void Close();
    // Cuts the connection under a statement that another thread waits for (a server that no
    // longer answers): that wait ends at once with a lost connection. May be called from any
    // thread; the owner still calls Close (or destroys the object).
    void Interrupt();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int commandTimeoutMs_ = 0;
};

// The text a client gets when no server answers.
extern const char* const kNoServerText;

}  // namespace quendel::sql
