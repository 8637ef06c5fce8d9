#include "jobplan/UserList.h"

#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "core/System.h"

namespace quendel::roster {

std::string ServerConfPath() { return DataDir() + "server.conf"; }

std::vector<UserRecord> LoadUsers(const std::string& confPath) {
    IniFile conf(confPath, 0600);
    std::vector<UserRecord> users;
    size_t count = conf.Keys("users").size() / 2;
    for (size_t i = 0; i < count; ++i) {
        std::string name = conf.ReadString("users", "user" + std::to_string(i), "");
        if (name.empty()) continue;
        users.push_back({name, conf.ReadString("users", "private" + std::to_string(i), "")});
    }
    return users;
}

bool SaveUsers(const std::string& confPath, const std::vector<UserRecord>& users) {
    IniFile conf(confPath, 0600);
    // A file this program starts keeps the accounts' sets apart on the storage server. One that
    // exists keeps its setting: without the key its accounts share one root, and their sets
    // stay where the clients find them.
    if (!FileExists(confPath) && !conf.WriteString("server", "peruserdirs", "1")) return false;
    std::vector<std::pair<std::string, std::string>> keys;
    for (size_t i = 0; i < users.size(); ++i) {
        keys.emplace_back("user" + std::to_string(i), users[i].name);
        keys.emplace_back("private" + std::to_string(i), users[i].password);
    }
    return conf.ReplaceSection("users", keys);
}

bool AccountsShareRoot(const std::string& confPath) {
    return IniFile(confPath, 0600).ReadInteger("server", "peruserdirs", 0) == 0;
}

std::string CheckUserInput(const std::string& name, const std::string& password,
                           const std::string& confirm, int* field) {
    if (name.empty()) {
        *field = 0;
        return "请输入认证名!";
    }
    *field = 1;
    if (password.empty() || confirm.empty()) return "密码不能为空!";
    if (password != confirm) return "两次输入的密码不一致,请重新输入!";
    // Refused, never cut: a cut password would fail every log-in with the one the user knows.
    if (password.size() > size_t(kMaxPasswordLength)) return "The password can hold at most 15 characters!";
    return std::string();
}

}  // namespace quendel::roster
