/*
 * Turns statement text into a token list in one left-to-right pass, skipping whitespace and
 * comments, and ends every successful list with an End token whose offset is the text's length.
 * The first character of each token picks its kind, and quoted runs go through ReadQuoted.
 */
#include "standins/sqlserver/Lexer.h"

#include <cctype>
#include <strings.h>

namespace quendel::standin {

bool Token::Is(const char* keyword) const {
    return kind == Word && strcasecmp(text.c_str(), keyword) == 0;
}

namespace {

// Bytes at or above 0x80 count as word characters, so UTF-8 letters stay inside a word; @ and #
// make @var and #temp single words.
bool WordChar(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '@' || c == '#' || c == '$' || c >= 0x80;
}

// Reads a quoted run starting at sql[i] (the opening quote); a doubled closing quote stands for
// one. Returns false when it is not closed.
bool ReadQuoted(const std::string& sql, size_t* i, char close, std::string* out) {
    // Example: 'it''s' yields it's. On failure *i stays at the opening quote; on success it points
    // just past the closing one.
    size_t p = *i + 1;
    out->clear();
    while (p < sql.size()) {
        if (sql[p] == close) {
            if (p + 1 < sql.size() && sql[p + 1] == close) {
                *out += close;
                p += 2;
                continue;
            }
            *i = p + 1;
            return true;
        }
        *out += sql[p++];
    }
    return false;
}

}  // namespace

bool Tokenize(const std::string& sql, std::vector<Token>* tokens, std::string* badToken,
              bool quotedIdentifier) {
    // On failure the tokens read so far remain and no End token is appended.
    tokens->clear();
    size_t i = 0;
    while (i < sql.size()) {
        unsigned char c = static_cast<unsigned char>(sql[i]);
        if (std::isspace(c)) {
            ++i;
            continue;
        }
        if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            while (i < sql.size() && sql[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            size_t end = sql.find("*/", i + 2);
            if (end == std::string::npos) {
                *badToken = sql.substr(i, 40);
                return false;
            }
            i = end + 2;
            continue;
        }
        Token t;
        t.offset = i;
        size_t start = i;
        if (c == '[' || c == '"' ||
            ((c == 'N' || c == 'n') && i + 1 < sql.size() && sql[i + 1] == '\'') || c == '\'') {
            char close = c == '[' ? ']' : c == '"' ? '"' : '\'';
            // Steps past the N so ReadQuoted starts at the quote; text drops the N while raw keeps
            // it.
            if (c == 'N' || c == 'n') ++i;
            t.kind = close == '\'' || (close == '"' && !quotedIdentifier) ? Token::String
                                                                             : Token::Name;
            if (!ReadQuoted(sql, &i, close, &t.text)) {
                *badToken = sql.substr(start, 40);
                return false;
            }
        } else if (std::isdigit(c)) {
            t.kind = Token::Number;
            // In hex the exponent-sign rule is off, so 0x1E+5 reads as 0x1E, +, 5, while 1e+300 is
            // one number; letters and dots run on, so 12ab is a single Number token.
            bool hex = c == '0' && i + 1 < sql.size() && (sql[i + 1] == 'x' || sql[i + 1] == 'X');
            while (i < sql.size() &&
                   (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '.' ||
                    // the sign of an exponent: 1e+300, 2.5E-3
                    (!hex && (sql[i] == '+' || sql[i] == '-') &&
                     (sql[i - 1] == 'e' || sql[i - 1] == 'E') && i + 1 < sql.size() &&
                     std::isdigit(static_cast<unsigned char>(sql[i + 1])))))
                ++i;
            t.text = sql.substr(start, i - start);
        } else if (WordChar(c)) {
            t.kind = Token::Word;
            while (i < sql.size() && WordChar(static_cast<unsigned char>(sql[i]))) ++i;
            t.text = sql.substr(start, i - start);
        } else {
            // Each other character is a symbol by itself, so >= comes out as > and =.
            t.kind = Token::Symbol;
            t.text = std::string(1, static_cast<char>(c));
            ++i;
        }
        t.raw = sql.substr(start, i - start);
        tokens->push_back(std::move(t));
    }
    Token end;
    end.kind = Token::End;
    end.offset = sql.size();
    tokens->push_back(end);
    return true;
}

}  // namespace quendel::standin
