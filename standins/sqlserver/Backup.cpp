#include "standins/sqlserver/Engines.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/Io.h"
#include "core/RingWriter.h"
#include "sqlclient/Pipe.h"
#include "standins/sqlserver/BackupFormat.h"
#include "standins/sqlserver/Clock.h"
#include "standins/sqlserver/TxLog.h"

namespace quendel::standin {
namespace {

// Reads one database file at offsets.
class FileReader {
public:
    virtual ~FileReader() = default;
    virtual uint64_t Size() = 0;
    virtual bool Read(uint8_t* buf, size_t n, uint64_t offset) = 0;
    // The bytes where the file is mapped into memory, valid while the reader lives; nullptr
    // when they are not (then Read).
    virtual const uint8_t* Fetch(uint64_t, size_t) { return nullptr; }
};

// The data file, read through SQLite's own handle while a read transaction holds it still
// (writers wait). Reading through SQLite's descriptor keeps the process's POSIX locks intact.
class ConsistentReader : public FileReader {
public:
    ~ConsistentReader() override { Close(); }
    bool Open(const std::string& path, std::string* error) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            if (error) *error = sqlite3_errmsg(db_);
            return false;
        }
        sqlite3_busy_timeout(db_, 600000);
        DbLog::ConfigureConnection(db_);
        // SQLite's own map of the file: pages are handed out from it without a copy.
        if (sqlite3_exec(db_, "PRAGMA mmap_size=9223372036854775807; BEGIN; "
                              "SELECT count(*) FROM sqlite_master;",
                         nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file_) != SQLITE_OK ||
            !file_ || !file_->pMethods) {
            if (error) *error = sqlite3_errmsg(db_);
            return false;
        }
        sqlite3_int64 size = 0;
        file_->pMethods->xFileSize(file_, &size);
        size_ = static_cast<uint64_t>(size);
        return true;
    }
    uint64_t Size() override { return size_; }
    bool Read(uint8_t* buf, size_t n, uint64_t offset) override {
        int rc = file_->pMethods->xRead(file_, buf, static_cast<int>(n),
                                        static_cast<sqlite3_int64>(offset));
        return rc == SQLITE_OK;
    }
    const uint8_t* Fetch(uint64_t offset, size_t n) override {
        if (file_->pMethods->iVersion < 3 || !file_->pMethods->xFetch) return nullptr;
        void* p = nullptr;
        if (file_->pMethods->xFetch(file_, static_cast<sqlite3_int64>(offset),
                                    static_cast<int>(n), &p) != SQLITE_OK ||
            p == nullptr) {
            return nullptr;
        }
        fetched_.emplace_back(offset, p);
        return static_cast<const uint8_t*>(p);
    }
    void Close() {
        for (const auto& [offset, p] : fetched_) {
            file_->pMethods->xUnfetch(file_, static_cast<sqlite3_int64>(offset), p);
        }
        fetched_.clear();
        if (db_) {
            sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db_);
        }
        db_ = nullptr;
        file_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_file* file_ = nullptr;
    uint64_t size_ = 0;
    std::vector<std::pair<uint64_t, void*>> fetched_;
};

