#include "standins/sqlserver/Catalog.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sys/random.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "core/DateTime.h"
#include "core/Md5.h"
#include "standins/sqlserver/Clock.h"
#include "standins/sqlserver/TxLog.h"

namespace quendel::standin {
namespace {

constexpr int kPbkdf2Iterations = 60000;

// Owns one prepared statement and finalizes it when it goes out of scope. If preparing fails, s_
// stays null and Step and Run return false, so callers see a failed step rather than a crash
// there.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt& Bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as std::string(s.name)
        // can be bound.
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& BindBlob(int i, const std::string& v) {
        sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& Bind(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    // True only while a row is available; finishing, an error or no statement all give false.
    bool Step() { return s_ && sqlite3_step(s_) == SQLITE_ROW; }
    bool Run() {
        if (!s_) return false;
        int rc = sqlite3_step(s_);
        // Statements that return rows count as run, so an INSERT … RETURNING-style step is not
        // reported as a failure.
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
    std::string Text(int i) {
        const unsigned char* t = sqlite3_column_text(s_, i);
        return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s_, i))
                 : std::string();
    }
    std::string Blob(int i) {
        const void* b = sqlite3_column_blob(s_, i);
        return b ? std::string(static_cast<const char*>(b), sqlite3_column_bytes(s_, i))
                 : std::string();
    }
    int64_t Int(int i) { return sqlite3_column_int64(s_, i); }

private:
    sqlite3_stmt* s_ = nullptr;
};

// PBKDF2-HMAC-SHA256 with a 32-byte output, returned as raw bytes, not hex, to match the BLOB
// stored in logins.hash.
std::string HashPassword(const std::string& password, const std::string& salt, int iterations) {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof(out), out);
    return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

// A databases row as List and Find read it: kDbColumns, then the row through DbFromRow.
const std::string kDbColumns =
    "SELECT name,dbid,state,guid,created,diffbase,restorebase,system FROM databases";

DbInfo DbFromRow(Stmt& q) {
    DbInfo d;
    d.name = q.Text(0);
    d.dbid = static_cast<int>(q.Int(1));
    d.state = q.Text(2);
    d.guid = q.Text(3);
    d.created = q.Text(4);
    d.diffBase = q.Text(5);
    d.restoreBase = q.Text(6);
    d.system = q.Int(7) != 0;
    return d;
}

// Compares every byte and ORs the differences, so the time taken does not depend on where the
// first mismatch is. Only a length mismatch returns early.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The NOCASE collation on names makes lookups like WHERE name=? match regardless of letter case.
// It also makes "Sales" and "sales" collide on the primary key.
const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS databases(
  name TEXT PRIMARY KEY COLLATE NOCASE, dbid INTEGER UNIQUE, state TEXT NOT NULL,
  guid TEXT NOT NULL, created TEXT, diffbase TEXT NOT NULL DEFAULT '',
  restorebase TEXT NOT NULL DEFAULT '', system INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS files(
  dbname TEXT COLLATE NOCASE, fileid INTEGER, logical TEXT, path TEXT, type TEXT,
  PRIMARY KEY(dbname, fileid));
CREATE TABLE IF NOT EXISTS logins(
  name TEXT PRIMARY KEY COLLATE NOCASE, salt BLOB, hash BLOB, iterations INTEGER,
  sysadmin INTEGER);
CREATE TABLE IF NOT EXISTS dbaccess(
  login TEXT COLLATE NOCASE, dbname TEXT COLLATE NOCASE, PRIMARY KEY(login, dbname));
CREATE TABLE IF NOT EXISTS pagemap(
  dbname TEXT COLLATE NOCASE, fileid INTEGER, hashes BLOB, PRIMARY KEY(dbname, fileid));
CREATE TABLE IF NOT EXISTS scratch(path TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS dblog(
  dbname TEXT PRIMARY KEY COLLATE NOCASE, recovery TEXT NOT NULL, next_lsn INTEGER NOT NULL,
  last_log_backup_lsn INTEGER NOT NULL DEFAULT 0, base_lsn INTEGER NOT NULL DEFAULT 0,
  fork_guid TEXT NOT NULL, prev_fork_guid TEXT NOT NULL DEFAULT '',
  fork_lsn INTEGER NOT NULL DEFAULT 0, redo_lsn INTEGER NOT NULL DEFAULT 0,
  redo_ms INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS backupset(
  backup_set_id INTEGER PRIMARY KEY AUTOINCREMENT, database_name TEXT, type TEXT,
  first_lsn INTEGER, last_lsn INTEGER, checkpoint_lsn INTEGER, database_backup_lsn INTEGER,
  fork_point_lsn INTEGER, backup_start_date TEXT, backup_finish_date TEXT, is_copy_only INTEGER,
  first_recovery_fork_guid TEXT, last_recovery_fork_guid TEXT, recovery_model TEXT,
  database_guid TEXT, user_name TEXT, backup_size INTEGER, device TEXT);
CREATE TABLE IF NOT EXISTS logmarkhistory(
  database_name TEXT, mark_name TEXT, description TEXT, user_name TEXT, lsn INTEGER,
  mark_time TEXT);
)";

}  // namespace

// Fills from getrandom, retrying on EINTR and stopping on any other error or a zero read. Whatever
// is still missing comes from OpenSSL's RAND_bytes.
static void RandomBytes(unsigned char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = getrandom(out + done, n - done, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    if (done < n && RAND_bytes(out + done, static_cast<int>(n - done)) != 1) {
        // Last resort: never hand out the same id twice in this process.
        static std::atomic<uint64_t> counter{0};
        uint64_t mix = static_cast<uint64_t>(
                           std::chrono::steady_clock::now().time_since_epoch().count()) ^
                       (counter++ * 0x9E3779B97F4A7C15ULL);
        // i % 8 repeats the eight bytes of mix, so bytes 8 apart in the output are equal.
        for (size_t i = done; i < n; ++i) out[i] = static_cast<unsigned char>(mix >> (8 * (i % 8)));
    }
}

std::string NewId() {
    unsigned char b[16];
    RandomBytes(b, sizeof(b));
    return ToHex(b, sizeof(b));
}

// Uppercases the hex id and splits it into groups of 8, 4, 4, 4 and the rest (12 for a 32-digit
// id).
std::string NewGuid() {
    std::string hex = NewId();
    for (char& c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

Catalog::~Catalog() {
    if (db_) sqlite3_close(db_);
}

bool Catalog::Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Relative paths are taken against the data directory, and lexically_normal folds "." and ".."
// without touching the disk. For example, with dataDir_ "/srv/q", both "data/a.mdf" and
// "/srv/q/./data/a.mdf" become "/srv/q/data/a.mdf".
std::string Catalog::NormalPath(const std::string& path) const {
    std::filesystem::path p(path);
    if (p.is_relative()) p = std::filesystem::path(dataDir_) / p;
    return p.lexically_normal().string();
}

bool Catalog::Open(const std::string& dataDir, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    dataDir_ = std::filesystem::absolute(dataDir).lexically_normal().string();
    while (dataDir_.size() > 1 && dataDir_.back() == '/') dataDir_.pop_back();
    std::string path = dataDir_ + "/master.db";
    // With umask 077 a newly created master.db gets owner-only permissions. The old mask is
    // restored right after the open, whether or not it succeeded.
    mode_t old = umask(077);
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                      SQLITE_OPEN_FULLMUTEX, nullptr);
    umask(old);
    if (rc != SQLITE_OK) {
        if (error) *error = "cannot open " + path + ": " + sqlite3_errmsg(db_);
        return false;
    }
    // A locked database is retried for up to 600000 ms (ten minutes) before a statement fails with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 600000);
    // SQLite applies page_size only before the file has content, so this matters only when the
    // catalog is first created.
    Exec("PRAGMA page_size=8192");
    // sqlite3_exec runs every statement in kSchema in turn. IF NOT EXISTS lets reopening an
    // existing catalog succeed.
    if (!Exec(kSchema)) {
        if (error) *error = std::string("cannot create the catalog: ") + sqlite3_errmsg(db_);
        return false;
    }
    // The system databases.
    struct System {
        const char* name;
        int dbid;
        const char* data;
        const char* dataFile;
        const char* log;
        const char* logFile;
    } systems[] = {{"master", 1, "master", "master.db", "mastlog", "mastlog.ldf"},
                   {"tempdb", 2, "tempdev", "tempdb.mdf", "templog", "templog.ldf"}};
    // Each system database is inserted only if its name is absent, so reopening never duplicates
    // it. It gets data file id 1 ('D') and log file id 2 ('L'). Master's data file path is the
    // catalog's own master.db.
    for (const auto& s : systems) {
        Stmt find(db_, "SELECT 1 FROM databases WHERE name=?");
        find.Bind(1, std::string(s.name));
        if (find.Step()) continue;
        Stmt ins(db_,
                 "INSERT INTO databases(name,dbid,state,guid,created,system) VALUES(?,?,'ONLINE',?,?,1)");
        ins.Bind(1, std::string(s.name)).Bind(2, int64_t(s.dbid)).Bind(3, NewId()).Bind(4, FormatDateTime(Now()));
        ins.Run();
        Stmt f1(db_, "INSERT INTO files VALUES(?,1,?,?,'D')");
        f1.Bind(1, std::string(s.name)).Bind(2, std::string(s.data)).Bind(3, dataDir_ + "/" + s.dataFile);
        f1.Run();
        Stmt f2(db_, "INSERT INTO files VALUES(?,2,?,?,'L')");
        f2.Bind(1, std::string(s.name)).Bind(2, std::string(s.log)).Bind(3, dataDir_ + "/" + s.logFile);
        f2.Run();
    }
    return true;
}

// Takes no lock; callers must already hold mutex_, and since std::mutex is not recursive they must
// not lock it again. Files come back in fileid order, and an empty type reads as 'D'.
std::vector<DbFile> Catalog::FilesOf(const std::string& name) {
    std::vector<DbFile> files;
    Stmt q(db_, "SELECT fileid, logical, path, type FROM files WHERE dbname=? ORDER BY fileid");
    q.Bind(1, name);
    while (q.Step()) {
        DbFile f;
        f.fileId = static_cast<int>(q.Int(0));
        f.logical = q.Text(1);
        f.path = q.Text(2);
        std::string t = q.Text(3);
        f.type = t.empty() ? 'D' : t[0];
        files.push_back(f);
    }
    return files;
}

std::vector<DbInfo> Catalog::List() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DbInfo> list;
    Stmt q(db_, (kDbColumns + " ORDER BY dbid").c_str());
    while (q.Step()) list.push_back(DbFromRow(q));
    // Files are filled in after the row loop, one FilesOf query per database.
    for (auto& d : list) d.files = FilesOf(d.name);
    return list;
}

std::optional<DbInfo> Catalog::Find(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt q(db_, (kDbColumns + " WHERE name=?").c_str());
    q.Bind(1, name);
    if (!q.Step()) return std::nullopt;
    DbInfo d = DbFromRow(q);
    d.files = FilesOf(d.name);
    return d;
}

// Paths are compared after NormalPath on both sides rather than in SQL, so differently spelled
// paths to the same file match. Returns the owning database name, or an empty string when no
// database other than except uses the path.
std::string Catalog::FileOwner(const std::string& path, const std::string& except) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string wanted = NormalPath(path);
    Stmt q(db_, "SELECT dbname, path FROM files WHERE dbname<>?");
    q.Bind(1, except);
    while (q.Step())
        if (NormalPath(q.Text(1)) == wanted) return q.Text(0);
    return {};
}

bool Catalog::Add(DbInfo* info, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // BEGIN IMMEDIATE takes the write lock first, so the dbid read and the insert cannot
    // interleave with another writer.
    Exec("BEGIN IMMEDIATE");
    // User dbids start at 5. With only master (1) and tempdb (2) the next id is max(3, 5) = 5;
    // with a database at 7 it becomes 8.
    Stmt next(db_, "SELECT max(max(dbid)+1, 5) FROM databases");
    info->dbid = next.Step() ? static_cast<int>(next.Int(0)) : 5;
    Stmt ins(db_,
             "INSERT INTO databases(name,dbid,state,guid,created,diffbase,restorebase) VALUES(?,?,?,?,?,?,?)");
    ins.Bind(1, info->name).Bind(2, int64_t(info->dbid)).Bind(3, info->state).Bind(4, info->guid);
    ins.Bind(5, info->created).Bind(6, info->diffBase).Bind(7, info->restoreBase);
    // A name that already exists (compared without case) fails the primary key, and the whole add
    // rolls back with SQLite's message in *error.
    bool ok = ins.Run();
    for (const auto& f : info->files) {
        if (!ok) break;
        Stmt fi(db_, "INSERT INTO files VALUES(?,?,?,?,?)");
        fi.Bind(1, info->name).Bind(2, int64_t(f.fileId)).Bind(3, f.logical).Bind(4, f.path);
        fi.Bind(5, std::string(1, f.type));
        ok = fi.Run();
    }
    if (!ok) {
        if (error) *error = sqlite3_errmsg(db_);
        Exec("ROLLBACK");
        return false;
    }
    return Exec("COMMIT");
}

// Replaces any database of the same name in one transaction and keeps its dbid if it existed. The
// dbaccess and dblog rows are left in place, unlike Remove.
bool Catalog::PutRestored(DbInfo* info, const std::vector<std::string>& pageMaps,
                          std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    Exec("BEGIN IMMEDIATE");
    Stmt old(db_, "SELECT dbid FROM databases WHERE name=?");
    old.Bind(1, info->name);
    if (old.Step()) {
        info->dbid = static_cast<int>(old.Int(0));
    } else {
        Stmt next(db_, "SELECT max(max(dbid)+1, 5) FROM databases");
        info->dbid = next.Step() ? static_cast<int>(next.Int(0)) : 5;
    }
    bool ok = true;
    for (const char* sql : {"DELETE FROM databases WHERE name=?", "DELETE FROM files WHERE dbname=?",
                            "DELETE FROM pagemap WHERE dbname=?"}) {
        Stmt del(db_, sql);
        del.Bind(1, info->name);
        // The && skips the remaining deletes once one has failed.
        ok = ok && del.Run();
    }
    Stmt ins(db_,
             "INSERT INTO databases(name,dbid,state,guid,created,diffbase,restorebase) VALUES(?,?,?,?,?,?,?)");
    ins.Bind(1, info->name).Bind(2, int64_t(info->dbid)).Bind(3, info->state).Bind(4, info->guid);
    ins.Bind(5, info->created).Bind(6, info->diffBase).Bind(7, info->restoreBase);
    ok = ok && ins.Run();
    for (size_t i = 0; ok && i < info->files.size(); ++i) {
        const auto& f = info->files[i];
        Stmt fi(db_, "INSERT INTO files VALUES(?,?,?,?,?)");
        fi.Bind(1, info->name).Bind(2, int64_t(f.fileId)).Bind(3, f.logical).Bind(4, f.path);
        fi.Bind(5, std::string(1, f.type));
        ok = fi.Run();
        // pageMaps[i] belongs to files[i]. Page maps are stored only when the restored database
        // has a differential base, and files beyond the end of pageMaps get none.
        if (ok && i < pageMaps.size() && !info->diffBase.empty()) {
            Stmt pm(db_, "INSERT INTO pagemap VALUES(?,?,?)");
            pm.Bind(1, info->name).Bind(2, int64_t(f.fileId)).BindBlob(3, pageMaps[i]);
            ok = pm.Run();
        }
    }
    if (!ok) {
        if (error) *error = sqlite3_errmsg(db_);
        Exec("ROLLBACK");
        return false;
    }
    return Exec("COMMIT");
}

// Removes every row tied to the name across the five tables. Returns true even when no such
// database existed, since deleting nothing still succeeds.
bool Catalog::Remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Exec("BEGIN IMMEDIATE");
    bool ok = true;
    for (const char* sql :
         {"DELETE FROM databases WHERE name=?", "DELETE FROM files WHERE dbname=?",
          "DELETE FROM pagemap WHERE dbname=?", "DELETE FROM dbaccess WHERE dbname=?",
          "DELETE FROM dblog WHERE dbname=?"}) {
        Stmt del(db_, sql);
        del.Bind(1, name);
        ok = ok && del.Run();
    }
    if (!ok) {
        Exec("ROLLBACK");
        return false;
    }
    return Exec("COMMIT");
}

bool Catalog::SetState(const std::string& name, const std::string& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt q(db_, "UPDATE databases SET state=? WHERE name=?");
    q.Bind(1, state).Bind(2, name);
    // An unknown name updates no row and still returns true.
    return q.Run();
}

void Catalog::AddScratch(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt q(db_, "INSERT OR IGNORE INTO scratch(path) VALUES(?)");
    q.Bind(1, path);
    q.Run();
}

void Catalog::DropScratch(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt q(db_, "DELETE FROM scratch WHERE path=?");
    q.Bind(1, path);
    q.Run();
}

// Returns every recorded path and empties the table, under the same lock, so a path added and not
// dropped is handed out by exactly one call.
std::vector<std::string> Catalog::TakeScratch() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> paths;
    Stmt q(db_, "SELECT path FROM scratch");
    while (q.Step()) paths.push_back(q.Text(0));
    Exec("DELETE FROM scratch");
    return paths;
}

bool Catalog::SetFullBackup(const std::string& name, const std::string& backupId,
                            const std::vector<std::string>& pageMaps) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read before BEGIN; FilesOf's fileid order is the order pageMaps is matched against.
    std::vector<DbFile> files = FilesOf(name);
    Exec("BEGIN IMMEDIATE");
    // Records backupId as the database's differential base, then replaces all its page maps.
    // Surplus entries on either side of the file/map pairing are ignored.
    Stmt q(db_, "UPDATE databases SET diffbase=? WHERE name=?");
    q.Bind(1, backupId).Bind(2, name);
    bool ok = q.Run();
    Stmt del(db_, "DELETE FROM pagemap WHERE dbname=?");
    del.Bind(1, name);
    ok = ok && del.Run();
    for (size_t i = 0; ok && i < files.size() && i < pageMaps.size(); ++i) {
        Stmt pm(db_, "INSERT INTO pagemap VALUES(?,?,?)");
        pm.Bind(1, name).Bind(2, int64_t(files[i].fileId)).BindBlob(3, pageMaps[i]);
        ok = pm.Run();
    }
    if (!ok) {
        Exec("ROLLBACK");
        return false;
    }
    return Exec("COMMIT");
}

