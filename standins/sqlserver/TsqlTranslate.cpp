#include "standins/sqlserver/TsqlTranslate.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "standins/sqlserver/Lexer.h"
#include "standins/sqlserver/Session.h"
#include "standins/sqlserver/TsqlWords.h"

namespace quendel::standin::tsql {

const char* const kPrintColumn = "quendel$print";
const char* const kRaiserrorColumn = "quendel$raiserror";
const char* const kThrowColumn = "quendel$throw";

bool IsReserved(const std::string& w) {
    static const std::initializer_list<const char*> words = {
        "ADD",    "ALL",       "ALTER",    "AND",       "ANY",         "AS",        "ASC",
        "BACKUP", "BEGIN",     "BETWEEN",  "BREAK",     "BY",          "CASCADE",   "CASE",
        "CHECK",  "CLOSE",     "COLUMN",   "COMMIT",    "CONSTRAINT",  "CONTINUE",  "CONVERT",
        "CREATE", "CROSS",     "CURRENT",  "DATABASE",  "DECLARE",     "DEFAULT",   "DELETE",
        "DESC",   "DISTINCT",  "DROP",     "ELSE",      "END",         "ESCAPE",    "EXCEPT",
        "EXEC",   "EXECUTE",   "EXISTS",   "FETCH",     "FOR",         "FOREIGN",   "FROM",
        "FULL",   "FUNCTION",  "GOTO",     "GRANT",     "GROUP",       "HAVING",    "IDENTITY",
        "IF",     "IN",        "INDEX",    "INNER",     "INSERT",      "INTERSECT", "INTO",
        "IS",     "JOIN",      "KEY",      "LEFT",      "LIKE",        "MERGE",     "NOT",
        "NULL",   "OF",        "OFF",      "ON",        "OPEN",        "OPTION",    "OR",
        "ORDER",  "OUTER",     "OVER",     "PERCENT",   "PIVOT",       "PRIMARY",   "PRINT",
        "PROC",   "PROCEDURE", "PUBLIC",   "RAISERROR", "REFERENCES",  "RESTORE",   "RETURN",
        "REVOKE", "RIGHT",     "ROLLBACK", "SCHEMA",    "SELECT",      "SET",       "TABLE",
        "THEN",   "TO",        "TOP",      "TRAN",      "TRANSACTION", "TRIGGER",   "TRUNCATE",
        "UNION",  "UNIQUE",    "UPDATE",   "USE",       "VALUES",      "VIEW",      "WHEN",
        "WHERE",  "WHILE",     "WITH"};
    return InList(w, words);
}

namespace {

// Words that are not values: they end an operand and never become part of a name.
bool IsKeyword(const Token& t) {
    if (t.kind != Token::Word) return false;
    if (t.Is("NULL")) return false;
    return IsReserved(t.text) ||
           InList(t.text,
                  {"LIMIT",     "OFFSET",        "ROWS",      "ONLY",      "NEXT",      "COLLATE",
                   "NOCASE",    "GLOB",          "REGEXP",    "NOTNULL",   "RECURSIVE", "WITHOUT",
                   "ROWID",     "AUTOINCREMENT", "CONFLICT",  "IGNORE",    "ABORT",     "FAIL",
                   "INSTEAD",   "AFTER",         "BEFORE",    "EACH",      "ROW",       "TEMP",
                   "TEMPORARY", "DEFERRED",      "IMMEDIATE", "EXCLUSIVE", "THROW",     "OUTPUT",
                   "DO",        "NOTHING",       "USING",     "NATURAL",   "WINDOW",    "PARTITION",
                   "RANGE",     "GROUPS",        "UNBOUNDED", "PRECEDING", "FOLLOWING", "FILTER",
                   "RETURNING"});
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
    if (n == "date")
        h.type = ColumnType::Date;
    else if (n == "datetime" || n == "smalldatetime")
        h.type = ColumnType::DateTime;
    else if (n == "decimal" || n == "numeric") {
        h.type = ColumnType::Decimal;
        h.decimal.precision = t.p1 > 0 ? t.p1 : 18;
        h.decimal.scale = t.p2 >= 0 ? t.p2 : 0;
    } else if (n == "money" || n == "smallmoney") {
        h.type = ColumnType::Money;
        h.decimal = {19, 4};
    } else if (n == "int" || n == "smallint" || n == "tinyint" || n == "bit")
        h.type = ColumnType::Int;
    else if (n == "bigint")
        h.type = ColumnType::BigInt;
    else if (n == "float" || n == "real")
        h.type = ColumnType::Float;
    else if (n == "varbinary" || n == "binary")
        h.type = ColumnType::Binary;
    else
        h.type = ColumnType::Text;
    return h;
}

bool KnownType(const std::string& n) {
    return InList(n,
                  {"date",       "datetime", "smalldatetime",    "decimal", "numeric", "money",
                   "smallmoney", "int",      "smallint",         "tinyint", "bit",     "bigint",
                   "float",      "real",     "varbinary",        "binary",  "varchar", "nvarchar",
                   "char",       "nchar",    "uniqueidentifier", "sysname"});
}

bool OtherSystemType(const std::string& n) {
    return InList(
        n, {"datetime2", "datetimeoffset", "time", "text", "ntext", "image", "xml", "sql_variant",
            "timestamp", "rowversion", "hierarchyid", "geometry", "geography"});
}

// One piece of the rewritten text: a value (literal, name, call, parenthesized group, CASE)
// or anything else (keywords, operators, commas).
struct Unit {
    std::string text;
    bool operand = false;
    bool name = false;             // a plain (possibly dotted) name
    bool variable = false;         // @name
    bool space = false;            // whitespace before it in the source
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
            return k < end &&
                   (t_[k].kind == Token::Name || (t_[k].kind == Token::Word && !IsKeyword(t_[k])));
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
            if (Equal(name, "database_recovery_status")) return "sys_database_recovery_status";
            return "";
        };
        if (parts.size() >= 2 && parts.size() <= 3 && Equal(parts[parts.size() - 2], "sys") &&
            (parts.size() == 2 || Equal(parts[0], "master") ||
             Equal(parts[0], database_.c_str()))) {
            std::string v = view(parts.back());
            bool own = InList(parts.back(), {"tables", "objects", "schemas", "indexes", "partitions"});
            if (v.empty() && !own)
                Refuse(208, "Invalid object name '" + parts[parts.size() - 2] + "." + parts.back() +
                                "'.");
            if (own) {
                // The database's own objects (in master: none).
                out_->usesObjectViews = true;
                out_->countsRows = out_->countsRows || Equal(parts.back(), "partitions");
                u.text = "temp.sys_" + Lower(parts.back()) + star;
                return u;
            }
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
        // msdb's backup history.
        if (parts.size() == 3 && Equal(parts[0], "msdb") && (parts[1].empty() || Equal(parts[1], "dbo")) &&
            (Equal(parts[2], "backupset") || Equal(parts[2], "logmarkhistory"))) {
            out_->usesSystemViews = true;
            u.text = "temp.msdb_" + Lower(parts[2]) + star;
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
            for (char c : parts[p])
                bare = bare && (isalnum(static_cast<unsigned char>(c)) || c == '_');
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
                Refuse(8115,
                       "Arithmetic overflow error converting expression to data type bigint: the "
                       "literal " +
                           n + " is kept only as a 64-bit integer here.");
        }
        if (dot && !exponent && digits > 15)
            Refuse(8115,
                   "Arithmetic overflow error converting numeric to data type numeric: the "
                   "literal " +
                       n + " has more than the 15 significant digits kept exactly here.");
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
                 "', " + std::to_string(type.max ? -2 : type.p1) + ", " + std::to_string(type.p2) +
                 ")";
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
            Refuse(2750, "Column or parameter #1: Specified column precision " +
                             std::to_string(t.p1) +
                             " is greater than the maximum precision of 38.");
        return t;
    }

