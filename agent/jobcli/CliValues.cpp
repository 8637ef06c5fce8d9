#include "agent/jobcli/CliValues.h"

#include <cerrno>
#include <cstring>

#include "core/FileUtil.h"
#include "core/Text.h"

namespace quendel::jobcli {

Status ArgCursor::TakeValue(const std::string& option, std::string* value) {
    if (AtEnd()) {
        return Status::Error(option + " needs a value");
    }
    *value = Take();
    return Status::Ok();
}

Status ParseNameAndFlag(const std::vector<std::string>& args, const std::string& flag,
                        std::string* name, bool* flagSet) {
    *flagSet = false;
    for (const std::string& arg : args) {
        if (arg == flag) {
            *flagSet = true;
        } else if (name->empty() && arg.rfind("--", 0) != 0) {
            *name = arg;
        } else {
            return Status::Error("takes [JOB] [" + flag + "], not \"" + arg + "\"");
        }
    }
    return Status::Ok();
}

Status ParseNumber(const std::string& what, const std::string& text, long min, long max,
                   long* out) {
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
            return Status::Ok();
        }
    }
    return Status::Error(what + " must be a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not \"" + text + "\"");
}

Status ParsePort(const std::string& what, const std::string& text, int32_t* out) {
    long value = 0;
    Status status = ParseNumber(what, text, 1, 65535, &value);
    if (!status.ok()) return status;
    *out = static_cast<int32_t>(value);
    return Status::Ok();
}

Status ParseChoice(const std::string& what, const std::string& text,
                   const std::vector<std::string>& choices, size_t* index) {
    std::string allowed;
    for (size_t i = 0; i < choices.size(); ++i) {
        if (text == choices[i]) {
            *index = i;
            return Status::Ok();
        }
        allowed += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
    }
    return Status::Error(what + " must be " + allowed + ", not \"" + text + "\"");
}

Status CheckText(const std::string& what, const std::string& text, size_t maxChars,
                 bool allowEmpty) {
    if (text.empty() && !allowEmpty) {
        return Status::Error(what + " must not be empty");
    }
    if (text.size() > maxChars) {
        return Status::Error(what + " is " + std::to_string(text.size()) +
                             " characters long; at most " + std::to_string(maxChars) +
                             " are allowed");
    }
    // Every value is one line: a line break would split the stored value (a task's command
    // line, a run log's name, a server's reply) into two.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return Status::Error(what + " must not hold a line break or another control "
                                        "character");
        }
    }
    return Status::Ok();
}

Status ReadPasswordFile(const std::string& what, const std::string& path, size_t maxChars,
                        std::string* password) {
    std::string text;
    if (!ReadWholeFile(path, &text)) {
        return Status::Error("cannot read the " + what + " file " + path + ": " +
                             std::strerror(errno));
    }
    const std::string line = text.substr(0, text.find_first_of("\r\n"));
    if (line.empty()) {
        return Status::Error("the " + what + " file " + path +
                             " holds no password (its first line is empty)");
    }
    if (line.size() > maxChars) {
        return Status::Error("the " + what + " in " + path + " is " + std::to_string(line.size()) +
                             " characters long; at most " + std::to_string(maxChars) +
                             " are allowed");
    }
    *password = line;
    return Status::Ok();
}

Status CheckMailAddresses(const std::string& what, const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string address = TrimSpaces(text.substr(start, comma - start));
        const size_t at = address.find('@');
        if (at == std::string::npos || at == 0 || at + 1 == address.size() ||
            address.find_first_of(" <>\"") != std::string::npos) {
            return Status::Error(
                what +
                " must be mail addresses like name@example.com separated by commas, "
                "not \"" +
                text + "\"");
        }
        start = comma + 1;
    }
    return Status::Ok();
}

}  // namespace quendel::jobcli
