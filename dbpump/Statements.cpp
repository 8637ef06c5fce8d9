#include "dbpump/Statements.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace quendel::dbpump {
namespace {

std::string Doubled(const std::string& text, char quote) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        if (c == quote) out.push_back(c);
    }
    return out;
}

// printf-style formatting of the designed statement texts; arguments are texts.
template <typename... Args>
std::string Format(const char* format, const Args&... args) {
    int size = std::snprintf(nullptr, 0, format, args.c_str()...);
    if (size <= 0) return std::string();
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    std::snprintf(buffer.data(), buffer.size(), format, args.c_str()...);
    return std::string(buffer.data(), static_cast<size_t>(size));
}

bool IsBlank(const std::string& text) {
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

std::string QuoteName(const std::string& name) { return Doubled(name, '"'); }
std::string QuoteLiteral(const std::string& text) { return Doubled(text, '\''); }

std::string BackupToDiskStatement(const std::string& database, const std::string& path,
                                  int level) {
    const char* format = IsFullLevel(level) ? "BACKUP DATABASE \"%s\" TO DISK='%s' "
                         : IsLogLevel(level)
                             ? "BACKUP LOG \"%s\" TO DISK='%s' "
                             : "BACKUP DATABASE \"%s\" TO DISK='%s' with differential";
    return Format(format, QuoteName(database), QuoteLiteral(path));
}

std::string BackupPipeName(const std::string& database, int level) {
    std::string name = database;
    for (char& c : name) {
        if (c == ' ') c = '_';
    }
    return name + (IsFullLevel(level) ? "_full" : IsLogLevel(level) ? "_log" : "_diff");
}

std::string BackupToPipeStatement(const std::string& database, const std::string& pipeName,
                                  int level) {
    const char* format =
        IsFullLevel(level) ? "BACKUP DATABASE \"%s\" TO PIPE='//./pipe/%s' "
        : IsLogLevel(level)
            ? "BACKUP LOG \"%s\" TO PIPE='//./pipe/%s' "
            : "BACKUP DATABASE \"%s\" TO PIPE='//./pipe/%s' with differential";
    return Format(format, QuoteName(database), QuoteLiteral(pipeName));
}

std::string RestoreStatement(const std::string& database, const char* source,
                             const std::string& file, const char* recovery,
                             const std::string& options) {
    std::string statement = Format("restore database \"%s\" from %s='%s'", QuoteName(database),
                                   std::string(source), QuoteLiteral(file));
    if (!recovery || !*recovery) return statement + " ";
    statement += " with ";
    statement += recovery;
    if (!IsBlank(options)) statement += " , " + options;
    return statement;
}

std::string PipeNameInStatement(const std::string& statement) {
    std::string lower = statement;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t from = 0;
    while ((from = lower.find("pipe", from)) != std::string::npos) {
        size_t start = from;
        size_t at = from + 4;
        from = at;
        // "pipe" must stand as a word: not the end of a longer name.
        if (start > 0 && (std::isalnum(static_cast<unsigned char>(lower[start - 1])) ||
                          lower[start - 1] == '_')) {
            continue;
        }
        while (at < lower.size() && std::isspace(static_cast<unsigned char>(lower[at]))) ++at;
        if (at >= lower.size() || lower[at] != '=') continue;
        ++at;
        while (at < lower.size() && std::isspace(static_cast<unsigned char>(lower[at]))) ++at;
        if (at >= lower.size() || lower[at] != '\'') continue;
        std::string name;
        for (++at; at < statement.size(); ++at) {
            if (statement[at] == '\'') {
                if (at + 1 < statement.size() && statement[at + 1] == '\'') {
                    name.push_back('\'');
                    ++at;
                    continue;
                }
                return name;
            }
            name.push_back(statement[at]);
        }
        return std::string();
    }
    return std::string();
}

}  // namespace quendel::dbpump