    // Known @@ functions; others are undeclared variables.
    Unit Global(size_t i) {
        const Token& tk = t_[i];
        Unit u = OperandAt(i);
        std::string w = Upper(tk.text);
        if (w == "@@VERSION")
            u.text = Quote(VersionText(), '\'');
        else if (w == "@@SERVERNAME")
            u.text = Quote(ServerName(), '\'');
        else if (w == "@@SERVICENAME")
            u.text = "'MSSQLSERVER'";
        else if (w == "@@LANGUAGE")
            u.text = "'us_english'";
        else if (w == "@@SPID")
            u.text = std::to_string(51 + (getpid() % 1000));
        else if (w == "@@MICROSOFTVERSION")
            u.text = std::to_string((16 << 24) | 1000);
        else if (w == "@@MAX_PRECISION")
            u.text = "38";
        else if (w == "@@TEXTSIZE")
            u.text = "2147483647";
        else if (w == "@@TRANCOUNT")
            u.text = "tsql_trancount()";
        else if (w == "@@DATEFIRST")
            u.text = "7";
        else if (w == "@@LOCK_TIMEOUT")
            u.text = "-1";
        else
            Refuse(137, "Must declare the scalar variable \"" + tk.text + "\".", 15, 2);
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
            if (tk.kind == Token::Word && tk.text.size() > 2 && tk.text[0] == '@' &&
                tk.text[1] == '@') {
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
                                          {"sp_executesql", "sp_prepare", "sp_execute",
                                           "sp_prepexec", "sp_unprepare"});
            if (statementStart && tk.kind == Token::Word && !systemProcedure &&
                InList(tk.text, {"EXEC", "EXECUTE", "IF", "WHILE", "GOTO", "MERGE", "WAITFOR",
                                 "RETURN", "BREAK", "CONTINUE"}))
                NotSupported(Upper(tk.text));
            if ((tk.Is("TRY") || tk.Is("CATCH")) && !u.empty() && u.back().token &&
                u.back().token->Is("BEGIN"))
                NotSupported("BEGIN " + Upper(tk.text));
            bool function =
                tk.kind == Token::Word && i + 1 < e && t_[i + 1].IsSymbol('(') &&
                InList(tk.text, {"LEFT", "RIGHT", "NULLIF", "COALESCE", "REPLACE", "ISNULL"});
            if (tk.kind == Token::Name ||
                (tk.kind == Token::Word && (!IsKeyword(tk) || function))) {
                u.push_back(NameChain(&i, e));
                // ISNULL is an operator word to SQLite.
                if (function && tk.Is("ISNULL")) u.back().text = "tsql_isnull";
                // COUNT_BIG counts as COUNT does; SQLite's count is a 64-bit integer already.
                if (tk.Is("COUNT_BIG") && i < e && t_[i].IsSymbol('(')) u.back().text = "count";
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
                InList(u[start + 1].token->text,
                       {"varchar", "nvarchar", "char", "nchar", "text", "ntext", "sysname"})) {
                bool collated = false;
                for (size_t k = start; k < j; ++k)
                    collated |= u[k].token && u[k].token->Is("COLLATE");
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
                    const char* fn = u[i].text == "*"   ? "tsql_mul"
                                     : u[i].text == "/" ? "tsql_div"
                                     : u[i].text == "%" ? "tsql_mod"
                                     : u[i].text == "+" ? "tsql_add"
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
            if (k < u.size() && u[k].token &&
                (u[k].token->Is("DISTINCT") || u[k].token->Is("ALL")) && !u[k].operand)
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
                        (StartsStatement(*x.token) && !x.token->Is("SELECT")) ||
                        x.token->Is("SELECT"));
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
                    u.erase(u.begin() + static_cast<long>(itemStart) + 1,
                            u.begin() + static_cast<long>(j));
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
                    if (u[stop].token &&
                        (u[stop].token->Is("UNION") || u[stop].token->Is("EXCEPT") ||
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
            bool after =
                i > 0 && (u[i - 1].operand || u[i - 1].text == ")" ||
                          (u[i - 1].token &&
                           (u[i - 1].token->Is("TRAN") || u[i - 1].token->Is("TRANSACTION") ||
                            u[i - 1].token->Is("WORK") || u[i - 1].token->Is("COMMIT") ||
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
            if (starts && verb.empty())
                verb = x.token->text;
            else if (x.token && x.token->Is("SELECT") && !x.operand)
                selected = true;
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
            if (args.size() != 1 || !args[0].operand)
                SyntaxNear(args.empty() ? keyword : *args.back().token);
            return "SELECT tsql_print(" + args[0].text + ") AS \"" + kPrintColumn + "\"";
        }
        if (keyword.Is("THROW")) {
            if (args.empty())
                Refuse(10704,
                       "To rethrow an error, a THROW statement must be used inside a CATCH block. "
                       "Insert the THROW statement inside a CATCH block, or add error parameters "
                       "to the THROW statement.",
                       15);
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
               args[0].text.substr(1, args[0].text.size() - 2) + ") AS \"" + kRaiserrorColumn +
               "\"";
    }

    const std::vector<Token>& t_;
    std::string database_;
    Translation* out_;
};

}  // namespace

bool Translate(const std::string& batch, const std::string& database, Translation* out,
               Message* error, bool quotedIdentifier) {
    std::vector<Token> tokens;
    std::string bad;
    *out = Translation{};
    if (!Tokenize(batch, &tokens, &bad, quotedIdentifier)) {
        if (!bad.empty() && bad[0] == '\'')
            *error = {105,
                      "Unclosed quotation mark after the character string '" + bad.substr(1) + "'.",
                      15, 1};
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

}  // namespace quendel::standin::tsql
