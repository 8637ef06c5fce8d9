#include "agent/run/RunContext.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace quendel::agent {

namespace {

std::string FormatLine(const char* format, va_list args) {
    char buffer[1024];
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    if (n <= 0) return std::string();
    return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

}  // namespace

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatLine(format, args);
    va_end(args);
    return text;
}

Status RunLog::StepFailed(const std::string& step, const std::string& why) {
    if (why.empty()) return Status::Error(step);
    WriteLog("%s", step.c_str());
    return Status::Error(why);
}

void RunLog::LogFailure(const Status& status) {
    if (!status.ok()) WriteLog("%s", status.message().c_str());
}

void RunLog::WriteLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = FormatLine(format, args);
    va_end(args);
    if (!line.empty()) LogLine(line);
}

void RunLog::ShowStatus(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = FormatLine(format, args);
    va_end(args);
    if (!line.empty()) StatusLine(line);
}

void RunLog::AddReport(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = FormatLine(format, args);
    va_end(args);
    if (!line.empty()) ReportLine(line);
}

}  // namespace quendel::agent
