#pragma once
// Pieces of T-SQL batch text the session needs before SQLite sees a statement: where statements
// end, the statements SQLite does not know (variables, transactions, session options), and the
// binding of @variables to SQLite's parameters of the same name.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "standins/sqlserver/Session.h"

struct sqlite3_stmt;

namespace quendel::standin::tsql {

// The first position at or after `at` that is not blank or inside a comment.
size_t SkipBlank(std::string_view sql, size_t at);
// Where the statement starting at `at` ends: the next ';' outside quotes, brackets, parentheses and
// comments, or the end of the text.
size_t StatementEnd(std::string_view sql, size_t at);
// Splits at top-level commas (outside quotes and parentheses); pieces trimmed.
std::vector<std::string> SplitList(std::string_view text);
// Where `word` (upper case) stands in `sql` as a whole word outside quotes, comments and
// parentheses; npos when it does not.
size_t FindWord(std::string_view sql, std::string_view word);
// The word (letters, digits, _, @, #, $) at `at`, upper-cased; empty when none.
std::string WordAt(std::string_view sql, size_t at);

// A parameter list as sp_executesql and sp_prepare take it: "@a int, @b nvarchar(10) OUTPUT".
struct Declaration {
    std::string name;  // with the @
    std::string type;
    bool output = false;
};
// False on a malformed list.
bool ParseDeclarations(std::string_view text, std::vector<Declaration>* out);

// The variable named `name` (case-insensitive), or null.
SqlVariable* FindVariable(std::vector<SqlVariable>& vars, std::string_view name);
// Binds each @name parameter of `stmt`; false with the name that has no variable.
bool BindVariables(sqlite3_stmt* stmt, std::vector<SqlVariable>& vars, std::string* missing);
// Sets `var` from column `i` of the current row.
void AssignColumn(SqlVariable* var, sqlite3_stmt* stmt, int i);

// 137: Must declare the scalar variable "@x".
std::string UndeclaredVariable(const std::string& name);

}  // namespace quendel::standin::tsql
