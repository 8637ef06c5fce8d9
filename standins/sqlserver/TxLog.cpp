#include "standins/sqlserver/TxLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/Io.h"
#include "standins/sqlserver/BackupFormat.h"
#include "standins/sqlserver/Catalog.h"
#include "standins/sqlserver/Clock.h"

namespace quendel::standin {
namespace {

constexpr char kLogMagic[8] = {'Q', 'S', 'Q', 'L', 'L', 'O', 'G', '2'};
constexpr size_t kWalHeader = 32;
constexpr size_t kFrameHeader = 24;
constexpr size_t kFrameSize = kFrameHeader + kLogPage;
constexpr size_t kPositionSize = 6 * 4;
// Frames in the WAL past which a commit tries a checkpoint (8 MiB of pages).
constexpr uint32_t kCheckpointFrames = 1000;

uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// SQLite's WAL checksum: pairs of 32-bit words, big-endian or native as the header's magic says.
void WalChecksum(bool bigEndian, const uint8_t* p, size_t n, uint32_t* s1, uint32_t* s2) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint32_t x0, x1;
        if (bigEndian) {
            x0 = Be32(p + i);
            x1 = Be32(p + i + 4);
        } else {
            std::memcpy(&x0, p + i, 4);
            std::memcpy(&x1, p + i + 4, 4);
        }
        *s1 += x0 + *s2;
        *s2 += x1 + *s1;
    }
}

void PutStr(std::string* s, const std::string& v) {
    PutU32(s, static_cast<uint32_t>(v.size()));
    s->append(v);
}

void PutPosition(std::string* s, const WalPosition& p) {
    for (uint32_t v : {p.salt1, p.salt2, p.frame, p.ck1, p.ck2, p.dbPages}) PutU32(s, v);
}

WalPosition GetPosition(const uint8_t* p) {
    WalPosition w;
    w.salt1 = GetU32(p);
    w.salt2 = GetU32(p + 4);
    w.frame = GetU32(p + 8);
    w.ck1 = GetU32(p + 12);
    w.ck2 = GetU32(p + 16);
    w.dbPages = GetU32(p + 20);
    return w;
}

bool ReadAt(int fd, void* buf, size_t n, uint64_t offset) {
    return ReadExactlyAt(fd, buf, n, static_cast<off_t>(offset));
}

// The log file's header page.
std::string HeaderPage(const std::string& name, uint64_t baseLsn, uint64_t nextLsn, const WalPosition& p) {
    std::string h(kLogMagic, 8);
    PutStr(&h, name.substr(0, 1024));
    PutU64(&h, baseLsn);
    PutU64(&h, nextLsn);
    PutPosition(&h, p);
    h.resize(kLogPage, '\0');
    return h;
}

}  // namespace

std::string EncodeRecordHead(const LogRecordHead& head) {
    std::string s(1, 'L');
    PutU64(&s, head.lsn);
    PutU64(&s, static_cast<uint64_t>(head.commitMs));
    PutU32(&s, head.dbPages);
    PutU32(&s, head.pageCount);
    PutStr(&s, head.markName);
    PutStr(&s, head.markDescription);
    return s;
}

bool ReadStoredRecord(int fd, uint64_t* offset, StoredRecord* r) {
    uint8_t fixed[1 + 8 + 8 + 4 + 4 + 4];
    if (!ReadAt(fd, fixed, sizeof(fixed), *offset) || fixed[0] != 'L') return false;
    r->head.lsn = GetU64(fixed + 1);
    r->head.commitMs = static_cast<int64_t>(GetU64(fixed + 9));
    r->head.dbPages = GetU32(fixed + 17);
    r->head.pageCount = GetU32(fixed + 21);
    uint32_t markLen = GetU32(fixed + 25);
    if (markLen > 4096 || r->head.pageCount > (1u << 28)) return false;
    uint64_t at = *offset + sizeof(fixed);
    r->head.markName.resize(markLen);
    uint8_t len[4];
    if ((markLen && !ReadAt(fd, r->head.markName.data(), markLen, at)) || !ReadAt(fd, len, 4, at + markLen))
        return false;
    at += markLen + 4;
    uint32_t descLen = GetU32(len);
    if (descLen > 4096) return false;
    r->head.markDescription.resize(descLen);
    if (descLen && !ReadAt(fd, r->head.markDescription.data(), descLen, at)) return false;
    at += descLen;
    uint64_t pagesBytes = uint64_t(r->head.pageCount) * kLogPageEntry;
    size_t headBytes = static_cast<size_t>(at - *offset);
    r->encoded.resize(headBytes + pagesBytes + kPositionSize + 32);
    if (!ReadAt(fd, r->encoded.data(), r->encoded.size(), *offset)) return false;
    uint8_t digest[32];
    Sha256 sha;
    sha.Update(r->encoded.data(), r->encoded.size() - 32);
    sha.Final(digest);
    if (std::memcmp(digest, r->encoded.data() + r->encoded.size() - 32, 32) != 0) return false;
    r->position = GetPosition(reinterpret_cast<const uint8_t*>(r->encoded.data()) + headBytes + pagesBytes);
    *offset += r->encoded.size();
    r->encoded.resize(headBytes + pagesBytes);
    return true;
}

