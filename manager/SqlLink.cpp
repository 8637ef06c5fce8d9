#include "manager/SqlLink.h"

#include <strings.h>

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
    bool open = false;
};

SqlLink::SqlLink() : impl_(std::make_unique<Impl>()) {}
SqlLink::~SqlLink() { Close(); }

bool SqlLink::Open(const std::string&, int, std::string* error) {
    Close();
    if (error) *error = "The SQL Server client is not available.";
    return false;
}

bool SqlLink::Query(const std::string&, SqlResult*, std::string* error) {
    if (error) *error = "Not connected to SQL Server.";
    return false;
}

void SqlLink::Close() { impl_->open = false; }
bool SqlLink::IsOpen() const { return impl_->open; }

}  // namespace quendel::manager
