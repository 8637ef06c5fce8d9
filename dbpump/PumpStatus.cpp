#include "dbpump/PumpStatus.h"

namespace quendel::dbpump {

void PumpStatus::SetCallback(StatusCallback callback, int context) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
    context_ = context;
}

void PumpStatus::SetLastError(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = (current_ + 1) % kSlots;
    texts_[current_] = text;
}

void PumpStatus::ReportFailure(const std::string& text) {
    ++failures_;
    StatusCallback callback;
    int context;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = (current_ + 1) % kSlots;
        texts_[current_] = text;
        callback = callback_;
        context = context_;
    }
    if (callback) callback(text.c_str(), context);
}

const char* PumpStatus::LastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_[current_].c_str();
}

}  // namespace quendel::dbpump