// Returns the stored log state if present. Otherwise it creates the row with defaults: SIMPLE
// recovery for system databases and FULL for others, kFirstLsn, and a fresh fork guid.
LogState Catalog::GetLogState(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    LogState s;
    Stmt q(db_, "SELECT recovery, next_lsn, last_log_backup_lsn, base_lsn, fork_guid, prev_fork_guid, "
                "fork_lsn, redo_lsn, redo_ms FROM dblog WHERE dbname=?");
    q.Bind(1, name);
    if (q.Step()) {
        s.recovery = q.Text(0);
        s.nextLsn = static_cast<uint64_t>(q.Int(1));
        s.lastLogBackupLsn = static_cast<uint64_t>(q.Int(2));
        s.baseLsn = static_cast<uint64_t>(q.Int(3));
        s.forkGuid = q.Text(4);
        s.prevForkGuid = q.Text(5);
        s.forkLsn = static_cast<uint64_t>(q.Int(6));
        s.redoLsn = static_cast<uint64_t>(q.Int(7));
        s.redoMs = q.Int(8);
        return s;
    }
    // New user databases start in FULL, the system databases in SIMPLE.
    Stmt sys(db_, "SELECT system FROM databases WHERE name=?");
    sys.Bind(1, name);
    bool system = sys.Step() && sys.Int(0) != 0;
    s.recovery = system ? "SIMPLE" : "FULL";
    s.nextLsn = kFirstLsn;
    s.forkGuid = NewGuid();
    // OR IGNORE leaves an existing row untouched. Re-reading fork_guid then makes the returned
    // guid the stored one rather than the freshly generated value.
    Stmt ins(db_, "INSERT OR IGNORE INTO dblog(dbname, recovery, next_lsn, fork_guid) VALUES(?,?,?,?)");
    ins.Bind(1, name).Bind(2, s.recovery).Bind(3, static_cast<int64_t>(s.nextLsn)).Bind(4, s.forkGuid);
    ins.Run();
    Stmt stored(db_, "SELECT fork_guid FROM dblog WHERE dbname=?");
    stored.Bind(1, name);
    if (stored.Step()) s.forkGuid = stored.Text(0);
    return s;
}

