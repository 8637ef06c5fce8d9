/*
 * Carries out RESTORE DATABASE and RESTORE LOG, plus the header, verify and file-list queries, on
 * backup streams read from a RestoreSource. Every reader goes through StreamReader, which buffers
 * the source and keeps a running SHA-256. Each stream is read in fixed order: ReadHeader, then
 * page-run or log records up to the 'E' record, then ReadTrailer, which checks the digest and
 * requires the stream to end. RunRestore validates the statement, holds exclusive access to the
 * database and dispatches to RestoreFull, RestoreDifferential or RestoreLog. These stage data in
 * spool or temporary files and write database files only after the trailer checks out. Afterwards
 * the catalog's log state is updated and the database is left RESTORING, put in STANDBY, or
 * brought ONLINE on a new recovery fork.
 */
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/DateTime.h"
#include "core/Io.h"
#include "core/Lsn.h"
#include "standins/sqlserver/BackupFormat.h"
#include "standins/sqlserver/Clock.h"
#include "standins/sqlserver/Engines.h"
#include "standins/sqlserver/TsqlTranslate.h"
#include "standins/sqlserver/TxLog.h"

namespace quendel::standin {
namespace {

// Reads the stream from a source, keeping the running SHA-256 of what was consumed.
class StreamReader {
public:
    // The buffer holds 1 << 20 bytes (1 MiB). Take refills it from the source whenever it is
    // drained.
    explicit StreamReader(RestoreSource* source) : source_(source), buffer_(1 << 20) {
    }
    // Exactly n bytes, hashed. False: the stream ended early (truncated()) or the source failed.
    bool Read(void* out, size_t n) { return Take(out, n, true); }
    // ReadUnhashed lets the trailer's stored digest be read without feeding it into the hash it is
    // compared against.
    bool ReadUnhashed(void* out, size_t n) { return Take(out, n, false); }
    // Finalising the hash ends it, so Digest is taken once, right after the last hashed byte.
    void Digest(uint8_t out[32]) { sha_.Final(out); }
    // True when the source has nothing more.
    bool AtEnd() {
        if (pos_ < len_) return false;
        // A source error also makes this false, because failed_ is set by Fill.
        return !Fill() && !failed_;
    }
    // Callers ask only after a Read returned false. At that point no source error means the stream
    // ended early.
    bool truncated() const { return !failed_; }
    const Message& error() const { return error_; }

private:
    // Once the source has returned 0 or an error, ended_ latches and the source is never read
    // again. A successful read restarts pos_ at the start of the new data.
    bool Fill() {
        if (ended_) return false;
        ssize_t r = source_->Read(buffer_.data(), buffer_.size(), &error_);
        if (r < 0) {
            failed_ = true;
            ended_ = true;
            return false;
        }
        if (r == 0) {
            ended_ = true;
            return false;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(r);
        return true;
    }
    bool Take(void* out, size_t n, bool hash) {
        auto* p = static_cast<uint8_t*>(out);
        while (n > 0) {
            // The buffer is refilled only when drained, so one read of n bytes may span several
            // source reads. Bytes copied before the stream ended stay in out and are already
            // hashed.
            if (pos_ == len_ && !Fill()) return false;
            size_t take = std::min(n, len_ - pos_);
            std::memcpy(p, buffer_.data() + pos_, take);
            if (hash) sha_.Update(p, take);
            pos_ += take;
            p += take;
            n -= take;
        }
        return true;
    }
    RestoreSource* source_;
    std::vector<uint8_t> buffer_;
    size_t pos_ = 0, len_ = 0;
    bool ended_ = false, failed_ = false;
    Sha256 sha_;
    Message error_;
};

// Truncated means the stream ended early. Bad means the content is malformed. Failed means a
// source error, whose message the reader keeps in error().
enum class Read { Ok, Truncated, Bad, Failed };

// Classifies a Read that already returned false, by whether the source reported an error.
Read EndOf(StreamReader& in) { return in.truncated() ? Read::Truncated : Read::Failed; }

Read ReadU32(StreamReader& in, uint32_t* v) {
    uint8_t b[4];
    if (!in.Read(b, 4)) return EndOf(in);
    *v = GetU32(b);
    return Read::Ok;
}

// A string is a 32-bit length followed by that many bytes. Lengths above 4096 are rejected as Bad
// before anything is resized.
Read ReadStr(StreamReader& in, std::string* s) {
    uint32_t n;
    Read r = ReadU32(in, &n);
    if (r != Read::Ok) return r;
    if (n > 4096) return Read::Bad;
    s->resize(n);
    if (n && !in.Read(s->data(), n)) return EndOf(in);
    return Read::Ok;
}

// Fields are read in stream order: an 8-byte magic, version, kind, four strings, page size, file
// count, then each file's entry, then six fixed values and four more strings. Each check runs as
// soon as its field is read, so the first bad value ends the read.
Read ReadHeader(StreamReader& in, BackupHeader* h) {
    char magic[8];
    if (!in.Read(magic, 8)) return EndOf(in);
    if (std::memcmp(magic, kBackupMagic, 8) != 0) return Read::Bad;
    uint32_t version, count;
    Read r;
    if ((r = ReadU32(in, &version)) != Read::Ok) return r;
    if (version != kBackupVersion) return Read::Bad;
    if ((r = ReadU32(in, &h->kind)) != Read::Ok) return r;
    if (h->kind > kKindLog) return Read::Bad;
    for (std::string* s : {&h->backupId, &h->baseId, &h->databaseGuid, &h->databaseName})
        if ((r = ReadStr(in, s)) != Read::Ok) return r;
    if ((r = ReadU32(in, &h->pageSize)) != Read::Ok) return r;
    if ((r = ReadU32(in, &count)) != Read::Ok) return r;
    // The backup must use this page size, list between 1 and 64 files, and carry a database GUID.
    if (h->pageSize != kPageSize || count == 0 || count > 64 || h->databaseGuid.empty())
        return Read::Bad;
    for (uint32_t i = 0; i < count; ++i) {
        BackupFileEntry f;
        uint8_t type, size[8];
        if ((r = ReadU32(in, &f.fileId)) != Read::Ok) return r;
        if (!in.Read(&type, 1)) return EndOf(in);
        f.type = static_cast<char>(type);
        // Each file entry is its id, one type byte ('D' for data or 'L' for log), logical and
        // physical names, and a 64-bit size in bytes.
        if (f.type != 'D' && f.type != 'L') return Read::Bad;
        if ((r = ReadStr(in, &f.logicalName)) != Read::Ok) return r;
        if ((r = ReadStr(in, &f.physicalName)) != Read::Ok) return r;
        if (!in.Read(size, 8)) return EndOf(in);
        f.sizeBytes = GetU64(size);
        // File sizes are capped at 2^44 bytes, and every file needs a logical name.
        if (f.sizeBytes > (1ULL << 44) || f.logicalName.empty()) return Read::Bad;
        h->files.push_back(f);
    }
    // The first listed file must be a data file. count > 0 above guarantees front() exists.
    if (h->files.front().type != 'D') return Read::Bad;
    // The 49 bytes are five 64-bit LSNs, the 64-bit start time in milliseconds, and one copy-only
    // byte.
    uint8_t v[6 * 8 + 1];
    if (!in.Read(v, sizeof(v))) return EndOf(in);
    h->firstLsn = GetU64(v);
    h->lastLsn = GetU64(v + 8);
    h->checkpointLsn = GetU64(v + 16);
    h->databaseBackupLsn = GetU64(v + 24);
    h->forkPointLsn = GetU64(v + 32);
    h->startMs = static_cast<int64_t>(GetU64(v + 40));
    h->copyOnly = v[48] != 0;
    for (std::string* s : {&h->firstForkGuid, &h->lastForkGuid, &h->recoveryModel, &h->userName})
        if ((r = ReadStr(in, s)) != Read::Ok) return r;
    // A log backup must cover a non-empty LSN range, from firstLsn up to but not including
    // lastLsn.
    if (h->kind == kKindLog && h->lastLsn <= h->firstLsn) return Read::Bad;
    return Read::Ok;
}

// A run of bytes to be written starting at page firstPage of file fileIndex, where fileIndex
// indexes the header's file list.
struct PageRun {
    uint32_t fileIndex = 0;
    uint64_t firstPage = 0;
    uint32_t bytes = 0;
};

// Reads the next record: true with a run, or true with *end at the 'E' record.
Read ReadRecord(StreamReader& in, const BackupHeader& h, PageRun* run, bool* end) {
    uint8_t kind;
    if (!in.Read(&kind, 1)) return EndOf(in);
    if (kind == kRecordEnd) {
        *end = true;
        return Read::Ok;
    }
    if (kind != kRecordPages) return Read::Bad;
    // After the kind byte come a 4-byte file index, an 8-byte first page and a 4-byte byte count.
    uint8_t rest[kRecordHeaderSize - 1];
    if (!in.Read(rest, sizeof(rest))) return EndOf(in);
    run->fileIndex = GetU32(rest);
    run->firstPage = GetU64(rest + 4);
    run->bytes = GetU32(rest + 12);
    *end = false;
    if (run->fileIndex >= h.files.size() || run->bytes == 0 || run->bytes > kMaxRunBytes ||
        run->firstPage > (1ULL << 40))
        return Read::Bad;
    uint64_t size = h.files[run->fileIndex].sizeBytes;
    uint64_t offset = run->firstPage * kPageSize;
    // A run must lie inside its file's declared size. Only a run that ends exactly at the file's
    // size may end on a partial page. For a file 2.5 pages long, a half-page run at page 2 passes;
    // a half-page run at page 0 is Bad.
    if (offset + run->bytes > size) return Read::Bad;
    if (run->bytes % kPageSize != 0 && offset + run->bytes != size) return Read::Bad;
    return Read::Ok;
}

// After the 'E' record: the trailer must match and nothing may follow it. *finishMs: when the
// backup ended.
Read ReadTrailer(StreamReader& in, std::string* problem, int64_t* finishMs = nullptr) {
    // The trailer's first 16 bytes (an 8-byte magic and the 8-byte finish time) are hashed before
    // the digest is taken. The stored digest comes next and is read unhashed. So the digest covers
    // everything from the header's magic through the finish time. *finishMs is set even when the
    // check then fails.
    uint8_t digest[32], trailer[kTrailerSize];
    if (!in.Read(trailer, 16)) return EndOf(in);
    in.Digest(digest);
    if (!in.ReadUnhashed(trailer + 16, 32)) return EndOf(in);
    if (finishMs) *finishMs = static_cast<int64_t>(GetU64(trailer + 8));
    if (std::memcmp(trailer, kTrailerMagic, 8) != 0 || std::memcmp(trailer + 16, digest, 32) != 0) {
        *problem = "The backup stream's SHA-256 does not match its content: the data was changed.";
        return Read::Bad;
    }
    // The stream is required to end only after its digest has matched.
    if (!in.AtEnd()) {
        *problem = "Data follows the end of the backup stream.";
        return Read::Bad;
    }
    return Read::Ok;
}

// Adds the given messages in order, followed by 3013 naming the statement that was terminated.
Outcome FailWith(std::vector<Message> messages, const char* statement = "RESTORE DATABASE") {
    Outcome o;
    for (const auto& m : messages) o.Add(m.number, m.text);
    o.Add(3013, msg::Terminating(statement));
    return o;
}

// The failure of reading the stream, with what failed.
Outcome StreamFailure(Read r, StreamReader& in, const std::string& device,
                      const std::string& problem, const char* statement = "RESTORE DATABASE") {
    // A source error reports the source's own message. Truncation reports 3203 with code 38.
    // Anything else reports 3241 with the given problem, or a generic text when the problem is
    // empty.
    if (r == Read::Failed) return FailWith({in.error()}, statement);
    if (r == Read::Truncated)
        return FailWith({{3203, msg::ReadFailed(device, 38)},
                         {0, "The backup stream ended before its end mark: it was cut short."}},
                        statement);
    return FailWith({{3241, msg::BadMediaFamily(device)},
                     {0, problem.empty() ? "The backup stream is not well formed." : problem}},
                    statement);
}

// SQLite's side files of a data file: a stale one would be applied to the restored data.
void RemoveSideFiles(const std::string& path) {
    // Each unlink result is ignored, so side files that do not exist are no failure.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

// One file being restored. path is its final normalised location and temp the staging file beside
// it; fd is open on temp. written totals the run bytes received for it. pageMap holds 16 bytes per
// page.
struct Target {
    std::string path;
    std::string temp;
    int fd = -1;
    uint64_t written = 0;
    uint64_t unsynced = 0;  // bytes written since write-back was last started
    std::string pageMap;
};

// The 8 MiB threshold of unsynced bytes after which write-back of a staging file is started.
constexpr uint64_t kWriteBehindBytes = 8u << 20;

// Closes and removes every staging file still recorded. An empty temp marks a file already renamed
// into place, or one this restore did not create, and it is left alone.
void DropTemps(std::vector<Target>& targets) {
    for (auto& t : targets) {
        if (t.fd >= 0) close(t.fd);
        t.fd = -1;
        if (!t.temp.empty()) unlink(t.temp.c_str());
        t.temp.clear();
    }
}

// A differential needs the database in RESTORING or STANDBY, with restoreBase equal to the
// backup's baseId, the same GUID, and the same file ids in the same order. Runs are staged in a
// spool and written to the files only after the trailer checks out. Each file is then truncated to
// its size in the backup and fsynced. *pages receives the count of changed pages per file.
Outcome RestoreDifferential(Instance& instance, const Statement& st, StreamReader& in,
                            const BackupHeader& header, std::vector<uint64_t>* pages) {
    auto db = instance.catalog.Find(st.database);
    if (!db || (db->state != "RESTORING" && db->state != "STANDBY"))
        return FailWith({{3117, msg::NothingToRollForward()}});
    if (db->restoreBase != header.baseId || db->guid != header.databaseGuid ||
        db->files.size() != header.files.size())
        return FailWith({{3136, msg::WrongDifferentialBase()}});
    for (size_t i = 0; i < header.files.size(); ++i)
        if (static_cast<uint32_t>(db->files[i].fileId) != header.files[i].fileId)
            return FailWith({{3136, msg::WrongDifferentialBase()}});

    // Changed pages go to an anonymous spool first; the database files are touched only after
    // the stream checked out.
    std::string spoolTemplate = instance.catalog.dataDir() + "/.spool-XXXXXX";
    // The spool is unlinked right after creation, so it has no name and disappears when Closer
    // closes it on any return.
    int spool = mkstemp(spoolTemplate.data());
    if (spool < 0) return FailWith({{3203, msg::ReadFailed(st.deviceName, msg::WindowsError(errno))}});
    unlink(spoolTemplate.c_str());
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{spool};

    std::vector<PageRun> runs;
    std::vector<uint8_t> data(kMaxRunBytes);
    uint64_t spoolSize = 0;
    for (;;) {
        PageRun run;
        bool end = false;
        Read r = ReadRecord(in, header, &run, &end);
        if (r != Read::Ok) return StreamFailure(r, in, st.deviceName, "");
        if (end) break;
        if (!in.Read(data.data(), run.bytes)) return StreamFailure(EndOf(in), in, st.deviceName, "");
        if (!WriteAllAt(spool, data.data(), run.bytes, spoolSize))
            return FailWith({{3203, msg::ReadFailed(st.deviceName, msg::WindowsError(errno))}});
        spoolSize += run.bytes;
        if (run.fileIndex < pages->size())
            (*pages)[run.fileIndex] += (run.bytes + kPageSize - 1) / kPageSize;
        runs.push_back(run);
    }
    std::string problem;
    Read r = ReadTrailer(in, &problem);
    if (r != Read::Ok) return StreamFailure(r, in, st.deviceName, problem);

    // Apply. The database stays RESTORING until every page is in place.
    std::vector<int> fds;
    for (const auto& f : db->files) {
        int fd = open(f.path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            for (int x : fds) close(x);
            return FailWith({{3156, msg::CannotRestoreTo(f.logical, f.path)},
                             {5123, msg::CreateFileError(msg::WindowsError(err), f.path)}});
        }
        fds.push_back(fd);
    }
    uint64_t spoolOffset = 0;
    bool ok = true;
    // Once a step fails, ok stays false and the remaining runs are skipped, but every descriptor
    // is still closed below.
    for (const auto& run : runs) {
        ok = ok && ReadExactlyAt(spool, data.data(), run.bytes, spoolOffset) &&
             WriteAllAt(fds[run.fileIndex], data.data(), run.bytes, run.firstPage * kPageSize);
        spoolOffset += run.bytes;
    }
    // fds follow db->files order, which matches header.files because the file ids were compared
    // above. So sizeBytes of entry i belongs to fds[i].
    for (size_t i = 0; i < fds.size(); ++i) {
        ok = ok && ftruncate(fds[i], static_cast<off_t>(header.files[i].sizeBytes)) == 0 &&
             fsync(fds[i]) == 0;
        close(fds[i]);
    }
    if (!ok)
        return FailWith({{3203, msg::ReadFailed(st.deviceName, msg::WindowsError(errno))}});
    return Outcome{};
}

Outcome RestoreFull(Instance& instance, const Statement& st, StreamReader& in,
                    const BackupHeader& header, msg::StatsSteps& steps) {
    auto existing = instance.catalog.Find(st.database);
    // A backup of a different database (another GUID) may replace an existing one only with
    // REPLACE.
    if (existing && existing->guid != header.databaseGuid && !st.replace)
        return FailWith({{3154, msg::OtherDatabase(existing->name)}});

    // Where each file goes.
    std::vector<Message> problems;
    // Every MOVE must name a logical file of the backup, compared case-insensitively. All unknown
    // names are reported together with 3119.
    for (const auto& m : st.moves) {
        bool found = false;
        for (const auto& f : header.files)
            if (strcasecmp(f.logicalName.c_str(), m.logicalName.c_str()) == 0) found = true;
        if (!found) problems.push_back({3234, msg::NotPartOfDatabase(m.logicalName, header.databaseName)});
    }
    if (!problems.empty()) {
        problems.push_back({3119, msg::PlanningProblems()});
        return FailWith(problems);
    }
    std::string name = existing ? existing->name : st.database;
    std::vector<Target> targets(header.files.size());
    std::vector<std::string> paths;
    // A file's target is its recorded physical name, or the path of the last MOVE naming it,
    // normalised. Problems are collected for every file, so one failure reports all conflicts at
    // once.
    for (size_t i = 0; i < header.files.size(); ++i) {
        const auto& f = header.files[i];
        std::string path = f.physicalName;
        for (const auto& m : st.moves)
            if (strcasecmp(f.logicalName.c_str(), m.logicalName.c_str()) == 0) path = m.path;
        path = instance.catalog.NormalPath(path);
        // Two backup files resolving to the same path give 3176, naming both files and their ids.
        for (size_t j = 0; j < i; ++j)
            if (targets[j].path == path)
                problems.push_back({3176, msg::FileClaimedTwice(path, header.files[j].logicalName,
                                                                static_cast<int>(header.files[j].fileId),
                                                                f.logicalName, static_cast<int>(f.fileId))});
        targets[i].path = path;
        paths.push_back(path);
        // A non-empty owner from the catalog blocks the path with 1834 and 3156.
        std::string owner = instance.catalog.FileOwner(path, name);
        if (!owner.empty()) {
            problems.push_back({1834, msg::FileInUse(path, owner)});
            problems.push_back({3156, msg::CannotRestoreTo(f.logicalName, path)});
            continue;
        }
        struct stat st2 {};
        std::string dir = std::filesystem::path(path).parent_path().string();
        if (stat(dir.c_str(), &st2) != 0 || !S_ISDIR(st2.st_mode)) {
            problems.push_back({5133, msg::DirectoryLookup(path, 3)});
            problems.push_back({3156, msg::CannotRestoreTo(f.logicalName, path)});
            continue;
        }
        // Files the database being replaced already uses may be overwritten. Any other existing
        // path needs REPLACE. lstat is used, so a dangling symlink also counts as existing.
        bool ownFile = false;
        if (existing)
            for (const auto& ef : existing->files)
                if (instance.catalog.NormalPath(ef.path) == path) ownFile = true;
        if (!ownFile && !st.replace && lstat(path.c_str(), &st2) == 0) {
            problems.push_back({3142, msg::WouldOverwrite(path, name)});
            continue;
        }
    }
    // Paths are claimed in the instance only when planning found no problem. If another name
    // already holds them, every file is reported as in use by it.
    if (problems.empty()) {
        std::string other = instance.ClaimPaths(name, paths);
        if (!other.empty()) {
            for (size_t i = 0; i < targets.size(); ++i) {
                problems.push_back({1834, msg::FileInUse(targets[i].path, other)});
                problems.push_back({3156, msg::CannotRestoreTo(header.files[i].logicalName, targets[i].path)});
            }
        }
    }
    if (!problems.empty()) {
        problems.push_back({3119, msg::PlanningProblems()});
        return FailWith(problems);
    }
    struct Unclaim {
        Instance& in;
        std::vector<std::string>& paths;
        ~Unclaim() { in.ReleasePaths(paths); }
    } unclaim{instance, paths};

    // New content goes to temporary files beside the targets. They are listed in the catalog
    // while they may exist; by the end of this function each is renamed or removed.
    std::string tag = header.backupId.substr(0, 12);
    struct Scratch {
        Catalog& catalog;
        std::vector<std::string> paths;
        ~Scratch() {
            for (const auto& p : paths) catalog.DropScratch(p);
        }
    } scratch{instance.catalog, {}};
    for (size_t i = 0; i < targets.size(); ++i) {
        auto& t = targets[i];
        t.temp = t.path + ".restoring-" + tag;
        scratch.paths.push_back(t.temp);
        instance.catalog.AddScratch(t.temp);
        // A leftover temp of the same name is removed first so the exclusive create can succeed.
        unlink(t.temp.c_str());
        t.fd = open(t.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (t.fd < 0) {
            int err = errno;
            // The temp name is cleared because this file was not created here, so DropTemps must
            // not unlink whatever holds that name.
            t.temp.clear();
            DropTemps(targets);
            return FailWith({{5123, msg::CreateFileError(msg::WindowsError(err), t.path)},
                             {3156, msg::CannotRestoreTo(header.files[i].logicalName, t.path)}});
        }
        // One 16-byte slot per page, rounded up: a file 2.5 pages long gets 3 slots, 48 bytes.
        uint64_t pages = (header.files[i].sizeBytes + kPageSize - 1) / kPageSize;
        t.pageMap.assign(pages * 16, '\0');
    }
    std::vector<uint8_t> data(kMaxRunBytes);
    for (;;) {
        PageRun run;
        bool end = false;
        Read r = ReadRecord(in, header, &run, &end);
        if (r != Read::Ok) {
            DropTemps(targets);
            return StreamFailure(r, in, st.deviceName, "");
        }
        if (end) break;
        if (!in.Read(data.data(), run.bytes)) {
            Read rr = EndOf(in);
            DropTemps(targets);
            return StreamFailure(rr, in, st.deviceName, "");
        }
        // fileIndex was checked by ReadRecord against header.files, which targets mirrors index
        // for index.
        Target& t = targets[run.fileIndex];
        steps.Advance(run.bytes);
        if (!WriteAllAt(t.fd, data.data(), run.bytes, run.firstPage * kPageSize)) {
            int err = errno;
            DropTemps(targets);
            return FailWith({{3203, msg::ReadFailed(st.deviceName, msg::WindowsError(err))},
                             {0, "Cannot write " + t.path + ": " + std::strerror(err)}});
        }
        // Start writing back as the data comes, so the final fsync has little left to do.
        t.unsynced += run.bytes;
        if (t.unsynced >= kWriteBehindBytes) {
            // Offset 0 and length 0 cover the whole file, and only starting write-back does not
            // wait for it to finish.
            sync_file_range(t.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            t.unsynced = 0;
        }
        // Each page of the run is hashed into its own slot, and a final partial page is hashed at
        // its real length. For a run of 1.5 pages, off 0 hashes a full page and off kPageSize
        // hashes half a page.
        for (uint32_t off = 0; off < run.bytes; off += kPageSize) {
            uint64_t page = run.firstPage + off / kPageSize;
            HashPage(data.data() + off, std::min<uint32_t>(kPageSize, run.bytes - off),
                     reinterpret_cast<uint8_t*>(t.pageMap.data()) + page * 16);
        }
        t.written += run.bytes;
    }
    std::string problem;
    Read r = ReadTrailer(in, &problem);
    // written counts every run's bytes for its file. After a good trailer, each file's total must
    // equal its declared size.
    for (size_t i = 0; r == Read::Ok && i < targets.size(); ++i)
        if (targets[i].written != header.files[i].sizeBytes) {
            r = Read::Bad;
            problem = "The backup stream does not hold every page of " + header.files[i].logicalName + ".";
        }
    if (r != Read::Ok) {
        DropTemps(targets);
        return StreamFailure(r, in, st.deviceName, problem);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        auto& t = targets[i];
        // Each staging file is cut to its declared size and made durable before any rename
        // replaces a live file.
        if (ftruncate(t.fd, static_cast<off_t>(header.files[i].sizeBytes)) != 0 || fsync(t.fd) != 0) {
            int err = errno;
            DropTemps(targets);
            return FailWith({{3203, msg::ReadFailed(st.deviceName, msg::WindowsError(err))}});
        }
        close(t.fd);
        t.fd = -1;
    }

    // The stream checked out: the new files take the place of the old ones.
    instance.ForgetLog(name);
    for (auto& t : targets) {
        RemoveSideFiles(t.path);
        // If a rename fails, files already renamed have empty temp names and stay in place. The
        // rest are removed by DropTemps.
        if (rename(t.temp.c_str(), t.path.c_str()) != 0) {
            int err = errno;
            DropTemps(targets);
            return FailWith({{5123, msg::CreateFileError(msg::WindowsError(err), t.path)}});
        }
        t.temp.clear();
    }
    // Files of the replaced database that no target reuses are deleted, along with their side
    // files.
    if (existing) {
        for (const auto& ef : existing->files) {
            std::string p = instance.catalog.NormalPath(ef.path);
            bool reused = false;
            for (const auto& t : targets) reused = reused || t.path == p;
            if (!reused) {
                unlink(p.c_str());
                RemoveSideFiles(p);
            }
        }
    }
    DbInfo info;
    info.name = name;
    info.state = "RESTORING";  // RunRestore brings it online
    info.guid = header.databaseGuid;
    info.created = FormatDateTime(Now());
    // Both bases are set to this backup's id, so a differential taken from it passes the
    // restoreBase check in RestoreDifferential.
    info.diffBase = header.backupId;
    info.restoreBase = header.backupId;
    std::vector<std::string> maps;
    for (size_t i = 0; i < targets.size(); ++i) {
        DbFile f;
        f.fileId = static_cast<int>(header.files[i].fileId);
        f.logical = header.files[i].logicalName;
        f.path = targets[i].path;
        f.type = header.files[i].type;
        info.files.push_back(f);
        maps.push_back(targets[i].pageMap);
    }
    std::string error;
    // The page maps go in the same file order as info.files.
    if (!instance.catalog.PutRestored(&info, maps, &error))
        return FailWith({{0, "The catalog could not record the restore: " + error}});
    return Outcome{};
}

// A log record of a stream: its head, then its pages (read by the caller).
Read ReadLogHead(StreamReader& in, LogRecordHead* head) {
    // The fixed part is an 8-byte LSN, an 8-byte commit time in milliseconds, the database size in
    // pages, and the number of page entries. The mark name and description follow.
    uint8_t fixed[8 + 8 + 4 + 4];
    if (!in.Read(fixed, sizeof(fixed))) return EndOf(in);
    head->lsn = GetU64(fixed);
    head->commitMs = static_cast<int64_t>(GetU64(fixed + 8));
    head->dbPages = GetU32(fixed + 16);
    head->pageCount = GetU32(fixed + 20);
    Read r;
    if ((r = ReadStr(in, &head->markName)) != Read::Ok) return r;
    if ((r = ReadStr(in, &head->markDescription)) != Read::Ok) return r;
    if (head->pageCount > (1u << 28) || head->dbPages > (1u << 31)) return Read::Bad;
    return Read::Ok;
}

// Reads the content and trailer of any stream, checking it: pages per file (data backups) or
// the log records' heads (log backups).
Read ScanContent(StreamReader& in, const BackupHeader& h, std::vector<LogRecordHead>* records,
                 int64_t* finishMs, std::string* problem) {
    std::vector<uint8_t> data(kMaxRunBytes);
    uint64_t lastLsn = 0;
    for (;;) {
        if (h.kind == kKindLog) {
            uint8_t kind;
            if (!in.Read(&kind, 1)) return EndOf(in);
            if (kind == kRecordEnd) break;
            if (kind != kRecordLog) return Read::Bad;
            LogRecordHead head;
            Read r = ReadLogHead(in, &head);
            if (r != Read::Ok) return r;
            if (head.lsn < h.firstLsn || head.lsn >= h.lastLsn || head.lsn <= lastLsn) return Read::Bad;
            lastLsn = head.lsn;
            for (uint32_t i = 0; i < head.pageCount; ++i)
                if (!in.Read(data.data(), kLogPageEntry)) return EndOf(in);
            if (records) records->push_back(head);
            continue;
        }
        PageRun run;
        bool end = false;
        Read r = ReadRecord(in, h, &run, &end);
        if (r != Read::Ok) return r;
        if (end) break;
        if (!in.Read(data.data(), run.bytes)) return EndOf(in);
    }
    return ReadTrailer(in, problem, finishMs);
}

// The parsed stop clause of a RESTORE.
struct StopTarget {
    Statement::StopKind kind = Statement::NoStop;
    int64_t ms = 0;       // STOPAT
    std::string mark;     // STOPATMARK / STOPBEFOREMARK by name
    uint64_t lsn = 0;     // ... = 'lsn:N'
    bool byLsn = false;
    int64_t afterMs = 0;  // ... AFTER 'time'
};

// kind is set before anything else can fail, so a caller can choose its error number on a false
// return. STOPAT needs a parsable time. For the mark kinds, an AFTER time is parsed first. A value
// starting with "lsn:" (any case, and longer than four characters) must parse to a non-empty LSN
// with a zero high part. Any other value is taken as a mark name.
bool ParseStop(const Statement& st, StopTarget* t) {
    t->kind = st.stopKind;
    if (st.stopKind == Statement::NoStop) return true;
    if (st.stopKind == Statement::StopAt) return ParseMs(st.stopValue, &t->ms);
    if (!st.stopAfter.empty() && !ParseMs(st.stopAfter, &t->afterMs)) return false;
    if (st.stopValue.size() > 4 && strncasecmp(st.stopValue.c_str(), "lsn:", 4) == 0) {
        auto lsn = Lsn::Parse(st.stopValue.substr(4));
        if (!lsn || lsn->Empty() || lsn->High() != 0) return false;
        t->lsn = lsn->Low();
        t->byLsn = true;
        return true;
    }
    t->mark = st.stopValue;
    return true;
}

// Brings a restored database online on a new recovery fork: its log starts anew where the
// restore stopped.
void BringOnline(Instance& instance, const DbInfo& db) {
    // The new fork starts at redoLsn, and both forkLsn and nextLsn restart there. Under SIMPLE
    // recovery the last log backup LSN becomes 0. Log files are reset to start at redoLsn, and the
    // state is stored before the database goes ONLINE.
    LogState state = instance.catalog.GetLogState(db.name);
    state.prevForkGuid = state.forkGuid;
    state.forkGuid = NewGuid();
    state.forkLsn = state.redoLsn;
    state.nextLsn = state.redoLsn;
    state.lastLogBackupLsn = state.recovery == "SIMPLE" ? 0 : state.redoLsn;
    for (const auto& f : db.files) {
        if (f.type == 'L') ResetLogFile(f.path, db.name, state.redoLsn);
        if (f.type == 'D') RemoveSideFiles(f.path);
    }
    instance.catalog.PutLogState(db.name, state);
    instance.catalog.SetState(db.name, "ONLINE");
}

// RESTORE ... WITH STANDBY: readable until the next restore. The undo file holds nothing to
// undo (only committed transactions are ever applied) but is made where SQL Server makes it.
Outcome EnterStandby(Instance& instance, const DbInfo& db, const std::string& file, const char* statement) {
    std::string path = instance.catalog.NormalPath(file);
    // An existing file at the path is truncated. The file receives only a marker line and the
    // database name.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return FailWith({{3201, msg::CannotOpenDevice(path, msg::WindowsError(errno))}}, statement);
    std::string text = "QSQLUNDO\n" + db.name + "\n";
    bool ok = WriteAll(fd, text.data(), text.size());
    close(fd);
    if (!ok) return FailWith({{3202, msg::WriteFailed(path, msg::WindowsError(errno))}}, statement);
    instance.catalog.SetState(db.name, "STANDBY");
    return Outcome{};
}

// After a full or differential backup was restored: where the database now stands.
void RecordDataRestore(Instance& instance, const std::string& name, const BackupHeader& header) {
    // The recovery model and last fork come from the backup when it carries them. The redo point
    // becomes the backup's lastLsn and start time. A full backup also sets baseLsn and clears the
    // fork history; a differential keeps both.
    LogState state = instance.catalog.GetLogState(name);
    state.recovery = header.recoveryModel.empty() ? state.recovery : header.recoveryModel;
    state.redoLsn = header.lastLsn;
    state.redoMs = header.startMs;
    state.forkGuid = header.lastForkGuid.empty() ? state.forkGuid : header.lastForkGuid;
    if (header.kind == kKindFull) {
        state.baseLsn = header.checkpointLsn;
        state.prevForkGuid.clear();
        state.forkLsn = 0;
    }
    state.lastLogBackupLsn = 0;
    state.nextLsn = header.lastLsn;
    instance.catalog.PutLogState(name, state);
}

Outcome RestoreLog(Instance& instance, const Statement& st, StreamReader& in, const BackupHeader& header,
                   const StopTarget& stop, uint64_t* pagesApplied, std::vector<Message>* infos) {
    const char* statement = "RESTORE LOG";
    auto db = instance.catalog.Find(st.database);
    if (!db || (db->state != "RESTORING" && db->state != "STANDBY"))
        return FailWith({{3117, msg::NothingToRollForward()}}, statement);
    if (db->guid != header.databaseGuid) return FailWith({{3154, msg::OtherDatabase(db->name)}}, statement);
    LogState state = instance.catalog.GetLogState(db->name);
    uint64_t redo = state.redoLsn;
    // The log must begin at or before the redo point and end after it. With redo 500, a log
    // covering 400..900 applies, 600..900 fails with 4305, and 300..500 fails with 4326.
    if (header.firstLsn > redo)
        return FailWith({{4305, msg::LogTooRecent(std::to_string(header.firstLsn), std::to_string(redo))}}, statement);
    if (header.lastLsn <= redo)
        return FailWith({{4326, msg::LogTooEarly(std::to_string(header.lastLsn), std::to_string(redo))}}, statement);
    // The recovery path: the log's fork at the database's point must be the database's.
    bool spans = header.firstForkGuid != header.lastForkGuid;
    // When the log crosses a fork, a redo point at or before the fork point must be on the first
    // fork, and a later one on the last. With fork point 700 and redo 650, the database's fork
    // must equal firstForkGuid. A database sitting exactly at the fork point and already on the
    // new fork is also accepted.
    const std::string& forkAtRedo =
        spans && redo <= header.forkPointLsn ? header.firstForkGuid : header.lastForkGuid;
    bool onPath = forkAtRedo == state.forkGuid ||
                  (spans && redo == header.forkPointLsn && state.forkGuid == header.lastForkGuid);
    if (!onPath) return FailWith({{4330, msg::InconsistentRecoveryPath()}}, statement);
    // A STOPAT time earlier than where the database stands fails with 4335, and an 'lsn:N' below
    // the redo point fails with 4338.
    if (stop.kind == Statement::StopAt && stop.ms < state.redoMs)
        return FailWith({{4335, msg::StopAtTooEarly()}}, statement);
    if (stop.byLsn && stop.lsn < redo) return FailWith({{4338, msg::StopAtBeforeBackup()}}, statement);

    // The records go to an anonymous spool first; the data file is touched only after the
    // stream checked out.
    std::string spoolTemplate = instance.catalog.dataDir() + "/.spool-XXXXXX";
    int spool = mkstemp(spoolTemplate.data());
    if (spool < 0) return FailWith({{3203, msg::ReadFailed(st.deviceName, msg::WindowsError(errno))}}, statement);
    unlink(spoolTemplate.c_str());
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{spool};
    struct Spooled {
        LogRecordHead head;
        // offset is where this record's page entries begin in the spool.
        uint64_t offset;
    };
    std::vector<Spooled> records;
    std::vector<uint8_t> page(kLogPageEntry);
    uint64_t spoolSize = 0, lastLsn = 0;
    for (;;) {
        uint8_t kind;
        if (!in.Read(&kind, 1)) return StreamFailure(EndOf(in), in, st.deviceName, "", statement);
        if (kind == kRecordEnd) break;
        if (kind != kRecordLog) return StreamFailure(Read::Bad, in, st.deviceName, "", statement);
        Spooled rec;
        Read r = ReadLogHead(in, &rec.head);
        if (r == Read::Ok && (rec.head.lsn < header.firstLsn || rec.head.lsn >= header.lastLsn || rec.head.lsn <= lastLsn))
            r = Read::Bad;
        if (r != Read::Ok) return StreamFailure(r, in, st.deviceName, "", statement);
        lastLsn = rec.head.lsn;
        rec.offset = spoolSize;
        for (uint32_t i = 0; i < rec.head.pageCount; ++i) {
            if (!in.Read(page.data(), page.size())) return StreamFailure(EndOf(in), in, st.deviceName, "", statement);
            // Each page entry starts with a 32-bit page number, which must lie between 1 and the
            // record's dbPages. The page bytes follow it.
            uint32_t number = GetU32(page.data());
            if (number == 0 || number > rec.head.dbPages)
                return StreamFailure(Read::Bad, in, st.deviceName, "", statement);
            // Records below the redo point are still read, so the digest covers them, but they are
            // neither spooled nor kept.
            if (rec.head.lsn >= redo) {
                if (!WriteAllAt(spool, page.data(), page.size(), static_cast<off_t>(spoolSize)))
                    return FailWith({{3203, msg::ReadFailed(st.deviceName, msg::WindowsError(errno))}}, statement);
                spoolSize += page.size();
            }
        }
        if (rec.head.lsn >= redo) records.push_back(rec);
    }
    std::string problem;
    Read r = ReadTrailer(in, &problem);
    if (r != Read::Ok) return StreamFailure(r, in, st.deviceName, problem, statement);

    // Where to stop: after the last record at or before the target (STOPAT, STOPATMARK), or
    // before the marked one (STOPBEFOREMARK).
    size_t apply = records.size();
    bool reached = false;
    // Records committed at or before the STOPAT time are applied. The stop counts as reached only
    // when its time precedes this log's start time. A later time applies the whole log and gives
    // 4322 below.
    if (stop.kind == Statement::StopAt) {
        apply = 0;
        while (apply < records.size() && records[apply].head.commitMs <= stop.ms) ++apply;
        reached = stop.ms < header.startMs;
    } else if (stop.byLsn) {
        // 'lsn:N': up to and including N (STOPATMARK) or before it (STOPBEFOREMARK).
        bool include = stop.kind == Statement::StopAtMark;
        apply = 0;
        while (apply < records.size() &&
               (records[apply].head.lsn < stop.lsn || (include && records[apply].head.lsn == stop.lsn)))
            ++apply;
        // An 'lsn:N' target is reached when N lies below this log's lastLsn.
        reached = stop.lsn < header.lastLsn;
    } else if (stop.kind != Statement::NoStop) {
        // The first record whose mark matches and whose commit is not before the AFTER time sets
        // the stop: STOPATMARK applies it, STOPBEFOREMARK stops just before it. With no match,
        // every record applies and the stop is not reached.
        for (size_t i = 0; i < records.size() && !reached; ++i) {
            if (records[i].head.markName != stop.mark || records[i].head.commitMs < stop.afterMs) continue;
            apply = i + (stop.kind == Statement::StopAtMark ? 1 : 0);
            reached = true;
        }
    }

    instance.ForgetLog(db->name);
    std::string dataPath;
    // Records are applied to the first data file, after its side files are removed.
    for (const auto& f : db->files)
        if (f.type == 'D' && dataPath.empty()) dataPath = f.path;
    RemoveSideFiles(dataPath);
    int fd = open(dataPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return FailWith({{5123, msg::CreateFileError(msg::WindowsError(errno), dataPath)}}, statement);
    bool ok = true;
    // Each page entry is written at (number - 1) * kLogPage, so page 3 lands at offset 2 *
    // kLogPage. After each record the file is cut to that record's dbPages, so the file follows
    // the database size record by record.
    for (size_t i = 0; ok && i < apply; ++i) {
        const auto& rec = records[i];
        for (uint32_t k = 0; ok && k < rec.head.pageCount; ++k) {
            ok = ReadExactlyAt(spool, page.data(), page.size(), static_cast<off_t>(rec.offset + uint64_t(k) * page.size()));
            uint32_t number = GetU32(page.data());
            ok = ok && WriteAllAt(fd, page.data() + 4, kLogPage, static_cast<off_t>(uint64_t(number - 1) * kLogPage));
        }
        ok = ok && ftruncate(fd, static_cast<off_t>(uint64_t(rec.head.dbPages) * kLogPage)) == 0;
        *pagesApplied += rec.head.pageCount;
    }
    ok = ok && fsync(fd) == 0;
    // errno is saved before close so the reported error is the failing step's.
    int err = errno;
    close(fd);
    if (!ok) return FailWith({{3203, msg::ReadFailed(st.deviceName, msg::WindowsError(err))}}, statement);

    if (reached) {
        // Stopped inside this log: the database stands just after the last record applied.
        state.redoLsn = apply > 0 ? records[apply - 1].head.lsn + 1 : redo;
        state.redoMs = apply > 0 ? records[apply - 1].head.commitMs : state.redoMs;
        if (!spans || state.redoLsn > header.forkPointLsn) state.forkGuid = header.lastForkGuid;
    } else {
        state.redoLsn = header.lastLsn;
        state.redoMs = header.startMs;
        state.forkGuid = header.lastForkGuid;
        // When a stop was requested but not reached, the whole log applies and an informational
        // 4322 or 4329 (severity 10) is returned.
        if (stop.kind != Statement::NoStop)
            infos->push_back({stop.kind == Statement::StopAt ? 4322 : 4329,
                              stop.kind == Statement::StopAt ? msg::StopPointNotReached() : msg::MarkNotReached(), 10});
    }
    instance.catalog.PutLogState(db->name, state);
    // Recovery runs only when no stop was requested or the stop was reached. Otherwise the
    // database stays in RESTORING or STANDBY for the next log.
    bool recover = st.recovery && (stop.kind == Statement::NoStop || reached);
    if (recover) {
        BringOnline(instance, *db);
    } else if (!st.standby.empty()) {
        Outcome standby = EnterStandby(instance, *db, st.standby, statement);
        if (!standby.ok) return standby;
    } else {
        instance.catalog.SetState(db->name, "RESTORING");
    }
    return Outcome{};
}

}  // namespace

Outcome RunRestore(Instance& instance, const Statement& st, const Login& login,
                   const msg::StatsSteps::Say& progress) {
    const char* statement = st.log ? "RESTORE LOG" : "RESTORE DATABASE";
    // Cheap checks come first: name length, tempdb, master and sysadmin, then the stop clause.
    // Exclusive access is taken last, so a rejected statement never holds it.
    if (st.database.size() > 128) return FailWith({{103, msg::IdentifierTooLong(st.database)}}, statement);
    if (strcasecmp(st.database.c_str(), "tempdb") == 0) return FailWith({{3147, msg::TempdbNoBackup()}}, statement);
    if (strcasecmp(st.database.c_str(), "master") == 0) return FailWith({{3108, msg::MasterRestore()}}, statement);
    if (!login.sysadmin) return FailWith({{3110, msg::NoRestorePermission(st.database)}}, statement);
    StopTarget stop;
    if (!ParseStop(st, &stop))
        return FailWith({{stop.kind == Statement::StopAt ? 241 : 4334,
                          stop.kind == Statement::StopAt
                              ? "Conversion failed when converting date and/or time from character string."
                              : msg::NoSuchMark()}},
                        statement);
    if (!instance.AcquireExclusive(st.database)) return FailWith({{3101, msg::ExclusiveAccess()}}, statement);
    struct Release {
        Instance& in;
        std::string name;
        ~Release() { in.ReleaseExclusive(name); }
    } release{instance, st.database};

    // With no device, the statement only finishes a restore sequence. WITH RECOVERY brings the
    // database online, STANDBY enters standby, and otherwise the state is unchanged. An ONLINE
    // database fails with 3153.
    if (st.noDevice) {
        auto db = instance.catalog.Find(st.database);
        if (!db) return FailWith({{911, msg::NoSuchDatabase(st.database)}}, statement);
        if (db->state == "ONLINE") return FailWith({{3153, msg::AlreadyRecovered()}}, statement);
        if (st.recovery) {
            instance.ForgetLog(db->name);
            BringOnline(instance, *db);
        } else if (!st.standby.empty()) {
            Outcome standby = EnterStandby(instance, *db, st.standby, statement);
            if (!standby.ok) return standby;
        }
        Outcome done;
        msg::AddCompletion(&done, statement, db->name, {}, 0, 0);
        return done;
    }
    Message error;
    auto source = OpenRestoreSource(st.device, st.deviceName, instance.transport, &error);
    if (!source) return FailWith({error}, statement);
    StreamReader in(source.get());
    BackupHeader header;
    Read r = ReadHeader(in, &header);
    if (r != Read::Ok) {
        // Once the source is open, Finish is called on every path with whether the restore
        // succeeded.
        source->Finish(false);
        return StreamFailure(r, in, st.deviceName, "", statement);
    }
    // A log backup must be restored with RESTORE LOG, and a data backup with RESTORE DATABASE.
    if ((header.kind == kKindLog) != st.log) {
        source->Finish(false);
        return FailWith({{3135, msg::WrongBackupKind(st.deviceName, header.kind == kKindLog ? "BACKUP LOG" : "BACKUP DATABASE")}},
                        statement);
    }
    auto started = std::chrono::steady_clock::now();
    std::vector<Message> infos;
    if (st.log) {
        uint64_t pages = 0;
        Outcome result = RestoreLog(instance, st, in, header, stop, &pages, &infos);
        source->Finish(result.ok);
        if (result.ok) {
            for (const auto& m : infos) result.Info(m.number, m.text);
            msg::AddCompletion(&result, statement, st.database, {{header.files.back().logicalName, pages}},
                               st.stats,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        return result;
    }
    // A data backup with a stop point: the point must not lie before the backup; the database
    // then waits for the logs that reach it.
    if (stop.kind == Statement::StopAtMark || stop.kind == Statement::StopBeforeMark) {
        source->Finish(false);
        return FailWith({{4340, "The point-in-time clause of this RESTORE statement is restricted for use by RESTORE "
                                "LOG statements only. Omit the clause or use a clause that includes a timestamp."}},
                        statement);
    }
    if (stop.kind == Statement::StopAt && stop.ms < header.startMs) {
        source->Finish(false);
        return FailWith({{4338, msg::StopAtBeforeBackup()}}, statement);
    }
    // A full restore reports every page of each file, rounded up. A differential fills these
    // counts itself as runs arrive.
    std::vector<uint64_t> pages(header.files.size(), 0);
    if (header.kind != kKindDifferential)
        for (size_t i = 0; i < header.files.size(); ++i)
            pages[i] = (header.files[i].sizeBytes + kPageSize - 1) / kPageSize;
    uint64_t totalBytes = 0;
    for (const auto& f : header.files) totalBytes += f.sizeBytes;
    // Progress steps are reported only for full restores; a differential passes 0 as the stats
    // setting.
    msg::StatsSteps steps(header.kind == kKindDifferential ? 0 : st.stats, totalBytes, progress);
    if (header.kind == kKindDifferential) {
        instance.ForgetLog(st.database);
        if (auto db = instance.catalog.Find(st.database))
            for (const auto& f : db->files)
                if (f.type == 'D') RemoveSideFiles(f.path);
    }
    Outcome result = header.kind == kKindDifferential ? RestoreDifferential(instance, st, in, header, &pages)
                                                      : RestoreFull(instance, st, in, header, steps);
    source->Finish(result.ok);
    if (result.ok) {
        auto db = instance.catalog.Find(st.database);
        if (db) {
            RecordDataRestore(instance, db->name, header);
            // After a data restore, RECOVERY or STANDBY takes effect only without a stop clause. A
            // STOPAT leaves the database restoring, with 4322, because the point lies past this
            // backup.
            if (st.recovery && stop.kind == Statement::NoStop) {
                BringOnline(instance, *db);
            } else if (!st.standby.empty() && stop.kind == Statement::NoStop) {
                Outcome standby = EnterStandby(instance, *db, st.standby, statement);
                if (!standby.ok) return standby;
            } else if (stop.kind == Statement::StopAt) {
                result.Info(4322, msg::StopPointNotReached());
            }
        }
        std::vector<std::pair<std::string, uint64_t>> files;
        for (size_t i = 0; i < header.files.size(); ++i)
            files.emplace_back(header.files[i].logicalName, pages[i]);
        msg::AddCompletion(
            &result, statement, st.database, files, st.stats,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
            steps.said());
    }
    return result;
}

namespace {

// Reads a whole stream and checks it: its header and finish time, or the failure.
Outcome ReadWhole(Instance& instance, const Statement& st, const char* statement, BackupHeader* h,
                  int64_t* finishMs) {
    Message error;
    auto source = OpenRestoreSource(st.device, st.deviceName, instance.transport, &error);
    if (!source) return FailWith({error}, statement);
    StreamReader in(source.get());
    Read r = ReadHeader(in, h);
    std::string problem;
    if (r == Read::Ok) r = ScanContent(in, *h, nullptr, finishMs, &problem);
    source->Finish(r == Read::Ok);
    if (r != Read::Ok) return StreamFailure(r, in, st.deviceName, problem, statement);
    return Outcome{};
}

}  // namespace

Outcome RunHeaderOnly(Instance& instance, const Statement& st, const Login&) {
    BackupHeader h;
    int64_t finishMs = 0;
    Outcome o = ReadWhole(instance, st, "RESTORE HEADERONLY", &h, &finishMs);
    if (!o.ok) return o;
    // An LSN of 0 is shown as NULL.
    auto lsn = [](uint64_t v) { return v ? std::optional<std::string>(std::to_string(v)) : std::nullopt; };
    uint64_t size = 0;
    for (const auto& f : h.files) size += f.sizeBytes;
    // Entries are emitted in list order as the result's columns. BackupType is 1 for full, 2 for
    // log and 5 for differential. BeginsLogChain is 1 only for a log backup that crosses a fork.
    std::vector<std::pair<const char*, std::optional<std::string>>> columns = {
        {"BackupName", std::nullopt},
        {"BackupDescription", std::nullopt},
        {"BackupType", std::to_string(h.kind == kKindFull ? 1 : h.kind == kKindLog ? 2 : 5)},
        {"ExpirationDate", std::nullopt},
        {"Compressed", std::string("0")},
        {"Position", std::string("1")},
        {"DeviceType", std::string(st.device == DeviceKind::Disk ? "2" : "7")},
        {"UserName", h.userName},
        {"ServerName", tsql::ServerName()},
        {"DatabaseName", h.databaseName},
        {"DatabaseVersion", std::string("957")},
        {"DatabaseCreationDate", std::nullopt},
        {"BackupSize", std::to_string(size)},
        {"FirstLSN", lsn(h.firstLsn)},
        {"LastLSN", lsn(h.lastLsn)},
        {"CheckpointLSN", lsn(h.checkpointLsn)},
        {"DatabaseBackupLSN", lsn(h.databaseBackupLsn)},
        {"BackupStartDate", FormatMs(h.startMs)},
        {"BackupFinishDate", FormatMs(finishMs)},
        {"SortOrder", std::string("52")},
        {"CodePage", std::string("0")},
        {"UnicodeLocaleId", std::string("1033")},
        {"UnicodeComparisonStyle", std::string("196609")},
        {"CompatibilityLevel", std::string("160")},
        {"SoftwareVendorId", std::string("4608")},
        {"SoftwareVersionMajor", std::string("16")},
        {"SoftwareVersionMinor", std::string("0")},
        {"SoftwareVersionBuild", std::string("1000")},
        {"MachineName", tsql::ServerName()},
        {"Flags", std::string("512")},
        {"BindingID", h.databaseGuid},
        {"RecoveryForkID", h.lastForkGuid},
        {"Collation", std::string("SQL_Latin1_General_CP1_CI_AS")},
        {"FamilyGUID", h.databaseGuid},
        {"HasBulkLoggedData", std::string("0")},
        {"IsSnapshot", std::string("0")},
        {"IsReadOnly", std::string("0")},
        {"IsSingleUser", std::string("0")},
        {"HasBackupChecksums", std::string("1")},
        {"IsDamaged", std::string("0")},
        {"BeginsLogChain", std::string(h.kind == kKindLog && h.firstForkGuid != h.lastForkGuid ? "1" : "0")},
        {"HasIncompleteMetaData", std::string("0")},
        {"IsForceOffline", std::string("0")},
        {"IsCopyOnly", std::string(h.copyOnly ? "1" : "0")},
        {"FirstRecoveryForkID", h.firstForkGuid},
        {"ForkPointLSN", lsn(h.forkPointLsn)},
        {"RecoveryModel", h.recoveryModel},
        {"DifferentialBaseLSN", h.kind == kKindDifferential ? lsn(h.databaseBackupLsn) : std::nullopt},
        {"DifferentialBaseGUID", h.kind == kKindDifferential ? std::optional<std::string>(h.baseId) : std::nullopt},
        {"BackupTypeDescription",
         std::string(h.kind == kKindFull ? "Database" : h.kind == kKindLog ? "Transaction Log" : "Database Differential")},
        {"BackupSetGUID", h.backupId},
        {"CompressedBackupSize", std::to_string(size)},
    };
    std::vector<std::optional<std::string>> row;
    for (auto& [name, value] : columns) {
        o.columns.push_back(name);
        row.push_back(value);
    }
    o.rows.push_back(row);
    return o;
}

Outcome RunVerifyOnly(Instance& instance, const Statement& st, const Login&) {
    BackupHeader h;
    int64_t finishMs = 0;
    Outcome o = ReadWhole(instance, st, "VERIFY DATABASE", &h, &finishMs);
    if (!o.ok) return o;
    // Reaching this point means the whole stream was read, its digest matched and nothing followed
    // it.
    o.Info(3262, "The backup set on file 1 is valid.");
    return o;
}

Outcome RunFileList(Instance& instance, const Statement& st, const Login&) {
    Message error;
    // Only the header is read, so damage in the body of the stream goes unnoticed, and the source
    // is told of success once the header parses.
    auto source = OpenRestoreSource(st.device, st.deviceName, instance.transport, &error);
    if (!source) return FailWith({error}, "RESTORE FILELIST");
    StreamReader in(source.get());
    BackupHeader header;
    Read r = ReadHeader(in, &header);
    source->Finish(r == Read::Ok);
    if (r != Read::Ok) return StreamFailure(r, in, st.deviceName, "", "RESTORE FILELIST");
    Outcome o;
    o.columns = {"LogicalName", "PhysicalName", "Type", "FileGroupName", "Size", "MaxSize"};
    for (const auto& f : header.files) {
        std::vector<std::optional<std::string>> row;
        row.push_back(f.logicalName);
        row.push_back(f.physicalName);
        row.push_back(std::string(1, f.type));
        if (f.type == 'D') row.push_back(std::string("PRIMARY"));
        else row.push_back(std::nullopt);
        row.push_back(std::to_string(f.sizeBytes));
        // MaxSize is the same constant for every file.
        row.push_back(std::string("35184372080640"));
        o.rows.push_back(row);
    }
    return o;
}

}  // namespace quendel::standin
