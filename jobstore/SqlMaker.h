#pragma once
// TSqlMaker turns a table name and an ordered list of column/value pairs into one INSERT or
// UPDATE statement. It only produces text; the caller runs it (ExecSql) and, for an update,
// appends the WHERE clause itself.
//
//   insert into <table> (<n1>,<n2>) values (<v1>,<v2>)
//   update <table>  set <n1>=<v1>,<n2>=<v2>          (two blanks before "set")
//
// Text values are quoted through SqlText (single quotes doubled), date-times written as
// 'yyyy-mm-dd hh:mm:ss'. Made on the caller's stack for one statement.
#include <cstdint>
#include <string>
#include <vector>

#include "core/DateTime.h"

namespace quendel {

class TSqlMaker {
public:
    void SetTable(const std::string& table) { table_ = table; }
    void SetInsert() { update_ = false; }
    void SetUpdate() { update_ = true; }
    bool IsUpdate() const { return update_; }

    // Column names are used as given (callers pass bracketed names such as "[jobname]").
    void AddText(const std::string& name, const std::string& text);
    void AddInteger(const std::string& name, int64_t value);
    void AddBool(const std::string& name, bool value) { AddInteger(name, value ? 1 : 0); }
    void AddDateTime(const std::string& name, TDateTime value);

    std::string Build() const;
    // Empties the pairs and returns to insert mode; the table stays.
    void Clear();

private:
    std::string table_;
    bool update_ = false;
    std::vector<std::string> names_;
    std::vector<std::string> values_;
};

}  // namespace quendel