bool Catalog::PutLogState(const std::string& name, const LogState& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    // OR REPLACE overwrites the whole row, so every field of s must be filled, not just the
    // changed ones.
    Stmt q(db_, "INSERT OR REPLACE INTO dblog(dbname, recovery, next_lsn, last_log_backup_lsn, base_lsn, "
                "fork_guid, prev_fork_guid, fork_lsn, redo_lsn, redo_ms) VALUES(?,?,?,?,?,?,?,?,?,?)");
    q.Bind(1, name).Bind(2, s.recovery).Bind(3, static_cast<int64_t>(s.nextLsn));
    q.Bind(4, static_cast<int64_t>(s.lastLogBackupLsn)).Bind(5, static_cast<int64_t>(s.baseLsn));
    q.Bind(6, s.forkGuid).Bind(7, s.prevForkGuid).Bind(8, static_cast<int64_t>(s.forkLsn));
    q.Bind(9, static_cast<int64_t>(s.redoLsn)).Bind(10, s.redoMs);
    return q.Run();
}

bool Catalog::AddBackupSet(const BackupSetRow& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt q(db_, "INSERT INTO backupset(database_name, type, first_lsn, last_lsn, checkpoint_lsn, "
                "database_backup_lsn, fork_point_lsn, backup_start_date, backup_finish_date, is_copy_only, "
                "first_recovery_fork_guid, last_recovery_fork_guid, recovery_model, database_guid, "
                "user_name, backup_size, device) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    q.Bind(1, r.databaseName).Bind(2, std::string(1, r.type));
    // Parameters 3 to 7 take the LSNs in the order the loop lists them, matching the column list
    // above.
    int i = 3;
    for (uint64_t v : {r.firstLsn, r.lastLsn, r.checkpointLsn, r.databaseBackupLsn, r.forkPointLsn})
        q.Bind(i++, static_cast<int64_t>(v));
    // Start and finish times are stored as formatted text through FormatMs, not as millisecond
    // counts.
    q.Bind(8, FormatMs(r.startMs)).Bind(9, FormatMs(r.finishMs)).Bind(10, int64_t(r.copyOnly ? 1 : 0));
    q.Bind(11, r.firstForkGuid).Bind(12, r.lastForkGuid).Bind(13, r.recoveryModel);
    q.Bind(14, r.databaseGuid).Bind(15, r.userName).Bind(16, static_cast<int64_t>(r.size)).Bind(17, r.device);
    return q.Run();
}

bool Catalog::AddLogMark(const std::string& db, const std::string& mark, const std::string& description,
                         const std::string& user, uint64_t lsn, int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The values follow the table's column order: database, mark, description, user, lsn, time.
    Stmt q(db_, "INSERT INTO logmarkhistory VALUES(?,?,?,?,?,?)");
    q.Bind(1, db).Bind(2, mark).Bind(3, description).Bind(4, user).Bind(5, static_cast<int64_t>(lsn));
    q.Bind(6, FormatMs(ms));
    return q.Run();
}

// Runs one ad hoc statement; any text after the first statement is ignored by sqlite3_prepare_v2.
// Each column comes back as text, and SQL NULL becomes nullopt. SQL that fails to prepare returns
// no rows, the same as an empty result.
std::vector<std::vector<std::optional<std::string>>> Catalog::Query(const std::string& sql) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::vector<std::optional<std::string>>> rows;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::vector<std::optional<std::string>> row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            const unsigned char* t = sqlite3_column_text(s, i);
            if (t) row.emplace_back(std::string(reinterpret_cast<const char*>(t)));
            else row.emplace_back(std::nullopt);
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return rows;
}

