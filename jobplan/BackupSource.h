#pragma once
// What the backup job editor reads from SQL Server: the databases with the login's access to
// each, and the files of one database.
#include <cstdint>
#include <string>
#include <vector>

#include "jobplan/SqlLink.h"
#include "jobstore/JobParam.h"

namespace quendel::manager {

struct DATABASE_INFO {
    std::string name;
    int canaccess = 0;  // HAS_DBACCESS: 1 yes, 0 no, -1 NULL (no such database)
};

struct DatabaseFile {
    std::string logicalname;
    std::string sourcefile;
    std::string destfile;
    uint64_t sizebytes = 0;
};

// Every database except tempdb, by name, with its access flag. An error with the text of the
// first statement that failed (what was read before stays).
Status ListDatabases(SqlLink& link, std::vector<DATABASE_INFO>* databases);

// The files of a database in the server's order (names and paths trimmed), each destination the
// job's stored one for the same logical name, else the source path; sizes in bytes.
Status ListDatabaseFiles(SqlLink& link, const std::string& database, const SQLJOB_PARAM& job,
                         std::vector<DatabaseFile>* files);

// "select * from  \"<db>\"..sysfiles" with a double quote in the name doubled.
std::string SysFilesQuery(const std::string& database);

}  // namespace quendel::manager
