#pragma once
// A SELECT's rows from SQLite to a ResultSink, typed as SQL Server columns.
//
// The column types are what every non-NULL value of a column has in common (integers, reals,
// blobs, or date texts in a column declared as a date), text otherwise. They must be known before
// the first row goes out, so the first rows (up to kTypingWindow bytes) are held back: a result
// that ends within them is typed exactly; a longer one is typed from them, integers widened to
// bigint and text and binary of unknown length, and a later value that does not fit its column
// ends the result with SQL Server's conversion error instead of going out wrong.
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "standins/sqlserver/ResultSink.h"
#include "standins/sqlserver/TsqlTranslate.h"

struct sqlite3_stmt;

namespace quendel::standin {

constexpr size_t kTypingWindow = 1u << 20;

// Steps `stmt` to its end (or until the sink is cancelled or `interrupted` is set): BeginResult,
// Row..., EndResult. False when it failed; then the error went to the sink unless `interrupted`
// was the cause (SQLite's own failures through `failure`, which gets SQLite's text). `hints`: the
// column types the statement's text gives (TSql's translation), or null.
bool StreamRows(sqlite3_stmt* stmt, ResultSink& sink, const std::atomic<bool>& interrupted,
                const std::function<void(const std::string&)>& failure,
                const std::vector<tsql::TypeHint>* hints = nullptr);

// A REAL as text that reads back as the same double.
std::string RealText(double value);

}  // namespace quendel::standin
