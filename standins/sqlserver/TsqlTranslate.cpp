#include "standins/sqlserver/TsqlTranslate.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "standins/sqlserver/Catalog.h"
#include "standins/sqlserver/Lexer.h"
#include "standins/sqlserver/Session.h"

namespace quendel::standin::tsql {

const char* const kPrintColumn = "quendel$print";
const char* const kRaiserrorColumn = "quendel$raiserror";
const char* const kThrowColumn = "quendel$throw";

namespace {

std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}
bool Equal(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool InList(const std::string& word, std::initializer_list<const char*> list) {
    for (const char* w : list)
        if (Equal(word, w)) return true;
    return false;
}

// T-SQL's reserved words: a syntax error near one of them is 156, not 102, and none of them
// starts a name.
bool IsReserved(const std::string& w) {
    static const std::initializer_list<const char*> words = {
        "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "BACKUP", "BEGIN", "BETWEEN", "BREAK",
        "BY", "CASCADE", "CASE", "CHECK", "CLOSE", "COLUMN", "COMMIT", "CONSTRAINT", "CONTINUE",
        "CONVERT", "CREATE", "CROSS", "CURRENT", "DATABASE", "DECLARE", "DEFAULT", "DELETE", "DESC",
        "DISTINCT", "DROP", "ELSE", "END", "ESCAPE", "EXCEPT", "EXEC", "EXECUTE", "EXISTS", "FETCH",
        "FOR", "FOREIGN", "FROM", "FULL", "FUNCTION", "GOTO", "GRANT", "GROUP", "HAVING", "IDENTITY",
        "IF", "IN", "INDEX", "INNER", "INSERT", "INTERSECT", "INTO", "IS", "JOIN", "KEY", "LEFT",
        "LIKE", "MERGE", "NOT", "NULL", "OF", "OFF", "ON", "OPEN", "OPTION", "OR", "ORDER", "OUTER",
        "OVER", "PERCENT", "PIVOT", "PRIMARY", "PRINT", "PROC", "PROCEDURE", "PUBLIC", "RAISERROR",
        "REFERENCES", "RESTORE", "RETURN", "REVOKE", "RIGHT", "ROLLBACK", "SCHEMA", "SELECT", "SET",
        "TABLE", "THEN", "TO", "TOP", "TRAN", "TRANSACTION", "TRIGGER", "TRUNCATE", "UNION",
        "UNIQUE", "UPDATE", "USE", "VALUES", "VIEW", "WHEN", "WHERE", "WHILE", "WITH"};
    return InList(w, words);
}

// Words that are not values: they end an operand and never become part of a name.
bool IsKeyword(const Token& t) {
    if (t.kind != Token::Word) return false;
    if (t.Is("NULL")) return false;
    return IsReserved(t.text) ||
           InList(t.text, {"LIMIT", "OFFSET", "ROWS", "ONLY", "NEXT", "COLLATE", "NOCASE", "GLOB",
                           "REGEXP", "NOTNULL", "RECURSIVE", "WITHOUT", "ROWID",
                           "AUTOINCREMENT", "CONFLICT", "IGNORE", "ABORT", "FAIL",
                           "INSTEAD", "AFTER", "BEFORE", "EACH", "ROW", "TEMP", "TEMPORARY",
                           "DEFERRED", "IMMEDIATE", "EXCLUSIVE", "THROW", "OUTPUT", "DO", "NOTHING",
                           "USING", "NATURAL", "WINDOW", "PARTITION", "RANGE", "GROUPS",
                           "UNBOUNDED", "PRECEDING", "FOLLOWING", "FILTER", "RETURNING"});
}

// Statements that start a new statement when they follow a complete one without a ';'.
bool StartsStatement(const Token& t) {
    return t.kind == Token::Word &&
           InList(t.text, {"SELECT", "INSERT", "UPDATE", "DELETE", "PRINT", "RAISERROR", "THROW",
                           "CREATE", "DROP", "ALTER", "TRUNCATE", "COMMIT", "ROLLBACK", "DECLARE",
                           "SET", "EXEC", "EXECUTE"});
}

struct Failure {
    Message message;
};

[[noreturn]] void Refuse(int number, const std::string& text, int severity = -1, int state = 1) {
    throw Failure{{number, text, severity, state}};
}
[[noreturn]] void NotSupported(const std::string& what) {
    Refuse(40517, "Keyword or statement option '" + what +
                      "' is not supported in this version of SQL Server.");
}
[[noreturn]] void SyntaxNear(const Token& t) {
    if (t.kind == Token::Word && IsReserved(t.text))
        Refuse(156, "Incorrect syntax near the keyword '" + t.text + "'.", 15);
    Refuse(102, "Incorrect syntax near '" + t.raw + "'.", 15);
}

std::string Quote(const std::string& s, char q) {
    std::string out(1, q);
    for (char c : s) {
        out += c;
        if (c == q) out += q;
    }
    out += q;
    return out;
}

// A parsed type name: "decimal(10,2)", "varchar(max)".
struct TypeName {
    std::string name;  // lower case
    int p1 = -1, p2 = -1;
    bool max = false;
};

TypeHint HintOf(const TypeName& t) {
    TypeHint h;
    h.known = true;
    const std::string& n = t.name;
    if (n == "date") h.type = ColumnType::Date;
    else if (n == "datetime" || n == "smalldatetime") h.type = ColumnType::DateTime;
    else if (n == "decimal" || n == "numeric") {
        h.type = ColumnType::Decimal;
        h.decimal.precision = t.p1 > 0 ? t.p1 : 18;
        h.decimal.scale = t.p2 >= 0 ? t.p2 : 0;
    } else if (n == "money" || n == "smallmoney") {
        h.type = ColumnType::Money;
        h.decimal = {19, 4};
    } else if (n == "int" || n == "smallint" || n == "tinyint" || n == "bit") h.type = ColumnType::Int;
    else if (n == "bigint") h.type = ColumnType::BigInt;
    else if (n == "float" || n == "real") h.type = ColumnType::Float;
    else if (n == "varbinary" || n == "binary") h.type = ColumnType::Binary;
    else h.type = ColumnType::Text;
    return h;
}

bool KnownType(const std::string& n) {
    return InList(n, {"date", "datetime", "smalldatetime", "decimal", "numeric", "money",
                      "smallmoney", "int", "smallint", "tinyint", "bit", "bigint", "float", "real",
                      "varbinary", "binary", "varchar", "nvarchar", "char", "nchar",
                      "uniqueidentifier", "sysname"});
}

bool OtherSystemType(const std::string& n) {
    return InList(n, {"datetime2", "datetimeoffset", "time", "text", "ntext", "image", "xml",
                      "sql_variant", "timestamp", "rowversion", "hierarchyid", "geometry",
                      "geography"});
}

// One piece of the rewritten text: a value (literal, name, call, parenthesized group, CASE)
// or anything else (keywords, operators, commas).
struct Unit {
    std::string text;
    bool operand = false;
    bool name = false;     // a plain (possibly dotted) name
    bool variable = false; // @name
    bool space = false;    // whitespace before it in the source
    const Token* token = nullptr;  // the first source token
    TypeHint hint;
};

class Translator {
public:
    Translator(const std::vector<Token>& tokens, const std::string& database, Translation* out)
        : t_(tokens), database_(database), out_(out) {}

    std::string Run() {
        size_t end = t_.size() - 1;  // the End token
        return Join(Sequence(0, end, true));
    }

private:
    // A value unit for the token at i.
    Unit OperandAt(size_t i) const {
        Unit u;
        u.operand = true;
        u.space = SpaceBefore(i);
        u.token = &t_[i];
        return u;
    }

    bool SpaceBefore(size_t i) const {
        if (i == 0) return false;
        const Token& prev = t_[i - 1];
        return t_[i].offset > prev.offset + prev.raw.size();
    }

    size_t MatchParen(size_t open, size_t end) const {
        int depth = 0;
        for (size_t i = open; i < end; ++i) {
            if (t_[i].IsSymbol('(')) ++depth;
            if (t_[i].IsSymbol(')') && --depth == 0) return i;
        }
        SyntaxNear(t_[open]);
    }

    size_t MatchEnd(size_t caseAt, size_t end) const {
        int depth = 0;
        for (size_t i = caseAt; i < end; ++i) {
            if (t_[i].Is("CASE")) ++depth;
            if (t_[i].Is("END") && --depth == 0) return i;
            if (t_[i].IsSymbol('(')) i = MatchParen(i, end);
        }
        SyntaxNear(t_[caseAt]);
    }

    static std::string Join(const std::vector<Unit>& units) {
        std::string s;
        for (size_t i = 0; i < units.size(); ++i) {
            if (i > 0 && units[i].space) s += ' ';
            s += units[i].text;
        }
        return s;
    }

    // A name chain: part ( . part | . . part | . * )*; rewritten for SQLite (dbo. dropped, the
    // database in use dropped, the catalog views mapped to their tables).
    Unit NameChain(size_t* i, size_t end) {
        std::vector<std::string> parts;
        std::string star;
        size_t at = *i;
        auto part = [&](size_t k) {
            return k < end && (t_[k].kind == Token::Name ||
                               (t_[k].kind == Token::Word && !IsKeyword(t_[k])));
        };
        parts.push_back(t_[at].text);
        size_t k = at + 1;
        while (k < end && t_[k].IsSymbol('.')) {
            if (k + 1 < end && t_[k + 1].IsSymbol('.') && part(k + 2)) {
                parts.push_back("");
                parts.push_back(t_[k + 2].text);
                k += 3;
            } else if (part(k + 1)) {
                parts.push_back(t_[k + 1].text);
                k += 2;
            } else if (k + 1 < end && t_[k + 1].IsSymbol('*')) {
                star = ".*";
                k += 2;
                break;
            } else {
                break;
            }
        }
        *i = k;
        Unit u;
        u.operand = true;
        u.name = true;
        u.space = SpaceBefore(at);
        u.token = &t_[at];
        // The catalog views.
        auto view = [&](const std::string& name) -> std::string {
            if (Equal(name, "databases")) return "sys_databases";
            if (Equal(name, "master_files")) return "sys_master_files";
            return "";
        };
        if (parts.size() >= 2 && parts.size() <= 3 && Equal(parts[parts.size() - 2], "sys") &&
            (parts.size() == 2 || Equal(parts[0], "master") || Equal(parts[0], database_.c_str()))) {
            std::string v = view(parts.back());
            if (v.empty()) Refuse(208, "Invalid object name '" + parts[parts.size() - 2] + "." + parts.back() + "'.");
            out_->usesSystemViews = true;
            u.text = "temp." + v + star;
            return u;
        }
        if (parts.size() == 3 && Equal(parts[0], "master") && Equal(parts.back(), "sysdatabases") &&
            (parts[1].empty() || Equal(parts[1], "dbo"))) {
            out_->usesSystemViews = true;
            u.text = "temp.sys_sysdatabases" + star;
            return u;
        }
        // db.schema.object: only the database in use; schema dbo.
        if (parts.size() >= 3 && parts.size() <= 4) {
            std::string db = parts[parts.size() - 3];
            if (parts.size() == 4 || !(Equal(db, database_.c_str()) || (db.empty()))) {
                std::string all;
                for (size_t p = 0; p < parts.size(); ++p) all += (p ? "." : "") + parts[p];
                Refuse(208, "Invalid object name '" + all + "'.");
            }
            parts.erase(parts.begin());
            if (!parts[0].empty() && !Equal(parts[0], "dbo")) {
                Refuse(208, "Invalid object name '" + parts[0] + "." + parts[1] + "'.");
            }
            parts.erase(parts.begin());
        } else if (parts.size() == 2 && Equal(parts[0], "dbo")) {
            parts.erase(parts.begin());
        } else if (parts.size() == 2 && parts[0].empty()) {
            parts.erase(parts.begin());
        }
        std::string text;
        for (size_t p = 0; p < parts.size(); ++p) {
            if (p) text += '.';
            bool bare = true;
            for (char c : parts[p]) bare = bare && (isalnum(static_cast<unsigned char>(c)) || c == '_');
            if (parts[p].empty() || isdigit(static_cast<unsigned char>(parts[p][0]))) bare = false;
            text += bare ? parts[p] : Quote(parts[p], '"');
        }
        u.text = text + star;
        return u;
    }

    // 0x... as a blob; decimal literals that a double cannot hold exactly are refused.
    Unit Number(size_t i) {
        const Token& tk = t_[i];
        Unit u = OperandAt(i);
        const std::string& n = tk.text;
        if (n.size() >= 2 && n[0] == '0' && (n[1] == 'x' || n[1] == 'X')) {
            std::string hex = n.substr(2);
            for (char c : hex)
                if (!isxdigit(static_cast<unsigned char>(c))) SyntaxNear(tk);
            if (hex.size() % 2) hex = "0" + hex;
            u.text = "x'" + hex + "'";
            u.hint.known = true;
            u.hint.type = ColumnType::Binary;
            return u;
        }
        int digits = 0;
        bool dot = false, exponent = false;
        for (char c : n) {
            if (isdigit(static_cast<unsigned char>(c))) {
                if (!exponent && (digits > 0 || c != '0')) ++digits;
            } else if (c == '.') {
                dot = true;
            } else if (c == 'e' || c == 'E') {
                exponent = true;
            } else if ((c == '+' || c == '-') && exponent) {
            } else {
                SyntaxNear(tk);
            }
        }
        if (!exponent && !dot && digits > 18) {
            errno = 0;
            strtoll(n.c_str(), nullptr, 10);
            if (errno == ERANGE)
                Refuse(8115, "Arithmetic overflow error converting expression to data type bigint: the "
                             "literal " + n + " is kept only as a 64-bit integer here.");
        }
        if (dot && !exponent && digits > 15)
            Refuse(8115, "Arithmetic overflow error converting numeric to data type numeric: the "
                         "literal " + n + " has more than the 15 significant digits kept exactly here.");
        u.text = n;
        return u;
    }

    // CAST(expr AS type) and CONVERT(type, expr[, style]) as tsql_cast(expr, 'type', p1, p2).
    Unit Cast(size_t fn, size_t open, size_t close) {
        bool convert = t_[fn].Is("CONVERT") || t_[fn].Is("TRY_CONVERT");
        bool tryCast = t_[fn].Is("TRY_CAST") || t_[fn].Is("TRY_CONVERT");
        size_t exprBegin, exprEnd, typeBegin, typeEnd;
        size_t split = 0;
        int depth = 0;
        for (size_t k = open + 1; k < close; ++k) {
            if (t_[k].IsSymbol('(')) ++depth;
            if (t_[k].IsSymbol(')')) --depth;
            if (depth == 0 && (convert ? t_[k].IsSymbol(',') : t_[k].Is("AS"))) {
                split = k;
                if (convert) break;
            }
        }
        if (!split) SyntaxNear(t_[close]);
        if (convert) {
            typeBegin = open + 1, typeEnd = split, exprBegin = split + 1, exprEnd = close;
            // A style: only the default (0) and the ISO ones that read the same text.
            depth = 0;
            for (size_t k = exprBegin; k < close; ++k) {
                if (t_[k].IsSymbol('(')) ++depth;
                if (t_[k].IsSymbol(')')) --depth;
                if (depth == 0 && t_[k].IsSymbol(',')) {
                    if (k + 2 != close || t_[k + 1].kind != Token::Number ||
                        !InList(t_[k + 1].text, {"0", "20", "21", "120", "121", "23", "126"}))
                        NotSupported("CONVERT style");
                    exprEnd = k;
                    break;
                }
            }
        } else {
            exprBegin = open + 1, exprEnd = split, typeBegin = split + 1, typeEnd = close;
        }
        if (exprBegin >= exprEnd || typeBegin >= typeEnd) SyntaxNear(t_[close]);
        TypeName type = ParseType(typeBegin, typeEnd);
        std::string expr = Join(Sequence(exprBegin, exprEnd, false));
        Unit u = OperandAt(fn);
        u.text = std::string(tryCast ? "tsql_try_cast(" : "tsql_cast(") + expr + ", '" + type.name +
                 "', " + std::to_string(type.max ? -2 : type.p1) + ", " + std::to_string(type.p2) + ")";
        u.hint = HintOf(type);
        return u;
    }

    TypeName ParseType(size_t b, size_t e) {
        TypeName t;
        if (t_[b].kind != Token::Word && t_[b].kind != Token::Name) SyntaxNear(t_[b]);
        t.name = t_[b].text;
        for (auto& c : t.name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        size_t k = b + 1;
        if (t.name == "double" && k < e && t_[k].Is("PRECISION")) {
            t.name = "float";
            ++k;
        }
        if (k < e && t_[k].IsSymbol('(')) {
            ++k;
            if (k < e && t_[k].Is("MAX")) {
                t.max = true;
                ++k;
            } else if (k < e && t_[k].kind == Token::Number) {
                t.p1 = std::atoi(t_[k++].text.c_str());
                if (k < e && t_[k].IsSymbol(',')) {
                    ++k;
                    if (k >= e || t_[k].kind != Token::Number) SyntaxNear(t_[std::min(k, e - 1)]);
                    t.p2 = std::atoi(t_[k++].text.c_str());
                }
            }
            if (k >= e || !t_[k].IsSymbol(')')) SyntaxNear(t_[std::min(k, e - 1)]);
            ++k;
        }
        if (k != e) SyntaxNear(t_[k]);
        if (OtherSystemType(t.name)) NotSupported(t.name);
        if (!KnownType(t.name)) Refuse(243, "Type " + t.name + " is not a defined system type.");
        if ((t.name == "decimal" || t.name == "numeric") &&
            (t.p1 == 0 || t.p1 > 38 || t.p2 > (t.p1 < 0 ? 18 : t.p1)))
            Refuse(2750, "Column or parameter #1: Specified column precision " + std::to_string(t.p1) +
                             " is greater than the maximum precision of 38.");
        return t;
    }

    // Known @@ functions; others are undeclared variables.
    Unit Global(size_t i) {
        const Token& tk = t_[i];
        Unit u = OperandAt(i);
        std::string w = Upper(tk.text);
        if (w == "@@VERSION") u.text = Quote(VersionText(), '\'');
        else if (w == "@@SERVERNAME") u.text = Quote(ServerName(), '\'');
        else if (w == "@@SERVICENAME") u.text = "'MSSQLSERVER'";
        else if (w == "@@LANGUAGE") u.text = "'us_english'";
        else if (w == "@@SPID") u.text = std::to_string(51 + (getpid() % 1000));
        else if (w == "@@MICROSOFTVERSION") u.text = std::to_string((16 << 24) | 1000);
        else if (w == "@@MAX_PRECISION") u.text = "38";
        else if (w == "@@TEXTSIZE") u.text = "2147483647";
        else if (w == "@@TRANCOUNT") u.text = "tsql_trancount()";
        else if (w == "@@DATEFIRST") u.text = "7";
        else if (w == "@@LOCK_TIMEOUT") u.text = "-1";
        else Refuse(137, "Must declare the scalar variable \"" + tk.text + "\".", 15, 2);
        return u;
    }

    // Units of tokens [b, e), operators rewritten. `statementLevel`: the batch itself (PRINT,
    // RAISERROR, THROW and statement boundaries apply).
    std::vector<Unit> Sequence(size_t b, size_t e, bool statementLevel, bool columnList = false) {
        std::vector<Unit> u;
        for (size_t i = b; i < e;) {
            const Token& tk = t_[i];
            if (tk.kind == Token::Symbol && tk.text[0] == '\0')
                Refuse(102, "Incorrect syntax near '" + t_[i > 0 ? i - 1 : i].raw + "'.", 15);
            if (tk.IsSymbol('(')) {
                size_t close = MatchParen(i, e);
                Unit g = OperandAt(i);
                // CREATE TABLE name ( columns ): text columns compare as SQL Server's default
                // collation does, without regard to case.
                bool columns = u.size() >= 3 && u[u.size() - 1].name && u[u.size() - 2].token &&
                               u[u.size() - 2].token->Is("TABLE") && !u[u.size() - 2].operand &&
                               std::any_of(u.begin(), u.end() - 2, [](const Unit& x) {
                                   return x.token && x.token->Is("CREATE") && !x.operand;
                               });
                std::vector<Unit> inner = Sequence(i + 1, close, false, columns);
                g.text = "(" + Join(inner) + ")";
                if (inner.size() == 1) g.hint = inner[0].hint;
                // A call: the name before it takes the group.
                if (!u.empty() && u.back().name && u.back().text.find('.') == std::string::npos &&
                    !SpaceBefore(i)) {
                    Unit& fn = u.back();
                    fn.name = false;
                    fn.hint = FunctionHint(fn.text);
                    fn.text += g.text;
                } else if (!u.empty() && u.back().name) {
                    u.back().name = false;
                    u.back().text += " " + g.text;
                } else {
                    u.push_back(g);
                }
                i = close + 1;
                continue;
            }
            if (tk.kind == Token::Word &&
                (tk.Is("CAST") || tk.Is("CONVERT") || tk.Is("TRY_CAST") || tk.Is("TRY_CONVERT")) &&
                i + 1 < e && t_[i + 1].IsSymbol('(')) {
                size_t close = MatchParen(i + 1, e);
                u.push_back(Cast(i, i + 1, close));
                i = close + 1;
                continue;
            }
            if (tk.Is("CASE")) {
                size_t endAt = MatchEnd(i, e);
                Unit c = OperandAt(i);
                c.text = "CASE " + Join(Sequence(i + 1, endAt, false)) + " END";
                u.push_back(c);
                i = endAt + 1;
                continue;
            }
            if (tk.kind == Token::Word && tk.text.size() > 2 && tk.text[0] == '@' && tk.text[1] == '@') {
                u.push_back(Global(i++));
                continue;
            }
            if (tk.kind == Token::Word && tk.text.size() > 1 && tk.text[0] == '@') {
                // A variable: the session binds it (137 when the batch declares none).
                Unit v = OperandAt(i);
                v.variable = true;
                v.text = tk.text;
                u.push_back(v);
                ++i;
                continue;
            }
            bool statementStart = u.empty() || (!u.back().operand && u.back().text == ";");
            // EXEC of the system procedures of parameters and prepared statements is the
            // session's (Procedures.cpp); the arguments are translated like any values.
            bool systemProcedure = InList(tk.text, {"EXEC", "EXECUTE"}) && i + 1 < e &&
                                   t_[i + 1].kind != Token::String &&
                                   InList(ProcedureBaseName(t_[i + 1].raw),
                                          {"sp_executesql", "sp_prepare", "sp_execute", "sp_prepexec",
                                           "sp_unprepare"});
            if (statementStart && tk.kind == Token::Word && !systemProcedure &&
                InList(tk.text, {"EXEC", "EXECUTE", "IF", "WHILE", "GOTO", "MERGE", "WAITFOR",
                                 "RETURN", "BREAK", "CONTINUE"}))
                NotSupported(Upper(tk.text));
            if ((tk.Is("TRY") || tk.Is("CATCH")) && !u.empty() && u.back().token &&
                u.back().token->Is("BEGIN"))
                NotSupported("BEGIN " + Upper(tk.text));
            bool function = tk.kind == Token::Word && i + 1 < e && t_[i + 1].IsSymbol('(') &&
                            InList(tk.text, {"LEFT", "RIGHT", "NULLIF", "COALESCE", "REPLACE", "ISNULL"});
            if (tk.kind == Token::Name || (tk.kind == Token::Word && (!IsKeyword(tk) || function))) {
                u.push_back(NameChain(&i, e));
                // ISNULL is an operator word to SQLite.
                if (function && tk.Is("ISNULL")) u.back().text = "tsql_isnull";
                continue;
            }
            if (tk.kind == Token::Number) {
                u.push_back(Number(i++));
                continue;
            }
            Unit x;
            x.space = SpaceBefore(i);
            x.token = &tk;
            if (tk.kind == Token::String) {
                x.operand = true;
                x.text = Quote(tk.text, '\'');
            } else if (tk.Is("NULL")) {
                x.operand = true;
                x.text = tk.text;
            } else {
                x.text = tk.raw;
            }
            u.push_back(x);
            ++i;
        }
        Operators(&u);
        if (columnList) CaseInsensitiveText(&u);
        Selects(&u, statementLevel);
        if (statementLevel) Statements(&u);
        return u;
    }

    // In a column list: "name <text type> ..." without a COLLATE gets COLLATE NOCASE.
    static void CaseInsensitiveText(std::vector<Unit>* units) {
        auto& u = *units;
        size_t start = 0;
        for (size_t j = 0; j <= u.size(); ++j) {
            if (j < u.size() && !(u[j].text == "," && !u[j].operand)) continue;
            if (j - start >= 2 && u[start].name && u[start + 1].operand && u[start + 1].token &&
                u[start + 1].token->kind == Token::Word &&
                InList(u[start + 1].token->text, {"varchar", "nvarchar", "char", "nchar", "text", "ntext",
                                                  "sysname"})) {
                bool collated = false;
                for (size_t k = start; k < j; ++k) collated |= u[k].token && u[k].token->Is("COLLATE");
                if (!collated) {
                    u[start + 1].text += " COLLATE NOCASE";
                }
            }
            start = j + 1;
        }
    }

    static TypeHint FunctionHint(const std::string& name) {
        TypeHint h;
        if (InList(name, {"getdate", "getutcdate", "sysdatetime", "current_timestamp"})) {
            h.known = true;
            h.type = ColumnType::DateTime;
        }
        return h;
    }

    static bool IsOp(const Unit& u, const char* ops) {
        return !u.operand && u.token && u.token->kind == Token::Symbol && u.text.size() == 1 &&
               std::strchr(ops, u.text[0]);
    }

    // Unary signs, then * / %, then + -: each pair of operands becomes a call that keeps SQL
    // Server's meaning (string +, integer division, divide-by-zero and conversion errors).
    static void Operators(std::vector<Unit>* units) {
        auto& u = *units;
        for (size_t i = u.size(); i-- > 0;) {
            if (!IsOp(u[i], "-+~") || i + 1 >= u.size() || !u[i + 1].operand) continue;
            if (i > 0 && (u[i - 1].operand || u[i - 1].text == ")")) continue;
            // "<>" "!=" "<=" are split; a sign right after them is still unary.
            Unit m = u[i + 1];
            m.text = u[i].text + (m.space ? " " : "") + m.text;
            m.space = u[i].space;
            m.token = u[i].token;
            m.name = false;
            u[i] = m;
            u.erase(u.begin() + static_cast<long>(i) + 1);
        }
        auto pass = [&](const char* ops) {
            for (size_t i = 1; i + 1 < u.size();) {
                if (IsOp(u[i], ops) && u[i - 1].operand && u[i + 1].operand &&
                    !(i >= 2 && IsOp(u[i - 2], "<>!=") && false)) {
                    const char* fn = u[i].text == "*" ? "tsql_mul" : u[i].text == "/" ? "tsql_div"
                                     : u[i].text == "%" ? "tsql_mod" : u[i].text == "+" ? "tsql_add"
                                                                     : "tsql_sub";
                    Unit m;
                    m.operand = true;
                    m.space = u[i - 1].space;
                    m.token = u[i - 1].token;
                    m.text = std::string(fn) + "(" + u[i - 1].text + ", " + u[i + 1].text + ")";
                    u[i - 1] = m;
                    u.erase(u.begin() + static_cast<long>(i), u.begin() + static_cast<long>(i) + 2);
                    continue;
                }
                ++i;
            }
        };
        pass("*/%");
        pass("+-");
    }

    // Select lists: TOP n becomes LIMIT n, "alias = expr" becomes "expr AS alias", an
    // expression without a name gets SQL Server's empty column name, and the column hints are
    // recorded after a marker.
    void Selects(std::vector<Unit>* units, bool statementLevel) {
        auto& u = *units;
        for (size_t i = 0; i < u.size(); ++i) {
            if (!u[i].token || !u[i].token->Is("SELECT") || u[i].operand) continue;
            size_t k = i + 1;
            if (k < u.size() && u[k].token && (u[k].token->Is("DISTINCT") || u[k].token->Is("ALL")) &&
                !u[k].operand)
                ++k;
            std::string limit;
            if (k < u.size() && u[k].token && u[k].token->Is("TOP") && !u[k].operand) {
                if (k + 1 >= u.size() || !u[k + 1].operand) SyntaxNear(*u[k].token);
                if (k + 2 < u.size() && u[k + 2].token &&
                    (u[k + 2].token->Is("PERCENT") || u[k + 2].token->Is("WITH")))
                    NotSupported("TOP " + Upper(u[k + 2].token->text));
                limit = u[k + 1].text;
                u.erase(u.begin() + static_cast<long>(k), u.begin() + static_cast<long>(k) + 2);
            }
            // The items up to the end of the list.
            size_t end = k;
            auto ends = [&](const Unit& x) {
                return !x.operand && x.token &&
                       (x.text == ";" || x.token->Is("FROM") || x.token->Is("WHERE") ||
                        x.token->Is("GROUP") || x.token->Is("HAVING") || x.token->Is("ORDER") ||
                        x.token->Is("UNION") || x.token->Is("EXCEPT") || x.token->Is("INTERSECT") ||
                        x.token->Is("INTO") || x.token->Is("OPTION") || x.token->Is("FOR") ||
                        (StartsStatement(*x.token) && !x.token->Is("SELECT")) || x.token->Is("SELECT"));
            };
            while (end < u.size() && !ends(u[end])) ++end;
            std::vector<TypeHint> hints;
            size_t itemStart = k;
            for (size_t j = k; j <= end; ++j) {
                if (j < end && !(u[j].text == "," && !u[j].operand)) continue;
                size_t n = j - itemStart;
                TypeHint hint;
                if (n == 1 && u[itemStart].operand) {
                    hint = u[itemStart].hint;
                    if (!u[itemStart].name && !u[itemStart].variable && statementLevel)
                        u[itemStart].text += " AS \"\"";
                } else if (n >= 3 && u[itemStart].variable) {
                    // SELECT @v = ...: an assignment the session runs
                } else if (n >= 3 && u[itemStart].name && u[itemStart + 1].text == "=" &&
                           !u[itemStart + 1].operand) {
                    // alias = expression
                    std::string alias = u[itemStart].text;
                    std::vector<Unit> expr(u.begin() + static_cast<long>(itemStart) + 2,
                                           u.begin() + static_cast<long>(j));
                    if (expr.size() == 1) hint = expr[0].hint;
                    u[itemStart].text = Join(expr) + " AS " + alias;
                    u[itemStart].operand = true;
                    u[itemStart].name = false;
                    u.erase(u.begin() + static_cast<long>(itemStart) + 1, u.begin() + static_cast<long>(j));
                    end -= j - itemStart - 1;
                    j = itemStart + 1;
                } else if (n >= 2) {
                    const Unit& first = u[itemStart];
                    if (first.operand) hint = first.hint;
                }
                hints.push_back(hint);
                itemStart = j + 1;
            }
            if (!limit.empty()) {
                // The statement's end: the next ';' or the end of this sequence.
                size_t stop = end;
                while (stop < u.size() && !(u[stop].text == ";" && !u[stop].operand)) {
                    if (u[stop].token && (u[stop].token->Is("UNION") || u[stop].token->Is("EXCEPT") ||
                                          u[stop].token->Is("INTERSECT")))
                        NotSupported("TOP with UNION");
                    if (u[stop].token && StartsStatement(*u[stop].token) && stop > end) break;
                    ++stop;
                }
                Unit l;
                l.space = true;
                l.text = "LIMIT " + limit;
                u.insert(u.begin() + static_cast<long>(stop), l);
            }
            if (statementLevel) {
                out_->hints.push_back(hints);
                u[i].text += " /*h:" + std::to_string(out_->hints.size() - 1) + "*/";
            }
        }
    }

    // Statement boundaries without ';' and the message statements.
    void Statements(std::vector<Unit>* units) {
        auto& u = *units;
        std::string first;  // the current statement's first word
        std::string verb;   // its statement keyword (after WITH ...: the one that follows)
        bool selected = false;
        for (size_t i = 0; i < u.size(); ++i) {
            const Unit& x = u[i];
            if (!x.operand && x.text == ";") {
                first.clear();
                verb.clear();
                selected = false;
                continue;
            }
            bool starts = !x.operand && x.token && StartsStatement(*x.token);
            // A statement ends after a value, a ')', or the keyword that ends BEGIN TRAN, COMMIT
            // TRAN and the like.
            bool after = i > 0 && (u[i - 1].operand || u[i - 1].text == ")" ||
                                   (u[i - 1].token && (u[i - 1].token->Is("TRAN") ||
                                                       u[i - 1].token->Is("TRANSACTION") ||
                                                       u[i - 1].token->Is("WORK") ||
                                                       u[i - 1].token->Is("COMMIT") ||
                                                       u[i - 1].token->Is("ROLLBACK"))));
            if (starts && after) {
                bool continues = (Equal(first, "WITH") && verb.empty()) ||
                                 (x.token->Is("SELECT") && !selected &&
                                  (Equal(verb, "INSERT") || Equal(verb, "CREATE"))) ||
                                 (x.token->Is("SET") && Equal(verb, "UPDATE"));
                if (!continues) {
                    Unit semi;
                    semi.text = ";";
                    u.insert(u.begin() + static_cast<long>(i), semi);
                    first.clear();
                    verb.clear();
                    selected = false;
                    continue;  // the same unit again, now after the ';'
                }
            }
            if (first.empty() && x.token) first = x.token->text;
            if (starts && verb.empty()) verb = x.token->text;
            else if (x.token && x.token->Is("SELECT") && !x.operand) selected = true;
            if (!x.operand && x.token &&
                (x.token->Is("PRINT") || x.token->Is("RAISERROR") || x.token->Is("THROW"))) {
                size_t stop = i + 1;
                while (stop < u.size() && !(u[stop].text == ";" && !u[stop].operand) &&
                       !(u[stop].token && !u[stop].operand && StartsStatement(*u[stop].token)))
                    ++stop;
                std::vector<Unit> args(u.begin() + static_cast<long>(i) + 1,
                                       u.begin() + static_cast<long>(stop));
                Unit s;
                s.space = x.space;
                s.token = x.token;
                s.text = MessageStatement(*x.token, args);
                u[i] = s;
                u.erase(u.begin() + static_cast<long>(i) + 1, u.begin() + static_cast<long>(stop));
                if (i + 1 < u.size() && u[i + 1].text != ";") {
                    Unit semi;
                    semi.text = ";";
                    u.insert(u.begin() + static_cast<long>(i) + 1, semi);
                }
            }
        }
    }

    std::string MessageStatement(const Token& keyword, std::vector<Unit>& args) {
        if (keyword.Is("PRINT")) {
            if (args.size() != 1 || !args[0].operand) SyntaxNear(args.empty() ? keyword : *args.back().token);
            return "SELECT tsql_print(" + args[0].text + ") AS \"" + kPrintColumn + "\"";
        }
        if (keyword.Is("THROW")) {
            if (args.empty())
                Refuse(10704, "To rethrow an error, a THROW statement must be used inside a CATCH block. "
                              "Insert the THROW statement inside a CATCH block, or add error parameters "
                              "to the THROW statement.", 15);
            return "SELECT tsql_throw(" + Join(args) + ") AS \"" + kThrowColumn + "\"";
        }
        // RAISERROR ( msg, severity, state [, argument ...] ) [WITH LOG | NOWAIT | SETERROR, ...]
        if (args.empty() || !args[0].operand || args[0].text.empty() || args[0].text[0] != '(')
            SyntaxNear(args.empty() ? keyword : *args[0].token);
        bool log = false;
        for (size_t k = 1; k < args.size(); ++k) {
            const Token* tk = args[k].token;
            if (k == 1 && tk && tk->Is("WITH")) continue;
            if (k > 1 && (args[k].text == "," ||
                          (tk && (tk->Is("LOG") || tk->Is("NOWAIT") || tk->Is("SETERROR"))))) {
                log = log || (tk && tk->Is("LOG"));
                continue;
            }
            SyntaxNear(tk ? *tk : keyword);
        }
        return "SELECT tsql_raiserror(" + std::string(log ? "1" : "0") + ", " +
               args[0].text.substr(1, args[0].text.size() - 2) + ") AS \"" + kRaiserrorColumn + "\"";
    }

    const std::vector<Token>& t_;
    std::string database_;
    Translation* out_;
};

// ---- values ----------------------------------------------------------------------------------

// A failure a function reports: SQLite's text carries SQL Server's number, class and state.
void FunctionError(sqlite3_context* ctx, int number, const std::string& text, int severity = 16,
                   int state = 1) {
    std::string m = "\x01" + std::to_string(number) + ":" + std::to_string(severity) + ":" +
                    std::to_string(state) + ":" + text;
    sqlite3_result_error(ctx, m.c_str(), static_cast<int>(m.size()));
}

std::string TextOf(sqlite3_value* v) {
    const unsigned char* t = sqlite3_value_text(v);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_value_bytes(v)) : std::string();
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool ParseInteger(const std::string& text, int64_t* out) {
    std::string s = Trim(text);
    if (s.empty()) {
        *out = 0;  // '' converts to 0
        return true;
    }
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno || *end) return false;
    *out = v;
    return true;
}

bool ParseReal(const std::string& text, double* out) {
    std::string s = Trim(text);
    if (s.empty()) {
        *out = 0;
        return true;
    }
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (*end || s.find_first_of("xXnN") != std::string::npos) return false;
    *out = v;
    return true;
}

// Operand after SQL Server's implicit conversion for arithmetic: text goes to the other side's
// type (int or float); two texts and two blobs only meet in '+'.
enum class Num { Int, Real };
struct Value {
    Num kind = Num::Int;
    int64_t i = 0;
    double r = 0;
};

const char* TypeNameOf(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER: return "int";
        case SQLITE_FLOAT: return "float";
        case SQLITE_BLOB: return "varbinary";
        default: return "varchar";
    }
}

bool Arithmetic(sqlite3_context* ctx, sqlite3_value* a, sqlite3_value* b, const char* op, Value* x,
                Value* y) {
    int ta = sqlite3_value_type(a), tb = sqlite3_value_type(b);
    if (ta == SQLITE_BLOB || tb == SQLITE_BLOB || (ta == SQLITE_TEXT && tb == SQLITE_TEXT)) {
        FunctionError(ctx, 402, std::string("The data types ") + TypeNameOf(a) + " and " + TypeNameOf(b) +
                                    " are incompatible in the " + op + " operator.");
        return false;
    }
    bool real = ta == SQLITE_FLOAT || tb == SQLITE_FLOAT;
    auto take = [&](sqlite3_value* v, Value* out) {
        int t = sqlite3_value_type(v);
        if (t == SQLITE_TEXT) {
            std::string s = TextOf(v);
            if (real) {
                if (!ParseReal(s, &out->r)) {
                    FunctionError(ctx, 8114, "Error converting data type varchar to float.");
                    return false;
                }
                out->kind = Num::Real;
                return true;
            }
            if (!ParseInteger(s, &out->i)) {
                FunctionError(ctx, 245, "Conversion failed when converting the varchar value '" + s +
                                            "' to data type int.");
                return false;
            }
            out->kind = Num::Int;
            return true;
        }
        if (real) {
            out->kind = Num::Real;
            out->r = sqlite3_value_double(v);
        } else {
            out->kind = Num::Int;
            out->i = sqlite3_value_int64(v);
        }
        return true;
    };
    return take(a, x) && take(b, y);
}

bool AnyNull(sqlite3_value** argv, int n) {
    for (int i = 0; i < n; ++i)
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return true;
    return false;
}

void Overflow(sqlite3_context* ctx) {
    FunctionError(ctx, 8115, "Arithmetic overflow error converting expression to data type bigint.");
}

void Add(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (AnyNull(argv, 2)) return sqlite3_result_null(ctx);
    int ta = sqlite3_value_type(argv[0]), tb = sqlite3_value_type(argv[1]);
    if (ta == SQLITE_TEXT && tb == SQLITE_TEXT) {
        std::string s = TextOf(argv[0]) + TextOf(argv[1]);
        return sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (ta == SQLITE_BLOB && tb == SQLITE_BLOB) {
        std::string s(static_cast<const char*>(sqlite3_value_blob(argv[0])) ? static_cast<const char*>(sqlite3_value_blob(argv[0])) : "",
                      sqlite3_value_bytes(argv[0]));
        const char* second = static_cast<const char*>(sqlite3_value_blob(argv[1]));
        s.append(second ? second : "", sqlite3_value_bytes(argv[1]));
        return sqlite3_result_blob(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    Value x, y;
    if (!Arithmetic(ctx, argv[0], argv[1], "add", &x, &y)) return;
    if (x.kind == Num::Real || y.kind == Num::Real)
        return sqlite3_result_double(ctx, (x.kind == Num::Real ? x.r : static_cast<double>(x.i)) +
                                              (y.kind == Num::Real ? y.r : static_cast<double>(y.i)));
    int64_t r;
    if (__builtin_add_overflow(x.i, y.i, &r)) return Overflow(ctx);
    sqlite3_result_int64(ctx, r);
}

template <char Op>
void Arith(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (AnyNull(argv, 2)) return sqlite3_result_null(ctx);
    const char* name = Op == '-' ? "subtract" : Op == '*' ? "multiply" : Op == '/' ? "divide" : "modulo";
    Value x, y;
    if (!Arithmetic(ctx, argv[0], argv[1], name, &x, &y)) return;
    if (x.kind == Num::Real || y.kind == Num::Real) {
        double a = x.kind == Num::Real ? x.r : static_cast<double>(x.i);
        double b = y.kind == Num::Real ? y.r : static_cast<double>(y.i);
        if ((Op == '/' || Op == '%') && b == 0)
            return FunctionError(ctx, 8134, "Divide by zero error encountered.");
        double r = Op == '-' ? a - b : Op == '*' ? a * b : Op == '/' ? a / b : std::fmod(a, b);
        if (std::isinf(r)) return FunctionError(ctx, 8115, "Arithmetic overflow error converting expression to data type float.");
        return sqlite3_result_double(ctx, r);
    }
    int64_t r = 0;
    bool over = false;
    if (Op == '-') over = __builtin_sub_overflow(x.i, y.i, &r);
    if (Op == '*') over = __builtin_mul_overflow(x.i, y.i, &r);
    if (Op == '/' || Op == '%') {
        if (y.i == 0) return FunctionError(ctx, 8134, "Divide by zero error encountered.");
        if (x.i == INT64_MIN && y.i == -1) over = true;
        else r = Op == '/' ? x.i / y.i : x.i % y.i;
    }
    if (over) return Overflow(ctx);
    sqlite3_result_int64(ctx, r);
}

// Days from 0001-01-01 of a civil date (proleptic Gregorian).
bool ValidDate(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "yyyy-mm-dd", "yyyymmdd", "yyyy-mm-ddThh:mm:ss[.fff]" or "yyyy-mm-dd hh:mm[:ss[.fff]]".
bool ParseDateTime(const std::string& text, int* y, int* mo, int* d, int* h, int* mi, int* s,
                   int* ms, bool* hasTime) {
    std::string t = Trim(text);
    *h = *mi = *s = *ms = 0;
    *hasTime = false;
    size_t pos = 0;
    auto num = [&](size_t n, int* out) {
        if (pos + n > t.size()) return false;
        int v = 0;
        for (size_t k = 0; k < n; ++k) {
            char c = t[pos + k];
            if (!isdigit(static_cast<unsigned char>(c))) return false;
            v = v * 10 + (c - '0');
        }
        *out = v;
        pos += n;
        return true;
    };
    if (t.size() >= 8 && t.find('-') == std::string::npos && num(4, y) && num(2, mo) && num(2, d)) {
    } else {
        pos = 0;
        if (!num(4, y) || pos >= t.size() || t[pos++] != '-' || !num(2, mo) || pos >= t.size() ||
            t[pos++] != '-' || !num(2, d))
            return false;
    }
    if (!ValidDate(*y, *mo, *d)) return false;
    if (pos == t.size()) return true;
    if (t[pos] != ' ' && t[pos] != 'T') return false;
    ++pos;
    if (!num(2, h) || pos >= t.size() || t[pos++] != ':' || !num(2, mi)) return false;
    if (pos < t.size() && t[pos] == ':') {
        ++pos;
        if (!num(2, s)) return false;
        if (pos < t.size() && t[pos] == '.') {
            ++pos;
            size_t digits = 0;
            int frac = 0;
            while (pos < t.size() && isdigit(static_cast<unsigned char>(t[pos]))) {
                if (digits < 3) frac = frac * 10 + (t[pos] - '0');
                ++digits;
                ++pos;
            }
            if (digits == 0) return false;
            for (size_t k = digits; k < 3; ++k) frac *= 10;
            *ms = frac;
        }
    }
    if (pos != t.size() || *h > 23 || *mi > 59 || *s > 59) return false;
    *hasTime = true;
    return true;
}

// The decimal text of a number rounded half away from zero to `scale` places. The number is
// read as the 15 significant digits a double keeps exactly (what a decimal literal or a decimal
// column holds here); false when the result needs more than `precision` digits or more than those
// 15 digits.
bool RoundDecimal(double v, int precision, int scale, std::string* out) {
    if (!std::isfinite(v)) return false;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", std::fabs(v));  // d.dddddddddddddde[+-]x
    std::string mant;
    for (const char* p = buf; *p && *p != 'e'; ++p)
        if (isdigit(static_cast<unsigned char>(*p))) mant += *p;
    int exp10 = std::atoi(std::strchr(buf, 'e') + 1);
    // digits = mant, point after position exp10 + 1.
    int point = exp10 + 1;
    std::string digits = mant;
    if (point <= 0) {
        digits = std::string(static_cast<size_t>(-point), '0') + digits;
        point = 0;
    }
    if (static_cast<int>(digits.size()) < point + scale)
        digits.append(static_cast<size_t>(point + scale) - digits.size(), '0');
    std::string kept = digits.substr(0, static_cast<size_t>(point + scale));
    bool roundUp = static_cast<size_t>(point + scale) < digits.size() && digits[static_cast<size_t>(point + scale)] >= '5';
    if (roundUp) {
        int k = static_cast<int>(kept.size()) - 1;
        while (k >= 0 && kept[static_cast<size_t>(k)] == '9') kept[static_cast<size_t>(k--)] = '0';
        if (k < 0) {
            kept = "1" + kept;
            ++point;
        } else {
            ++kept[static_cast<size_t>(k)];
        }
    }
    std::string intPart = kept.substr(0, static_cast<size_t>(point));
    std::string frac = kept.substr(static_cast<size_t>(point));
    size_t lead = intPart.find_first_not_of('0');
    intPart = lead == std::string::npos ? "0" : intPart.substr(lead);
    int intDigits = intPart == "0" ? 0 : static_cast<int>(intPart.size());
    if (intDigits > precision - scale) return false;
    // Only the digits the double held: a value written with more is not exact here.
    std::string significant = (intPart == "0" ? "" : intPart) + frac;
    size_t first = significant.find_first_not_of('0');
    size_t last = significant.find_last_not_of('0');
    if (first != std::string::npos && last - first + 1 > 15) return false;
    bool zero = first == std::string::npos;
    *out = (v < 0 && !zero ? "-" : "") + intPart + (scale > 0 ? "." + frac : "");
    return true;
}

void CastTo(sqlite3_context* ctx, int argc, sqlite3_value** argv, bool tryCast) {
    if (argc != 4) return FunctionError(ctx, 102, "Incorrect syntax near 'CAST'.", 15);
    sqlite3_value* v = argv[0];
    std::string type = TextOf(argv[1]);
    int p1 = sqlite3_value_int(argv[2]), p2 = sqlite3_value_int(argv[3]);
    int vt = sqlite3_value_type(v);
    if (vt == SQLITE_NULL) return sqlite3_result_null(ctx);
    const char* from = TypeNameOf(v);
    auto fail = [&](int number, const std::string& text) {
        if (tryCast) return sqlite3_result_null(ctx);
        FunctionError(ctx, number, text);
    };
    std::string text = vt == SQLITE_BLOB ? std::string() : TextOf(v);
    if (type == "date" || type == "datetime" || type == "smalldatetime") {
        if (vt != SQLITE_TEXT)
            return FunctionError(ctx, 529, std::string("Explicit conversion from data type ") + from +
                                               " to " + type + " is not allowed here.");
        int y, mo, d, h, mi, s, ms;
        bool hasTime;
        if (!ParseDateTime(text, &y, &mo, &d, &h, &mi, &s, &ms, &hasTime))
            return fail(241, "Conversion failed when converting date and/or time from character string.");
        char buf[40];
        if (type == "date") {
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
        } else {
            if (y < 1753) return fail(242, "The conversion of a varchar data type to a datetime data type resulted in an out-of-range value.");
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
        }
        return sqlite3_result_text(ctx, buf, -1, SQLITE_TRANSIENT);
    }
    if (type == "int" || type == "bigint" || type == "smallint" || type == "tinyint" || type == "bit") {
        int64_t i = 0;
        if (vt == SQLITE_INTEGER) i = sqlite3_value_int64(v);
        else if (vt == SQLITE_FLOAT) {
            double r = std::trunc(sqlite3_value_double(v));
            if (r >= 9.2e18 || r <= -9.2e18) return fail(8115, "Arithmetic overflow error converting float to data type " + type + ".");
            i = static_cast<int64_t>(r);
        } else if (vt == SQLITE_TEXT) {
            if (type == "bit" && (Equal(Trim(text), "true") || Equal(Trim(text), "false"))) {
                return sqlite3_result_int(ctx, Equal(Trim(text), "true") ? 1 : 0);
            }
            if (!ParseInteger(text, &i))
                return fail(245, "Conversion failed when converting the varchar value '" + text +
                                     "' to data type " + type + ".");
        } else {
            return fail(529, "Explicit conversion from data type varbinary to " + type + " is not allowed here.");
        }
        if (type == "bit") return sqlite3_result_int(ctx, i != 0);
        int64_t lo = type == "int" ? INT32_MIN : type == "smallint" ? -32768 : type == "tinyint" ? 0 : INT64_MIN;
        int64_t hi = type == "int" ? INT32_MAX : type == "smallint" ? 32767 : type == "tinyint" ? 255 : INT64_MAX;
        if (i < lo || i > hi)
            return fail(8115, std::string("Arithmetic overflow error converting expression to data type ") + type + ".");
        return sqlite3_result_int64(ctx, i);
    }
    if (type == "float" || type == "real") {
        double r = 0;
        if (vt == SQLITE_TEXT) {
            if (!ParseReal(text, &r)) return fail(8114, "Error converting data type varchar to float.");
        } else if (vt == SQLITE_BLOB) {
            return fail(529, "Explicit conversion from data type varbinary to float is not allowed.");
        } else {
            r = sqlite3_value_double(v);
        }
        if (type == "real") r = static_cast<float>(r);
        return sqlite3_result_double(ctx, r);
    }
    if (type == "decimal" || type == "numeric" || type == "money" || type == "smallmoney") {
        bool money = type == "money" || type == "smallmoney";
        int precision = money ? 19 : p1 > 0 ? p1 : 18;
        int scale = money ? 4 : p2 >= 0 ? p2 : 0;
        double r = 0;
        if (vt == SQLITE_TEXT) {
            if (!ParseReal(text, &r) || Trim(text).empty())
                return fail(8114, "Error converting data type varchar to " + type + ".");
        } else if (vt == SQLITE_BLOB) {
            return fail(529, "Explicit conversion from data type varbinary to " + type + " is not allowed here.");
        } else {
            r = sqlite3_value_double(v);
        }
        std::string exact;
        if (!RoundDecimal(r, precision, scale, &exact))
            return fail(8115, std::string("Arithmetic overflow error converting ") + from + " to data type " +
                                  (money ? type : "numeric") + ".");
        if (scale == 0) return sqlite3_result_int64(ctx, std::strtoll(exact.c_str(), nullptr, 10));
        return sqlite3_result_double(ctx, std::strtod(exact.c_str(), nullptr));
    }
    if (type == "varchar" || type == "nvarchar" || type == "char" || type == "nchar" || type == "sysname") {
        std::string s;
        if (vt == SQLITE_BLOB) {
            s.assign(static_cast<const char*>(sqlite3_value_blob(v)) ? static_cast<const char*>(sqlite3_value_blob(v)) : "",
                     sqlite3_value_bytes(v));
        } else if (vt == SQLITE_FLOAT) {
            return fail(40517, "Keyword or statement option 'CAST of float to " + type +
                                   "' is not supported in this version of SQL Server.");
        } else {
            s = text;
        }
        int n = p1 == -2 ? -1 : p1 > 0 ? p1 : (type == "sysname" ? 128 : 30);
        if (n > 0) {
            // Characters, not bytes: cut at a UTF-8 boundary.
            size_t at = 0;
            int count = 0;
            while (at < s.size() && count < n) {
                ++at;
                while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
                ++count;
            }
            s.resize(at);
            if ((type == "char" || type == "nchar") && count < n) s.append(static_cast<size_t>(n - count), ' ');
        }
        return sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (type == "varbinary" || type == "binary") {
        std::string bytes;
        if (vt == SQLITE_BLOB || vt == SQLITE_TEXT) {
            const char* b = static_cast<const char*>(sqlite3_value_blob(v));
            bytes.assign(b ? b : "", sqlite3_value_bytes(v));
        } else if (vt == SQLITE_INTEGER) {
            int64_t i = sqlite3_value_int64(v);
            int width = (i >= INT32_MIN && i <= INT32_MAX) ? 4 : 8;
            for (int k = width - 1; k >= 0; --k) bytes.push_back(static_cast<char>((i >> (8 * k)) & 0xFF));
        } else {
            return fail(529, "Explicit conversion from data type float to " + type + " is not allowed.");
        }
        int n = p1 == -2 ? -1 : p1 > 0 ? p1 : 30;
        if (n > 0 && bytes.size() > static_cast<size_t>(n)) bytes.resize(static_cast<size_t>(n));
        if (type == "binary" && n > 0 && bytes.size() < static_cast<size_t>(n)) bytes.resize(static_cast<size_t>(n), '\0');
        return sqlite3_result_blob(ctx, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    if (type == "uniqueidentifier") {
        std::string s = Trim(text);
        bool ok = s.size() == 36;
        for (size_t k = 0; ok && k < s.size(); ++k)
            ok = (k == 8 || k == 13 || k == 18 || k == 23) ? s[k] == '-' : isxdigit(static_cast<unsigned char>(s[k])) != 0;
        if (!ok) return fail(8169, "Conversion failed when converting from a character string to uniqueidentifier.");
        s = Upper(s);
        return sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    FunctionError(ctx, 243, "Type " + type + " is not a defined system type.");
}

void Cast(sqlite3_context* ctx, int argc, sqlite3_value** argv) { CastTo(ctx, argc, argv, false); }
void TryCast(sqlite3_context* ctx, int argc, sqlite3_value** argv) { CastTo(ctx, argc, argv, true); }

void Print(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
    if (sqlite3_value_type(argv[0]) == SQLITE_BLOB)
        return FunctionError(ctx, 257, "Implicit conversion from data type varbinary to nvarchar is not allowed. Use the CONVERT function to run this query.");
    sqlite3_result_value(ctx, argv[0]);
}

// The message text of RAISERROR: printf-style %s %d %i %u %x %X %o %%, width and precision
// taken as written.
bool FormatMessage(const std::string& format, sqlite3_value** args, int count, std::string* out,
                   std::string* error) {
    int next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            *out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            *out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        std::string spec = "%";
        while (j < format.size() && std::strchr("-+ 0#", format[j])) spec += format[j++];
        while (j < format.size() && isdigit(static_cast<unsigned char>(format[j]))) spec += format[j++];
        if (j < format.size() && format[j] == '.') {
            spec += format[j++];
            while (j < format.size() && isdigit(static_cast<unsigned char>(format[j]))) spec += format[j++];
        }
        if (j < format.size() && (format[j] == 'l' || format[j] == 'h' || format[j] == 'I')) {
            if (format[j] == 'I' && format.compare(j, 3, "I64") == 0) j += 2;
            ++j;
        }
        if (j >= format.size()) {
            *error = "Invalid format specification: '" + format.substr(i) + "'.";
            return false;
        }
        char conv = format[j];
        i = j;
        if (next >= count) {
            *out += "(null)";
            continue;
        }
        sqlite3_value* v = args[next++];
        char buf[512];
        if (conv == 's') {
            std::string s = sqlite3_value_type(v) == SQLITE_NULL ? "(null)" : TextOf(v);
            std::snprintf(buf, sizeof buf, (spec + "s").c_str(), s.c_str());
            *out += std::string(buf).size() < s.size() ? s : std::string(buf);
        } else if (std::strchr("diuxXo", conv)) {
            if (sqlite3_value_type(v) != SQLITE_INTEGER) {
                *error = std::string("The format of the parameter at position ") + std::to_string(next) +
                         " does not match the type of its argument.";
                return false;
            }
            std::snprintf(buf, sizeof buf, (spec + "ll" + conv).c_str(),
                          static_cast<long long>(sqlite3_value_int64(v)));
            *out += buf;
        } else {
            *error = "Invalid format specification: '%" + std::string(1, conv) + "'.";
            return false;
        }
    }
    return true;
}

// RAISERROR: returns "number:severity:state:text" for the statement runner.
void Raiserror(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc < 4) return FunctionError(ctx, 102, "Incorrect syntax near ')'.", 15);
    bool log = sqlite3_value_int(argv[0]) != 0;
    int severity = sqlite3_value_int(argv[2]);
    int state = sqlite3_value_int(argv[3]);
    if (severity < 0) severity = 0;
    if (severity > 25) severity = 25;
    if (state < 0 || state > 255) state = 1;
    if (severity > 18 && !log)
        return FunctionError(ctx, 2754, "Error severity levels greater than 18 can only be specified by members of the sysadmin role, using the WITH LOG option.");
    if (severity > 18)
        return FunctionError(ctx, 2754, "Error severity levels greater than 18 end the connection; this server does not raise them.");
    int number = 50000;
    std::string text;
    if (sqlite3_value_type(argv[1]) == SQLITE_INTEGER) {
        number = sqlite3_value_int(argv[1]);
        return FunctionError(ctx, 18054, "Error " + std::to_string(number) + ", severity " +
                                             std::to_string(severity) + ", state " + std::to_string(state) +
                                             " was raised, but no message with that error number was found in sys.messages. If error is larger than 50000, make sure the user-defined message is added using sp_addmessage.");
    }
    std::string error;
    if (!FormatMessage(TextOf(argv[1]), argv + 4, argc - 4, &text, &error))
        return FunctionError(ctx, 2786, error);
    if (text.size() > 2047) text.resize(2047);
    std::string r = std::to_string(number) + ":" + std::to_string(severity) + ":" + std::to_string(state) + ":" + text;
    sqlite3_result_text(ctx, r.data(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
}

void Throw(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 3) return FunctionError(ctx, 102, "Incorrect syntax near 'THROW'.", 15);
    if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER || sqlite3_value_int64(argv[0]) < 50000 ||
        sqlite3_value_int64(argv[0]) > INT32_MAX)
        return FunctionError(ctx, 35100, "Error number " + TextOf(argv[0]) +
                                             " in the THROW statement is outside the valid range. Specify an error number in the valid range of 50000 to 2147483647.");
    int64_t state = sqlite3_value_int64(argv[2]);
    if (state < 0 || state > 255)
        return FunctionError(ctx, 35101, "State " + TextOf(argv[2]) + " in the THROW statement is outside the valid range. Specify a state in the valid range of 0 to 255.");
    FunctionError(ctx, static_cast<int>(sqlite3_value_int64(argv[0])), TextOf(argv[1]), 16, static_cast<int>(state));
}

void Trancount(sqlite3_context* ctx, int, sqlite3_value**) {
    sqlite3_result_int(ctx, sqlite3_get_autocommit(sqlite3_context_db_handle(ctx)) ? 0 : 1);
}

void ServerPropertyFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto v = ServerProperty(TextOf(argv[0]));
    if (!v) return sqlite3_result_null(ctx);
    char* end = nullptr;
    long long n = strtoll(v->c_str(), &end, 10);
    if (!v->empty() && *end == 0 && Equal(TextOf(argv[0]), "ProductVersion") == false &&
        Equal(TextOf(argv[0]), "ProductMajorVersion") == false && Equal(TextOf(argv[0]), "ProductMinorVersion") == false &&
        Equal(TextOf(argv[0]), "ProductBuild") == false)
        return sqlite3_result_int64(ctx, n);
    sqlite3_result_text(ctx, v->c_str(), -1, SQLITE_TRANSIENT);
}

const SessionInfo* Info(sqlite3_context* ctx) { return static_cast<const SessionInfo*>(sqlite3_user_data(ctx)); }

void DbName(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const SessionInfo* info = Info(ctx);
    if (argc == 0) {
        std::string db = info->database();
        return sqlite3_result_text(ctx, db.c_str(), -1, SQLITE_TRANSIENT);
    }
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    int64_t id = sqlite3_value_int64(argv[0]);
    for (const auto& d : info->catalog->List())
        if (d.dbid == id) return sqlite3_result_text(ctx, d.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_result_null(ctx);
}

void DbId(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const SessionInfo* info = Info(ctx);
    std::string name = argc == 0 ? info->database() : TextOf(argv[0]);
    if (argc == 1 && sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    auto d = info->catalog->Find(name);
    if (!d) return sqlite3_result_null(ctx);
    sqlite3_result_int(ctx, d->dbid);
}

void LoginName(sqlite3_context* ctx, int, sqlite3_value**) {
    sqlite3_result_text(ctx, Info(ctx)->login.c_str(), -1, SQLITE_TRANSIENT);
}
void UserName(sqlite3_context* ctx, int, sqlite3_value**) {
    sqlite3_result_text(ctx, Info(ctx)->sysadmin ? "dbo" : Info(ctx)->login.c_str(), -1, SQLITE_TRANSIENT);
}
void IsSrvRoleMember(sqlite3_context* ctx, int, sqlite3_value** argv) {
    std::string role = TextOf(argv[0]);
    if (Equal(role, "sysadmin") || Equal(role, "dbcreator")) return sqlite3_result_int(ctx, Info(ctx)->sysadmin);
    if (Equal(role, "public")) return sqlite3_result_int(ctx, 1);
    sqlite3_result_int(ctx, Equal(role, "serveradmin") || Equal(role, "securityadmin") ||
                                    Equal(role, "processadmin") || Equal(role, "setupadmin") ||
                                    Equal(role, "bulkadmin") || Equal(role, "diskadmin")
                                ? (Info(ctx)->sysadmin ? 1 : 0)
                                : -1);
}

void GetDate(sqlite3_context* ctx, int, sqlite3_value**) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
    sqlite3_result_text(ctx, buf, -1, SQLITE_TRANSIENT);
}

void IsNull(sqlite3_context* ctx, int, sqlite3_value** argv) {
    sqlite3_result_value(ctx, sqlite3_value_type(argv[0]) == SQLITE_NULL ? argv[1] : argv[0]);
}

void Len(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    std::string s = TextOf(argv[0]);
    size_t e = s.find_last_not_of(' ');
    s = e == std::string::npos ? std::string() : s.substr(0, e + 1);
    int64_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    sqlite3_result_int64(ctx, n);
}

void DataLength(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    sqlite3_result_int64(ctx, sqlite3_value_bytes(argv[0]));
}

// AVG: over integers an integer (the sum divided by the count, truncated), as SQL Server
// averages int columns; over anything else the real average. SQLite hands the state over zeroed.
struct Average {
    double real;
    int64_t integer;
    int64_t count;
    bool notIntegers;
    bool overflow;
};

void AverageStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* a = static_cast<Average*>(sqlite3_aggregate_context(ctx, sizeof(Average)));
    if (!a) return sqlite3_result_error_nomem(ctx);
    int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL) return;
    if (type == SQLITE_TEXT || type == SQLITE_BLOB)
        return FunctionError(ctx, 8117, "Operand data type varchar is invalid for avg operator.");
    if (type != SQLITE_INTEGER) a->notIntegers = true;
    else if (__builtin_add_overflow(a->integer, sqlite3_value_int64(argv[0]), &a->integer)) a->overflow = true;
    a->real += sqlite3_value_double(argv[0]);
    ++a->count;
}

void AverageFinal(sqlite3_context* ctx) {
    auto* a = static_cast<Average*>(sqlite3_aggregate_context(ctx, 0));
    if (!a || a->count == 0) return sqlite3_result_null(ctx);
    if (!a->notIntegers && a->overflow) return Overflow(ctx);
    if (!a->notIntegers) return sqlite3_result_int64(ctx, a->integer / a->count);
    sqlite3_result_double(ctx, a->real / static_cast<double>(a->count));
}

}  // namespace

// ---- the translation --------------------------------------------------------------------------

bool Translate(const std::string& batch, const std::string& database, Translation* out, Message* error) {
    std::vector<Token> tokens;
    std::string bad;
    *out = Translation{};
    if (!Tokenize(batch, &tokens, &bad)) {
        if (!bad.empty() && bad[0] == '\'')
            *error = {105, "Unclosed quotation mark after the character string '" + bad.substr(1) + "'.", 15, 1};
        else
            *error = {102, "Incorrect syntax near '" + bad + "'.", 15, 1};
        return false;
    }
    try {
        Translator t(tokens, database, out);
        out->sql = t.Run();
    } catch (const Failure& f) {
        *error = f.message;
        return false;
    }
    return true;
}

void RegisterFunctions(sqlite3* db, const SessionInfo* info) {
    const int det = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    void* p = const_cast<SessionInfo*>(info);
    sqlite3_create_function(db, "tsql_add", 2, det, nullptr, Add, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_sub", 2, det, nullptr, Arith<'-'>, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_mul", 2, det, nullptr, Arith<'*'>, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_div", 2, det, nullptr, Arith<'/'>, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_mod", 2, det, nullptr, Arith<'%'>, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_cast", 4, det, nullptr, Cast, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_try_cast", 4, det, nullptr, TryCast, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_print", 1, det, nullptr, Print, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_raiserror", -1, SQLITE_UTF8, nullptr, Raiserror, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_throw", 3, SQLITE_UTF8, nullptr, Throw, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_trancount", 0, SQLITE_UTF8, nullptr, Trancount, nullptr, nullptr);
    sqlite3_create_function(db, "serverproperty", 1, SQLITE_UTF8, nullptr, ServerPropertyFn, nullptr, nullptr);
    sqlite3_create_function(db, "db_name", 0, SQLITE_UTF8, p, DbName, nullptr, nullptr);
    sqlite3_create_function(db, "db_name", 1, SQLITE_UTF8, p, DbName, nullptr, nullptr);
    sqlite3_create_function(db, "db_id", 0, SQLITE_UTF8, p, DbId, nullptr, nullptr);
    sqlite3_create_function(db, "db_id", 1, SQLITE_UTF8, p, DbId, nullptr, nullptr);
    for (const char* n : {"suser_sname", "suser_name", "system_user", "original_login"})
        sqlite3_create_function(db, n, 0, SQLITE_UTF8, p, LoginName, nullptr, nullptr);
    for (const char* n : {"user_name", "current_user"})
        sqlite3_create_function(db, n, 0, SQLITE_UTF8, p, UserName, nullptr, nullptr);
    sqlite3_create_function(db, "is_srvrolemember", 1, SQLITE_UTF8, p, IsSrvRoleMember, nullptr, nullptr);
    for (const char* n : {"getdate", "sysdatetime"})
        sqlite3_create_function(db, n, 0, SQLITE_UTF8, nullptr, GetDate, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_isnull", 2, det, nullptr, IsNull, nullptr, nullptr);
    sqlite3_create_function(db, "avg", 1, det, nullptr, nullptr, AverageStep, AverageFinal);
    sqlite3_create_function(db, "len", 1, det, nullptr, Len, nullptr, nullptr);
    sqlite3_create_function(db, "datalength", 1, det, nullptr, DataLength, nullptr, nullptr);
}

bool RefreshSystemViews(sqlite3* db, Catalog& catalog, std::string* error) {
    std::string sql =
        "DROP TABLE IF EXISTS temp.sys_databases; DROP TABLE IF EXISTS temp.sys_master_files; "
        "DROP TABLE IF EXISTS temp.sys_sysdatabases; "
        "CREATE TEMP TABLE sys_databases(name nvarchar(128) COLLATE NOCASE, database_id int, source_database_id int, "
        "owner_sid varbinary(85), create_date datetime, compatibility_level tinyint, "
        "collation_name nvarchar(128), user_access tinyint, user_access_desc nvarchar(60), "
        "is_read_only bit, is_auto_close_on bit, is_auto_shrink_on bit, state tinyint, "
        "state_desc nvarchar(60), is_in_standby bit, is_cleanly_shutdown bit, "
        "snapshot_isolation_state tinyint, is_read_committed_snapshot_on bit, recovery_model tinyint, "
        "recovery_model_desc nvarchar(60), page_verify_option tinyint, "
        "page_verify_option_desc nvarchar(60), is_encrypted bit, is_broker_enabled bit); "
        "CREATE TEMP TABLE sys_master_files(database_id int, file_id int, file_guid uniqueidentifier, "
        "type tinyint, type_desc nvarchar(60), data_space_id int, name nvarchar(128) COLLATE NOCASE, "
        "physical_name nvarchar(260), state tinyint, state_desc nvarchar(60), size int, max_size int, "
        "growth int, is_media_read_only bit, is_read_only bit, is_sparse bit, is_percent_growth bit); "
        "CREATE TEMP TABLE sys_sysdatabases(name nvarchar(128) COLLATE NOCASE, dbid smallint, sid varbinary(85), "
        "mode smallint, status int, status2 int, crdate datetime, reserved datetime, category int, "
        "cmptlevel tinyint, filename nvarchar(260), version smallint);";
    for (const auto& d : catalog.List()) {
        bool online = d.state == "ONLINE";
        bool simple = d.system;
        std::string n = Quote(d.name, '\'');
        std::string created = Quote(d.created.empty() ? "2000-01-01 00:00:00" : d.created, '\'');
        sql += "INSERT INTO temp.sys_databases VALUES(" + n + ", " + std::to_string(d.dbid) +
               ", NULL, x'01', " + created + ", 160, 'SQL_Latin1_General_CP1_CI_AS', 0, 'MULTI_USER', 0, 0, 0, " +
               (online ? "0, 'ONLINE'" : "1, 'RESTORING'") + ", 0, 0, 0, 0, " +
               (simple ? "3, 'SIMPLE'" : "1, 'FULL'") + ", 2, 'CHECKSUM', 0, 0);";
        sql += "INSERT INTO temp.sys_sysdatabases VALUES(" + n + ", " + std::to_string(d.dbid) +
               ", x'01', 0, " + (online ? "0" : "32") + ", 0, " + created + ", " + created + ", 0, 160, " +
               Quote(d.files.empty() ? std::string() : d.files.front().path, '\'') + ", 957);";
        for (const auto& f : d.files) {
            bool data = f.type == 'D';
            struct stat st {};
            int64_t pages = stat(f.path.c_str(), &st) == 0 ? (static_cast<int64_t>(st.st_size) + 8191) / 8192 : 0;
            sql += "INSERT INTO temp.sys_master_files VALUES(" + std::to_string(d.dbid) + ", " +
                   std::to_string(f.fileId) + ", NULL, " + (data ? "0, 'ROWS', 1" : "1, 'LOG', 0") + ", " +
                   Quote(f.logical, '\'') + ", " + Quote(f.path, '\'') + ", " +
                   (online ? "0, 'ONLINE'" : "1, 'RESTORING'") + ", " + std::to_string(pages) + ", -1, " +
                   (data ? "128, 0, 0, 0, 0" : "10, 0, 0, 0, 1") + ");";
        }
    }
    char* e = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &e) != SQLITE_OK) {
        *error = e ? e : "cannot list the databases";
        sqlite3_free(e);
        return false;
    }
    return true;
}

// ---- errors ----------------------------------------------------------------------------------

namespace {

std::string After(const std::string& s, const std::string& prefix) { return s.substr(prefix.size()); }
bool Starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string LastToken(const std::string& sql) {
    std::vector<Token> tokens;
    std::string bad;
    if (!Tokenize(sql, &tokens, &bad) || tokens.size() < 2) return "";
    return tokens[tokens.size() - 2].raw;
}

std::string FirstWord(const std::string& sql) {
    std::vector<Token> tokens;
    std::string bad;
    if (!Tokenize(sql, &tokens, &bad) || tokens.empty()) return "";
    return Upper(tokens[0].text);
}

Message Terminated() { return {3621, "The statement has been terminated.", 0, 0}; }

// "t.a, t.b" of a constraint failure: the table and the columns.
void TableColumns(const std::string& list, std::string* table, std::vector<std::string>* columns) {
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(", ", at);
        std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t dot = item.find('.');
        if (dot != std::string::npos) {
            *table = item.substr(0, dot);
            columns->push_back(item.substr(dot + 1));
        } else {
            columns->push_back(item);
        }
        if (comma == std::string::npos) break;
        at = comma + 2;
    }
}

bool IsPrimaryKey(sqlite3* db, const std::string& table, const std::vector<std::string>& columns) {
    std::vector<std::string> pk;
    sqlite3_stmt* st = nullptr;
    std::string q = "SELECT name FROM pragma_table_info(" + Quote(table, '\'') + ") WHERE pk > 0 ORDER BY pk";
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    while (sqlite3_step(st) == SQLITE_ROW)
        pk.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    if (pk.size() != columns.size()) return false;
    for (size_t i = 0; i < pk.size(); ++i)
        if (!Equal(pk[i], columns[i].c_str())) return false;
    return true;
}

}  // namespace

std::vector<Message> MapError(sqlite3* db, const std::string& errmsg, const std::string& statementSql,
                              const std::string& database) {
    const std::string& e = errmsg;
    if (!e.empty() && e[0] == '\x01') {
        Message m;
        size_t a = e.find(':', 1), b = e.find(':', a + 1), c = e.find(':', b + 1);
        if (a != std::string::npos && b != std::string::npos && c != std::string::npos) {
            m.number = std::atoi(e.substr(1, a - 1).c_str());
            m.severity = std::atoi(e.substr(a + 1, b - a - 1).c_str());
            m.state = std::atoi(e.substr(b + 1, c - b - 1).c_str());
            m.text = e.substr(c + 1);
            return {m};
        }
    }
    std::string verb = FirstWord(statementSql);
    if (Starts(e, "no such table: ")) {
        std::string name = After(e, "no such table: ");
        if (Starts(name, "main.")) name = name.substr(5);
        if (verb == "DROP") {
            return {{3701, "Cannot drop the table '" + name + "', because it does not exist or you do not have permission.", 11, 5}};
        }
        return {{208, "Invalid object name '" + name + "'.", 16, 1}};
    }
    if (Starts(e, "no such view: ") || Starts(e, "no such index: ") || Starts(e, "no such trigger: ")) {
        std::string kind = e.substr(8, e.find(':') - 8);
        std::string name = e.substr(e.find(':') + 2);
        return {{3701, "Cannot drop the " + kind + " '" + name + "', because it does not exist or you do not have permission.", 11, 5}};
    }
    if (Starts(e, "no such column: ")) {
        std::string name = After(e, "no such column: ");
        if (name.find('.') != std::string::npos)
            return {{4104, "The multi-part identifier \"" + name + "\" could not be bound.", 16, 1}};
        return {{207, "Invalid column name '" + name + "'.", 16, 1}};
    }
    if (Starts(e, "ambiguous column name: "))
        return {{209, "Ambiguous column name '" + After(e, "ambiguous column name: ") + "'.", 16, 1}};
    if (Starts(e, "near \"")) {
        size_t close = e.find("\": syntax error");
        std::string near = e.substr(6, close == std::string::npos ? std::string::npos : close - 6);
        if (IsReserved(near)) return {{156, "Incorrect syntax near the keyword '" + near + "'.", 15, 1}};
        return {{102, "Incorrect syntax near '" + near + "'.", 15, 1}};
    }
    if (e == "incomplete input" || Starts(e, "unrecognized token: ")) {
        std::string near = Starts(e, "unrecognized token: ") ? e.substr(21, e.size() - 22) : LastToken(statementSql);
        return {{102, "Incorrect syntax near '" + near + "'.", 15, 1}};
    }
    if (Starts(e, "UNIQUE constraint failed: ")) {
        std::string table;
        std::vector<std::string> columns;
        TableColumns(After(e, "UNIQUE constraint failed: "), &table, &columns);
        bool pk = IsPrimaryKey(db, table, columns);
        std::string cols;
        for (const auto& c : columns) cols += "_" + c;
        return {{2627, std::string("Violation of ") + (pk ? "PRIMARY KEY" : "UNIQUE KEY") + " constraint '" +
                           (pk ? "PK_" + table : "UQ_" + table + cols) +
                           "'. Cannot insert duplicate key in object 'dbo." + table + "'.",
                 14, 1},
                Terminated()};
    }
    if (Starts(e, "NOT NULL constraint failed: ")) {
        std::string table;
        std::vector<std::string> columns;
        TableColumns(After(e, "NOT NULL constraint failed: "), &table, &columns);
        std::string op = verb == "UPDATE" ? "UPDATE" : "INSERT";
        return {{515, "Cannot insert the value NULL into column '" + (columns.empty() ? "" : columns[0]) +
                          "', table '" + database + ".dbo." + table + "'; column does not allow nulls. " +
                          op + " fails.",
                 16, 2},
                Terminated()};
    }
    if (Starts(e, "FOREIGN KEY constraint failed")) {
        std::string kind = verb == "DELETE" ? "REFERENCE" : "FOREIGN KEY";
        return {{547, "The " + verb + " statement conflicted with the " + kind + " constraint.", 16, 0}, Terminated()};
    }
    if (Starts(e, "CHECK constraint failed: ")) {
        return {{547, "The " + verb + " statement conflicted with the CHECK constraint \"" +
                          After(e, "CHECK constraint failed: ") + "\".", 16, 0},
                Terminated()};
    }
    if (e.find(" already exists") != std::string::npos &&
        (Starts(e, "table ") || Starts(e, "index ") || Starts(e, "view ") || Starts(e, "trigger "))) {
        std::string name = e.substr(e.find(' ') + 1);
        name = name.substr(0, name.find(" already exists"));
        if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
        return {{2714, "There is already an object named '" + name + "' in the database.", 16, 6}};
    }
    if (Starts(e, "no such function: ")) {
        return {{195, "'" + After(e, "no such function: ") + "' is not a recognized built-in function name.", 15, 10}};
    }
    if (Starts(e, "wrong number of arguments to function ")) {
        std::string fn = After(e, "wrong number of arguments to function ");
        if (!fn.empty() && fn.back() == ')') fn = fn.substr(0, fn.find('('));
        return {{174, "The " + fn + " function requires a different number of arguments.", 15, 1}};
    }
    if (e.find("do not have the same number of result columns") != std::string::npos)
        return {{205, "All queries combined using a UNION, INTERSECT or EXCEPT operator must have an equal number of expressions in their target lists.", 16, 1}};
    if (e.find(" values for ") != std::string::npos || e.find("values were supplied") != std::string::npos)
        return {{213, "Column name or number of supplied values does not match table definition.", 16, 1}};
    if (e == "datatype mismatch")
        return {{245, "Conversion failed when converting a value to the data type of its column.", 16, 1}};
    if (e == "not authorized")
        return {{262, (verb.empty() ? std::string("The") : verb) + " permission denied in database '" + database + "'.", 14, 1}};
    if (e == "database is locked" || e == "database table is locked")
        return {{1222, "Lock request time out period exceeded.", 16, 45}};
    if (e == "interrupted") return {{3617, "The query was canceled.", 25, 1}};
    if (Starts(e, "cannot commit") || Starts(e, "cannot rollback"))
        return {{3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.", 16, 1}};
    if (Starts(e, "string or blob too big"))
        return {{1105, "Could not allocate space: the value is larger than this server keeps in one row.", 17, 2}};
    if (Starts(e, "misuse of aggregate"))
        return {{147, "An aggregate may not appear in the WHERE clause unless it is in a subquery contained in a HAVING clause or a select list, and the column being aggregated is an outer reference.", 15, 1}};
    // Anything else keeps the database engine's own text.
    return {{50000, e, 16, 1}};
}

// ---- identity --------------------------------------------------------------------------------

std::string ServerName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
    std::string h = host;
    size_t dot = h.find('.');
    return Upper(h.substr(0, dot));
}

std::string VersionText() {
    return "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) \n\tQuendel sqlstandin \n\tDeveloper "
           "Edition (64-bit) on Linux <X64>";
}

std::optional<std::string> ServerProperty(const std::string& name) {
    struct P {
        const char* name;
        const char* value;
    };
    static const P props[] = {
        {"ProductVersion", "16.0.1000.6"},   {"ProductMajorVersion", "16"},
        {"ProductMinorVersion", "0"},        {"ProductBuild", "1000"},
        {"ProductLevel", "RTM"},             {"Edition", "Developer Edition (64-bit)"},
        {"EngineEdition", "3"},              {"EditionID", "-2117995310"},
        {"IsClustered", "0"},                {"IsHadrEnabled", "0"},
        {"IsIntegratedSecurityOnly", "0"},   {"IsFullTextInstalled", "0"},
        {"IsSingleUser", "0"},               {"Collation", "SQL_Latin1_General_CP1_CI_AS"},
        {"SqlCharSetName", "iso_1"},         {"SqlSortOrderName", "nocase_iso"},
        {"LCID", "1033"},                    {"BuildClrVersion", "v4.0.30319"},
        {"ProductUpdateLevel", nullptr},     {"InstanceName", nullptr},
        {"IsLocalDB", "0"},                  {"IsXTPSupported", "0"},
        {"IsPolyBaseInstalled", "0"},        {"IsAdvancedAnalyticsInstalled", "0"},
        {"HadrManagerStatus", "2"},
    };
    for (const auto& p : props)
        if (Equal(name, p.name)) return p.value ? std::optional<std::string>(p.value) : std::nullopt;
    if (Equal(name, "ServerName") || Equal(name, "MachineName") || Equal(name, "ComputerNamePhysicalNetBIOS"))
        return ServerName();
    if (Equal(name, "ProcessID")) return std::to_string(getpid());
    return std::nullopt;
}

// ---- result column types -----------------------------------------------------------------------

TypeHint DeclaredType(const char* decl) {
    TypeHint h;
    if (!decl) return h;
    std::string d = decl;
    for (auto& c : d) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string base = d.substr(0, d.find('('));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    if (base == "date") {
        h.known = true;
        h.type = ColumnType::Date;
    } else if (base == "money" || base == "smallmoney") {
        h.known = true;
        h.type = ColumnType::Money;
        h.decimal = {19, 4};
    } else if (base == "decimal" || base == "numeric") {
        h.known = true;
        h.type = ColumnType::Decimal;
        size_t open = d.find('(');
        if (open != std::string::npos) {
            h.decimal.precision = std::atoi(d.c_str() + open + 1);
            size_t comma = d.find(',', open);
            h.decimal.scale = comma == std::string::npos ? 0 : std::atoi(d.c_str() + comma + 1);
        }
        if (h.decimal.precision < 1 || h.decimal.precision > 38) h.decimal.precision = 18;
        if (h.decimal.scale < 0 || h.decimal.scale > h.decimal.precision) h.decimal.scale = 0;
    } else if (d.find("date") != std::string::npos || d.find("time") != std::string::npos) {
        h.known = true;
        h.type = ColumnType::DateTime;
    }
    return h;
}

bool DecimalText(double value, int precision, int scale, std::string* out) {
    return RoundDecimal(value, precision, scale, out);
}

bool LooksLikeDate(const std::string& t, bool dateOnly) {
    int y, mo, d, h, mi, s, ms;
    bool hasTime;
    if (t.size() < 10 || t[4] != '-' || !ParseDateTime(t, &y, &mo, &d, &h, &mi, &s, &ms, &hasTime)) return false;
    if (dateOnly) return !hasTime && t.size() == 10;
    // With a time: seconds written (hh:mm:ss), as the wire's datetime reads it.
    if (hasTime && (t.size() < 19 || t[16] != ':')) return false;
    return y >= 1753;
}

}  // namespace quendel::standin::tsql
