#include "standins/sqlserver/TsqlText.h"

#include <cctype>
#include <cstring>
#include <sqlite3.h>
#include <strings.h>

namespace quendel::standin::tsql {
namespace {

bool IsWordChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$';
}

// Past the quoted text or comment starting at `at`; `at` itself when none starts there.
size_t SkipQuotedOrComment(std::string_view s, size_t at) {
    char c = s[at];
    if (c == '\'' || c == '"' || c == '[') {
        char close = c == '[' ? ']' : c;
        for (size_t i = at + 1; i < s.size(); ++i) {
            if (s[i] != close) continue;
            if (i + 1 < s.size() && s[i + 1] == close) {  // doubled: a quote inside
                ++i;
                continue;
            }
            return i + 1;
        }
        return s.size();
    }
    if (c == '-' && at + 1 < s.size() && s[at + 1] == '-') {
        size_t nl = s.find('\n', at);
        return nl == std::string_view::npos ? s.size() : nl + 1;
    }
    if (c == '/' && at + 1 < s.size() && s[at + 1] == '*') {
        size_t end = s.find("*/", at + 2);
        return end == std::string_view::npos ? s.size() : end + 2;
    }
    return at;
}

// Walks `s` from `at` outside quotes and comments: `step(at, depth)` sees each character with the
// number of parentheses open around it and returns false to stop there. Where it stopped.
template <typename Step>
size_t Walk(std::string_view s, size_t at, Step step) {
    int depth = 0;
    while (at < s.size()) {
        size_t past = SkipQuotedOrComment(s, at);
        if (past != at) {
            at = past;
            continue;
        }
        char c = s[at];
        if (c == ')' && depth > 0) --depth;
        if (!step(at, depth)) return at;
        if (c == '(') ++depth;
        ++at;
    }
    return s.size();
}

}  // namespace

size_t SkipBlank(std::string_view s, size_t at) {
    while (at < s.size()) {
        if (isspace(static_cast<unsigned char>(s[at]))) {
            ++at;
            continue;
        }
        if (s[at] == '-' || s[at] == '/') {
            size_t past = SkipQuotedOrComment(s, at);
            if (past != at) {
                at = past;
                continue;
            }
        }
        break;
    }
    return at;
}

size_t StatementEnd(std::string_view s, size_t at) {
    return Walk(s, at, [&](size_t p, int depth) { return !(s[p] == ';' && depth == 0); });
}

std::vector<std::string> SplitList(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    auto piece = [&](size_t end) {
        size_t a = start, b = end;
        while (a < b && isspace(static_cast<unsigned char>(s[a]))) ++a;
        while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) --b;
        out.emplace_back(s.substr(a, b - a));
    };
    Walk(s, 0, [&](size_t p, int depth) {
        if (s[p] == ',' && depth == 0) {
            piece(p);
            start = p + 1;
        }
        return true;
    });
    piece(s.size());
    if (out.size() == 1 && out[0].empty()) out.clear();
    return out;
}

size_t FindWord(std::string_view s, std::string_view word) {
    size_t found = Walk(s, 0, [&](size_t p, int depth) {
        bool starts = IsWordChar(s[p]) && (p == 0 || !IsWordChar(s[p - 1]));
        return !(depth == 0 && starts && WordAt(s, p) == word);
    });
    return found < s.size() ? found : std::string_view::npos;
}

std::string WordAt(std::string_view s, size_t at) {
    std::string w;
    while (at < s.size() && IsWordChar(s[at])) w += static_cast<char>(toupper(static_cast<unsigned char>(s[at++])));
    return w;
}

bool ParseDeclarations(std::string_view text, std::vector<Declaration>* out) {
    out->clear();
    for (const std::string& item : SplitList(text)) {
        if (item.empty() || item[0] != '@') return false;
        size_t at = 0;
        while (at < item.size() && IsWordChar(item[at])) ++at;
        Declaration d;
        d.name = item.substr(0, at);
        std::string rest = item.substr(at);
        // A trailing OUTPUT / OUT marks an output parameter; "= default" is not kept.
        size_t eq = rest.find('=');
        if (eq != std::string::npos) rest.resize(eq);
        while (!rest.empty() && isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
        for (const char* word : {"OUTPUT", "OUT"}) {
            size_t n = strlen(word);
            if (rest.size() > n && strcasecmp(rest.c_str() + rest.size() - n, word) == 0 &&
                isspace(static_cast<unsigned char>(rest[rest.size() - n - 1]))) {
                d.output = true;
                rest.resize(rest.size() - n);
                break;
            }
        }
        size_t a = 0;
        while (a < rest.size() && isspace(static_cast<unsigned char>(rest[a]))) ++a;
        while (!rest.empty() && isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
        d.type = rest.substr(a);
        if (d.name.size() < 2 || d.type.empty()) return false;
        out->push_back(d);
    }
    return true;
}

SqlVariable* FindVariable(std::vector<SqlVariable>& vars, std::string_view name) {
    for (auto& v : vars)
        if (v.name.size() == name.size() && strncasecmp(v.name.c_str(), name.data(), name.size()) == 0)
            return &v;
    return nullptr;
}

bool BindVariables(sqlite3_stmt* stmt, std::vector<SqlVariable>& vars, std::string* missing) {
    int count = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= count; ++i) {
        const char* name = sqlite3_bind_parameter_name(stmt, i);
        SqlVariable* v = name && name[0] == '@' ? FindVariable(vars, name) : nullptr;
        if (!v) {
            *missing = name ? name : "?";
            return false;
        }
        switch (v->kind) {
            case SqlVariable::Null: sqlite3_bind_null(stmt, i); break;
            case SqlVariable::Integer: sqlite3_bind_int64(stmt, i, v->integer); break;
            case SqlVariable::Real: sqlite3_bind_double(stmt, i, v->real); break;
            case SqlVariable::Text:
                sqlite3_bind_text64(stmt, i, v->bytes.data(), v->bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
                break;
            case SqlVariable::Blob:
                sqlite3_bind_blob64(stmt, i, v->bytes.data(), v->bytes.size(), SQLITE_STATIC);
                break;
        }
    }
    return true;
}

void AssignColumn(SqlVariable* var, sqlite3_stmt* stmt, int i) {
    var->assigned = true;
    var->bytes.clear();
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            var->kind = SqlVariable::Integer;
            var->integer = sqlite3_column_int64(stmt, i);
            break;
        case SQLITE_FLOAT:
            var->kind = SqlVariable::Real;
            var->real = sqlite3_column_double(stmt, i);
            break;
        case SQLITE_TEXT:
            var->kind = SqlVariable::Text;
            var->bytes.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                              static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
            break;
        case SQLITE_BLOB: {
            var->kind = SqlVariable::Blob;
            const void* p = sqlite3_column_blob(stmt, i);
            var->bytes.assign(static_cast<const char*>(p ? p : ""), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
            break;
        }
        default: var->kind = SqlVariable::Null; break;
    }
}

std::string UndeclaredVariable(const std::string& name) {
    return "Must declare the scalar variable \"" + name + "\".";
}

}  // namespace quendel::standin::tsql
