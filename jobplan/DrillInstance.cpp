#include "jobplan/DrillInstance.h"

#include "jobstore/KeyText.h"
#include "sqlclient/ConnectionString.h"

namespace quendel::manager {

namespace {

constexpr const char* kPasswordKeyText = "password key text";

}  // namespace

std::string ConnectionValue(const std::string& value) {
    const bool plain = value.find_first_of(";\"'") == std::string::npos &&
                       (value.empty() || (value.front() != ' ' && value.back() != ' '));
    if (plain) return value;
    std::string quoted = "\"";
    for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string ConnectionText(const std::map<std::string, std::string>& keys) {
    std::string text;
    for (const auto& [key, value] : keys)
        text += (text.empty() ? "" : ";") + key + "=" + ConnectionValue(value);
    return text;
}

std::string TakePassword(std::map<std::string, std::string>* keys) {
    std::string password;
    for (const char* key : {"password", "pwd"}) {
        if (auto it = keys->find(key); it != keys->end()) {
            if (password.empty()) password = it->second;
            keys->erase(it);
        }
    }
    return password;
}

std::optional<std::string> SealDrillInstance(const std::string& connection) {
    std::map<std::string, std::string> keys = sql::ParseConnectionString(connection);
    const std::string password = TakePassword(&keys);
    if (password.empty()) return connection;
    std::string keyText;
    if (!EncodeKeyText(password, &keyText)) return std::nullopt;
    keys[kPasswordKeyText] = keyText;
    return ConnectionText(keys);
}

std::string OpenDrillInstance(const std::string& stored) {
    std::map<std::string, std::string> keys = sql::ParseConnectionString(stored);
    const auto it = keys.find(kPasswordKeyText);
    if (it == keys.end()) return stored;
    const std::string password = DecodeKeyText(it->second);
    keys.erase(it);
    keys["password"] = password;
    return ConnectionText(keys);
}

}  // namespace quendel::manager