// The data file as of one commit (DataSnapshot): pages the WAL holds for it come from the WAL,
// the others from the file through SQLite's handle (mapped where it can).
class SnapshotReader : public FileReader {
public:
    ~SnapshotReader() override {
        if (wal_ >= 0) close(wal_);
    }
    bool Open(const std::string& path, const DataSnapshot& snapshot, std::string* error) {
        snapshot_ = &snapshot;
        if (!file_.Open(path, error)) return false;
        if (!snapshot.walPages.empty()) {
            wal_ = open(snapshot.walPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (wal_ < 0) {
                *error = std::string("cannot read the WAL: ") + std::strerror(errno);
                return false;
            }
        }
        return true;
    }
    uint64_t Size() override { return snapshot_->dbPages * kPageSize; }
    bool Read(uint8_t* buf, size_t n, uint64_t offset) override {
        for (size_t done = 0; done < n;) {
            uint64_t at = offset + done;
            size_t take = std::min<size_t>(kPageSize - at % kPageSize, n - done);
            auto it = snapshot_->walPages.find(static_cast<uint32_t>(at / kPageSize + 1));
            bool ok = it != snapshot_->walPages.end()
                          ? ReadExactlyAt(wal_, buf + done, take, static_cast<off_t>(it->second + at % kPageSize))
                          : at + take <= file_.Size() && file_.Read(buf + done, take, at);
            if (!ok) return false;
            done += take;
        }
        return true;
    }
    const uint8_t* Fetch(uint64_t offset, size_t n) override {
        if (offset + n > file_.Size()) return nullptr;
        for (uint64_t page = offset / kPageSize; page * kPageSize < offset + n; ++page)
            if (snapshot_->walPages.count(static_cast<uint32_t>(page + 1))) return nullptr;
        return file_.Fetch(offset, n);
    }

private:
    ConsistentReader file_;
    const DataSnapshot* snapshot_ = nullptr;
    int wal_ = -1;
};

class PlainReader : public FileReader {
public:
    ~PlainReader() override {
        if (fd_ >= 0) close(fd_);
    }
    // `limit`: at most this many bytes from the start.
    bool Open(const std::string& path, uint64_t limit) {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
        size_ = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit);
        return true;
    }
    uint64_t Size() override { return size_; }
    bool Read(uint8_t* buf, size_t n, uint64_t offset) override {
        return ReadExactlyAt(fd_, buf, n, static_cast<off_t>(offset));
    }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Writes stream bytes to the sink through two more threads: one keeps the running SHA-256 for
// the trailer, the other hands finished buffers to the sink, so reading and hashing pages,
// the stream digest and the writes all overlap. Pages are read straight into the writer's
// buffers (Reserve/Commit), or handed over where the data file is mapped (WriteMapped: no
// copy at all; the caller keeps the file still until WaitMapped); small pieces are copied.
class StreamWriter {
public:
    static constexpr size_t kBufferSize = kRecordHeaderSize + kMaxRunBytes;
    static constexpr int kBuffers = 8;

    explicit StreamWriter(BackupSink* sink)
        : sink_(sink), ring_(RingOptions(), [this](const RingWriter::Piece& p) { return Put(p); }) {}

    // Room for n (<= kBufferSize) contiguous bytes; fill them and Commit.
    uint8_t* Reserve(size_t n) { return ring_.Reserve(n); }
    void Commit(size_t n) {
        ring_.Commit(n);
        bytes_ += n;
    }
    // False once the sink failed (the error tells why).
    bool Write(const void* data, size_t n, Message* error) {
        ring_.Write(data, n);
        bytes_ += n;
        return Ok(error);
    }
    bool Ok(Message* error) {
        if (!ring_.Failed()) return true;
        if (error) *error = error_;
        return false;
    }
    // Writes what is left and the trailer.
    bool Trailer(Message* error) {
        if (!ring_.Finish()) {
            *error = error_;
            return false;
        }
        uint8_t trailer[kTrailerSize];
        std::memcpy(trailer, kTrailerMagic, 8);
        finishMs_ = ClockMs();
        for (int i = 0; i < 8; ++i) trailer[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(finishMs_) >> (8 * i));
        sha_.Update(trailer, 16);
        sha_.Final(trailer + 16);
        bytes_ += kTrailerSize;
        return sink_->Write(trailer, kTrailerSize, error);
    }
    uint64_t bytes() const { return bytes_; }
    int64_t finishMs() const { return finishMs_; }
    // Hands what is buffered to the sink now.
    void Flush() { ring_.Submit(); }
    // A record header and its pages where the file is mapped, in stream order; at most
    // kBuffers such pieces wait at a time.
    bool WriteMapped(const uint8_t* head, const uint8_t* pages, size_t n, Message* error) {
        ring_.Submit();
        std::memcpy(ring_.Reserve(kRecordHeaderSize), head, kRecordHeaderSize);
        ring_.Commit(kRecordHeaderSize);
        ring_.SubmitWith(pages, n);
        bytes_ += kRecordHeaderSize + n;
        return Ok(error);
    }
    // Waits until no mapped piece is left to hash or write (the file may change afterwards).
    void WaitMapped() {
        ring_.Drain();
        sink_->Settle();
    }
    // The backup failed: what is queued is dropped and the threads end.
    void Cancel() { ring_.Cancel(); }

private:
    RingWriter::Options RingOptions() {
        RingWriter::Options options(kBufferSize, kBuffers);
        // The digest in stream order, before the writer gets the piece.
        options.inspect = [this](const RingWriter::Piece& p) {
            sha_.Update(p.data, p.size);
            if (p.external) sha_.Update(p.external, p.externalSize);
        };
        return options;
    }
    // A buffer, and after a record header the mapped pages that follow it.
    bool Put(const RingWriter::Piece& p) {
        Message error;
        if (sink_->Write(p.data, p.size, &error) &&
            (!p.external || sink_->WriteShared(p.external, p.externalSize, &error))) {
            return true;
        }
        error_ = error;  // once: the ring calls no sink after a failure
        return false;
    }

