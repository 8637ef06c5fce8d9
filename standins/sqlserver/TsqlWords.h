#pragma once
// Small text helpers the T-SQL pieces share (translation, functions, errors).
#include <strings.h>

#include <cctype>
#include <initializer_list>
#include <string>

namespace quendel::standin::tsql {

inline std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}
inline std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}
inline bool Equal(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

inline bool InList(const std::string& word, std::initializer_list<const char*> list) {
    for (const char* w : list)
        if (Equal(word, w)) return true;
    return false;
}

// s in quotes q, a q inside doubled.
inline std::string Quote(const std::string& s, char q) {
    std::string out(1, q);
    for (char c : s) {
        out += c;
        if (c == q) out += q;
    }
    out += q;
    return out;
}

// T-SQL's reserved words: a syntax error near one of them is 156, not 102, and none of them
// starts a name.
bool IsReserved(const std::string& word);

}  // namespace quendel::standin::tsql
