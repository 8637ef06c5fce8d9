#include "agent/jobcli/CliValues.h"

#include <cerrno>
#include <cstring>

#include "core/FileUtil.h"
#include "core/Text.h"

namespace quendel::jobcli {

bool ArgCursor::TakeValue(const std::string& option, std::string* value, std::string* error) {
    if (AtEnd()) {
        *error = option + " needs a value";
        return false;
    }
    *value = Take();
    return true;
}

bool ParseNameAndFlag(const std::vector<std::string>& args, const std::string& flag,
                      std::string* name, bool* flagSet, std::string* error) {
    *flagSet = false;
    for (const std::string& arg : args) {
        if (arg == flag) {
            *flagSet = true;
        } else if (name->empty() && arg.rfind("--", 0) != 0) {
            *name = arg;
        } else {
            *error = "takes [JOB] [" + flag + "], not \"" + arg + "\"";
            return false;
        }
    }
    return true;
}

bool ParseNumber(const std::string& what, const std::string& text, long min, long max, long* out,
                 std::string* error) {
    bool digits = !text.empty();
    for (size_t i = 0; i < text.size(); ++i) {
        const bool sign = i == 0 && text[i] == '-' && text.size() > 1;
        if (!sign && (text[i] < '0' || text[i] > '9')) digits = false;
    }
    // Longer texts would overflow; they are out of every range used here anyway.
    if (digits && text.size() <= 12) {
        const long value = std::stol(text);
        if (value >= min && value <= max) {
            *out = value;
            return true;
        }
    }
    *error = what + " must be a whole number from " + std::to_string(min) + " to " +
             std::to_string(max) + ", not \"" + text + "\"";
    return false;
}

bool ParsePort(const std::string& what, const std::string& text, int32_t* out, std::string* error) {
    long value = 0;
    if (!ParseNumber(what, text, 1, 65535, &value, error)) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

bool ParseChoice(const std::string& what, const std::string& text,
                 const std::vector<std::string>& choices, size_t* index, std::string* error) {
    std::string allowed;
    for (size_t i = 0; i < choices.size(); ++i) {
        if (text == choices[i]) {
            *index = i;
            return true;
        }
        allowed += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
    }
    *error = what + " must be " + allowed + ", not \"" + text + "\"";
    return false;
}

bool CheckText(const std::string& what, const std::string& text, size_t maxChars, bool allowEmpty,
               std::string* error) {
    if (text.empty() && !allowEmpty) {
        *error = what + " must not be empty";
        return false;
    }
    if (text.size() > maxChars) {
        *error = what + " is " + std::to_string(text.size()) + " characters long; at most " +
                 std::to_string(maxChars) + " are allowed";
        return false;
    }
    return true;
}

bool ReadPasswordFile(const std::string& what, const std::string& path, size_t maxChars,
                      std::string* password, std::string* error) {
    std::string text;
    if (!ReadWholeFile(path, &text)) {
        *error = "cannot read the " + what + " file " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string line = text.substr(0, text.find_first_of("\r\n"));
    if (line.empty()) {
        *error = "the " + what + " file " + path + " holds no password (its first line is empty)";
        return false;
    }
    if (line.size() > maxChars) {
        *error = "the " + what + " in " + path + " is " + std::to_string(line.size()) +
                 " characters long; at most " + std::to_string(maxChars) + " are allowed";
        return false;
    }
    *password = line;
    return true;
}

bool CheckMailAddresses(const std::string& what, const std::string& text, std::string* error) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string address = TrimSpaces(text.substr(start, comma - start));
        const size_t at = address.find('@');
        if (at == std::string::npos || at == 0 || at + 1 == address.size() ||
            address.find_first_of(" <>\"") != std::string::npos) {
            *error = what + " must be mail addresses like name@example.com separated by commas, "
                            "not \"" + text + "\"";
            return false;
        }
        start = comma + 1;
    }
    return true;
}

}  // namespace quendel::jobcli
