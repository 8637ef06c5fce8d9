/*
 * Turns a SQLite error message for a failed statement into the SQL Server messages a client
 * expects, each with a number, text, severity and state. MapError first decodes messages that the
 * registered functions already encoded behind a leading \x01 byte as number:severity:state:text.
 * It then tests SQLite's message prefixes in a fixed order, and the first match returns. The
 * statement's first keyword chooses between variants, and for unique failures the database is
 * asked for the table's primary-key columns. Constraint failures also get message 3621 appended,
 * and anything unmatched passes through unchanged as number 50000.
 */
#include <sqlite3.h>

#include <cstdlib>

#include "standins/sqlserver/Lexer.h"
#include "standins/sqlserver/TsqlTranslate.h"
#include "standins/sqlserver/TsqlWords.h"

namespace quendel::standin::tsql {



namespace {

// Cuts prefix.size() characters without checking them, so callers only pass a prefix already
// confirmed with Starts.
std::string After(const std::string& s, const std::string& prefix) {
    return s.substr(prefix.size());
}
// rfind starting at position 0 can only match at the very start, so this tests for a prefix
// without scanning the rest of s.
bool Starts(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Raw text of the second-to-last token, reported as the place of an incomplete-input error; empty
// when tokenizing fails or fewer than two tokens come back.
std::string LastToken(const std::string& sql) {
    std::vector<Token> tokens;
    std::string bad;
    if (!Tokenize(sql, &tokens, &bad) || tokens.size() < 2) return "";
    return tokens[tokens.size() - 2].raw;
}

// First token in upper case, so "drop table t" gives "DROP"; empty when tokenizing fails or there
// are no tokens.
std::string FirstWord(const std::string& sql) {
    std::vector<Token> tokens;
    std::string bad;
    if (!Tokenize(sql, &tokens, &bad) || tokens.empty()) return "";
    return Upper(tokens[0].text);
}

// Appended after each constraint-failure message so the client also sees that the statement ended.
Message Terminated() {
    return {3621, "The statement has been terminated.", 0, 0};
}

// "t.a, t.b" of a constraint failure: the table and the columns.
void TableColumns(const std::string& list, std::string* table, std::vector<std::string>* columns) {
    // Items are split on ", ". An item with a dot sets table to the part before it (the last
    // dotted item wins) and adds the part after it to columns, and an item without a dot is added
    // whole; "t.a, t.b" gives table "t" and columns a, b.
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(", ", at);
        std::string item =
            list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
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
    std::string q =
        "SELECT name FROM pragma_table_info(" + Quote(table, '\'') + ") WHERE pk > 0 ORDER BY pk";
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    while (sqlite3_step(st) == SQLITE_ROW)
        pk.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    // A unique constraint over only some key columns, or over them in another order, is not the
    // primary key.
    if (pk.size() != columns.size()) return false;
    for (size_t i = 0; i < pk.size(); ++i)
        if (!Equal(pk[i], columns[i].c_str())) return false;
    return true;
}

}  // namespace

std::vector<Message> MapError(sqlite3* db, const std::string& errmsg,
                              const std::string& statementSql, const std::string& database) {
    const std::string& e = errmsg;
    // Errors raised through FunctionError arrive as \x01 plus "8134:16:1:Divide by zero error
    // encountered.", which gives number 8134, severity 16, state 1 and the rest as text. Without
    // three colons the message falls through to the prefix checks.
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
    // Read once; the DROP, UPDATE and DELETE variants and several message texts depend on it.
    std::string verb = FirstWord(statementSql);
    if (Starts(e, "no such table: ")) {
        std::string name = After(e, "no such table: ");
        // A name qualified with the main schema is shown bare, so "main.t" reports as "t".
        if (Starts(name, "main.")) name = name.substr(5);
        if (verb == "DROP") {
            return {{3701,
                     "Cannot drop the table '" + name +
                         "', because it does not exist or you do not have permission.",
                     11, 5}};
        }
        return {{208, "Invalid object name '" + name + "'.", 16, 1}};
    }
    if (Starts(e, "no such view: ") || Starts(e, "no such index: ") ||
        Starts(e, "no such trigger: ")) {
        // "no such " is 8 characters, so "no such index: ix" gives kind "index" and name "ix".
        std::string kind = e.substr(8, e.find(':') - 8);
        std::string name = e.substr(e.find(':') + 2);
        return {{3701,
                 "Cannot drop the " + kind + " '" + name +
                     "', because it does not exist or you do not have permission.",
                 11, 5}};
    }
    if (Starts(e, "no such column: ")) {
        std::string name = After(e, "no such column: ");
        // A dotted name such as "t.x" is a multi-part identifier that could not be bound; a plain
        // name is an invalid column.
        if (name.find('.') != std::string::npos)
            return {
                {4104, "The multi-part identifier \"" + name + "\" could not be bound.", 16, 1}};
        return {{207, "Invalid column name '" + name + "'.", 16, 1}};
    }
    if (Starts(e, "ambiguous column name: "))
        return {
            {209, "Ambiguous column name '" + After(e, "ambiguous column name: ") + "'.", 16, 1}};
    if (Starts(e, "near \"")) {
        // Takes the text between the quotes of near "X": syntax error; a reserved word gets 156
        // with the word keyword in the text, anything else gets 102.
        size_t close = e.find("\": syntax error");
        std::string near = e.substr(6, close == std::string::npos ? std::string::npos : close - 6);
        if (IsReserved(near))
            return {{156, "Incorrect syntax near the keyword '" + near + "'.", 15, 1}};
        return {{102, "Incorrect syntax near '" + near + "'.", 15, 1}};
    }
    if (e == "incomplete input" || Starts(e, "unrecognized token: ")) {
        // For an unrecognized token, offset 21 skips the 20-character prefix and the opening
        // quote, and the length leaves out the closing quote. For incomplete input the location is
        // the statement's second-to-last token.
        std::string near = Starts(e, "unrecognized token: ") ? e.substr(21, e.size() - 22)
                                                             : LastToken(statementSql);
        return {{102, "Incorrect syntax near '" + near + "'.", 15, 1}};
    }
    if (Starts(e, "UNIQUE constraint failed: ")) {
        std::string table;
        std::vector<std::string> columns;
        TableColumns(After(e, "UNIQUE constraint failed: "), &table, &columns);
        // The constraint name is built from the table and columns: a key on t(a) reads PK_t, and a
        // unique constraint on t(a, b) reads UQ_t_a_b.
        bool pk = IsPrimaryKey(db, table, columns);
        std::string cols;
        for (const auto& c : columns) cols += "_" + c;
        return {{2627,
                 std::string("Violation of ") + (pk ? "PRIMARY KEY" : "UNIQUE KEY") +
                     " constraint '" + (pk ? "PK_" + table : "UQ_" + table + cols) +
                     "'. Cannot insert duplicate key in object 'dbo." + table + "'.",
                 14, 1},
                Terminated()};
    }
    if (Starts(e, "NOT NULL constraint failed: ")) {
        std::string table;
        std::vector<std::string> columns;
        TableColumns(After(e, "NOT NULL constraint failed: "), &table, &columns);
        // Every verb other than UPDATE is reported as INSERT, and only the first listed column is
        // named.
        std::string op = verb == "UPDATE" ? "UPDATE" : "INSERT";
        return {{515,
                 "Cannot insert the value NULL into column '" +
                     (columns.empty() ? "" : columns[0]) + "', table '" + database + ".dbo." +
                     table + "'; column does not allow nulls. " + op + " fails.",
                 16, 2},
                Terminated()};
    }
    if (Starts(e, "FOREIGN KEY constraint failed")) {
        // A DELETE blocked by referencing rows reads as a REFERENCE conflict; other verbs read as
        // FOREIGN KEY.
        std::string kind = verb == "DELETE" ? "REFERENCE" : "FOREIGN KEY";
        return {
            {547, "The " + verb + " statement conflicted with the " + kind + " constraint.", 16, 0},
            Terminated()};
    }
    if (Starts(e, "CHECK constraint failed: ")) {
        return {{547,
                 "The " + verb + " statement conflicted with the CHECK constraint \"" +
                     After(e, "CHECK constraint failed: ") + "\".",
                 16, 0},
                Terminated()};
    }
    if (e.find(" already exists") != std::string::npos &&
        (Starts(e, "table ") || Starts(e, "index ") || Starts(e, "view ") ||
         Starts(e, "trigger "))) {
        // In 'table "t" already exists', the name starts after the first space and ends before "
        // already exists". It loses its first and last characters when it begins with a double
        // quote, which leaves t.
        std::string name = e.substr(e.find(' ') + 1);
        name = name.substr(0, name.find(" already exists"));
        if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
        return {{2714, "There is already an object named '" + name + "' in the database.", 16, 6}};
    }
    if (Starts(e, "no such function: ")) {
        return {
            {195,
             "'" + After(e, "no such function: ") + "' is not a recognized built-in function name.",
             15, 10}};
    }
    if (Starts(e, "wrong number of arguments to function ")) {
        std::string fn = After(e, "wrong number of arguments to function ");
        // A trailing parenthesised part is dropped, so "f()" becomes "f".
        if (!fn.empty() && fn.back() == ')') fn = fn.substr(0, fn.find('('));
        return {{174, "The " + fn + " function requires a different number of arguments.", 15, 1}};
    }
    if (e.find("do not have the same number of result columns") != std::string::npos)
        return {{205,
                 "All queries combined using a UNION, INTERSECT or EXCEPT operator must have an "
                 "equal number of expressions in their target lists.",
                 16, 1}};
    if (e.find(" values for ") != std::string::npos ||
        e.find("values were supplied") != std::string::npos)
        return {{213, "Column name or number of supplied values does not match table definition.",
                 16, 1}};
    if (e == "datatype mismatch")
        return {{245, "Conversion failed when converting a value to the data type of its column.",
                 16, 1}};
    // With no first keyword the text starts with "The".
    if (e == "not authorized")
        return {{262,
                 (verb.empty() ? std::string("The") : verb) + " permission denied in database '" +
                     database + "'.",
                 14, 1}};
    if (e == "database is locked" || e == "database table is locked")
        return {{1222, "Lock request time out period exceeded.", 16, 45}};
    if (e == "interrupted") return {{3617, "The query was canceled.", 25, 1}};
    if (Starts(e, "cannot commit") || Starts(e, "cannot rollback"))
        return {{3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.", 16,
                 1}};
    if (Starts(e, "string or blob too big"))
        return {{1105,
                 "Could not allocate space: the value is larger than this server keeps in one row.",
                 17, 2}};
    if (Starts(e, "misuse of aggregate"))
        return {{147,
                 "An aggregate may not appear in the WHERE clause unless it is in a subquery "
                 "contained in a HAVING clause or a select list, and the column being aggregated "
                 "is an outer reference.",
                 15, 1}};
    // Anything else keeps the database engine's own text.
    return {{50000, e, 16, 1}};
}

}  // namespace quendel::standin::tsql
