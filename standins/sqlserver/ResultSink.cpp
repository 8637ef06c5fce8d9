/*
 * Converts between a finished Outcome and the streaming ResultSink calls, in both directions. Emit
 * replays an Outcome as sink calls: its informational messages first, then its errors, or a count
 * through Done, or one result set. For a result set it measures every column's longest value
 * before BeginResult goes out. OutcomeCollector rebuilds an Outcome from those calls, turning
 * binary cells back into "0x" hex text and stopping a result once its estimated size passes half a
 * frame. Any error it collected replaces the result in Take.
 */
#include "standins/sqlserver/ResultSink.h"

#include <algorithm>

#include "sqlclient/Wire.h"

namespace quendel::standin {

void SendMessage(const Message& m, ResultSink& sink) {
    // A negative severity means none was given, so the class comes from the message number.
    int severity = m.severity >= 0 ? m.severity : msg::SeverityOf(m.number);
    // Severity 10 and below is informational: a message of severity 10 goes to Info, one of 11
    // goes to Error.
    if (severity <= 10) sink.Info(m.number, m.text, severity, m.state);
    else sink.Error(m.number, m.text, severity, m.state);
}

void Emit(const Outcome& o, ResultSink& sink) {
    // Informational messages are sent whether or not the outcome failed.
    for (const auto& m : o.infos) SendMessage(m, sink);
    if (!o.ok) {
        for (const auto& m : o.messages) SendMessage(m, sink);
        return;
    }
    // No columns means the statement produced no result set, so only its row count is reported.
    if (o.columns.empty()) {
        sink.Done(o.rowCount);
        return;
    }
    std::vector<ResultColumn> columns(o.columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
        columns[c].name = o.columns[c];
        // The types and decimals lists may be shorter than the column list. A column with no type
        // is Text, which matches OutcomeCollector dropping the types when every column is Text.
        columns[c].type = c < o.types.size() ? o.types[c] : ColumnType::Text;
        if (c < o.decimals.size()) columns[c].decimal = o.decimals[c];
    }
    // Binary values travel as "0x..." text in an Outcome; the sink takes bytes.
    std::vector<std::vector<std::string>> raw(o.rows.size());
    for (size_t r = 0; r < o.rows.size(); ++r)
        for (size_t c = 0; c < columns.size(); ++c) {
            if (columns[c].type != ColumnType::Binary || !o.rows[r][c]) continue;
            const std::string& hex = *o.rows[r][c];
            std::string bytes;
            // Decoding starts after the "0x" prefix and reads two hex digits per byte, so "0x1F"
            // becomes the single byte 0x1F.
            for (size_t i = 2; i + 1 < hex.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            // A row of raw is sized only once it holds a binary value, and raw is read only for
            // non-NULL Binary cells.
            raw[r].resize(columns.size());
            raw[r][c] = std::move(bytes);
        }
    // BeginResult needs each column's longest value, so every row is measured first. Other types
    // keep 0. For example, "é" is two UTF-8 bytes and also two UTF-16 bytes.
    for (size_t r = 0; r < o.rows.size(); ++r)
        for (size_t c = 0; c < columns.size(); ++c) {
            const auto& v = o.rows[r][c];
            if (!v) continue;
            size_t n = columns[c].type == ColumnType::Binary ? raw[r][c].size()
                       : columns[c].type == ColumnType::Text ? Utf16Bytes(*v)
                                                             : 0;
            columns[c].longest = std::max(columns[c].longest, n);
        }
    sink.BeginResult(columns);
    // One row vector is reused for every row. Its cells are views into o.rows or raw, so they stay
    // valid only while Row runs.
    std::vector<Cell> row(columns.size());
    for (size_t r = 0; r < o.rows.size(); ++r) {
        for (size_t c = 0; c < columns.size(); ++c) {
            const auto& v = o.rows[r][c];
            if (!v) row[c] = std::nullopt;
            else if (columns[c].type == ColumnType::Binary) row[c] = std::string_view(raw[r][c]);
            else row[c] = std::string_view(*v);
        }
        sink.Row(row);
    }
    sink.EndResult(static_cast<int64_t>(o.rows.size()));
}

// A fresh current_ discards any unfinished result set. When every column is Text the types list is
// emptied, and Emit then defaults each column back to Text. bytes_ counts one result set at a
// time.
void OutcomeCollector::BeginResult(const std::vector<ResultColumn>& columns) {
    current_ = Outcome{};
    for (const auto& c : columns) {
        current_.columns.push_back(c.name);
        current_.types.push_back(c.type);
        current_.decimals.push_back(c.decimal);
    }
    bool allText = true;
    for (auto t : current_.types) allText = allText && t == ColumnType::Text;
    if (allText) current_.types.clear();
    bytes_ = 0;
}

void OutcomeCollector::Row(const std::vector<Cell>& row) {
    // Once a result is too large, its remaining rows are dropped.
    if (tooLarge_) return;
    static const char* hex = "0123456789ABCDEF";
    std::vector<std::optional<std::string>> r;
    r.reserve(row.size());
    for (size_t c = 0; c < row.size(); ++c) {
        if (!row[c]) {
            r.emplace_back();
            // A NULL counts as one byte. Any other value counts as its length plus 8.
            bytes_ += 1;
            continue;
        }
        bool binary = c < current_.types.size() && current_.types[c] == ColumnType::Binary;
        if (binary) {
            // Binary cells are stored as uppercase hex after "0x": the bytes 0x1F and 0xA0 become
            // "0x1FA0", which Emit decodes back.
            std::string s = "0x";
            s.reserve(2 + 2 * row[c]->size());
            for (unsigned char b : *row[c]) {
                s += hex[b >> 4];
                s += hex[b & 15];
            }
            r.push_back(std::move(s));
        } else {
            r.emplace_back(std::string(*row[c]));
        }
        bytes_ += r.back()->size() + 8;
    }
    // The local protocol sends a result as one frame.
    if (bytes_ > sql::kMaxFrame / 2) {
        tooLarge_ = true;
        // The error goes to errors_, so Take reports a failure. Cancelled now returns true.
        Error(50000, "The result is too large to send.", -1, 1);
        return;
    }
    current_.rows.push_back(std::move(r));
}

void OutcomeCollector::EndResult(int64_t rows) {
    if (tooLarge_) return;
    current_.rowCount = rows;
    // Only the last completed result set is kept.
    result_ = std::move(current_);
    current_ = Outcome{};
}

void OutcomeCollector::Done(int64_t rows) {
    // A statement without a count leaves the earlier result in place. Any count replaces the
    // result with just that count.
    if (rows < 0) return;
    result_ = Outcome{};
    result_.rowCount = rows;
}

// Severity and state are not kept.
void OutcomeCollector::Error(int number, const std::string& text, int, int) {
    errors_.push_back({number, text});
}

Outcome OutcomeCollector::Take() {
    // Any collected error makes the outcome a failure holding only the errors, and the result is
    // discarded.
    if (!errors_.empty()) {
        Outcome o;
        for (const auto& e : errors_) o.Add(e.number, e.text);
        return o;
    }
    return std::move(result_);
}

}  // namespace quendel::standin