bool ResetLogFile(const std::string& path, const std::string& name, uint64_t nextLsn) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string h = HeaderPage(name, nextLsn, nextLsn, WalPosition{});
    bool ok = WriteAll(fd, h.data(), h.size()) && fsync(fd) == 0;
    close(fd);
    return ok;
}

DbLog::DbLog(Catalog& catalog, std::string name, std::string dataPath, std::string logPath)
    : catalog_(catalog),
      name_(std::move(name)),
      dataPath_(std::move(dataPath)),
      walPath_(dataPath_ + "-wal"),
      logPath_(std::move(logPath)),
      checkpointAt_(kCheckpointFrames) {}

DbLog::~DbLog() {
    sqlite3_close(keeper_);
    if (fd_ >= 0) close(fd_);
}

void DbLog::ConfigureConnection(sqlite3* db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_wal_autocheckpoint(db, 0);
    // A WAL that begins anew is cut back to this size.
    sqlite3_exec(db, "PRAGMA journal_size_limit=4194304", nullptr, nullptr, nullptr);
}

void DbLog::Attach(sqlite3* db, CommitHook* hook) {
    ConfigureConnection(db);
    sqlite3_wal_hook(db, &DbLog::Hook, hook);
}

int DbLog::Hook(void* arg, sqlite3*, const char*, int frames) {
    auto* hook = static_cast<CommitHook*>(arg);
    if (hook->log) hook->log->OnCommit(frames, hook->mark);
    return SQLITE_OK;
}

bool DbLog::Open(std::string* error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    LogState state = catalog_.GetLogState(name_);
    nextLsn_ = std::max<uint64_t>(state.nextLsn, kFirstLsn);
    chained_ = state.lastLogBackupLsn != 0 && state.recovery != "SIMPLE";
    fd_ = open(logPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        *error = "cannot open the log file " + logPath_ + ": " + std::strerror(errno);
        return false;
    }
    uint8_t head[kLogPage];
    bool valid = ReadAt(fd_, head, sizeof(head), 0) && std::memcmp(head, kLogMagic, 8) == 0;
    if (valid) {
        uint32_t nameLen = GetU32(head + 8);
        valid = nameLen <= 1024;
        if (valid) {
            const uint8_t* p = head + 12 + nameLen;
            baseLsn_ = GetU64(p);
            nextLsn_ = std::max(nextLsn_, GetU64(p + 8));
            position_ = GetPosition(p + 16);
        }
    }
    if (!valid) {
        // A log without a header of this kind (new or damaged): it starts empty here.
        baseLsn_ = nextLsn_;
        position_ = WalPosition{};
        if (!WriteHeader(fd_, baseLsn_) || ftruncate(fd_, kLogPage) != 0) {
            *error = "cannot write the log file " + logPath_ + ": " + std::strerror(errno);
            return false;
        }
    }
    end_ = kLogPage;
    StoredRecord r;
    for (uint64_t at = end_; ReadStoredRecord(fd_, &at, &r); end_ = at) {
        nextLsn_ = std::max(nextLsn_, r.head.lsn + kLsnStep);
        lastMs_ = std::max(lastMs_, r.head.commitMs);
        position_ = r.position;
    }
    struct stat st {};
    if (fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) > end_ && ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
        *error = "cannot cut the torn end off the log file " + logPath_;
        return false;
    }
    Capture(nullptr, 0);
    if (sqlite3_open_v2(dataPath_.c_str(), &keeper_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        ConfigureConnection(keeper_);
        sqlite3_exec(keeper_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    } else {
        sqlite3_close(keeper_);
        keeper_ = nullptr;
    }
    return true;
}

bool DbLog::WriteHeader(int fd, uint64_t baseLsn) {
    std::string h = HeaderPage(name_, baseLsn, nextLsn_, position_);
    return WriteAllAt(fd, h.data(), h.size(), 0);
}

int64_t DbLog::Tick() {
    lastMs_ = std::max(ClockMs(), lastMs_ + 1);
    return lastMs_;
}

void DbLog::PersistNextLsn() {
    LogState s = catalog_.GetLogState(name_);
    s.nextLsn = nextLsn_;
    catalog_.PutLogState(name_, s);
}

void DbLog::OnCommit(int frame, const LogMark* mark) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Capture(mark, static_cast<uint32_t>(frame));
    if (position_.frame >= checkpointAt_) Checkpoint(false);
}