// Returns false and leaves *hashes unchanged when no map is stored for that file.
bool Catalog::PageMap(const std::string& name, int fileId, std::string* hashes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt q(db_, "SELECT hashes FROM pagemap WHERE dbname=? AND fileid=?");
    q.Bind(1, name).Bind(2, int64_t(fileId));
    if (!q.Step()) return false;
    *hashes = q.Blob(0);
    return true;
}

// Each call draws a new 16-byte salt, and OR REPLACE overwrites an existing login including its
// password. The access list is then replaced: old grants are deleted and each listed database
// granted, with duplicates ignored.
bool Catalog::AddLogin(const std::string& name, const std::string& password, bool sysadmin,
                       const std::vector<std::string>& databases, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned char saltBytes[16];
    RandomBytes(saltBytes, sizeof(saltBytes));
    std::string salt(reinterpret_cast<char*>(saltBytes), sizeof(saltBytes));
    Stmt q(db_, "INSERT OR REPLACE INTO logins VALUES(?,?,?,?,?)");
    q.Bind(1, name).BindBlob(2, salt).BindBlob(3, HashPassword(password, salt, kPbkdf2Iterations));
    q.Bind(4, int64_t(kPbkdf2Iterations)).Bind(5, int64_t(sysadmin ? 1 : 0));
    if (!q.Run()) {
        if (error) *error = sqlite3_errmsg(db_);
        return false;
    }
    Stmt del(db_, "DELETE FROM dbaccess WHERE login=?");
    del.Bind(1, name);
    del.Run();
    for (const auto& d : databases) {
        Stmt g(db_, "INSERT OR IGNORE INTO dbaccess VALUES(?,?)");
        g.Bind(1, name).Bind(2, d);
        g.Run();
    }
    return true;
}

