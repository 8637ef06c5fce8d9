#include "manager/ConnString.h"

#include "core/Text.h"

namespace quendel::manager {

std::string ComposeConnectionString(const ConnectionChoice& choice) {
    std::string server = Trim(choice.server);
    std::string user = Trim(choice.user);
    std::string password = Trim(choice.password);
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
