#pragma once
// The server's settings file "server.conf" in the data directory: [server] port, address, root,
// peruserdirs, and the user list [users] userN / privateN (read at every log-in).
#include <cstdint>
#include <string>

namespace quendel {

struct DepotSettings {
    std::string dataDir;   // with trailing '/'
    std::string confPath;  // <dataDir>server.conf
    int port = 8054;       // 0: the kernel chooses
    std::string address;   // listen address; "" = every interface
    std::string root;      // storage root, with trailing '/'
    // [server] peruserdirs: 1 keeps every account's sets in a directory of its own under the
    // root (<root>/<account>/...); 0 or no key: all accounts share the root (files written
    // before the key existed stay where their clients find them).
    bool perUserDirs = false;
    // [server] idletimeout (seconds, default 300, scaled by QUENDEL_TIME_SCALE): a connection
    // that sends nothing for this long is closed; 0 never closes one.
    int64_t idleTimeoutMs = 0;
    // [server] uploadidletimeout (seconds, default 3600, scaled): the same while an upload of a
    // logged-in user waits for its data (a backup waits for SQL Server to start sending).
    int64_t uploadIdleTimeoutMs = 0;
    // [server] maxsessions (default 500): connections beyond it are closed at once.
    int maxSessions = 500;
    // Why a [server] value cannot be used (the server then refuses to start); empty when all
    // are good.
    std::string error;
};

// Limits of the [server] numbers (seconds, sessions).
inline constexpr long kMaxTimeoutSeconds = 7L * 24 * 3600;
inline constexpr long kMaxSessionsLimit = 100000;

// A [server] value without its inline comment: a ';' or '#' at its start or after a blank starts
// one (as in "port=8054   ; the port"); blanks around the value go too.
std::string ServerValueWithoutComment(const std::string& value);

// The key that separates the accounts' sets, and its value in a server.conf this version writes.
inline constexpr const char* kPerUserDirsKey = "peruserdirs";

// Reads server.conf of dataDir (a missing file behaves as an empty one).
DepotSettings LoadDepotSettings(const std::string& dataDir);

// A new installation's server.conf: when dataDir has none, writes one (mode 0600) with the
// default port and accounts kept apart, and returns true. An existing file is left alone.
bool WriteDefaultServerConf(const std::string& dataDir);

// The directory under the root that holds one account's sets: the name itself when it is made
// of letters, digits, '_', '-' and '.' (not at its start); any other byte as %XX. Never empty,
// never "." or "..", never with a '/'.
std::string AccountDirectoryName(const std::string& user);

// Looks the user up (case-sensitive) among the first count/2 users of [users].
bool FindUserPassword(const std::string& confPath, const std::string& name, std::string* password);

// Maps a client path into the storage root: '\' becomes '/', a drive "X:" becomes the directory
// "X", the path is read as relative to the root, "." is dropped and ".." may not leave the root.
// A trailing separator is kept. False when the path would leave the root.
bool MapClientPath(const std::string& root, const std::string& clientPath, std::string* mapped);

// The client path's directory part: up to and including its last '\', '/' or ':'.
std::string ClientDirectoryOf(const std::string& clientPath);

}  // namespace quendel