// The row is read under the lock, but the slow hash runs after it is released so other catalog
// calls are not blocked. *sysadmin is written before the password is checked, so callers should
// read it only when this returns true.
bool Catalog::CheckLogin(const std::string& name, const std::string& password, bool* sysadmin) {
    std::string salt, hash;
    int64_t iterations = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Stmt q(db_, "SELECT salt, hash, iterations, sysadmin FROM logins WHERE name=?");
        q.Bind(1, name);
        if (!q.Step()) {
            // Same work for an unknown name, so timing does not tell names apart.
            HashPassword(password, "unknown-login-salt", kPbkdf2Iterations);
            return false;
        }
        salt = q.Blob(0);
        hash = q.Blob(1);
        iterations = q.Int(2);
        if (sysadmin) *sysadmin = q.Int(3) != 0;
    }
    // An iteration count outside 1 to 10,000,000 is refused before hashing, which keeps a corrupt
    // row from stalling or overflowing the int cast.
    if (iterations <= 0 || iterations > 10000000) return false;
    return SameSecret(HashPassword(password, salt, static_cast<int>(iterations)), hash);
}

// Both names match without case; with no grant row the answer is false.
bool Catalog::HasAccess(const std::string& login, const std::string& database) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt q(db_, "SELECT 1 FROM dbaccess WHERE login=? AND dbname=?");
    q.Bind(1, login).Bind(2, database);
    return q.Step();
}

void Catalog::GrantAccess(const std::string& login, const std::string& database) {
    std::lock_guard<std::mutex> lock(mutex_);
    // OR IGNORE makes repeating a grant harmless.
    Stmt g(db_, "INSERT OR IGNORE INTO dbaccess VALUES(?,?)");
    g.Bind(1, login).Bind(2, database);
    g.Run();
}

}  // namespace quendel::standin
