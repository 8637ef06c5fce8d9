#include "agent/jobcli/JsonWriter.h"

#include <cstdio>

namespace quendel::jobcli {

std::string JsonWriter::Quote(const std::string& value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void JsonWriter::Key(const char* key) {
    if (!first_.empty()) {
        if (!first_.back()) text_ += ',';
        first_.back() = false;
    }
    if (key != nullptr) text_ += Quote(key) + ":";
}

void JsonWriter::Open(const char* key, char bracket) {
    Key(key);
    text_ += bracket;
    first_.push_back(true);
}

void JsonWriter::Close(char bracket) {
    text_ += bracket;
    first_.pop_back();
}

void JsonWriter::String(const char* key, const std::string& value) {
    Key(key);
    text_ += Quote(value);
}

void JsonWriter::Number(const char* key, int64_t value) {
    Key(key);
    text_ += std::to_string(value);
}

void JsonWriter::Bool(const char* key, bool value) {
    Key(key);
    text_ += value ? "true" : "false";
}

void JsonWriter::Null(const char* key) {
    Key(key);
    text_ += "null";
}

}  // namespace quendel::jobcli
