#pragma once
// Where a batch's results go while it runs: any number of result sets, row counts, messages
// (PRINT, progress, errors) in the order they happen. The TDS connection writes each call out as
// tokens at once (so a result of any size streams through bounded memory); the local protocol
// and older callers collect them into one Outcome.
//
// Calls come from the thread running the batch, in this grammar:
//   ( BeginResult Row* EndResult | Done | Info | Error | NextStatement )*
// Cancelled() may be asked at any time; once it says true the batch should stop at the next
// convenient point (later calls are accepted and dropped).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standins/sqlserver/Messages.h"

namespace quendel::standin {

struct ResultColumn {
    std::string name;
    ColumnType type = ColumnType::Text;
    DecimalSpec decimal;  // Decimal: precision and scale (values have exactly `scale` digits after
                          // the point)
    // Text: the longest value in UTF-16 bytes; Binary: in bytes. kUnknownLength when the rows
    // were not all seen before the first one went out.
    size_t longest = 0;
    static constexpr size_t kUnknownLength = static_cast<size_t>(-1);
};

// One value of a row, valid only during the Row call: nullopt is NULL; text as UTF-8 (Int,
// BigInt, Float and DateTime too, in their usual text form); a Binary column's raw bytes.
using Cell = std::optional<std::string_view>;

class ResultSink {
public:
    virtual ~ResultSink() = default;
    virtual void BeginResult(const std::vector<ResultColumn>& columns) = 0;
    virtual void Row(const std::vector<Cell>& row) = 0;
    // The result set ended after `rows` rows.
    virtual void EndResult(int64_t rows) = 0;
    // A statement without a result set ended; `rows` it changed, -1 when it has no count.
    virtual void Done(int64_t rows) = 0;
    // An informational message (PRINT, RAISERROR up to severity 10, progress): no failure.
    virtual void Info(int number, const std::string& text, int severity = 0, int state = 1) = 0;
    // An error; severity -1 takes SQL Server's class for the number (msg::SeverityOf).
    virtual void Error(int number, const std::string& text, int severity = -1, int state = 1) = 0;
    // Another statement of the batch starts (and may run long): what the earlier ones produced
    // should reach the client now, their completion included.
    virtual void NextStatement() {}
    // The client cancelled the batch or went away.
    virtual bool Cancelled() const { return false; }
};

// The length of UTF-8 text in UTF-16 bytes.
inline size_t Utf16Bytes(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char b : utf8) n += (b & 0xC0) != 0x80 ? (b >= 0xF0 ? 4 : 2) : 0;
    return n;
}

// Sends one message: Info up to class 10, Error above.
void SendMessage(const Message& m, ResultSink& sink);

// Sends a finished Outcome through a sink: its informational messages, then its errors, or its
// result set, or its count.
void Emit(const Outcome& outcome, ResultSink& sink);

// Collects a batch into one Outcome as the local protocol answers it: the last result set, the
// last count, every error (ok false when there was one). Informational messages are dropped.
class OutcomeCollector : public ResultSink {
public:
    void BeginResult(const std::vector<ResultColumn>& columns) override;
    void Row(const std::vector<Cell>& row) override;
    void EndResult(int64_t rows) override;
    void Done(int64_t rows) override;
    void Info(int, const std::string&, int, int) override {}
    void Error(int number, const std::string& text, int severity, int state) override;
    // A result larger than one local-protocol frame stops the batch.
    bool Cancelled() const override { return tooLarge_; }
    // The outcome so far; the sink is spent afterwards.
    Outcome Take();

private:
    size_t bytes_ = 0;
    bool tooLarge_ = false;
    Outcome result_;   // the last complete result or count
    Outcome current_;  // the result set being received
    std::vector<Message> errors_;
    bool sawResult_ = false;
};

}  // namespace quendel::standin
