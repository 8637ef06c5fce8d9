#include "depot/server/SyncSqlServer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "dbpump/DbPumpApi.h"
#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "core/System.h"
#include "depot/server/Beneath.h"
#include "depot/server/DepotConfig.h"
#include "depot/server/LogHub.h"

namespace quendel {

namespace {

// Token buffers: directory 270, set name 151, target database 151, options 10239 characters
// at most (a token of the limit or more is refused).
constexpr int kDirLimit = 271;
constexpr int kNameLimit = 152;
constexpr int kOptionsLimit = 10240;
constexpr int kNumberLimit = 64;

// The pump library keeps process-wide state: one sync at a time.
std::mutex g_syncLock;

bool ReadInt(const std::string& token, int* value) {
    const char* start = token.c_str();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(start, &end, 10);
    if (end == start || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

// 0x01 stands for a blank; a token that is a single 0x01 is an empty text.
std::string Unmarked(const std::string& token) {
    if (token == "\x01") return std::string();
    std::string text = token;
    for (char& c : text)
        if (c == '\x01') c = ' ';
    return text;
}

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

// Answers 0 with the text and logs the same text.
CommandOutcome Refuse(FrameStream* s, const char* text) {
    s->SendReply(false, text);
    LogMessage("%s", text);
    return CommandOutcome::Failed;
}

class PumpLibrary {
public:
    ~PumpLibrary() { Unload(); }
    // The library stays mapped after the last Unload: the SQL client it brings (FreeTDS)
    // initialises process-wide state once, which an unmapped copy would leak on every sync.
    bool Load(const std::string& path) {
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        return handle_ != nullptr;
    }
    void* Find(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }
    void Unload() {
        if (handle_) ::dlclose(handle_);
        handle_ = nullptr;
    }

private:
    void* handle_ = nullptr;
};

}  // namespace

std::string SyncLibraryPath() { return LibraryDir() + DBPUMP_LIBRARY_NAME; }

CommandOutcome SyncSqlServerCommand(UAContext* ctx, const std::string& full) {
    FrameStream* s = ctx->stream;
    std::vector<std::string> tok;
    int withDifferential = 0, withOptions = 0, reserved = 0;
    if (!ScanArguments(full, "syncsqlserver",
                       {kDirLimit, kNameLimit, kNumberLimit, kNumberLimit, kNumberLimit,
                        kNameLimit, kOptionsLimit},
                       &tok) ||
        !ReadInt(tok[2], &withDifferential) || !ReadInt(tok[3], &withOptions) ||
        !ReadInt(tok[4], &reserved))
        return BadCommand(s, "syncsqlserver");

    std::string directory = Unmarked(tok[0]);
    std::string setName = Unmarked(tok[1]);
    std::string target = Unmarked(tok[5]);
    std::string options = Unmarked(tok[6]);
    if (directory.empty() || directory.back() != '\\') directory += '\\';

    // The directory lies in the storage root like every path a client names; the set is a file
    // name in it.
    std::string mappedDir;
    if (setName.empty() || setName.find_first_of("/\\") != std::string::npos ||
        setName == "." || setName == ".." ||
        !MapClientPath(ctx->root, directory, &mappedDir) || mappedDir.empty() ||
        mappedDir.back() != '/')
        return BadCommand(s, "syncsqlserver");

    // SQL Server opens the sets by name: hand it the directory's real path (no link left in
    // it), and only sets whose names resolve inside the root.
    const std::string& root = ctx->root;
    const std::string relDir = RelativeToRoot(root, mappedDir);
    int dirFd = OpenBeneath(root, relDir, O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        char real[PATH_MAX + 1] = {};
        const std::string self = "/proc/self/fd/" + std::to_string(dirFd);
        ssize_t n = ::readlink(self.c_str(), real, PATH_MAX);
        if (n > 0) mappedDir = std::string(real, static_cast<size_t>(n)) + "/";
        ::close(dirFd);
        for (const std::string& name : {setName, setName + "_diff"}) {
            int fd = OpenBeneath(root, relDir + name, O_PATH);
            if (fd >= 0) {
                ::close(fd);
            } else if (errno != ENOENT) {
                return BadCommand(s, "syncsqlserver");
            }
        }
    } else if (errno != ENOENT) {
        return BadCommand(s, "syncsqlserver");
    }

    const std::string iniPath = ctx->settings->dataDir + "syncsqls.ini";
    if (!FileExists(iniPath))
        return Refuse(s, "target sql server dosen't exits!");
    std::string conn = IniFile(iniPath).ReadString("setting", "conn", "");
    LogMessage("Begin sync database %s ....", setName.c_str());
    if (conn.empty()) return Refuse(s, "bad connstr!");

    std::lock_guard<std::mutex> guard(g_syncLock);
    PumpLibrary library;
    if (!library.Load(SyncLibraryPath()))
        return Refuse(s, "sql server sync module dosen't exits!");
    auto syncdb = reinterpret_cast<DbPumpSyncDbFn>(library.Find("syncdb"));
    auto lastError = reinterpret_cast<DbPumpGetLastErrorFn>(library.Find("get_last_error"));
    if (!syncdb)
        return Refuse(s, "sql server sync interface dosen't exits!");

    int ok = syncdb(conn.c_str(), mappedDir.c_str(), setName.c_str(), withDifferential,
                    withOptions, reserved, target.c_str(), options.c_str());
    if (ok != 0) {
        s->SendReply(true, "Sync sql server OK!");
        LogMessage("Sync sql server OK!");
        library.Unload();
        LogMessage("OK!");
        return CommandOutcome::Done;
    }
    const char* raw = lastError ? lastError() : nullptr;
    std::string reason = raw ? raw : "";
    // The client knows the directory by the name it sent, not by where the root keeps it.
    ReplaceAll(&reason, mappedDir, directory);
    s->SendReply(false, reason.c_str());
    LogMessage("%s", reason.c_str());
    LogMessage("Failed to sync sql server!");
    library.Unload();
    return CommandOutcome::Failed;
}

}  // namespace quendel
