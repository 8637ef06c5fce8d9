#pragma once
// The manager's own connection to SQL Server: the connection test of the connection dialog and
// the database and file lists of the backup job editor. Values come back as text.
#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"

namespace quendel::manager {

struct SqlResult {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    // The value of a named column (letter case ignored) in a row; empty when there is none.
    std::string Value(size_t row, const std::string& column) const;
    // Whether the value is SQL NULL (known only when the client reports it; else false).
    std::vector<std::vector<bool>> nulls;
    bool IsNull(size_t row, const std::string& column) const;
};

class SqlLink {
public:
    SqlLink();
    ~SqlLink();
    SqlLink(const SqlLink&) = delete;
    SqlLink& operator=(const SqlLink&) = delete;

    // Drops any open connection first. An error with the client's error text.
    Status Open(const std::string& connection, int timeoutSeconds);
    // Runs a statement; an error with the server's text ("Not connected to SQL Server." when no
    // connection is open).
    Status Query(const std::string& sql, SqlResult* result);
    void Close();
    bool IsOpen() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quendel::manager
