#include "depot/server/Commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <map>
#include <vector>

#include "core/DateTime.h"
#include "core/Io.h"
#include "core/DurableFile.h"
#include "core/FileUtil.h"
#include "depot/server/Beneath.h"
#include "depot/server/DepotConfig.h"
#include "depot/server/LogHub.h"
#include "depot/wire/HashAnswer.h"
#include "backupset/SetDigest.h"
#include "backupset/SetFraming.h"

#ifdef QUENDEL_DEPOT_QT_DATES
#include <QDateTime>
#include <QLocale>
#include <QString>
#endif

namespace quendel {

namespace {

constexpr int kPathLimit = 260;  // a path token has at most 259 characters
constexpr int kDateLimit = 52;   // a date token at most 51
constexpr int kChunk = 65536;

bool IsWhite(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Who holds which stored file: any number of readers share a file, an upload holds its name
// alone (no reader beside it, no second upload), so a file being read is never replaced under
// its reader and two uploads never race for one name.
class OpenFiles {
public:
    bool AcquireRead(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        int& holders = held_[path];
        if (holders < 0) return false;
        ++holders;
        return true;
    }
    bool AcquireWrite(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        return held_.emplace(path, kWriter).second;
    }
    void Release(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = held_.find(path);
        if (it == held_.end()) return;
        if (it->second == kWriter || --it->second == 0) held_.erase(it);
    }

private:
    static constexpr int kWriter = -1;
    std::mutex lock_;
    std::map<std::string, int> held_;  // readers, or kWriter
};

OpenFiles& Held() {
    static OpenFiles files;
    return files;
}

// A file being read, shared with other readers for the life of the object.
class SharedReadFile {
public:
    ~SharedReadFile() { Close(); }
    // noLinks: no symbolic link on the way is followed, not even one inside the root. EBUSY
    // when an upload holds the file.
    bool OpenRead(const std::string& root, const std::string& path, bool noLinks = false) {
        if (!Held().AcquireRead(path)) {
            errno = EBUSY;
            return false;
        }
        path_ = path;
        const std::string rel = RelativeToRoot(root, path);
        fd_ = noLinks ? OpenBeneathNoLinks(root, rel, O_RDONLY | O_NONBLOCK)
                      : OpenBeneath(root, rel, O_RDONLY);
        if (fd_ < 0) Close();
        return fd_ >= 0;
    }
    int Fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!path_.empty()) Held().Release(path_);
        path_.clear();
    }

private:
    int fd_ = -1;
    std::string path_;
};

// An upload: held exclusively under its final name, written to a temporary file beside it and
// put under that name only by Commit; otherwise the earlier file of that name stays untouched.
class UploadFile {
public:
    ~UploadFile() { Release(); }
    bool Create(const std::string& root, const std::string& path) {
        if (!Held().AcquireWrite(path)) return false;
        path_ = path;
        size_t cut = path.find_last_of('/');
        int dirFd = OpenBeneath(root, RelativeToRoot(root, path.substr(0, cut + 1)),
                                O_RDONLY | O_DIRECTORY);
        bool created = dirFd >= 0 && file_.CreateIn(dirFd, path.substr(cut + 1), path);
        if (dirFd >= 0) ::close(dirFd);
        if (!created) Release();
        return created;
    }
    DurableFile& File() { return file_; }
    void Release() {
        file_.Abort();
        if (!path_.empty()) Held().Release(path_);
        path_.clear();
    }

private:
    DurableFile file_;
    std::string path_;
};

std::atomic<CommandHandler> g_syncHandler{nullptr};

// A path or date token as the client meant it: its blanks travel as 0x01.
std::string WithBlanks(std::string token) {
    for (char& c : token)
        if (c == '\x01') c = ' ';
    return token;
}

// The day count of "del": a decimal number (sign allowed) that fits an int, read up to its last
// digit.
bool ReadDays(const std::string& token, long* days) {
    const char* start = token.c_str();
    char* end = nullptr;
    errno = 0;
    *days = std::strtol(start, &end, 10);
    return end != start && errno == 0 && *days >= INT_MIN && *days <= INT_MAX &&
           std::isdigit(static_cast<unsigned char>(end[-1]));
}

std::string WithoutOneLineFeed(const std::string& text) {
    if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
    return text;
}

// Receives the data frames of an upload until the client's end signal (or a failed receive),
// writing them to the upload's temporary file. True only when the end signal came and every
// write succeeded; the caller then commits the file and answers with the end signal. *why
// says what went wrong otherwise.
// While the data comes, the upload's own idle limit holds (a backup waits for SQL Server).
// With head (the data phase of "createset"), a head signal and the data frame after it are
// kept in *head instead of being written, for the caller to write over the file's start.
bool DataPhase(FrameStream* s, DurableFile* file, int64_t idleLimitMs, uint64_t* total,
               std::string* why, std::vector<char>* head = nullptr) {
    struct IdleLimit {
        FrameStream* stream;
        int64_t before;
        ~IdleLimit() { stream->SetIdleLimit(before); }
    } restore{s, s->IdleLimit()};
    s->SetIdleLimit(idleLimitMs);
    *total = 0;
    bool writeFailed = false;
    for (;;) {
        int r = s->ReceiveFrame();
        if (r == -1 && head != nullptr && s->LastLength() == FrameStream::kHeadSignal) {
            r = s->ReceiveFrame();
            if (r < 0 || !head->empty()) {
                *why = "the client sent no head, or more than one, after the head signal";
                return false;
            }
            head->assign(s->Data(), s->Data() + r);
            continue;
        }
        if (r == FrameStream::kEndSignal) break;
        if (r < -1) {
            *why = "the client ended the upload without its end signal";
            return false;
        }
        if (r == 0) continue;
        if (!writeFailed) {
            if (!file->Write(s->Data(), static_cast<size_t>(r))) {
                writeFailed = true;
                *why = file->Error();
            } else {
                *total += static_cast<uint64_t>(r);
            }
        }
    }
    return !writeFailed;
}

// Ends an upload after its data phase: commits the file and sends the end signal, or logs why
// the upload failed and ends the session without the end signal, which tells the client.
CommandOutcome EndUpload(FrameStream* s, UploadFile* upload, bool received, uint64_t total,
                         const std::string& path, std::string why,
                         const timespec* modified = nullptr) {
    DurableFile& file = upload->File();
    bool ok = received;
    if (ok && modified != nullptr && ::futimens(file.Fd(), modified) != 0) {
        why = std::string("cannot set the time of ") + path + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && !file.Commit(true)) {
        why = file.Error();
        ok = false;
    }
    upload->Release();
    if (!ok) {
        LogMessage("Failed to store file %s : %s (%llu bytes received, earlier file kept)",
                   path.c_str(), why.c_str(), static_cast<unsigned long long>(total));
        return CommandOutcome::EndSession;
    }
    s->SendSignal(FrameStream::kEndSignal);
    LogMessage("OK size = %llu", static_cast<unsigned long long>(total));
    return CommandOutcome::Done;
}

// Modification times are kept with two-second resolution, rounded down.
time_t EvenSeconds(time_t t) { return t - (((t % 2) + 2) % 2); }

bool MakeParentDirectory(const std::string& root, const std::string& mappedDir) {
    int fd = MakeDirectoriesBeneath(root, RelativeToRoot(root, mappedDir));
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The mapped directory part of a mapped path (up to and including the last '/').
std::string MappedDirectoryOf(const std::string& mapped) {
    size_t cut = mapped.find_last_of('/');
    return cut == std::string::npos ? std::string() : mapped.substr(0, cut + 1);
}

// ---- createfile ---------------------------------------------------------------------------

// createfile, and createset (asSet): a backup set whose first bytes the client sends again,
// complete, after the data (head signal, head frame, then the end signal). A set is stored
// only with its head.
CommandOutcome CreateUpload(UAContext* ctx, const std::string& full, bool asSet) {
    FrameStream* s = ctx->stream;
    std::string text = WithoutOneLineFeed(full);
    // The rest of the line after the first word, taken literally.
    size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    while (pos < text.size() && text[pos] != ' ') ++pos;
    std::string path = text.substr(pos);
    auto isTrim = [](char c) { return c == ' ' || static_cast<unsigned char>(c) < 32; };
    size_t b = 0, e = path.size();
    while (b < e && isTrim(path[b])) ++b;
    while (e > b && isTrim(path[e - 1])) --e;
    path = path.substr(b, e - b);

    LogMessage("Creating file  : %s ... ...", path.c_str());
    std::string mapped;
    bool inside = path.size() < kPathLimit && MapClientPath(ctx->root, path, &mapped);
    std::string clientDir = ClientDirectoryOf(path);
    if (inside && !clientDir.empty()) {
        std::string dir = MappedDirectoryOf(mapped);
        if (!MakeParentDirectory(ctx->root, dir)) {
            s->SendReply(false, "failed to create direcotry");
            LogMessage("Failed to create directory : %s ", clientDir.c_str());
            return CommandOutcome::Failed;
        }
    }
    UploadFile file;
    if (!inside || path.empty() || mapped.back() == '/' ||
        !file.Create(ctx->root, mapped)) {
        s->SendReply(false, "failed to create file");
        LogMessage("Failed to create file : %s ", path.c_str());
        return CommandOutcome::Failed;
    }
    s->SendReply(true, asSet ? "ok set creation" : "ok file creation");
    uint64_t total = 0;
    std::string why;
    std::vector<char> head;
    bool received = DataPhase(s, &file.File(), ctx->settings->uploadIdleTimeoutMs, &total, &why,
                              asSet ? &head : nullptr);
    if (received && asSet) {
        if (head.empty()) {
            why = "the client ended the set without its header";
            received = false;
        } else if (head.size() > total) {
            why = "the set's header is longer than the set";
            received = false;
        } else if (!file.File().WriteAt(0, head.data(), head.size())) {
            why = file.File().Error();
            received = false;
        }
    }
    return EndUpload(s, &file, received, total, path, why);
}

CommandOutcome CreateFile(UAContext* ctx, const std::string& full) {
    return CreateUpload(ctx, full, false);
}

CommandOutcome CreateSet(UAContext* ctx, const std::string& full) {
    return CreateUpload(ctx, full, true);
}

// ---- fileupload ---------------------------------------------------------------------------

CommandOutcome FileUpload(UAContext* ctx, const std::string& full) {
    FrameStream* s = ctx->stream;
    std::vector<std::string> args;
    if (!ScanArguments(full, "fileupload", {kPathLimit, kDateLimit}, &args))
        return BadCommand(s, "file upload");
    const std::string path = WithBlanks(args[0]), date = WithBlanks(args[1]);

    std::string mapped;
    bool inside = MapClientPath(ctx->root, path, &mapped);
    std::string clientDir = ClientDirectoryOf(path);
    if (inside && !clientDir.empty()) {
        // Checked for every upload (not only for a new directory): the walk beneath the root
        // is what keeps the upload inside it.
        if (!MakeParentDirectory(ctx->root, MappedDirectoryOf(mapped))) {
            s->SendReply(false, "failed to create direcotry");
            LogMessage("Faile to create directory : %s", clientDir.c_str());
            return CommandOutcome::Failed;
        }
    }
    double when = 0;
    if (!ParseClientDate(date, &when)) return CommandOutcome::EndSession;

    LogMessage("Creating file : %s ... ...", path.c_str());
    UploadFile file;
    if (!inside || mapped.back() == '/' || !file.Create(ctx->root, mapped)) {
        s->SendReply(false, "failed to create file");
        LogMessage("Faile to create file : %s", path.c_str());
        return CommandOutcome::Failed;
    }
    s->SendReply(true, "ok file creation");
    uint64_t total = 0;
    std::string why;
    bool received =
        DataPhase(s, &file.File(), ctx->settings->uploadIdleTimeoutMs, &total, &why);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = EvenSeconds(ToTimeT(when));
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return EndUpload(s, &file, received, total, path, why, times);
}

// ---- filecheck ----------------------------------------------------------------------------

CommandOutcome FileCheck(UAContext* ctx, const std::string& full) {
    FrameStream* s = ctx->stream;
    std::vector<std::string> args;
    if (!ScanArguments(full, "filecheck", {kPathLimit, kDateLimit}, &args))
        return BadCommand(s, "file check");
    const std::string path = WithBlanks(args[0]), date = WithBlanks(args[1]);
    std::string mapped;
    struct stat st{};
    int fd = MapClientPath(ctx->root, path, &mapped)
                 ? OpenBeneath(ctx->root, RelativeToRoot(ctx->root, mapped),
                               O_PATH)
                 : -1;
    bool isFile = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (fd >= 0) ::close(fd);
    if (!isFile) {
        s->SendReply(true, "A new file , please send it!");
        return CommandOutcome::Done;
    }
    double when = 0;
    if (!ParseClientDate(date, &when)) return CommandOutcome::EndSession;
    double stored = FromTimeT(EvenSeconds(st.st_mtime));
    double laterMs = std::round((when - stored) * 86400000.0);
    if (laterMs >= 1) {
        s->SendReply(true, "A new file , please send it!");
        return CommandOutcome::Done;
    }
    s->SendReply(false, "old file , don't send");
    LogMessage("No modification on file %s ,Please don't send!", path.c_str());
    return CommandOutcome::Done;
}

// Opens the client's directory beneath the root (taken as a directory); -1 when it is outside
// the root or cannot be opened.
int OpenClientDirectory(UAContext* ctx, const std::string& directory) {
    const std::string asDir =
        directory.empty() || directory.back() == '/' || directory.back() == '\\'
            ? directory
            : directory + "/";
    std::string mapped;
    if (!MapClientPath(ctx->root, asDir, &mapped)) return -1;
    return OpenBeneath(ctx->root, RelativeToRoot(ctx->root, mapped),
                       O_RDONLY | O_DIRECTORY);
}

// The regular files of a directory, never through a link (and so never outside it), each with
// its status. Owns the directory's descriptor.
class RegularFiles {
public:
    explicit RegularFiles(int dirFd) : dirFd_(dirFd) {
        const int listFd = dirFd >= 0 ? ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0) : -1;
        dir_ = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (!dir_ && listFd >= 0) {
            const int why = errno;
            ::close(listFd);
            errno = why;
        }
    }
    ~RegularFiles() {
        if (dir_) ::closedir(dir_);
        if (dirFd_ >= 0) ::close(dirFd_);
    }
    RegularFiles(const RegularFiles&) = delete;
    RegularFiles& operator=(const RegularFiles&) = delete;

    // False when the directory could not be opened (errno says why).
    bool IsOpen() const { return dir_ != nullptr; }
    int DirFd() const { return dirFd_; }
    // The next regular file; false after the last.
    bool Next(std::string* name, struct stat* st) {
        while (dirent* entry = ::readdir(dir_)) {
            *name = entry->d_name;
            if (::fstatat(dirFd_, name->c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st->st_mode))
                return true;
        }
        return false;
    }

private:
    int dirFd_;
    DIR* dir_ = nullptr;
};

// ---- del ----------------------------------------------------------------------------------

bool EndsWithBk(const std::string& name) {
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".bk";
}

CommandOutcome Purge(UAContext* ctx, const std::string& full) {
    FrameStream* s = ctx->stream;
    std::vector<std::string> args;
    long days = 0;
    if (!ScanArguments(full, "del", {kPathLimit, kDateLimit, 64}, &args) ||
        !ReadDays(args[2], &days))
        return BadCommand(s, "pure file");
    const std::string directory = WithBlanks(args[0]);
    LogMessage("Puring files %d days ago in directory : %s ... ...", static_cast<int>(days),
               directory.c_str());
    double now = Now();

    // The directory is always taken as a directory: one given without its trailing separator
    // gets one, so that "del p/x" never reaches names in p that merely start with "x".
    const std::string shown =
        directory.empty() || directory.back() == '/' || directory.back() == '\\'
            ? directory
            : directory + (directory.find('\\') != std::string::npos ? "\\" : "/");
    RegularFiles files(OpenClientDirectory(ctx, shown));
    if (!files.IsOpen()) {
        s->SendReply(false, "failed to list directory");
        LogMessage("Failed to list directory : %s", directory.c_str());
        return CommandOutcome::Failed;
    }
    std::string name;
    struct stat st{};
    while (files.Next(&name, &st)) {
        if (!EndsWithBk(name)) continue;
        double age = std::floor(std::fabs(now - FromTimeT(EvenSeconds(st.st_mtime))));
        if (age > static_cast<double>(days)) {
            if (::unlinkat(files.DirFd(), name.c_str(), 0) == 0)
                LogMessage("%s Cleaned! ", (shown + name).c_str());
        }
    }
    s->SendReply(true, "done");
    LogMessage("OK");
    return CommandOutcome::Done;
}

// ---- filedownload -------------------------------------------------------------------------

CommandOutcome FileDownload(UAContext* ctx, const std::string& full) {
    FrameStream* s = ctx->stream;
    std::vector<std::string> args;
    if (!ScanArguments(full, "filedownload", {kPathLimit}, &args))
        return BadCommand(s, "file download");
    const std::string path = WithBlanks(args[0]);
    LogMessage("Downloading file : %s ... ...", path.c_str());
    std::string mapped;
    struct stat st{};
    int probe = MapClientPath(ctx->root, path, &mapped)
                    ? OpenBeneath(ctx->root,
                                  RelativeToRoot(ctx->root, mapped), O_PATH)
                    : -1;
    // What lies outside the root (through ".." or a link) does not exist for the client.
    bool exists = probe >= 0 && ::fstat(probe, &st) == 0 && !S_ISDIR(st.st_mode);
    if (probe >= 0) ::close(probe);
    if (!exists) {
        s->SendReply(false, "File dosen't exists! Failed");
        LogMessage("File dosen't exists! Failed");
        return CommandOutcome::Failed;
    }
    SharedReadFile file;
    if (!file.OpenRead(ctx->root, mapped)) {
        s->SendReply(false, "failed to open file");
        LogMessage("Faile to open file : %s", path.c_str());
        return CommandOutcome::Failed;
    }
    s->SendReply(true, "ok file opened  ,begin to send data!");
    double total = 0;
    bool failed = false, abandoned = false;
    std::vector<char> chunk(kChunk);
    for (;;) {
        if (s->ReceiveFrame() < -1) {
            abandoned = true;
            break;
        }
        ssize_t got;
        do {
            got = ::read(file.Fd(), chunk.data(), chunk.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) break;
        if (s->SendFrame(chunk.data(), static_cast<int>(got)) < 0) {
            failed = true;
            break;
        }
        total += static_cast<double>(got);
    }
    file.Close();
    if (!abandoned) s->SendSignal(FrameStream::kEndSignal);
    if (!failed)
        LogMessage("OK size = %15.0f", total);
    else
        LogMessage("Filed sent bytes = %15.0f", total);
    return failed ? CommandOutcome::Failed : CommandOutcome::Done;
}

// ---- hashfile -----------------------------------------------------------------------------
// A stored file read once where it lies, so that a client can check a set without fetching it:
// its size, its set digest and the walk of its framing (HashAnswer.h). Inside the root only, no
// link followed; a file being uploaded is refused. The session's thread does the reading, as it
// does a download's; a stopping server ends it between pieces.

CommandOutcome HashFile(UAContext* ctx, const std::string& full) {
    FrameStream* s = ctx->stream;
    std::vector<std::string> args;
    if (!ScanArguments(full, "hashfile", {kPathLimit}, &args)) return BadCommand(s, "hash file");
    const std::string path = WithBlanks(args[0]);
    LogMessage("Hashing file : %s ... ...", path.c_str());
    std::string mapped;
    struct stat st{};
    const int probe = MapClientPath(ctx->root, path, &mapped)
                          ? OpenBeneathNoLinks(ctx->root, RelativeToRoot(ctx->root, mapped),
                                               O_PATH)
                          : -1;
    const bool isFile = probe >= 0 && ::fstat(probe, &st) == 0 && S_ISREG(st.st_mode);
    if (probe >= 0) ::close(probe);
    if (!isFile) {
        // Outside the root, through a link, a directory or nothing at all: not a file here.
        s->SendReply(false, "File dosen't exists! Failed");
        LogMessage("Cannot hash %s: no such file", path.c_str());
        return CommandOutcome::Failed;
    }
    SharedReadFile file;
    if (!file.OpenRead(ctx->root, mapped, true)) {
        const std::string why =
            errno == EBUSY ? "the file is being written" : std::string(std::strerror(errno));
        s->SendReply(false, ("cannot hash the file: " + why).c_str());
        LogMessage("Cannot hash %s: %s", path.c_str(), why.c_str());
        return CommandOutcome::Failed;
    }
    // A stopping server ends the reading between pieces.
    const auto stopping = [s] { return s->Watched() != nullptr && s->Watched()->Raised(); };
    SetDigest digest;
    FramingReport framing;
    const Status checked = CheckSetFile(file.Fd(), &digest, &framing, stopping);
    file.Close();
    if (!checked.ok() && stopping()) return CommandOutcome::EndSession;
    if (!checked.ok() && digest.digest.empty()) {  // the digest's read failed, not the walk
        s->SendReply(false, ("cannot read the file: " + checked.message()).c_str());
        LogMessage("Cannot hash %s: %s", path.c_str(), checked.message().c_str());
        return CommandOutcome::Failed;
    }
    HashFileAnswer answer;
    answer.size = digest.size;
    answer.head = digest.head;
    answer.body = digest.body;
    answer.sha256 = digest.digest;
    answer.framing = checked.ok() ? framing.Word() : "unknown";
    answer.detail = checked.ok() ? framing.reason : checked.message();
    for (char& c : answer.detail)
        if (static_cast<unsigned char>(c) < 32) c = ' ';
    s->SendReply(true, FormatHashAnswer(answer).c_str());
    LogMessage("OK size = %llu sha256 = %s framing %s", static_cast<unsigned long long>(answer.size),
               answer.sha256.c_str(), answer.framing.c_str());
    return CommandOutcome::Done;
}

// ---- filelist, filedelete ------------------------------------------------------------------
// What a client needs to purge by set header rather than by age alone: the regular files of a
// directory with their size, last write and first bytes (a set's header), and the deletion of
// one named file. Neither follows a link nor leaves the root.

constexpr size_t kListHeadBytes = 2048;

// "filelist <directory>": reply 1, then one data frame per regular file: name LF size LF
// last write (seconds since 1970, UTC) LF, followed by its first bytes (up to 2048); then the
// end signal.
CommandOutcome FileList(UAContext* ctx, const std::string& full) {
    FrameStream* s = ctx->stream;
    std::vector<std::string> args;
    if (!ScanArguments(full, "filelist", {kPathLimit}, &args))
        return BadCommand(s, "file list");
    const std::string directory = WithBlanks(args[0]);
    RegularFiles files(OpenClientDirectory(ctx, directory));
    if (!files.IsOpen()) {
        const std::string why = std::strerror(errno);
        s->SendReply(false, ("failed to list directory: " + why).c_str());
        LogMessage("Failed to list directory %s: %s", directory.c_str(), why.c_str());
        return CommandOutcome::Failed;
    }
    s->SendReply(true, "ok listing");
    bool sent = true;
    int count = 0;
    std::vector<char> frame;
    std::string name;
    struct stat st{};
    while (files.Next(&name, &st)) {
        const std::string line = name + "\n" + std::to_string(st.st_size) + "\n" +
                                 std::to_string(static_cast<long long>(st.st_mtime)) + "\n";
        frame.assign(line.begin(), line.end());
        const int fd = ::openat(files.DirFd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            frame.resize(line.size() + kListHeadBytes);
            size_t got = 0;
            ReadFull(fd, frame.data() + line.size(), kListHeadBytes, &got);
            ::close(fd);
            frame.resize(line.size() + got);
        }
        if (s->SendFrame(frame.data(), static_cast<int>(frame.size())) < 0) {
            sent = false;
            break;
        }
        ++count;
    }
    if (!sent) return CommandOutcome::EndSession;
    s->SendSignal(FrameStream::kEndSignal);
    LogMessage("Listed %d file(s) in directory : %s", count, directory.c_str());
    return CommandOutcome::Done;
}

// "filedelete <path>": deletes one regular file (never a directory or through a link).
CommandOutcome FileDelete(UAContext* ctx, const std::string& full) {
    FrameStream* s = ctx->stream;
    std::vector<std::string> args;
    if (!ScanArguments(full, "filedelete", {kPathLimit}, &args))
        return BadCommand(s, "file delete");
    const std::string path = WithBlanks(args[0]);
    const size_t slash = path.find_last_of("/\\");
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dirFd = name.empty() || name == "." || name == ".."
                          ? -1
                          : OpenClientDirectory(ctx, directory);
    struct stat st{};
    if (dirFd < 0 || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        if (dirFd >= 0) ::close(dirFd);
        s->SendReply(false, "File dosen't exists! Failed");
        LogMessage("Cannot delete %s: no such file", path.c_str());
        return CommandOutcome::Failed;
    }
    const bool deleted = ::unlinkat(dirFd, name.c_str(), 0) == 0;
    const std::string why = deleted ? "" : std::strerror(errno);
    ::close(dirFd);
    if (!deleted) {
        s->SendReply(false, ("failed to delete file: " + why).c_str());
        LogMessage("Failed to delete %s: %s", path.c_str(), why.c_str());
        return CommandOutcome::Failed;
    }
    s->SendReply(true, "deleted");
    LogMessage("%s Cleaned! ", path.c_str());
    return CommandOutcome::Done;
}

CommandOutcome SyncSqlServer(UAContext* ctx, const std::string& full) {
    CommandHandler handler = g_syncHandler.load();
    if (!handler) return CommandOutcome::Done;  // not available: no reply, like an unknown command
    return handler(ctx, full);
}

struct CommandEntry {
    const char* keyword;
    CommandHandler handler;
    const char* help;
};

const CommandEntry kCommands[] = {
    {"createfile", CreateFile, "createfile <filename>\n"},
    {"createset", CreateSet, "createset <filename>\n"},
    {"filecheck", FileCheck, "filecheck <filename> <fileage>\n"},
    {"fileupload", FileUpload, "fileupload <filename> <fileage>\n"},
    {"filedownload", FileDownload, "filedownload <filename>\n"},
    {"del", Purge, "delete  expired file in a directory!"},
    {"syncsqlserver", SyncSqlServer, "sync sqlserver database!"},
    {"filelist", FileList, "filelist <directory>\n"},
    {"filedelete", FileDelete, "filedelete <filename>\n"},
    {"hashfile", HashFile, "hashfile <filename>\n"},
};

// One token of the command text (blanks outside quotes end it; quotes are dropped; a backslash
// takes the next character literally).
std::string NextToken(const std::string& text, size_t* pos) {
    size_t i = *pos;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string token;
    bool quoted = false;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' && !quoted) break;
        if (c == '\\') {
            if (i + 1 >= text.size()) {
                ++i;
                break;
            }
            token.push_back(text[i + 1]);
            i += 2;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            ++i;
            continue;
        }
        token.push_back(c);
        ++i;
    }
    if (i < text.size() && text[i] == ' ') ++i;
    *pos = i;
    return token;
}

}  // namespace