void DbLog::Capture(const LogMark* mark, uint32_t markFrame) {
    if (fd_ < 0) return;
    int wal = open(walPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (wal < 0) {
        // No WAL (checkpointed and removed, or never made): every page is in the data file.
        position_.frame = 0;
        return;
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{wal};
    uint8_t h[kWalHeader];
    if (!ReadAt(wal, h, sizeof(h), 0)) {
        position_.frame = 0;
        return;
    }
    uint32_t magic = Be32(h);
    if ((magic & 0xFFFFFFFE) != 0x377f0682 || Be32(h + 8) != kLogPage) return;
    bool bigEndian = (magic & 1) != 0;
    uint32_t salt1 = Be32(h + 16), salt2 = Be32(h + 20);
    uint32_t s1 = 0, s2 = 0;
    WalChecksum(bigEndian, h, 24, &s1, &s2);
    if (s1 != Be32(h + 24) || s2 != Be32(h + 28)) return;
    WalPosition at = position_;
    if (at.salt1 != salt1 || at.salt2 != salt2) {
        // The WAL began anew (after a checkpoint of this log): from its first frame.
        at = WalPosition{salt1, salt2, 0, s1, s2, position_.dbPages};
        position_ = at;
        checkpointAt_ = kCheckpointFrames;
        backfilled_ = 0;
    }
    std::unordered_map<uint32_t, uint64_t> pages;  // of the transaction being read
    std::vector<uint8_t> frame(kFrameSize);
    for (uint32_t i = at.frame + 1;; ++i) {
        uint64_t offset = kWalHeader + uint64_t(i - 1) * kFrameSize;
        if (!ReadAt(wal, frame.data(), frame.size(), offset)) break;
        const uint8_t* fh = frame.data();
        if (Be32(fh + 8) != salt1 || Be32(fh + 12) != salt2 || Be32(fh) == 0) break;
        WalChecksum(bigEndian, fh, 8, &at.ck1, &at.ck2);
        WalChecksum(bigEndian, fh + kFrameHeader, kLogPage, &at.ck1, &at.ck2);
        if (at.ck1 != Be32(fh + 16) || at.ck2 != Be32(fh + 20)) break;
        pages[Be32(fh)] = offset + kFrameHeader;
        uint32_t dbPages = Be32(fh + 4);
        if (dbPages == 0) continue;  // not the commit frame
        at.frame = i;
        at.dbPages = dbPages;
        if (!AppendRecord(wal, pages, dbPages, at, i == markFrame ? mark : nullptr)) break;
        position_ = at;
        pages.clear();
    }
}

bool DbLog::AppendRecord(int wal, const std::unordered_map<uint32_t, uint64_t>& pages, uint32_t dbPages,
                         const WalPosition& end, const LogMark* mark) {
    LogRecordHead head;
    head.lsn = nextLsn_;
    head.commitMs = Tick();
    head.dbPages = dbPages;
    std::map<uint32_t, uint64_t> ordered;
    for (const auto& [page, offset] : pages)
        if (page <= dbPages) ordered[page] = offset;
    head.pageCount = static_cast<uint32_t>(ordered.size());
    if (mark) {
        head.markName = mark->name;
        head.markDescription = mark->description;
    }
    if (!chained_ && dataBackups_ == 0) {
        // Nothing needs it: only the LSN and the place in the WAL move on.
        nextLsn_ += kLsnStep;
        if (mark) catalog_.AddLogMark(name_, mark->name, mark->description, mark->user, head.lsn, head.commitMs);
        return true;
    }
    std::string record = EncodeRecordHead(head);
    size_t at = record.size();
    record.resize(at + ordered.size() * kLogPageEntry);
    for (const auto& [page, offset] : ordered) {
        uint8_t* p = reinterpret_cast<uint8_t*>(record.data()) + at;
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(page >> (8 * i));
        if (!ReadAt(wal, p + 4, kLogPage, offset)) return false;
        at += kLogPageEntry;
    }
    PutPosition(&record, end);
    uint8_t digest[32];
    Sha256 sha;
    sha.Update(record.data(), record.size());
    sha.Final(digest);
    record.append(reinterpret_cast<char*>(digest), 32);
    if (!WriteAllAt(fd_, record.data(), record.size(), static_cast<off_t>(end_))) {
        // The log file cannot take it (disk full): the WAL keeps the pages until it can.
        if (ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
        }
        lastMs_ = head.commitMs - 1;
        return false;
    }
    end_ += record.size();
    nextLsn_ += kLsnStep;
    if (mark) catalog_.AddLogMark(name_, mark->name, mark->description, mark->user, head.lsn, head.commitMs);
    return true;
}

bool DbLog::BeginDataBackup(DataSnapshot* out, std::string* error) {
    // The image's point is taken between two commits: writers wait for that moment (the write
    // lock, taken before this log's mutex, as every committing session does).
    sqlite3* pin = nullptr;
    bool pinned = sqlite3_open_v2(dataPath_.c_str(), &pin, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
    if (pinned) {
        ConfigureConnection(pin);
        sqlite3_busy_timeout(pin, 600000);
        pinned = sqlite3_exec(pin, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (!pinned) {
        *error = pin ? sqlite3_errmsg(pin) : "out of memory";
        sqlite3_close(pin);
        return false;
    }
    struct Unpin {
        sqlite3* db;
        ~Unpin() {
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
    } unpin{pin};
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (fd_ < 0) {
        *error = "the log file is not open";
        return false;
    }
    Capture(nullptr, 0);
    ++dataBackups_;
    out->checkpointLsn = nextLsn_;
    nextLsn_ += kLsnStep;
    out->ms = Tick();
    PersistNextLsn();
    out->walPath = walPath_;
    out->walPages.clear();
    if (position_.frame > 0) {
        int wal = open(walPath_.c_str(), O_RDONLY | O_CLOEXEC);
        if (wal < 0) {
            --dataBackups_;
            *error = "cannot read " + walPath_ + ": " + std::strerror(errno);
            return false;
        }
        uint8_t fh[kFrameHeader];
        // Frames a checkpoint copied are in the data file already (and the file is what holds
        // a page written there since).
        for (uint32_t i = std::min(backfilled_, position_.frame) + 1; i <= position_.frame; ++i) {
            uint64_t offset = kWalHeader + uint64_t(i - 1) * kFrameSize;
            if (!ReadAt(wal, fh, sizeof(fh), offset)) break;
            out->walPages[Be32(fh)] = offset + kFrameHeader;
        }
        close(wal);
        out->dbPages = position_.dbPages;
    } else {
        struct stat st {};
        out->dbPages = stat(dataPath_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) / kLogPage : 0;
    }
    return true;
}

void DbLog::EndDataBackup() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (dataBackups_ > 0) --dataBackups_;
}

bool DbLog::BeginLogBackup(uint64_t firstLsn, uint64_t* lastLsn, int64_t* ms, int* fd, uint64_t* end,
                           std::string* error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (fd_ < 0) {
        *error = "the log file is not open";
        return false;
    }
    Capture(nullptr, 0);
    if (baseLsn_ > firstLsn) {
        *error = "The log no longer holds LSN " + std::to_string(firstLsn) + " (it begins at " +
                 std::to_string(baseLsn_) + ").";
        return false;
    }
    *fd = open(logPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (*fd < 0) {
        *error = "cannot read the log file " + logPath_ + ": " + std::strerror(errno);
        return false;
    }
    *end = end_;
    *lastLsn = nextLsn_ + kLsnStep;
    nextLsn_ += kLsnStep;
    *ms = Tick();
    PersistNextLsn();
    return true;
}

void DbLog::Truncate(uint64_t lsn) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (fd_ < 0 || lsn <= baseLsn_) return;
    std::string temp = logPath_ + ".truncating";
    int out = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return;
    bool ok = WriteHeader(out, lsn);
    uint64_t written = kLogPage;
    StoredRecord r;
    for (uint64_t at = kLogPage, from = at; ok && ReadStoredRecord(fd_, &at, &r); from = at) {
        if (r.head.lsn < lsn) continue;
        std::string raw(static_cast<size_t>(at - from), '\0');
        ok = ReadAt(fd_, raw.data(), raw.size(), from) && WriteAllAt(out, raw.data(), raw.size(), static_cast<off_t>(written));
        written += raw.size();
    }
    ok = ok && fsync(out) == 0 && rename(temp.c_str(), logPath_.c_str()) == 0;
    if (!ok) {
        close(out);
        unlink(temp.c_str());
        return;
    }
    close(fd_);
    fd_ = out;
    end_ = written;
    baseLsn_ = lsn;
}

void DbLog::SetChained(bool chained) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    chained_ = chained;
}

uint64_t DbLog::NextLsn() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return nextLsn_;
}

void DbLog::Checkpoint(bool always) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (fd_ < 0 || dataBackups_ > 0 || (!always && position_.frame < checkpointAt_)) return;
    // A reader still on an old snapshot can keep the WAL from starting anew: the next try waits
    // for as many frames again.
    checkpointAt_ = position_.frame + kCheckpointFrames;
    // Writers are held off (the write lock, taken without waiting) while the WAL is copied to
    // its end and checkpointed, so no commit can slip between the copy and the checkpoint.
    sqlite3* writer = nullptr;
    if (keeper_ && sqlite3_open_v2(dataPath_.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        ConfigureConnection(writer);
        if (sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
            Capture(nullptr, 0);
            if (fdatasync(fd_) == 0) CheckpointAll();
            sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_close(writer);
    // Without a log chain the records are of no further use.
    if (!chained_) Truncate(nextLsn_);
}

bool DbLog::CheckpointAll() {
    int log = 0, done = 0;
    if (sqlite3_wal_checkpoint_v2(keeper_, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &done) != SQLITE_OK) return false;
    if (done >= 0) backfilled_ = static_cast<uint32_t>(done);
    return done >= log;
}

bool DbLog::WritePage(uint32_t page, uint32_t offset, const std::string& bytes, std::string* error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (fd_ < 0 || !keeper_) {
        *error = "the log file is not open";
        return false;
    }
    if (dataBackups_ > 0) {
        *error = "a backup is reading the data file";
        return false;
    }
    sqlite3* writer = nullptr;
    struct Closer {
        sqlite3*& db;
        ~Closer() { sqlite3_close(db); }
    } closer{writer};
    if (sqlite3_open_v2(dataPath_.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        *error = writer ? sqlite3_errmsg(writer) : "out of memory";
        return false;
    }
    ConfigureConnection(writer);
    sqlite3_busy_timeout(writer, 60000);
    // Writers are held off while every commit is copied into the log and checkpointed; a
    // reader on an older snapshot keeps frames from being copied for as long as it reads.
    auto copyAll = [&]() -> bool {
        if (sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            *error = sqlite3_errmsg(writer);
            return false;
        }
        Capture(nullptr, 0);
        bool copied = fdatasync(fd_) == 0;
        for (int tries = 0; copied && !CheckpointAll(); ++tries) {
            if (tries == 500) copied = false;
            else sqlite3_sleep(10);
        }
        sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
        if (!copied) *error = "a session's transaction keeps the WAL from being checkpointed";
        return copied;
    };
    if (!copyAll()) return false;
    // The WAL begins anew with the next commit once every frame is in the file: one that
    // rewrites only the user version, so no frame holds an older copy of the page.
    char* failure = nullptr;
    std::string version;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(writer, "PRAGMA user_version", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
        version = std::to_string(sqlite3_column_int64(q, 0));
    sqlite3_finalize(q);
    std::string rewrite = "PRAGMA user_version=" + (version.empty() ? std::string("0") : version);
    if (version.empty() || sqlite3_exec(writer, rewrite.c_str(), nullptr, nullptr, &failure) != SQLITE_OK) {
        *error = failure ? failure : "cannot read the user version";
        sqlite3_free(failure);
        return false;
    }
    if (!copyAll()) return false;
    int fd = open(dataPath_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot open the data file: ") + std::strerror(errno);
        return false;
    }
    bool ok = WriteAllAt(fd, bytes.data(), bytes.size(), static_cast<off_t>(uint64_t(page) * kLogPage + offset)) &&
              fdatasync(fd) == 0;
    if (!ok) *error = std::string("cannot write the data file: ") + std::strerror(errno);
    close(fd);
    return ok;
}

}  // namespace quendel::standin
