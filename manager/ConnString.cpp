#include "manager/ConnString.h"

namespace quendel::manager {
namespace {

std::string Trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string ComposeConnectionString(const ConnectionChoice& choice) {
    std::string server = Trimmed(choice.server);
    std::string user = Trimmed(choice.user);
    std::string password = Trimmed(choice.password);
    std::string result = "Provider=SQLOLEDB.1";
    if (!server.empty()) result += ";Data Source=" + server;
    if (choice.sqlServerAccount) {
        result += ";Persist Security Info=True";
        if (!user.empty()) result += ";User ID=" + user;
        if (!password.empty()) result += ";Password=" + password;
    } else {
        result += ";Integrated Security=SSPI;Persist Security Info=False";
    }
    return result;
}

}  // namespace quendel::manager