void SetSyncSqlServerHandler(CommandHandler handler) { g_syncHandler.store(handler); }

bool ScanArguments(const std::string& full, const char* keyword,
                   std::initializer_list<int> limits, std::vector<std::string>* args) {
    const int want = static_cast<int>(limits.size());
    args->assign(limits.size(), std::string());
    bool tooLong = false;
    return ScanTokens(WithoutOneLineFeed(full), keyword, want, limits.begin(), args->data(),
                      &tooLong) == want &&
           !tooLong;
}

CommandOutcome BadCommand(FrameStream* s, const std::string& what) {
    s->SendReply(false, ("bad " + what + " command!").c_str());
    LogMessage("bad %s command", what.c_str());
    return CommandOutcome::Failed;
}

int ScanTokens(const std::string& text, const std::string& literal, int want, const int* limits,
               std::string* tokens, bool* tooLong) {
    *tooLong = false;
    if (text.compare(0, literal.size(), literal) != 0) return 0;
    size_t pos = literal.size();
    int count = 0;
    while (count < want) {
        while (pos < text.size() && IsWhite(text[pos])) ++pos;
        size_t start = pos;
        while (pos < text.size() && !IsWhite(text[pos])) ++pos;
        if (pos == start) break;
        tokens[count] = text.substr(start, pos - start);
        if (static_cast<int>(tokens[count].size()) >= limits[count]) *tooLong = true;
        ++count;
    }
    return count;
}

