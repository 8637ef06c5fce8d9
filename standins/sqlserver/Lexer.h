#pragma once
// Splits a T-SQL statement into tokens: words, quoted names ([x], "x"), text literals ('x', N'x'),
// numbers and single-character symbols. Comments (-- and /* */) are skipped.
#include <string>
#include <vector>

namespace quendel::standin {

struct Token {
    enum Kind { Word, Name, String, Number, Symbol, End } kind = End;
    std::string text;  // words as written; names and strings unquoted
    std::string raw;   // as written in the statement (for error messages)
    size_t offset = 0;

    bool Is(const char* keyword) const;  // a word equal to keyword, any letter case
    bool IsSymbol(char c) const { return kind == Symbol && text.size() == 1 && text[0] == c; }
};

// False with the offending text (an unclosed quote) when the statement cannot be split.
// With `quotedIdentifier` off (SET QUOTED_IDENTIFIER OFF), "x" is a text literal, as in SQL Server.
bool Tokenize(const std::string& sql, std::vector<Token>* tokens, std::string* badToken,
              bool quotedIdentifier = true);

}  // namespace quendel::standin
