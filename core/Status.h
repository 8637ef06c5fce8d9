#pragma once
// Status: the one failure value of the write and read paths. It travels from where something
// failed (a destination, a channel, the set writer) back to the engine, which writes its message
// to the run log once.
#include <string>
#include <utility>

namespace quendel {

class [[nodiscard]] Status {
public:
    static Status Ok() { return Status(); }
    static Status Error(std::string message) { return Status(std::move(message)); }

    bool ok() const { return !failed_; }
    // Why it failed, one line fit for the run log ("" when ok).
    const std::string& message() const { return message_; }

private:
    Status() = default;
    explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}

    bool failed_ = false;
    std::string message_;
};

}  // namespace quendel
