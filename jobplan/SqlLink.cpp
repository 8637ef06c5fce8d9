#include "jobplan/SqlLink.h"

#include <strings.h>

#include "sqlclient/SqlClient.h"

namespace quendel::manager {

namespace {

int ColumnIndex(const std::vector<std::string>& columns, const std::string& name) {
    for (size_t i = 0; i < columns.size(); ++i) {
        if (strcasecmp(columns[i].c_str(), name.c_str()) == 0) return int(i);
    }
    return -1;
}

}  // namespace

std::string SqlResult::Value(size_t row, const std::string& column) const {
    int index = ColumnIndex(columns, column);
    if (index < 0 || row >= rows.size() || size_t(index) >= rows[row].size()) return std::string();
    return rows[row][size_t(index)];
}

bool SqlResult::IsNull(size_t row, const std::string& column) const {
    int index = ColumnIndex(columns, column);
    if (index < 0 || row >= nulls.size() || size_t(index) >= nulls[row].size()) return false;
    return nulls[row][size_t(index)];
}

struct SqlLink::Impl {
    sql::SqlConnection connection;
};

SqlLink::SqlLink() : impl_(std::make_unique<Impl>()) {}
SqlLink::~SqlLink() { Close(); }

Status SqlLink::Open(const std::string& connection, int timeoutSeconds) {
    Close();
    return impl_->connection.Open(connection, timeoutSeconds * 1000);
}

Status SqlLink::Query(const std::string& sql, SqlResult* result) {
    if (!impl_->connection.IsOpen()) return Status::Error("Not connected to SQL Server.");
    sql::SqlResult answer = impl_->connection.Execute(sql);
    if (!answer.ok) return Status::Error(answer.errorText);
    result->columns = answer.columns;
    result->rows.clear();
    result->nulls.clear();
    for (const auto& row : answer.rows) {
        std::vector<std::string> values;
        std::vector<bool> nulls;
        for (const auto& value : row) {
            values.push_back(value.value_or(std::string()));
            nulls.push_back(!value.has_value());
        }
        result->rows.push_back(std::move(values));
        result->nulls.push_back(std::move(nulls));
    }
    return Status::Ok();
}

void SqlLink::Close() { impl_->connection.Close(); }
bool SqlLink::IsOpen() const { return impl_->connection.IsOpen(); }

}  // namespace quendel::manager
