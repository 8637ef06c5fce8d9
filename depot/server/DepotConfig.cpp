/*
 * Turns server.conf into DepotSettings, and provides the helpers that place an account's files
 * under the storage root. LoadDepotSettings reads each [server] key through ServerSection, which
 * strips inline comments and range-checks numbers. The first unusable value is kept in
 * settings.error while reading goes on with defaults, so the message names one reason.
 * AccountDirectoryName and MapClientPath turn names and client paths into paths below the root,
 * and FindUserPassword looks a log-in up in [users].
 */
#include "depot/server/DepotConfig.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/DurableFile.h"
#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "core/System.h"
#include "core/Text.h"
#include "core/Wait.h"

namespace quendel {

namespace {
// Seconds, used when idletimeout or uploadidletimeout is missing or empty; LoadDepotSettings turns
// them into scaled milliseconds.
constexpr long kDefaultIdleSeconds = 300;
constexpr long kDefaultUploadIdleSeconds = 3600;

// One [server] key as the file means it: a ';' or '#' after a blank starts a comment, and the
// blanks around the value are not part of it.
class ServerSection {
public:
    // error must point at a string that outlives the section; Refuse writes into it.
    ServerSection(const std::string& confPath, std::string* error) : ini_(confPath, 0600), error_(error) {}

    std::string Text(const char* key) const {
        return ServerValueWithoutComment(ini_.ReadString("server", key, ""));
    }

    // The key's number; the default when the key is missing or empty, and an error (the default
    // kept) when it is not a whole number from min to max.
    long Number(const char* key, long defaultValue, long min, long max) const {
        const std::string text = Text(key);
        if (text.empty()) return defaultValue;
        char* end = nullptr;
        errno = 0;
        // strtol must consume the whole text, so "80x" stops at 'x' and is refused, and a value
        // beyond long sets errno. Example: port=70000 passes strtol but exceeds 65535, so the
        // error is recorded and 8054 is returned.
        const long value = std::strtol(text.c_str(), &end, 10);
        if (*end != 0 || errno != 0 || value < min || value > max) {
            Refuse(std::string(key) + "=" + text + " is not a whole number from " +
                   std::to_string(min) + " to " + std::to_string(max));
            return defaultValue;
        }
        return value;
    }

    void Refuse(const std::string& why) const {
        // Only the first refusal is kept, so the message names the earliest bad key in reading
        // order.
        if (error_->empty()) *error_ = "server.conf [server] " + why;
    }

private:
    IniFile ini_;
    std::string* error_;
};

}  // namespace

std::string ServerValueWithoutComment(const std::string& value) {
    // Cuts at the first ';' or '#' that opens the value or follows a space or tab. Example: "8054
    // ; x" cuts at index 7, and Trim leaves "8054"; "a;b" keeps its ';' because no blank precedes
    // it.
    size_t cut = std::string::npos;
    for (size_t i = 0; i < value.size() && cut == std::string::npos; ++i) {
        if ((value[i] == ';' || value[i] == '#') &&
            (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t'))
            cut = i;
    }
    return Trim(std::string_view(value).substr(0, cut));
}

DepotSettings LoadDepotSettings(const std::string& dataDir) {
    DepotSettings s;
    // Every later path is built by plain concatenation, which needs the trailing slash.
    s.dataDir = WithTrailingSlash(dataDir);
    s.confPath = s.dataDir + "server.conf";
    const ServerSection server(s.confPath, &s.error);
    s.port = static_cast<int>(server.Number("port", 8054, 0, 65535));
    s.address = server.Text("address");
    in_addr parsed{};
    if (!s.address.empty() && inet_pton(AF_INET, s.address.c_str(), &parsed) != 1) {
        server.Refuse("address=" + s.address +
                      " is not an IPv4 address (empty: every interface)");
    }
    s.root = server.Text("root");
    if (s.root.find_first_of("\r\n") != std::string::npos) server.Refuse("root holds a line break");
    // The empty check comes first so that root[0] below always has a character. A relative root
    // such as "sets" becomes <dataDir>sets.
    if (s.root.empty()) s.root = s.dataDir + "depot";
    if (s.root[0] != '/') s.root = s.dataDir + s.root;
    s.root = WithTrailingSlash(s.root);
    s.perUserDirs = server.Number(kPerUserDirsKey, 0, 0, 1) != 0;
    const long idleSeconds = server.Number("idletimeout", kDefaultIdleSeconds, 0, kMaxTimeoutSeconds);
    // Seconds become milliseconds and are then scaled; the floor of 1 ms keeps a positive setting
    // from collapsing to 0, which means never closing. Example: 300 s gives 300000 ms before
    // scaling.
    s.idleTimeoutMs = idleSeconds > 0 ? std::max<int64_t>(1, ScaledMs(idleSeconds * 1000)) : 0;
    const long uploadIdleSeconds =
        server.Number("uploadidletimeout", kDefaultUploadIdleSeconds, 0, kMaxTimeoutSeconds);
    s.uploadIdleTimeoutMs =
        uploadIdleSeconds > 0 ? std::max<int64_t>(1, ScaledMs(uploadIdleSeconds * 1000)) : 0;
    s.maxSessions = static_cast<int>(server.Number("maxsessions", 500, 1, kMaxSessionsLimit));
    return s;
}

bool WriteDefaultServerConf(const std::string& dataDir) {
    const std::string path = WithTrailingSlash(dataDir) + "server.conf";
    if (FileExists(path)) return false;
    // The new file turns peruserdirs on and has an empty [users] section.
    const std::string text =
        std::string("[server]\nport=8054\n") + kPerUserDirsKey + "=1\n[users]\n";
    // Never over a file that appeared meanwhile (Roster may be writing its first one).
    DurableFile file;
    return file.Create(path, 0600) && file.Write(text.data(), text.size()) && file.Commit(false);
}

std::string AccountDirectoryName(const std::string& user) {
    // Each byte that is not plain becomes '%' and two upper-case hex digits: "a b" gives "a%20b",
    // and ".x" gives "%2Ex". Because '%' itself is escaped, two different names never share a
    // directory.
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
    // Example: five keys in [users] give count 2, so only user0 and user1 are compared.
    long count = static_cast<long>(ini.Keys("users").size()) / 2;
    for (long i = 0; i < count; ++i) {
        std::string user = ini.ReadString("users", "user" + std::to_string(i), "");
        if (user == name) {
            std::string pass = ini.ReadString("users", "private" + std::to_string(i), "");
            // At most 99 characters of the stored password are handed back.
            if (pass.size() > 99) pass.resize(99);
            *password = pass;
            return true;
        }
    }
    return false;
}

bool MapClientPath(const std::string& root, const std::string& clientPath, std::string* mapped) {
    // Example: root "/srv/r/" and client "C:\a\..\b\" become "C//a/../b/", then the parts C and b,
    // then "/srv/r/C/b/". "..\x" fails at once, because there is no part to drop.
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
    // Looping while pos <= size reads the text after the last slash; empty parts from "//" or a
    // trailing slash are skipped.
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
    // An empty path maps to the root itself, which already ends in '/'.
    if (trailing && !parts.empty()) out += "/";
    *mapped = out;
    return true;
}

std::string ClientDirectoryOf(const std::string& clientPath) {
    // Example: "C:\sets\a.bak" gives "C:\sets\", and "a.bak" gives "".
    size_t cut = clientPath.find_last_of("\\/:");
    return cut == std::string::npos ? std::string() : clientPath.substr(0, cut + 1);
}

}  // namespace quendel
