#pragma once
// The storage server's user list as the account editor keeps it: section `users` of server.conf,
// keys userN (name) and privateN (password), N numbered from 0.
#include <string>
#include <vector>

namespace quendel::roster {

struct UserRecord {
    std::string name;      // at most 25 characters
    std::string password;  // at most 15 characters
};

constexpr int kMaxNameLength = 25;
constexpr int kMaxPasswordLength = 15;

// server.conf in the data directory.
std::string ServerConfPath();

// Reads the users as the storage server does: n = (number of keys) / 2, entries 0..n-1, an entry
// without a name skipped.
std::vector<UserRecord> LoadUsers(const std::string& confPath);
// Rewrites the section in list order, renumbered from 0, in one atomic write; the file keeps
// mode 0600 (it holds passwords) and its other sections. A file that does not exist yet is
// started with [server] peruserdirs=1 (each account's sets apart on the storage server).
bool SaveUsers(const std::string& confPath, const std::vector<UserRecord>& users);

// True when the storage server lets these accounts share one storage root (no
// [server] peruserdirs=1), so that each reaches the sets of every other.
bool AccountsShareRoot(const std::string& confPath);

// The checks of the user dialog's OK: the message to show, or empty when the input is accepted.
// field is set to the control to focus: 0 name, 1 password.
std::string CheckUserInput(const std::string& name, const std::string& password,
                           const std::string& confirm, int* field);

}  // namespace quendel::roster
