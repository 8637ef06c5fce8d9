#pragma once
// DBCC CHECKDB, DBCC WRITEPAGE and DBCC IND, and the ids a database's tables and indexes have in
// the catalog views and in DBCC's messages.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "standins/sqlserver/Instance.h"
#include "standins/sqlserver/ResultSink.h"
#include "standins/sqlserver/Statement.h"

struct sqlite3;

namespace quendel::standin {

// A table or index of a data file's schema in SQL Server's terms: a table is index 0 (a heap)
// or 1 (it has a primary key), its indexes 2 and on in the order they were made.
struct SchemaObject {
    std::string name;   // the table's or the index's
    std::string table;  // the table it belongs to
    bool index = false;
    int64_t objectId = 0;  // the table's object id
    int indexId = 0;
    uint32_t rootPage = 0;  // SQLite's page number (from 1)
};

// The object id of a table: the same for the same name (letter case aside) on every server.
int64_t ObjectIdOf(const std::string& table);
// The partition (and allocation unit) id of one index of a table.
int64_t PartitionIdOf(int64_t objectId, int indexId);
// The user tables and their indexes in the order sqlite_schema lists them; false with *error
// when the schema cannot be read.
bool ListSchemaObjects(sqlite3* db, std::vector<SchemaObject>* out, std::string* error);

// DBCC CHECKDB of st's database (`current` when it names none): SQLite's integrity_check and
// foreign_key_check on a connection of its own (a read transaction: writers go on), findings as
// SQL Server's messages. `interrupted` stops it.
void RunCheckDb(Instance& instance, const Statement& st, const Login& login, const std::string& current,
                const std::atomic<bool>* interrupted, ResultSink& sink);
// DBCC WRITEPAGE: bytes straight into a page of the data file (DbLog::WritePage).
Outcome RunWritePage(Instance& instance, const Statement& st, const Login& login, const std::string& current);
// DBCC IND: the pages of a table's b-trees, one row each, with SQL Server's columns.
Outcome RunDbccInd(Instance& instance, const Statement& st, const Login& login, const std::string& current);

}  // namespace quendel::standin