bool ParseClientDate(const std::string& text, double* value) {
    if (ParseDateTime(text, value)) return true;
#ifdef QUENDEL_DEPOT_QT_DATES
    QLocale locale = QLocale::system();
    QString format = locale.dateFormat(QLocale::ShortFormat) + " " + locale.timeFormat(QLocale::LongFormat);
    QDateTime dt = locale.toDateTime(QString::fromUtf8(text.c_str()), format);
    if (!dt.isValid()) dt = locale.toDateTime(QString::fromUtf8(text.c_str()),
                                                locale.dateFormat(QLocale::ShortFormat));
    if (dt.isValid()) {
        DateTimeFields f;
        f.year = dt.date().year();
        f.month = dt.date().month();
        f.day = dt.date().day();
        f.hour = dt.time().hour();
        f.minute = dt.time().minute();
        f.second = dt.time().second();
        *value = EncodeDateTime(f);
        return true;
    }
#endif
    return false;
}

void ParseCommand(UAContext* ctx) {
    std::string work = ctx->commandText;
    while (work.size() > 1 && (work.back() == '\n' || work.back() == '\r' || work.back() == ' '))
        work.pop_back();
    ctx->workingCopy = work;
    ctx->argc = 0;
    size_t pos = 0;
    while (ctx->argc < UAContext::kMaxArgs) {
        std::string token = NextToken(work, &pos);
        if (token.empty()) break;
        int i = ctx->argc++;
        size_t eq = token.find('=');
        if (eq == std::string::npos) {
            ctx->keywords[i] = token;
            ctx->values[i].clear();
            continue;
        }
        ctx->keywords[i] = token.substr(0, eq);
        std::string value = token.substr(eq + 1);
        if (!value.empty() && value[0] == '"') {
            std::string unquoted;
            for (size_t k = 1; k < value.size() && value[k] != '"'; ++k) {
                if (value[k] == '\\' && k + 1 < value.size()) ++k;
                unquoted.push_back(value[k]);
            }
            value = unquoted;
        }
        if (value.size() >= 128) value.resize(127);
        ctx->values[i] = value;
    }
}

CommandOutcome DispatchCommand(UAContext* ctx) {
    if (ctx->argc == 0) return CommandOutcome::Done;
    for (const CommandEntry& entry : kCommands)
        if (ctx->keywords[0] == entry.keyword) return entry.handler(ctx, ctx->commandText);
    return CommandOutcome::Done;
}

}  // namespace quendel
