#pragma once
// What every session of one server shares: the catalog, the settings and who is using which
// database right now.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "standins/sqlserver/Catalog.h"
#include "standins/sqlserver/Transport.h"
#include "standins/sqlserver/TxLog.h"

namespace quendel::standin {

struct Login {
    std::string name;
    bool sysadmin = false;
};

class Instance {
public:
    Catalog catalog;
    TransportSettings transport;

    // A session's USE of a database; false while a restore or drop holds it.
    bool AcquireUse(const std::string& db);
    void ReleaseUse(const std::string& db);
    // A backup reading the database; false while a restore or drop holds it.
    bool AcquireBackup(const std::string& db);
    void ReleaseBackup(const std::string& db);
    // A restore or drop: nobody else may use it meanwhile. False when in use.
    bool AcquireExclusive(const std::string& db);
    void ReleaseExclusive(const std::string& db);
    bool IsExclusive(const std::string& db);

    // Paths a restore is about to create; keeps two restores from claiming one file. Returns
    // the database that already claimed one of them, or empty after claiming them all.
    std::string ClaimPaths(const std::string& db, const std::vector<std::string>& paths);
    void ReleasePaths(const std::vector<std::string>& paths);

    // The transaction log of an online database, opened on first use; null with *error when
    // its log file cannot be read. ForgetLog closes it (before a restore or drop replaces the
    // files; nobody may use the database then).
    std::shared_ptr<DbLog> Log(const DbInfo& db, std::string* error);
    void ForgetLog(const std::string& db);

private:
    struct Use {
        int users = 0;
        int backups = 0;
        bool exclusive = false;
    };
    static std::string Key(const std::string& db);
    std::mutex mutex_;
    std::map<std::string, Use> uses_;
    std::map<std::string, std::string> claimed_;  // path -> database
    std::map<std::string, std::shared_ptr<DbLog>> logs_;
};

}  // namespace quendel::standin
