/*
 * Keeps, under one mutex, per-database counts of sessions and backups, a restore or drop's
 * exclusive flag, the file paths restores have claimed and the opened transaction logs, each keyed
 * by the database name in lower case. Each Acquire needs its matching Release; releases never take
 * a count below zero. AcquireExclusive succeeds only while no session or backup holds the
 * database, and while it is held AcquireUse and AcquireBackup fail.
 */
#include "standins/sqlserver/Instance.h"

#include <cctype>

namespace quendel::standin {

// Folds each byte with tolower, so "Sales" and "SALES" share one entry in uses_ and logs_.
std::string Instance::Key(const std::string& db) {
    std::string k = db;
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

bool Instance::AcquireUse(const std::string& db) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] makes a zeroed entry for a database not seen before; sessions and backups never
    // block each other.
    Use& u = uses_[Key(db)];
    if (u.exclusive) return false;
    ++u.users;
    return true;
}

void Instance::ReleaseUse(const std::string& db) {
    std::lock_guard<std::mutex> lock(mutex_);
    Use& u = uses_[Key(db)];
    if (u.users > 0) --u.users;
}

bool Instance::AcquireBackup(const std::string& db) {
    std::lock_guard<std::mutex> lock(mutex_);
    Use& u = uses_[Key(db)];
    if (u.exclusive) return false;
    ++u.backups;
    return true;
}

void Instance::ReleaseBackup(const std::string& db) {
    std::lock_guard<std::mutex> lock(mutex_);
    Use& u = uses_[Key(db)];
    if (u.backups > 0) --u.backups;
}

bool Instance::AcquireExclusive(const std::string& db) {
    std::lock_guard<std::mutex> lock(mutex_);
    Use& u = uses_[Key(db)];
    if (u.exclusive || u.users > 0 || u.backups > 0) return false;
    u.exclusive = true;
    return true;
}

void Instance::ReleaseExclusive(const std::string& db) {
    std::lock_guard<std::mutex> lock(mutex_);
    uses_[Key(db)].exclusive = false;
}

bool Instance::IsExclusive(const std::string& db) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uses_.find(Key(db));
    return it != uses_.end() && it->second.exclusive;
}

// Every path is checked before any is claimed, so a conflict leaves nothing claimed; a path
// already held by the same database, in any letter case, counts as free. Paths themselves are
// compared exactly.
std::string Instance::ClaimPaths(const std::string& db, const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : paths) {
        auto it = claimed_.find(p);
        if (it != claimed_.end() && Key(it->second) != Key(db)) return it->second;
    }
    for (const auto& p : paths) claimed_[p] = db;
    return {};
}

void Instance::ReleasePaths(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : paths) claimed_.erase(p);
}

std::shared_ptr<DbLog> Instance::Log(const DbInfo& db, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null entry made here is erased on failure, so the next call tries to open the log again.
    auto& log = logs_[Key(db.name)];
    if (log) return log;
    std::string data, logFile;
    for (const auto& f : db.files) {
        if (f.type == 'D' && data.empty()) data = f.path;
        if (f.type == 'L' && logFile.empty()) logFile = f.path;
    }
    auto opened = std::make_shared<DbLog>(catalog, db.name, data, logFile);
    if (data.empty() || logFile.empty() || !opened->Open(error)) {
        if (error->empty()) *error = "the database has no data or log file";
        logs_.erase(Key(db.name));
        return nullptr;
    }
    log = opened;
    return log;
}

void Instance::ForgetLog(const std::string& db) {
    std::shared_ptr<DbLog> log;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = logs_.find(Key(db));
        if (it == logs_.end()) return;
        // The local copy outlives the locked block, so if it held the last reference the DbLog is
        // destroyed after the mutex is released.
        log = it->second;
        logs_.erase(it);
    }
}

}  // namespace quendel::standin
