#include "depot/server/DepotConfig.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/DurableFile.h"
#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "core/System.h"
#include "core/Wait.h"

namespace quendel {

namespace {
constexpr long kDefaultIdleSeconds = 300;
constexpr long kDefaultUploadIdleSeconds = 3600;
}  // namespace

DepotSettings LoadDepotSettings(const std::string& dataDir) {
    DepotSettings s;
    s.dataDir = WithTrailingSlash(dataDir);
    s.confPath = s.dataDir + "server.conf";
    IniFile ini(s.confPath, 0600);
    s.port = static_cast<int>(ini.ReadInteger("server", "port", 8054));
    s.address = ini.ReadString("server", "address", "");
    s.root = ini.ReadString("server", "root", "");
    if (s.root.empty()) s.root = s.dataDir + "depot";
    if (s.root[0] != '/') s.root = s.dataDir + s.root;
    s.root = WithTrailingSlash(s.root);
    s.perUserDirs = ini.ReadInteger("server", kPerUserDirsKey, 0) != 0;
    const long idleSeconds = ini.ReadInteger("server", "idletimeout", kDefaultIdleSeconds);
    s.idleTimeoutMs = idleSeconds > 0 ? std::max<int64_t>(1, ScaledMs(idleSeconds * 1000)) : 0;
    const long uploadIdleSeconds =
        ini.ReadInteger("server", "uploadidletimeout", kDefaultUploadIdleSeconds);
    s.uploadIdleTimeoutMs =
        uploadIdleSeconds > 0 ? std::max<int64_t>(1, ScaledMs(uploadIdleSeconds * 1000)) : 0;
    s.maxSessions = static_cast<int>(ini.ReadInteger("server", "maxsessions", 500));
    if (s.maxSessions < 1) s.maxSessions = 1;
    return s;
}

bool WriteDefaultServerConf(const std::string& dataDir) {
    const std::string path = WithTrailingSlash(dataDir) + "server.conf";
    if (FileExists(path)) return false;
    const std::string text =
        std::string("[server]\nport=8054\n") + kPerUserDirsKey + "=1\n[users]\n";
    // Never over a file that appeared meanwhile (Roster may be writing its first one).
    DurableFile file;
    return file.Create(path, 0600) && file.Write(text.data(), text.size()) && file.Commit(false);
}

std::string AccountDirectoryName(const std::string& user) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < user.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(user[i]);
        const bool plain = std::isalnum(c) || c == '_' || c == '-' || (c == '.' && i > 0);
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out.empty() ? "%" : out;
}

bool FindUserPassword(const std::string& confPath, const std::string& name, std::string* password) {
    IniFile ini(confPath, 0600);
    long count = static_cast<long>(ini.Keys("users").size()) / 2;
    for (long i = 0; i < count; ++i) {
        std::string user = ini.ReadString("users", "user" + std::to_string(i), "");
        if (user == name) {
            std::string pass = ini.ReadString("users", "private" + std::to_string(i), "");
            if (pass.size() > 99) pass.resize(99);
            *password = pass;
            return true;
        }
    }
    return false;
}

bool MapClientPath(const std::string& root, const std::string& clientPath, std::string* mapped) {
    std::string path = clientPath;
    for (char& c : path)
        if (c == '\\') c = '/';
    // "D:..." names drive D.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        path = path.substr(0, 1) + "/" + path.substr(2);
    bool trailing = !path.empty() && path.back() == '/';
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out = WithTrailingSlash(root);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "/";
        out += parts[i];
    }
    if (trailing && !parts.empty()) out += "/";
    *mapped = out;
    return true;
}

std::string ClientDirectoryOf(const std::string& clientPath) {
    size_t cut = clientPath.find_last_of("\\/:");
    return cut == std::string::npos ? std::string() : clientPath.substr(0, cut + 1);
}

}  // namespace quendel
