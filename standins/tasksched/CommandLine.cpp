/*
 * Walks the text once, skipping blanks between arguments and building each argument character by
 * character, while a quoted flag decides whether a blank ends it. A run of backslashes is counted
 * in full first, because its meaning depends on whether a quote follows it.
 */
#include "standins/tasksched/CommandLine.h"

namespace quendel {

std::vector<std::string> SplitWindowsCommandLine(const std::string& text) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = text.size();
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (true) {
        while (i < n && isBlank(text[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || !isBlank(text[i]))) {
            if (text[i] == '\\') {
                size_t count = 0;
                while (i < n && text[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < n && text[i] == '"') {
                    // Example: three backslashes before a quote give one backslash and a literal
                    // quote. Two give one backslash and leave the quote to toggle quoting.
                    arg.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(count, '\\');
                }
            } else if (text[i] == '"') {
                if (quoted && i + 1 < n && text[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += text[i++];
            }
        }
        // This is pushed even when empty, so a bare pair of quotes yields an empty argument.
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace quendel
