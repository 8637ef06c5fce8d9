#pragma once
// T-SQL on SQLite: the batch text SQL Server clients send is rewritten into SQLite's dialect with
// SQL Server's meaning kept (string '+', integer division and its divide-by-zero error, CAST to
// dates, decimals and money, 0x binary literals, the identity functions and catalog views tools
// probe), and SQLite's failures are given SQL Server's numbers and texts. What cannot be rewritten
// faithfully is refused with SQL Server's error number; a wrong value is never returned.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "standins/sqlserver/Messages.h"

struct sqlite3;

namespace quendel::standin {

class Catalog;

namespace tsql {

// Markers the rewritten text carries for the statement runner: the column names of PRINT,
// RAISERROR and THROW (rewritten into one-row SELECTs) and the comment that names a SELECT's
// column type hints ("/*h:N*/" right after the keyword).
extern const char* const kPrintColumn;
extern const char* const kRaiserrorColumn;
extern const char* const kThrowColumn;

// A column type the text itself gives (CAST, CONVERT, GETDATE()); empty when the values decide.
struct TypeHint {
    ColumnType type = ColumnType::Text;
    DecimalSpec decimal;
    bool known = false;
};

struct Translation {
    std::string sql;                           // SQLite text
    std::vector<std::vector<TypeHint>> hints;  // per marked SELECT, per select item
    bool usesSystemViews = false;              // sys.databases, sys.master_files, sysdatabases
    bool usesObjectViews = false;              // sys.tables, sys.objects, sys.schemas, sys.indexes, sys.partitions
    bool countsRows = false;                   // sys.partitions: its rows column counts every table
};

// Rewrites a batch. `database` is the one in use (three-part names may name it). False with
// SQL Server's message when the batch uses something that has no faithful rewrite.
bool Translate(const std::string& batch, const std::string& database, Translation* out,
               Message* error, bool quotedIdentifier = true);

// What the functions of a connection need to know about the session.
struct SessionInfo {
    Catalog* catalog = nullptr;
    std::function<std::string()> database;  // the database in use
    std::string login;
    bool sysadmin = false;
    bool quotedIdentifier = true;  // SET QUOTED_IDENTIFIER: "x" names an object, else it is text
};

// Registers the functions rewritten text calls (tsql_add, tsql_cast, SERVERPROPERTY, DB_NAME, ...)
// on a connection. `info` must outlive it.
void RegisterFunctions(sqlite3* db, const SessionInfo* info);

// Fills the connection's temporary tables behind sys.databases, sys.master_files and
// sysdatabases from the catalog.
bool RefreshSystemViews(sqlite3* db, Catalog& catalog, std::string* error);

// Fills the connection's temporary tables behind the views of the database's own objects
// (sys.tables, sys.objects, sys.schemas, sys.indexes, sys.partitions); `countRows`: with
// sys.partitions.rows counted.
bool RefreshObjectViews(sqlite3* db, bool countRows, std::string* error);

// SQL Server's message for a failed prepare or step of `statementSql`; `errmsg` is SQLite's text.
// More than one message when SQL Server adds "The statement has been terminated.".
std::vector<Message> MapError(sqlite3* db, const std::string& errmsg,
                              const std::string& statementSql, const std::string& database);

// The identity the server gives: @@VERSION, @@SERVERNAME, SERVERPROPERTY(name) (nullopt: NULL).
std::string VersionText();
std::string ServerName();
std::optional<std::string> ServerProperty(const std::string& name);

// The type a declared column type gives its values: date, datetime and other date and time
// types, decimal(p,s), numeric(p,s), money; not known for the others (the values decide).
TypeHint DeclaredType(const char* declared);

// The text of a number rounded half away from zero to `scale` places, read as the 15 significant
// digits a double keeps exactly; false when it needs more than `precision` digits or more than
// those 15.
bool DecimalText(double value, int precision, int scale, std::string* out);

// "yyyy-mm-dd" (a valid date), or with dateOnly false also "yyyy-mm-dd hh:mm:ss[.fff]" from 1753
// on.
bool LooksLikeDate(const std::string& text, bool dateOnly);

}  // namespace tsql
}  // namespace quendel::standin
