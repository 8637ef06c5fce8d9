#pragma once
// One client connection's state after login: who it is and which database it uses, and the
// statement dispatcher.
#include <optional>
#include <string>

#include "standins/sqlserver/Instance.h"
#include "standins/sqlserver/Messages.h"
#include "standins/sqlserver/TSql.h"

struct sqlite3;

namespace quendel::standin {

class Session {
public:
    Session(Instance& instance, Login login);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // USE at login (Initial Catalog); the failure as SQL Server gives it.
    Outcome UseDatabase(const std::string& name);
    Outcome Execute(const std::string& sql);
    const Login& login() const { return login_; }
    // The database in use ("master" before any USE).
    std::string database() const { return database_.empty() ? "master" : database_; }

private:
    Outcome CreateDatabase(const struct Statement& st);
    Outcome DropDatabase(const struct Statement& st);
    Outcome ListDatabases(const struct Statement& st);
    Outcome HasDbAccess(const struct Statement& st);
    Outcome SysFiles(const struct Statement& st);
    // T-SQL run on a connection: the database in use, or master's own (read-only, no tables).
    Outcome RunSql(sqlite3* db, const std::string& sql);
    sqlite3* MasterConnection(Outcome* failure);
    std::optional<Outcome> SessionStatement(const std::string& sql);
    // The checks before a database may be used: 911, 927, 916.
    Outcome CheckUsable(const std::string& name, struct DbInfo* info);
    void LeaveDatabase();

    Instance& instance_;
    Login login_;
    std::string database_;  // empty: master
    sqlite3* db_ = nullptr;
    sqlite3* master_ = nullptr;
    bool internal_ = false;  // the server itself writes master's temporary tables
    tsql::SessionInfo info_;
};

}  // namespace quendel::standin
