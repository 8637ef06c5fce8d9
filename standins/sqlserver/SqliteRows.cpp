#include "standins/sqlserver/SqliteRows.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sqlite3.h>
#include <vector>

namespace quendel::standin {
namespace {

// One value as SQLite gave it.
struct RawCell {
    int type = SQLITE_NULL;
    int64_t integer = 0;
    double real = 0;
    std::string bytes;  // TEXT or BLOB
};

void Fetch(sqlite3_stmt* stmt, int i, RawCell* cell) {
    cell->type = sqlite3_column_type(stmt, i);
    switch (cell->type) {
        case SQLITE_INTEGER: cell->integer = sqlite3_column_int64(stmt, i); break;
        case SQLITE_FLOAT: cell->real = sqlite3_column_double(stmt, i); break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            const void* p = cell->type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                                                      : sqlite3_column_blob(stmt, i);
            int n = sqlite3_column_bytes(stmt, i);
            cell->bytes.assign(static_cast<const char*>(p ? p : ""), static_cast<size_t>(n));
            break;
        }
        default: break;
    }
}

size_t CellBytes(const RawCell& c) { return c.type == SQLITE_NULL ? 1 : c.bytes.size() + 8; }

// A column's type: its declared type (a date, decimal(p,s), money) or the type the statement's
// text gives it (CAST, CONVERT), else what every non-NULL value has in common.
class ColumnTyper {
public:
    explicit ColumnTyper(int columns)
        : seen_(columns), dated_(columns, false), wide_(columns, false), declared_(columns) {}
    void Declared(int i, const char* decl, const tsql::TypeHint* hint) {
        tsql::TypeHint h = tsql::DeclaredType(decl);
        if (!h.known && hint && hint->known) h = *hint;
        declared_[i] = h;
        dated_[i] = h.known && (h.type == ColumnType::Date || h.type == ColumnType::DateTime);
    }
    void Seen(int i, const RawCell& c) {
        if (c.type == SQLITE_NULL) return;
        int bit = c.type == SQLITE_INTEGER ? 1 : c.type == SQLITE_FLOAT ? 2 : c.type == SQLITE_BLOB ? 4 : 8;
        if (bit == 1 && (c.integer > INT32_MAX || c.integer < INT32_MIN)) wide_[i] = true;
        if (bit == 8 && dated_[i] &&
            !tsql::LooksLikeDate(c.bytes, declared_[i].type == ColumnType::Date))
            dated_[i] = false;
        seen_[i] |= bit;
    }
    // `complete`: every row was seen.
    ColumnType Type(size_t i, bool complete, DecimalSpec* decimal) const {
        int s = seen_[i];
        const tsql::TypeHint& h = declared_[i];
        bool exact = h.known && (h.type == ColumnType::Decimal || h.type == ColumnType::Money);
        if (exact && (s & ~3) == 0) {
            *decimal = h.decimal;
            return h.type;
        }
        if (h.known && h.type == ColumnType::Date && (s == 8 || s == 0) && dated_[i])
            return ColumnType::Date;
        if (s == 1) return wide_[i] || !complete ? ColumnType::BigInt : ColumnType::Int;
        if (s == 2 || s == 3) return ColumnType::Float;
        if (s == 4) return ColumnType::Binary;
        if (s == 8 && dated_[i]) return ColumnType::DateTime;
        return ColumnType::Text;
    }

private:
    std::vector<int> seen_;
    std::vector<bool> dated_, wide_;
    std::vector<tsql::TypeHint> declared_;
};

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s = "0x";
    s.reserve(2 + 2 * bytes.size());
    for (unsigned char b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

const char* SqlTypeName(ColumnType t) {
    switch (t) {
        case ColumnType::Int: return "int";
        case ColumnType::BigInt: return "bigint";
        case ColumnType::Float: return "float";
        case ColumnType::Binary: return "varbinary(max)";
        case ColumnType::DateTime: return "datetime";
        case ColumnType::Date: return "date";
        case ColumnType::Decimal: return "numeric";
        case ColumnType::Money: return "money";
        case ColumnType::Text: break;
    }
    return "nvarchar(max)";
}

// The value of `c` in a column of type `t`, into `out`; false with SQL Server's error when it does
// not convert.
bool Convert(const RawCell& c, const ResultColumn& column, std::string* out, bool* null,
             int* errorNumber, std::string* error) {
    const ColumnType t = column.type;
    *null = c.type == SQLITE_NULL;
    if (*null) return true;
    switch (t) {
        case ColumnType::Date:
            if (c.type == SQLITE_TEXT && tsql::LooksLikeDate(c.bytes, true)) {
                *out = c.bytes;
                return true;
            }
            *errorNumber = 241;
            *error = "Conversion failed when converting date and/or time from character string.";
            return false;
        case ColumnType::Decimal:
        case ColumnType::Money:
            if (c.type == SQLITE_INTEGER || c.type == SQLITE_FLOAT) {
                double v = c.type == SQLITE_FLOAT ? c.real : static_cast<double>(c.integer);
                if (tsql::DecimalText(v, column.decimal.precision, column.decimal.scale, out))
                    return true;
                *errorNumber = 8115;
                *error = std::string("Arithmetic overflow error converting ") +
                         (c.type == SQLITE_FLOAT ? "float" : "bigint") + " to data type " +
                         (t == ColumnType::Money ? "money" : "numeric") + ".";
                return false;
            }
            break;
        case ColumnType::Int:
        case ColumnType::BigInt:
            if (c.type == SQLITE_INTEGER &&
                (t == ColumnType::BigInt || (c.integer >= INT32_MIN && c.integer <= INT32_MAX))) {
                *out = std::to_string(c.integer);
                return true;
            }
            break;
        case ColumnType::Float:
            if (c.type == SQLITE_INTEGER || c.type == SQLITE_FLOAT) {
                *out = RealText(c.type == SQLITE_FLOAT ? c.real : static_cast<double>(c.integer));
                return true;
            }
            break;
        case ColumnType::DateTime:
            if (c.type == SQLITE_TEXT && tsql::LooksLikeDate(c.bytes, false)) {
                *out = c.bytes;
                return true;
            }
            *errorNumber = 241;
            *error = "Conversion failed when converting date and/or time from character string.";
            return false;
        case ColumnType::Binary:
            if (c.type == SQLITE_BLOB) {
                *out = c.bytes;
                return true;
            }
            *errorNumber = 257;
            *error = "Implicit conversion from data type nvarchar to varbinary(max) is not allowed. "
                     "Use the CONVERT function to run this query.";
            return false;
        case ColumnType::Text:
            if (c.type == SQLITE_INTEGER) *out = std::to_string(c.integer);
            else if (c.type == SQLITE_FLOAT) *out = RealText(c.real);
            else if (c.type == SQLITE_BLOB) *out = Hex(c.bytes);
            else *out = c.bytes;
            return true;
    }
    std::string shown = c.type == SQLITE_FLOAT ? RealText(c.real)
                        : c.type == SQLITE_BLOB ? Hex(c.bytes)
                        : c.type == SQLITE_INTEGER ? std::to_string(c.integer) : c.bytes;
    if (shown.size() > 100) shown.resize(100);
    *errorNumber = 245;
    *error = "Conversion failed when converting the " +
             std::string(c.type == SQLITE_TEXT ? "nvarchar" : c.type == SQLITE_BLOB ? "varbinary" : "float") +
             " value '" + shown + "' to data type " + SqlTypeName(t) + ".";
    return false;
}

}  // namespace

std::string RealText(double value) {
    char buf[40];
    for (int digits : {15, 16, 17}) {
        std::snprintf(buf, sizeof(buf), "%.*g", digits, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    std::string s = buf;
    // SQLite writes a whole REAL with ".0"; so do we.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

bool StreamRows(sqlite3_stmt* stmt, ResultSink& sink, const std::atomic<bool>& interrupted,
                const std::function<void(const std::string&)>& failure,
                const std::vector<tsql::TypeHint>* hints) {
    sqlite3* db = sqlite3_db_handle(stmt);
    const int n = sqlite3_column_count(stmt);
    std::vector<ResultColumn> columns(static_cast<size_t>(n));
    ColumnTyper typer(n);
    for (int i = 0; i < n; ++i) {
        columns[i].name = sqlite3_column_name(stmt, i);
        typer.Declared(i, sqlite3_column_decltype(stmt, i),
                       hints && static_cast<size_t>(i) < hints->size()
                           ? &(*hints)[static_cast<size_t>(i)]
                           : nullptr);
    }
    // The rows held back to type the columns.
    std::vector<std::vector<RawCell>> window;
    size_t windowBytes = 0;
    int rc = SQLITE_ROW;
    while (windowBytes < kTypingWindow && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<RawCell> row(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            Fetch(stmt, i, &row[i]);
            typer.Seen(i, row[i]);
            windowBytes += CellBytes(row[i]);
        }
        window.push_back(std::move(row));
        if (sink.Cancelled() || interrupted) return false;
    }
    auto failed = [&] {
        if (!interrupted && !sink.Cancelled()) failure(sqlite3_errmsg(db));
        return false;
    };
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failed();
    const bool complete = rc == SQLITE_DONE;
    for (int i = 0; i < n; ++i) {
        columns[i].type = typer.Type(i, complete, &columns[i].decimal);
        if (!complete) {
            columns[i].longest = ResultColumn::kUnknownLength;
            continue;
        }
        for (const auto& row : window) {
            const RawCell& c = row[i];
            size_t bytes = columns[i].type == ColumnType::Binary ? c.bytes.size()
                           : c.type == SQLITE_TEXT                ? Utf16Bytes(c.bytes)
                           : c.type == SQLITE_BLOB                ? 4 + 4 * c.bytes.size()
                                                                  : 48;
            if (c.type != SQLITE_NULL) columns[i].longest = std::max(columns[i].longest, bytes);
        }
    }
    sink.BeginResult(columns);
    std::vector<std::string> texts(static_cast<size_t>(n));
    std::vector<Cell> cells(static_cast<size_t>(n));
    int64_t count = 0;
    auto send = [&](const std::vector<RawCell>& row) {
        for (int i = 0; i < n; ++i) {
            bool null = false;
            int number = 0;
            std::string error;
            if (!Convert(row[i], columns[i], &texts[i], &null, &number, &error)) {
                sink.Error(number, error);
                return false;
            }
            cells[i] = null ? Cell() : Cell(texts[i]);
        }
        sink.Row(cells);
        ++count;
        return true;
    };
    for (auto& row : window) {
        if (!send(row)) return false;
        row = {};  // handed on: free it
    }
    window.clear();
    if (!complete) {
        std::vector<RawCell> row(static_cast<size_t>(n));
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            for (int i = 0; i < n; ++i) Fetch(stmt, i, &row[i]);
            if (!send(row)) return false;
            if (sink.Cancelled() || interrupted) return false;
        }
        if (rc != SQLITE_DONE) return failed();
    }
    sink.EndResult(count);
    return true;
}

}  // namespace quendel::standin
