/*
 * Escapes text literals and bracketed names by doubling their closing character, quotes
 * date-times, and formats printf-style into strings of any length.
 */
#include "jobstore/SqlText.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace quendel {

std::string SqlNameText(const std::string& name) {
    std::string out;
    for (char c : name) {
        out.push_back(c);
        if (c == ']') out.push_back(']');
    }
    return out;
}

std::string SqlText(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

std::string SqlQuote(const std::string& text) {
    return "'" + SqlText(text) + "'";
}

std::string SqlDateText(TDateTime value) {
    return FormatDateTime(value);
}

std::string SqlDateTime(TDateTime value) {
    return "'" + SqlDateText(value) + "'";
}

std::string SqlFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, on a copy, because vsnprintf consumes its va_list.
    int len = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    // A length of zero, or a negative one from a format error, leaves the result empty.
    if (len > 0) {
        // One extra byte for the terminator that vsnprintf writes.
        std::vector<char> buf(static_cast<size_t>(len) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        out.assign(buf.data(), static_cast<size_t>(len));
    }
    va_end(args);
    return out;
}

}  // namespace quendel
