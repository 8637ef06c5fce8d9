#include "jobplan/BackupSource.h"

#include <strings.h>

#include "core/Text.h"
#include "jobstore/SqlText.h"

namespace quendel::manager {
namespace {

// A name inside double quotes: a double quote is doubled so it cannot end the name.
std::string QuotedName(const std::string& name) {
    std::string out;
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out;
}

}  // namespace

std::string SysFilesQuery(const std::string& database) {
    return "select * from  \"" + QuotedName(database) + "\"..sysfiles";
}

Status ListDatabases(SqlLink& link, std::vector<DATABASE_INFO>* databases) {
    databases->clear();
    SqlResult names;
    Status status = link.Query("select name from master..sysdatabases order by name", &names);
    if (!status.ok()) return status;
    for (size_t row = 0; row < names.rows.size(); ++row) {
        std::string name = names.Value(row, "name");
        if (strcasecmp(name.c_str(), "tempdb") == 0) continue;
        databases->push_back({name, 0});
    }
    for (DATABASE_INFO& database : *databases) {
        SqlResult access;
        status = link.Query("select HAS_DBACCESS ('" + SqlText(database.name) + "') as canaccess",
                            &access);
        if (!status.ok()) return status;
        if (access.rows.empty() || access.IsNull(0, "canaccess")) {
            database.canaccess = -1;
        } else {
            database.canaccess = std::atoi(access.Value(0, "canaccess").c_str());
        }
    }
    return Status::Ok();
}

Status ListDatabaseFiles(SqlLink& link, const std::string& database, const SQLJOB_PARAM& job,
                         std::vector<DatabaseFile>* files) {
    files->clear();
    SqlResult rows;
    Status status = link.Query(SysFilesQuery(database), &rows);
    if (!status.ok()) return status;
    for (size_t row = 0; row < rows.rows.size(); ++row) {
        DatabaseFile file;
        file.logicalname = Trim(rows.Value(row, "name"));
        file.sourcefile = Trim(rows.Value(row, "filename"));
        file.destfile = file.sourcefile;
        for (size_t k = 0; k < job.logicalnamelist.size(); ++k) {
            if (job.logicalnamelist[k] == file.logicalname) {
                if (k < job.destdbfilelist.size()) file.destfile = job.destdbfilelist[k];
                break;
            }
        }
        files->push_back(file);
    }
    for (DatabaseFile& file : *files) {
        SqlResult size;
        status = link.Query(
            SysFilesQuery(database) + " where name='" + SqlText(file.logicalname) + "'", &size);
        if (!status.ok()) return status;
        if (!size.rows.empty()) {
            file.sizebytes = std::strtoull(Trim(size.Value(0, "size")).c_str(), nullptr, 10) * 8 * 1024;
        }
    }
    return Status::Ok();
}

}  // namespace quendel::manager
