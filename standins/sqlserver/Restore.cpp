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
#include "standins/sqlserver/BackupFormat.h"
#include "standins/sqlserver/Engines.h"

namespace quendel::standin {
namespace {

// Reads the stream from a source, keeping the running SHA-256 of what was consumed.
class StreamReader {
public:
    explicit StreamReader(RestoreSource* source) : source_(source), buffer_(1 << 20) {
    }
    // Exactly n bytes, hashed. False: the stream ended early (truncated()) or the source failed.
    bool Read(void* out, size_t n) { return Take(out, n, true); }
    bool ReadUnhashed(void* out, size_t n) { return Take(out, n, false); }
    void Digest(uint8_t out[32]) { sha_.Final(out); }
    // True when the source has nothing more.
    bool AtEnd() {
        if (pos_ < len_) return false;
        return !Fill() && !failed_;
    }
    bool truncated() const { return !failed_; }
    const Message& error() const { return error_; }

private:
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

enum class Read { Ok, Truncated, Bad, Failed };

Read EndOf(StreamReader& in) { return in.truncated() ? Read::Truncated : Read::Failed; }

Read ReadU32(StreamReader& in, uint32_t* v) {
    uint8_t b[4];
    if (!in.Read(b, 4)) return EndOf(in);
    *v = GetU32(b);
    return Read::Ok;
}

Read ReadStr(StreamReader& in, std::string* s) {
    uint32_t n;
    Read r = ReadU32(in, &n);
    if (r != Read::Ok) return r;
    if (n > 4096) return Read::Bad;
    s->resize(n);
    if (n && !in.Read(s->data(), n)) return EndOf(in);
    return Read::Ok;
}

Read ReadHeader(StreamReader& in, BackupHeader* h) {
    char magic[8];
    if (!in.Read(magic, 8)) return EndOf(in);
    if (std::memcmp(magic, kBackupMagic, 8) != 0) return Read::Bad;
    uint32_t version, count;
    Read r;
    if ((r = ReadU32(in, &version)) != Read::Ok) return r;
    if (version != kBackupVersion) return Read::Bad;
    if ((r = ReadU32(in, &h->kind)) != Read::Ok) return r;
    if (h->kind > 1) return Read::Bad;
    for (std::string* s : {&h->backupId, &h->baseId, &h->databaseGuid, &h->databaseName})
        if ((r = ReadStr(in, s)) != Read::Ok) return r;
    if ((r = ReadU32(in, &h->pageSize)) != Read::Ok) return r;
    if ((r = ReadU32(in, &count)) != Read::Ok) return r;
    if (h->pageSize != kPageSize || count == 0 || count > 64 || h->databaseGuid.empty())
        return Read::Bad;
    for (uint32_t i = 0; i < count; ++i) {
        BackupFileEntry f;
        uint8_t type, size[8];
        if ((r = ReadU32(in, &f.fileId)) != Read::Ok) return r;
        if (!in.Read(&type, 1)) return EndOf(in);
        f.type = static_cast<char>(type);
        if (f.type != 'D' && f.type != 'L') return Read::Bad;
        if ((r = ReadStr(in, &f.logicalName)) != Read::Ok) return r;
        if ((r = ReadStr(in, &f.physicalName)) != Read::Ok) return r;
        if (!in.Read(size, 8)) return EndOf(in);
        f.sizeBytes = GetU64(size);
        if (f.sizeBytes > (1ULL << 44) || f.logicalName.empty()) return Read::Bad;
        h->files.push_back(f);
    }
    if (h->files.front().type != 'D') return Read::Bad;
    return Read::Ok;
}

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
    if (offset + run->bytes > size) return Read::Bad;
    if (run->bytes % kPageSize != 0 && offset + run->bytes != size) return Read::Bad;
    return Read::Ok;
}

// After the 'E' record: the trailer must match and nothing may follow it.
Read ReadTrailer(StreamReader& in, std::string* problem) {
    uint8_t digest[32], trailer[kTrailerSize];
    in.Digest(digest);
    if (!in.ReadUnhashed(trailer, sizeof(trailer))) return EndOf(in);
    if (std::memcmp(trailer, kTrailerMagic, 8) != 0 || std::memcmp(trailer + 8, digest, 32) != 0) {
        *problem = "The backup stream's SHA-256 does not match its content: the data was changed.";
        return Read::Bad;
    }
    if (!in.AtEnd()) {
        *problem = "Data follows the end of the backup stream.";
        return Read::Bad;
    }
    return Read::Ok;
}

Outcome FailWith(std::vector<Message> messages, const char* statement = "RESTORE DATABASE") {
    Outcome o;
    for (const auto& m : messages) o.Add(m.number, m.text);
    o.Add(3013, msg::Terminating(statement));
    return o;
}

// The failure of reading the stream, with what failed.
Outcome StreamFailure(Read r, StreamReader& in, const std::string& device,
                      const std::string& problem, const char* statement = "RESTORE DATABASE") {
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
    for (const char* suffix : {"-journal", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

struct Target {
    std::string path;
    std::string temp;
    int fd = -1;
    uint64_t written = 0;
    uint64_t unsynced = 0;  // bytes written since write-back was last started
    std::string pageMap;
};

constexpr uint64_t kWriteBehindBytes = 8u << 20;

void DropTemps(std::vector<Target>& targets) {
    for (auto& t : targets) {
        if (t.fd >= 0) close(t.fd);
        t.fd = -1;
        if (!t.temp.empty()) unlink(t.temp.c_str());
        t.temp.clear();
    }
}

Outcome RestoreDifferential(Instance& instance, const Statement& st, StreamReader& in,
                            const BackupHeader& header, std::vector<uint64_t>* pages) {
    auto db = instance.catalog.Find(st.database);
    if (!db || db->state != "RESTORING") return FailWith({{3117, msg::NothingToRollForward()}});
    if (db->restoreBase != header.baseId || db->guid != header.databaseGuid ||
        db->files.size() != header.files.size())
        return FailWith({{3136, msg::WrongDifferentialBase()}});
    for (size_t i = 0; i < header.files.size(); ++i)
        if (static_cast<uint32_t>(db->files[i].fileId) != header.files[i].fileId)
            return FailWith({{3136, msg::WrongDifferentialBase()}});

    // Changed pages go to an anonymous spool first; the database files are touched only after
    // the stream checked out.
    std::string spoolTemplate = instance.catalog.dataDir() + "/.spool-XXXXXX";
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
    for (const auto& run : runs) {
        ok = ok && ReadExactlyAt(spool, data.data(), run.bytes, spoolOffset) &&
             WriteAllAt(fds[run.fileIndex], data.data(), run.bytes, run.firstPage * kPageSize);
        spoolOffset += run.bytes;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        ok = ok && ftruncate(fds[i], static_cast<off_t>(header.files[i].sizeBytes)) == 0 &&
             fsync(fds[i]) == 0;
        close(fds[i]);
    }
    if (!ok)
        return FailWith({{3203, msg::ReadFailed(st.deviceName, msg::WindowsError(errno))}});
    if (st.recovery) instance.catalog.SetState(db->name, "ONLINE");
    return Outcome{};
}

Outcome RestoreFull(Instance& instance, const Statement& st, StreamReader& in,
                    const BackupHeader& header, msg::StatsSteps& steps) {
    auto existing = instance.catalog.Find(st.database);
    if (existing && existing->guid != header.databaseGuid && !st.replace)
        return FailWith({{3154, msg::OtherDatabase(existing->name)}});

    // Where each file goes.
    std::vector<Message> problems;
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
    for (size_t i = 0; i < header.files.size(); ++i) {
        const auto& f = header.files[i];
        std::string path = f.physicalName;
        for (const auto& m : st.moves)
            if (strcasecmp(f.logicalName.c_str(), m.logicalName.c_str()) == 0) path = m.path;
        path = instance.catalog.NormalPath(path);
        for (size_t j = 0; j < i; ++j)
            if (targets[j].path == path)
                problems.push_back({3176, msg::FileClaimedTwice(path, header.files[j].logicalName,
                                                                static_cast<int>(header.files[j].fileId),
                                                                f.logicalName, static_cast<int>(f.fileId))});
        targets[i].path = path;
        paths.push_back(path);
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
        bool ownFile = false;
        if (existing)
            for (const auto& ef : existing->files)
                if (instance.catalog.NormalPath(ef.path) == path) ownFile = true;
        if (!ownFile && !st.replace && lstat(path.c_str(), &st2) == 0) {
            problems.push_back({3142, msg::WouldOverwrite(path, name)});
            continue;
        }
    }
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
        unlink(t.temp.c_str());
        t.fd = open(t.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (t.fd < 0) {
            int err = errno;
            t.temp.clear();
            DropTemps(targets);
            return FailWith({{5123, msg::CreateFileError(msg::WindowsError(err), t.path)},
                             {3156, msg::CannotRestoreTo(header.files[i].logicalName, t.path)}});
        }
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
            sync_file_range(t.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            t.unsynced = 0;
        }
        for (uint32_t off = 0; off < run.bytes; off += kPageSize) {
            uint64_t page = run.firstPage + off / kPageSize;
            HashPage(data.data() + off, std::min<uint32_t>(kPageSize, run.bytes - off),
                     reinterpret_cast<uint8_t*>(t.pageMap.data()) + page * 16);
        }
        t.written += run.bytes;
    }
    std::string problem;
    Read r = ReadTrailer(in, &problem);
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
        if (ftruncate(t.fd, static_cast<off_t>(header.files[i].sizeBytes)) != 0 || fsync(t.fd) != 0) {
            int err = errno;
            DropTemps(targets);
            return FailWith({{3203, msg::ReadFailed(st.deviceName, msg::WindowsError(err))}});
        }
        close(t.fd);
        t.fd = -1;
    }

    // The stream checked out: the new files take the place of the old ones.
    for (auto& t : targets) {
        RemoveSideFiles(t.path);
        if (rename(t.temp.c_str(), t.path.c_str()) != 0) {
            int err = errno;
            DropTemps(targets);
            return FailWith({{5123, msg::CreateFileError(msg::WindowsError(err), t.path)}});
        }
        t.temp.clear();
    }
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
    info.state = st.recovery ? "ONLINE" : "RESTORING";
    info.guid = header.databaseGuid;
    info.created = FormatDateTime(Now());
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
    if (!instance.catalog.PutRestored(&info, maps, &error))
        return FailWith({{0, "The catalog could not record the restore: " + error}});
    return Outcome{};
}

}  // namespace

Outcome RunRestore(Instance& instance, const Statement& st, const Login& login,
                   const msg::StatsSteps::Say& progress) {
    if (st.database.size() > 128) return FailWith({{103, msg::IdentifierTooLong(st.database)}});
    if (strcasecmp(st.database.c_str(), "tempdb") == 0) return FailWith({{3147, msg::TempdbNoBackup()}});
    if (strcasecmp(st.database.c_str(), "master") == 0) return FailWith({{3108, msg::MasterRestore()}});
    if (!login.sysadmin) return FailWith({{3110, msg::NoRestorePermission(st.database)}});
    if (!instance.AcquireExclusive(st.database)) return FailWith({{3101, msg::ExclusiveAccess()}});
    struct Release {
        Instance& in;
        std::string name;
        ~Release() { in.ReleaseExclusive(name); }
    } release{instance, st.database};

    if (st.noDevice) {
        auto db = instance.catalog.Find(st.database);
        if (!db) return FailWith({{911, msg::NoSuchDatabase(st.database)}});
        if (db->state == "ONLINE") return FailWith({{3153, msg::AlreadyRecovered()}});
        if (st.recovery) instance.catalog.SetState(db->name, "ONLINE");
        Outcome done;
        msg::AddCompletion(&done, "RESTORE DATABASE", db->name, {}, 0, 0);
        return done;
    }
    Message error;
    auto source = OpenRestoreSource(st.device, st.deviceName, instance.transport, &error);
    if (!source) return FailWith({error});
    StreamReader in(source.get());
    BackupHeader header;
    Read r = ReadHeader(in, &header);
    if (r != Read::Ok) {
        source->Finish(false);
        return StreamFailure(r, in, st.deviceName, "");
    }
    auto started = std::chrono::steady_clock::now();
    std::vector<uint64_t> pages(header.files.size(), 0);
    if (header.kind != 1)
        for (size_t i = 0; i < header.files.size(); ++i)
            pages[i] = (header.files[i].sizeBytes + kPageSize - 1) / kPageSize;
    uint64_t totalBytes = 0;
    for (const auto& f : header.files) totalBytes += f.sizeBytes;
    msg::StatsSteps steps(header.kind == 1 ? 0 : st.stats, totalBytes, progress);
    Outcome result = header.kind == 1 ? RestoreDifferential(instance, st, in, header, &pages)
                                      : RestoreFull(instance, st, in, header, steps);
    source->Finish(result.ok);
    if (result.ok) {
        std::vector<std::pair<std::string, uint64_t>> files;
        for (size_t i = 0; i < header.files.size(); ++i)
            files.emplace_back(header.files[i].logicalName, pages[i]);
        msg::AddCompletion(
            &result, "RESTORE DATABASE", st.database, files, st.stats,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
            steps.said());
    }
    return result;
}

Outcome RunFileList(Instance& instance, const Statement& st, const Login&) {
    Message error;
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
        row.push_back(std::string("35184372080640"));
        o.rows.push_back(row);
    }
    return o;
}

}  // namespace quendel::standin