    BackupSink* sink_;
    Sha256 sha_;  // used by the inspect stage only until the ring ends
    uint64_t bytes_ = 0;
    int64_t finishMs_ = 0;
    Message error_;  // why the sink failed, read once the ring says it failed
    RingWriter ring_;  // last: its threads use the members above
};

void RecordHeader(uint8_t* out, uint32_t fileIndex, uint64_t firstPage, uint32_t byteCount) {
    out[0] = kRecordPages;
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(fileIndex >> (8 * i));
    for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<uint8_t>(firstPage >> (8 * i));
    for (int i = 0; i < 4; ++i) out[13 + i] = static_cast<uint8_t>(byteCount >> (8 * i));
}

Outcome Fail(const Message& m, const char* statement = "BACKUP DATABASE") {
    Outcome o;
    o.Add(m.number, m.text);
    o.Add(3013, msg::Terminating(statement));
    return o;
}

// Log backups of one database run one at a time.
std::mutex logBackupsMutex;
std::set<std::string> logBackups;

// Streams one file: every page (full) or the pages whose hash differs from the base (diff).
// pageMap receives the hashes of all pages (full backups record them as the next base).
bool StreamFile(FileReader& reader, uint32_t fileIndex, uint64_t size, const std::string* base,
                StreamWriter& out, std::string* pageMap, Message* error, const std::string& db,
                const std::string& path, uint64_t* pagesWritten, msg::StatsSteps& steps) {
    std::vector<uint8_t> buffer(base ? kRecordHeaderSize + kMaxRunBytes : 0);
    uint64_t pageCount = (size + kPageSize - 1) / kPageSize;
    uint64_t basePages = base ? base->size() / 16 : 0;
    pageMap->resize(pageCount * 16);
    if (!base) *pagesWritten = pageCount;
    for (uint64_t first = 0; first < pageCount; first += kMaxRunBytes / kPageSize) {
        uint64_t offset = first * kPageSize;
        size_t runBytes = static_cast<size_t>(std::min<uint64_t>(kMaxRunBytes, size - offset));
        steps.Advance(runBytes);
        if (!base) {
            if (const uint8_t* mapped = reader.Fetch(offset, runBytes)) {
                for (size_t i = 0; i * kPageSize < runBytes; ++i) {
                    size_t len = std::min<size_t>(kPageSize, runBytes - i * kPageSize);
                    HashPage(mapped + i * kPageSize, len,
                             reinterpret_cast<uint8_t*>(pageMap->data()) + (first + i) * 16);
                }
                uint8_t head[kRecordHeaderSize];
                RecordHeader(head, fileIndex, first, static_cast<uint32_t>(runBytes));
                if (!out.WriteMapped(head, mapped, runBytes, error)) return false;
                continue;
            }
        }
        uint8_t* record = base ? buffer.data() : out.Reserve(kRecordHeaderSize + runBytes);
        uint8_t* pages = record + kRecordHeaderSize;
        if (!out.Ok(error)) return false;
        if (!reader.Read(pages, runBytes, offset)) {
            *error = {3203, msg::ReadFailed(path, msg::WindowsError(errno)) + " (database '" + db + "')"};
            return false;
        }
        size_t runPages = (runBytes + kPageSize - 1) / kPageSize;
        for (size_t i = 0; i < runPages; ++i) {
            size_t len = std::min<size_t>(kPageSize, runBytes - i * kPageSize);
            HashPage(pages + i * kPageSize, len,
                     reinterpret_cast<uint8_t*>(pageMap->data()) + (first + i) * 16);
        }
        if (!base) {
            RecordHeader(record, fileIndex, first, static_cast<uint32_t>(runBytes));
            out.Commit(kRecordHeaderSize + runBytes);
            continue;
        }
        // Differential: runs of changed pages.
        size_t i = 0;
        while (i < runPages) {
            auto changed = [&](size_t k) {
                uint64_t page = first + k;
                return page >= basePages ||
                       std::memcmp(base->data() + page * 16, pageMap->data() + page * 16, 16) != 0;
            };
            if (!changed(i)) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < runPages && changed(j)) ++j;
            size_t bytes = std::min<size_t>(j * kPageSize, runBytes) - i * kPageSize;
            *pagesWritten += j - i;
            uint8_t head[kRecordHeaderSize];
            RecordHeader(head, fileIndex, first + i, static_cast<uint32_t>(bytes));
            if (!out.Write(head, sizeof(head), error) ||
                !out.Write(pages + i * kPageSize, bytes, error))
                return false;
            i = j;
        }
    }
    return true;
}

}  // namespace

