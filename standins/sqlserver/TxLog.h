#pragma once
// A database's transaction log. The data file runs in SQLite's WAL mode; after every commit the
// frames of the committed transactions are copied from the WAL into the log file (x_log.ldf), one
// record per transaction: its LSN, commit time, mark and the page images it wrote. Only this log
// checkpoints the WAL, and only once every frame is in the log, so no commit can be missed (DDL,
// tables without a key, blobs, VACUUM all reach the data file as pages).
//
// x_log.ldf:
//   page 0    "QSQLLOG2" | str databaseName | u64 baseLsn (records older than it were truncated)
//             | u64 nextLsn | position (below) | zeros to 8192 bytes
//   records   'L' | u64 lsn | i64 commitMs | u32 dbPages | u32 pageCount | str markName
//             | str markDescription | pageCount x (u32 pageNumber | 8192 bytes)
//             | position: u32 salt1 | u32 salt2 | u32 frame | u32 checksum1 | u32 checksum2
//                         | u32 dbPages (where in the WAL the record ended)
//             | SHA-256 of the record from 'L' to here
// The record up to the position is also what a log backup carries. LSNs: kFirstLsn, then
// kLsnStep more for each commit and for each backup's own point (numeric(25,0) values).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct sqlite3;

namespace quendel::standin {

class Catalog;

constexpr uint64_t kFirstLsn = 30000000000100001ULL;
constexpr uint64_t kLsnStep = 100000;
constexpr uint32_t kLogPage = 8192;

struct LogMark {
    std::string name, description, user;
};

struct LogRecordHead {
    uint64_t lsn = 0;
    int64_t commitMs = 0;
    uint32_t dbPages = 0;  // the data file's size in pages after the commit
    uint32_t pageCount = 0;
    std::string markName, markDescription;
};
// 'L' and the head fields (the pages follow it).
std::string EncodeRecordHead(const LogRecordHead& head);
constexpr size_t kLogPageEntry = 4 + kLogPage;

struct WalPosition {
    uint32_t salt1 = 0, salt2 = 0, frame = 0, ck1 = 0, ck2 = 0, dbPages = 0;
};

// The data file as of one commit: its pages, with the WAL frames up to that commit laid over
// them. Valid while the data backup that made it holds checkpoints off.
struct DataSnapshot {
    uint64_t checkpointLsn = 0;  // the backup's own LSN: every commit before it is in the image
    int64_t ms = 0;              // the backup's point in time: commits before it are older
    uint64_t dbPages = 0;
    std::string walPath;
    std::unordered_map<uint32_t, uint64_t> walPages;  // page number (from 1) -> its offset in the WAL
};

// One record read back from a log file.
struct StoredRecord {
    LogRecordHead head;
    std::string encoded;  // head and pages, as a log backup carries them
    WalPosition position;
};
// Reads the record at *offset (moved past it); false at the end or at a torn or broken record.
bool ReadStoredRecord(int fd, uint64_t* offset, StoredRecord* record);

// Writes a fresh log file header (no records) for a database whose next LSN is `nextLsn`.
bool ResetLogFile(const std::string& path, const std::string& name, uint64_t nextLsn);

class DbLog;

// What a session's connection hands the WAL hook: its database's log and, while a marked
// transaction commits, the mark.
struct CommitHook {
    DbLog* log = nullptr;
    const LogMark* mark = nullptr;
};

class DbLog {
public:
    DbLog(Catalog& catalog, std::string name, std::string dataPath, std::string logPath);
    ~DbLog();
    DbLog(const DbLog&) = delete;
    DbLog& operator=(const DbLog&) = delete;

    // Reads the log file (a torn last record is cut off) and copies what the WAL holds beyond it.
    bool Open(std::string* error);

    // Settings for every connection the server opens on a data file: WAL mode, and no checkpoint
    // of its own (not automatic, not at close).
    static void ConfigureConnection(sqlite3* db);
    // A session's connection: the log learns of each of its commits through `hook`. Before an
    // authorizer that refuses PRAGMAs is set.
    static void Attach(sqlite3* db, CommitHook* hook);

    // Held around the COMMIT of a marked transaction, so that no other commit's copy runs
    // between the commit and its own.
    std::recursive_mutex& mutex() { return mutex_; }

    // A data backup's image: copies the WAL, takes the backup's LSN and holds checkpoints off
    // until EndDataBackup.
    bool BeginDataBackup(DataSnapshot* out, std::string* error);
    void EndDataBackup();
    // A log backup from `firstLsn`: copies the WAL, takes the backup's LSN (*lastLsn is the one
    // after it) and opens the log file for reading (*fd, the caller closes it); the records
    // before *lastLsn lie before *end in it.
    bool BeginLogBackup(uint64_t firstLsn, uint64_t* lastLsn, int64_t* ms, int* fd, uint64_t* end,
                        std::string* error);
    // Drops the records older than `lsn`.
    void Truncate(uint64_t lsn);
    uint64_t NextLsn();
    // Whether a log chain needs the records (FULL or BULK_LOGGED after a full backup). Without
    // one the log keeps no records, as SQL Server truncates its log at each checkpoint then,
    // except while a full backup runs (it may start a chain).
    void SetChained(bool chained);
    // Copies the WAL, checkpoints it when no backup holds it and drops the records no log chain
    // needs. `always`: regardless of the WAL's size.
    void Checkpoint(bool always);
    // Writes `bytes` straight into the data file at `offset` of page `page` (the file's 8 KiB
    // pages from 0), the way a disk damages a page: every commit reaches the data file first
    // (checkpointed), the WAL begins anew (a commit that rewrites only the header's user
    // version, so the log takes a record of page 0), and no frame of the WAL, no later
    // checkpoint and no backup image covers the page with an older copy. False with *error when
    // a backup holds the file or a session's read transaction keeps the WAL from being copied.
    bool WritePage(uint32_t page, uint32_t offset, const std::string& bytes, std::string* error);

private:
    // A passive checkpoint on keeper_ (writers held off by the caller); false when it could
    // not copy every frame.
    bool CheckpointAll();
    static int Hook(void* hook, sqlite3* db, const char* schema, int frames);
    void OnCommit(int frame, const LogMark* mark);
    // Copies the committed transactions the WAL holds beyond position_ into the log.
    void Capture(const LogMark* mark, uint32_t markFrame);
    bool AppendRecord(int wal, const std::unordered_map<uint32_t, uint64_t>& pages, uint32_t dbPages,
                      const WalPosition& end, const LogMark* mark);
    bool WriteHeader(int fd, uint64_t baseLsn);
    void PersistNextLsn();
    int64_t Tick();

    Catalog& catalog_;
    std::string name_, dataPath_, walPath_, logPath_;
    std::recursive_mutex mutex_;
    int fd_ = -1;
    uint64_t end_ = 0;      // where the next record goes
    uint64_t baseLsn_ = 0;  // records older than it were truncated
    uint64_t nextLsn_ = kFirstLsn;
    int64_t lastMs_ = 0;
    WalPosition position_;
    int dataBackups_ = 0;
    // Frames of the WAL's current generation the last checkpoint copied into the data file:
    // the file holds their pages, so a backup image takes only the frames after them.
    uint32_t backfilled_ = 0;
    bool chained_ = false;
    // A connection held open while the log is: the WAL's shared index then outlives the
    // sessions' connections (a first connection rebuilds it and forgets what was checkpointed,
    // so the WAL would never begin anew). It also runs the checkpoints.
    sqlite3* keeper_ = nullptr;
    uint32_t checkpointAt_;  // the WAL's frame count at which a commit tries the next checkpoint
};

}  // namespace quendel::standin
