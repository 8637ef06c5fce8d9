#pragma once
// The data module: the one connection of a program to the inner database "coredata.dl_" (an
// SQLite file in the data directory) and the two functions through which all SQL text runs.
//
// Threads: a Tdm and every TQuery it hands out are used by one thread at a time. A program that
// moves database work between threads (the agent's job thread and its window thread) hands the
// Tdm over with a blocking call, never uses it from two threads at once.
//
// Failures are never thrown: OpenQuery answers none, ExecSql false, and the error text goes to
// the error sink (a message box in the GUI programs, a log line in the agent). The store itself
// never opens a window.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "core/Status.h"

struct sqlite3;

namespace quendel {

using SqlErrorSink = std::function<void(const std::string& text)>;

// Longest statement texts accepted, in bytes (longer texts are refused, never cut).
constexpr size_t kMaxQueryText = 1023;
constexpr size_t kMaxStatementText = 10239;

// The file name of the inner database inside the data directory.
extern const char* const kCoreDataFileName;  // "coredata.dl_"

// One value of a result row.
struct SqlValue {
    enum class Kind { Null, Integer, Real, Text, Blob };
    Kind kind = Kind::Null;
    int64_t integer = 0;
    double real = 0;
    std::string bytes;  // Text and Blob
};

// The rows an OpenQuery returned, read completely when the query ran (the tables are small).
// A cursor walks the rows; the getters read the current row by column name (compared without
// regard to letter case). A NULL, a missing column or a read past the last row gives 0, empty
// text or date-time 0.
class TQuery {
public:
    TQuery(std::vector<std::string> columns, std::vector<std::vector<SqlValue>> rows)
        : columns_(std::move(columns)), rows_(std::move(rows)) {}

    int RecordCount() const { return static_cast<int>(rows_.size()); }
    bool Eof() const { return row_ >= rows_.size(); }
    void First() { row_ = 0; }
    void Next() {
        if (row_ < rows_.size()) ++row_;
    }

    const std::vector<std::string>& Columns() const { return columns_; }
    // Index of the column, -1 when there is none.
    int ColumnIndex(const std::string& name) const;
    bool IsNull(const std::string& name) const;

    std::string AsText(const std::string& name) const;
    int64_t AsInteger(const std::string& name) const;
    int32_t AsInt(const std::string& name) const { return static_cast<int32_t>(AsInteger(name)); }
    // Stored as "yyyy-mm-dd hh:mm:ss"; anything else reads as 0.
    TDateTime AsDateTime(const std::string& name) const;
    std::string AsBlob(const std::string& name) const;
    // Stored booleans are true only for exactly 1.
    bool AsBool(const std::string& name) const { return AsInteger(name) == 1; }

private:
    const SqlValue* Value(const std::string& name) const;

    std::vector<std::string> columns_;
    std::vector<std::vector<SqlValue>> rows_;
    size_t row_ = 0;
};

class Tdm {
public:
    Tdm();
    ~Tdm();
    Tdm(const Tdm&) = delete;
    Tdm& operator=(const Tdm&) = delete;

    // Where error texts go. Without a sink they go to standard error. Set it before
    // DataModuleCreate so the creation messages reach it too.
    void SetErrorSink(SqlErrorSink sink) { sink_ = std::move(sink); }

    // Opens DataDir() + "coredata.dl_", creating it with the full schema when it does not exist.
    // True when the database is open afterwards.
    bool DataModuleCreate();
    // The same for an explicit file path.
    bool OpenOrCreate(const std::string& path);
    void Close();

    bool IsOpen() const { return db_ != nullptr; }
    // True when the last OpenOrCreate made a new file.
    bool Created() const { return created_; }
    const std::string& Path() const { return path_; }

    // Runs a query (at most kMaxQueryText bytes) and returns all its rows; none on an empty or
    // too long text or on an error (the error text goes to the sink). The caller owns the result.
    std::unique_ptr<TQuery> OpenQuery(const std::string& sql);
    // Runs one statement (at most kMaxStatementText bytes); false on an empty or too long text or
    // an error (the error text goes to the sink).
    bool ExecSql(const std::string& sql);
    // Runs one statement whose text names one parameter (for example ":logdata"), bound to the
    // given bytes as a binary value. Same limits and error handling as ExecSql.
    bool ExecSqlWithBlob(const std::string& sql, const std::string& paramName,
                         const std::string& blob);

    // Statements that reached the database through OpenQuery / ExecSql / ExecSqlWithBlob since
    // this Tdm was made (connection set-up is not counted). Opening an existing file runs none.
    int StatementCount() const { return statements_; }
    // Rows changed by the last statement that ran.
    int64_t Changes() const;

    // Reports a text through the error sink.
    void ReportError(const std::string& text) const;

private:
    bool CreateDatabase(const std::string& path);
    // Adds the columns of CoreDataAddedColumns that the open file lacks; false (reported) when
    // one could not be added.
    bool AddMissingColumns();
    bool HasColumn(const std::string& table, const std::string& column);
    Status Connect(const std::string& path, bool create);
    bool CheckText(const std::string& sql, size_t limit);
    struct Statement;
    // Checks the text (at most limit bytes) and prepares its one statement into *s; false with
    // the error text sent to the sink. Counts the statement once its text passed the checks.
    bool Prepare(const std::string& sql, size_t limit, Statement* s);

    sqlite3* db_ = nullptr;
    std::string path_;
    bool created_ = false;
    int statements_ = 0;
    SqlErrorSink sink_;
};

}  // namespace quendel