namespace {

// What every backup shares: the checks, the sink and the stream's start.
struct BackupRun {
    Instance& instance;
    const Statement& st;
    const Login& login;
    const char* statement;
    std::optional<DbInfo> db;
    std::unique_ptr<BackupSink> sink;
    std::string scratchPath;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    ~BackupRun() {
        if (!scratchPath.empty()) instance.catalog.DropScratch(scratchPath);
    }
    Outcome Failed(const Message& m) const { return Fail(m, statement); }
    bool OpenSink(Message* error) {
        sink = OpenBackupSink(
            st.device, st.deviceName, instance.transport,
            [&](const std::string& path) {
                scratchPath = path;
                instance.catalog.AddScratch(path);
            },
            error);
        return sink != nullptr;
    }
    // The files as the header lists them; the log file by its header page only (a restore
    // starts its log anew).
    void ListFiles(BackupHeader* header) const {
        for (const auto& f : db->files) {
            BackupFileEntry e;
            e.fileId = static_cast<uint32_t>(f.fileId);
            e.type = f.type;
            e.logicalName = f.logical;
            e.physicalName = f.path;
            header->files.push_back(e);
        }
    }
    void Record(const BackupHeader& h, char type, int64_t finishMs, uint64_t size) const {
        BackupSetRow row;
        row.databaseName = db->name;
        row.type = type;
        row.firstLsn = h.firstLsn;
        row.lastLsn = h.lastLsn;
        row.checkpointLsn = h.checkpointLsn;
        row.databaseBackupLsn = h.databaseBackupLsn;
        row.forkPointLsn = h.forkPointLsn;
        row.startMs = h.startMs;
        row.finishMs = finishMs;
        row.copyOnly = h.copyOnly;
        row.firstForkGuid = h.firstForkGuid;
        row.lastForkGuid = h.lastForkGuid;
        row.recoveryModel = h.recoveryModel;
        row.databaseGuid = db->guid;
        row.userName = login.name;
        row.size = size;
        row.device = DeviceDisplayName(st.device, st.deviceName);
        instance.catalog.AddBackupSet(row);
    }
};

Outcome RunDataBackup(BackupRun& run, const msg::StatsSteps::Say& progress);
Outcome RunLogBackup(BackupRun& run);

}  // namespace

Outcome RunBackup(Instance& instance, const Statement& st, const Login& login,
                  const msg::StatsSteps::Say& progress) {
    BackupRun run{instance, st, login, st.log ? "BACKUP LOG" : "BACKUP DATABASE", {}, {}, {}};
    run.db = instance.catalog.Find(st.database);
    if (!run.db) return run.Failed({911, msg::NoSuchDatabase(st.database)});
    const DbInfo& db = *run.db;
    if (strcasecmp(db.name.c_str(), "tempdb") == 0) return run.Failed({3147, msg::TempdbNoBackup()});
    if (!login.sysadmin && !instance.catalog.HasAccess(login.name, db.name))
        return run.Failed({262, msg::PermissionDenied(run.statement, db.name)});
    bool master = strcasecmp(db.name.c_str(), "master") == 0;
    if (st.log) {
        if (master) return run.Failed({4212, msg::MasterLogBackup()});
        LogState state = instance.catalog.GetLogState(db.name);
        if (state.recovery == "SIMPLE") return run.Failed({4208, msg::LogNotAllowedSimple("BACKUP LOG")});
        if ((db.state != "ONLINE" && !st.noTruncate) || instance.IsExclusive(db.name))
            return run.Failed({927, msg::InRestore(db.name)});
        if (state.lastLogBackupLsn == 0) return run.Failed({4214, msg::NoCurrentDatabaseBackup()});
        return RunLogBackup(run);
    }
    if (db.state != "ONLINE" || instance.IsExclusive(db.name)) return run.Failed({927, msg::InRestore(db.name)});
    if (st.differential && master) return run.Failed({3024, msg::MasterFullOnly()});
    if (st.differential && db.diffBase.empty()) return run.Failed({3035, msg::NoCurrentBackup(db.name)});
    return RunDataBackup(run, progress);
}

namespace {

Outcome RunDataBackup(BackupRun& run, const msg::StatsSteps::Say& progress) {
    Instance& instance = run.instance;
    const Statement& st = run.st;
    const DbInfo& db = *run.db;
    std::vector<std::string> bases(db.files.size());
    if (st.differential) {
        for (size_t i = 0; i < db.files.size(); ++i)
            if (!instance.catalog.PageMap(db.name, db.files[i].fileId, &bases[i]))
                return Fail({3035, msg::NoCurrentBackup(db.name)});
    }
    if (!instance.AcquireBackup(db.name)) return Fail({927, msg::InRestore(db.name)});
    struct Release {
        Instance& in;
        std::string name;
        ~Release() { in.ReleaseBackup(name); }
    } release{instance, db.name};
    std::string reason;
    std::shared_ptr<DbLog> log = instance.Log(db, &reason);
    if (!log) return Fail({3201, msg::CannotOpenDevice(db.files.front().path, 32) + " " + reason});

    Message error;
    if (!run.OpenSink(&error)) return Fail(error);
    BackupSink* sink = run.sink.get();
    // The stream starts at once, so a reader waiting for data sees the backup begin even while
    // the data file waits for a writer to finish.
    StreamWriter out(sink);
    out.Write(kBackupMagic, sizeof(kBackupMagic), nullptr);
    out.Flush();

    // The image as of one commit; checkpoints wait until its pages are read.
    DataSnapshot snapshot;
    if (!log->BeginDataBackup(&snapshot, &reason)) {
        out.Cancel();
        sink->Abort();
        return Fail({3201, msg::CannotOpenDevice(db.files.front().path, 32) + " " + reason});
    }
    struct Hold {
        DbLog& log;
        ~Hold() { log.EndDataBackup(); }
    } hold{*log};
    LogState state = instance.catalog.GetLogState(db.name);
    std::vector<std::unique_ptr<FileReader>> readers;
    BackupHeader header;
    header.kind = st.differential ? kKindDifferential : kKindFull;
    header.backupId = NewId();
    header.baseId = st.differential ? db.diffBase : "";
    header.databaseGuid = db.guid;
    header.databaseName = db.name;
    header.firstLsn = snapshot.checkpointLsn;
    header.checkpointLsn = snapshot.checkpointLsn;
    header.lastLsn = snapshot.checkpointLsn + kLsnStep;
    header.databaseBackupLsn = state.baseLsn;
    header.startMs = snapshot.ms;
    header.copyOnly = st.copyOnly;
    header.firstForkGuid = header.lastForkGuid = state.forkGuid;
    header.recoveryModel = state.recovery;
    header.userName = run.login.name;
    run.ListFiles(&header);
    for (size_t i = 0; i < db.files.size(); ++i) {
        const auto& f = db.files[i];
        if (f.type == 'D') {
            auto r = std::make_unique<SnapshotReader>();
            if (!r->Open(f.path, snapshot, &reason)) {
                out.Cancel();
                sink->Abort();
                return Fail({3201, msg::CannotOpenDevice(f.path, 32) + " " + reason});
            }
            readers.push_back(std::move(r));
        } else {
            auto r = std::make_unique<PlainReader>();
            if (!r->Open(f.path, f.type == 'L' ? kPageSize : UINT64_MAX)) {
                out.Cancel();
                sink->Abort();
                return Fail({3201, msg::CannotOpenDevice(f.path, msg::WindowsError(errno))});
            }
            readers.push_back(std::move(r));
        }
        header.files[i].sizeBytes = readers.back()->Size();
    }

    std::string encoded = EncodeHeader(header).substr(sizeof(kBackupMagic));
    bool ok = out.Write(encoded.data(), encoded.size(), &error);
    std::vector<std::string> pageMaps(db.files.size());
    std::vector<uint64_t> pages(db.files.size(), 0);
    uint64_t totalBytes = 0;
    for (const auto& f : header.files) totalBytes += f.sizeBytes;
    msg::StatsSteps steps(st.stats, totalBytes, progress);
    for (size_t i = 0; ok && i < db.files.size(); ++i) {
        ok = StreamFile(*readers[i], static_cast<uint32_t>(i), header.files[i].sizeBytes,
                        st.differential ? &bases[i] : nullptr, out, &pageMaps[i], &error,
                        db.name, db.files[i].path, &pages[i], steps);
    }
    out.WaitMapped();
    readers.clear();
    // The hold stays until the end: commits made meanwhile keep their records in case this
    // backup starts the log chain.
    uint8_t end = kRecordEnd;
    // The end mark and the trailer only follow a complete content.
    if (ok) ok = out.Write(&end, 1, &error);
    if (ok) ok = out.Trailer(&error);
    else out.Cancel();
    if (ok) ok = sink->Finish(&error);
    if (!ok) {
        sink->Abort();
        return Fail(error);
    }
    if (!st.differential && !st.copyOnly) {
        instance.catalog.SetFullBackup(db.name, header.backupId, pageMaps);
        std::lock_guard<std::recursive_mutex> lock(log->mutex());
        LogState now = instance.catalog.GetLogState(db.name);
        now.baseLsn = header.checkpointLsn;
        // The first full backup in FULL or BULK_LOGGED starts the log chain.
        if (now.recovery != "SIMPLE" && now.lastLogBackupLsn == 0) {
            now.lastLogBackupLsn = header.lastLsn;
            log->SetChained(true);
            log->Truncate(header.lastLsn);
        }
        instance.catalog.PutLogState(db.name, now);
    }
    run.Record(header, st.differential ? 'I' : 'D', out.finishMs(), out.bytes());
    Outcome done;
    std::vector<std::pair<std::string, uint64_t>> files;
    for (size_t i = 0; i < db.files.size(); ++i)
        files.emplace_back(db.files[i].logical, pages[i]);
    msg::AddCompletion(
        &done, st.differential ? "BACKUP DATABASE WITH DIFFERENTIAL" : "BACKUP DATABASE", db.name,
        files, st.stats,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count(),
        steps.said());
    return done;
}

Outcome RunLogBackup(BackupRun& run) {
    Instance& instance = run.instance;
    const Statement& st = run.st;
    const DbInfo& db = *run.db;
    std::string key = db.name;
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    {
        std::lock_guard<std::mutex> lock(logBackupsMutex);
        if (!logBackups.insert(key).second) return run.Failed({3023, msg::BackupsSerialized()});
    }
    struct Unlist {
        std::string key;
        ~Unlist() {
            std::lock_guard<std::mutex> lock(logBackupsMutex);
            logBackups.erase(key);
        }
    } unlist{key};
    // A tail-log backup leaves the database RESTORING: nobody may use it meanwhile.
    bool exclusive = st.tail;
    if (exclusive ? !instance.AcquireExclusive(db.name) : !instance.AcquireBackup(db.name))
        return run.Failed(exclusive ? Message{3101, msg::ExclusiveAccess()} : Message{927, msg::InRestore(db.name)});
    struct Release {
        Instance& in;
        std::string name;
        bool exclusive;
        ~Release() {
            if (exclusive) in.ReleaseExclusive(name);
            else in.ReleaseBackup(name);
        }
    } release{instance, db.name, exclusive};
    std::string reason;
    std::shared_ptr<DbLog> log = instance.Log(db, &reason);
    if (!log) return run.Failed({3201, msg::CannotOpenDevice(db.files.back().path, 32) + " " + reason});

    Message error;
    if (!run.OpenSink(&error)) return run.Failed(error);
    BackupSink* sink = run.sink.get();
    StreamWriter out(sink);
    out.Write(kBackupMagic, sizeof(kBackupMagic), nullptr);
    out.Flush();

    LogState state = instance.catalog.GetLogState(db.name);
    BackupHeader header;
    header.kind = kKindLog;
    header.backupId = NewId();
    header.databaseGuid = db.guid;
    header.databaseName = db.name;
    header.firstLsn = state.lastLogBackupLsn;
    int fd = -1;
    uint64_t limit = 0;
    if (!log->BeginLogBackup(header.firstLsn, &header.lastLsn, &header.startMs, &fd, &limit, &reason)) {
        out.Cancel();
        sink->Abort();
        return run.Failed({3203, msg::ReadFailed(db.files.back().path, 23) + " " + reason});
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    header.checkpointLsn = header.lastLsn - kLsnStep;
    header.databaseBackupLsn = state.baseLsn;
    header.copyOnly = st.copyOnly;
    header.lastForkGuid = state.forkGuid;
    // A log that begins at or before the point where the database's fork began also holds the
    // end of the fork before it.
    bool spansFork = !state.prevForkGuid.empty() && header.firstLsn <= state.forkLsn;
    header.firstForkGuid = spansFork ? state.prevForkGuid : state.forkGuid;
    header.forkPointLsn = spansFork ? state.forkLsn : 0;
    header.recoveryModel = state.recovery;
    header.userName = run.login.name;
    run.ListFiles(&header);
    for (size_t i = 0; i < db.files.size(); ++i) {
        struct stat fst {};
        if (stat(db.files[i].path.c_str(), &fst) == 0) header.files[i].sizeBytes = static_cast<uint64_t>(fst.st_size);
    }
    std::string encoded = EncodeHeader(header).substr(sizeof(kBackupMagic));
    bool ok = out.Write(encoded.data(), encoded.size(), &error);
    uint64_t pages = 0;
    StoredRecord record;
    uint64_t at = kLogPage;
    while (ok && at < limit) {
        if (!ReadStoredRecord(fd, &at, &record)) {
            ok = false;
            error = {3203, msg::ReadFailed(db.files.back().path, 23) + " A log record does not check out."};
            break;
        }
        if (record.head.lsn < header.firstLsn) continue;
        if (record.head.lsn >= header.lastLsn) break;
        pages += record.head.pageCount;
        ok = out.Write(record.encoded.data(), record.encoded.size(), &error);
    }
    uint8_t end = kRecordEnd;
    if (ok) ok = out.Write(&end, 1, &error);
    if (ok) ok = out.Trailer(&error);
    else out.Cancel();
    // The log is truncated only once the reader has taken the whole stream.
    if (ok) ok = sink->Taken(&error) && sink->Finish(&error);
    if (!ok) {
        sink->Abort();
        return run.Failed(error);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(log->mutex());
        LogState now = instance.catalog.GetLogState(db.name);
        if (!st.copyOnly) {
            now.lastLogBackupLsn = header.lastLsn;
            instance.catalog.PutLogState(db.name, now);
            if (!st.noTruncate) log->Truncate(header.lastLsn);
        }
    }
    if (st.tail) {
        // Every page into the data file, then the database waits for a restore.
        log->Checkpoint(true);
        instance.ForgetLog(db.name);
        log.reset();
        for (const char* suffix : {"-wal", "-shm"}) unlink((db.files.front().path + suffix).c_str());
        LogState now = instance.catalog.GetLogState(db.name);
        now.redoLsn = header.lastLsn;
        now.redoMs = header.startMs;
        instance.catalog.PutLogState(db.name, now);
        instance.catalog.SetState(db.name, "RESTORING");
    }
    run.Record(header, 'L', out.finishMs(), out.bytes());
    Outcome done;
    msg::AddCompletion(&done, "BACKUP LOG", db.name, {{db.files.back().logical, pages}}, st.stats,
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count());
    return done;
}

}  // namespace

bool CreateDatabaseFiles(const std::string& dataPath, const std::string& logPath,
                         const std::string& name, int* osError) {
    int fd = open(dataPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *osError = errno;
        return false;
    }
    close(fd);
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(dataPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db,
                           "PRAGMA page_size=8192; PRAGMA journal_mode=WAL; "
                           "PRAGMA application_id=1364546380; PRAGMA user_version=1;",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!ok) {
        unlink(dataPath.c_str());
        *osError = EACCES;
        return false;
    }
    fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        unlink(dataPath.c_str());
        *osError = err;
        return false;
    }
    close(fd);
    // The log file: its header page, no records yet.
    if (!ResetLogFile(logPath, name, kFirstLsn)) {
        unlink(dataPath.c_str());
        unlink(logPath.c_str());
        *osError = ENOSPC;
        return false;
    }
    return true;
}

}  // namespace quendel::standin
