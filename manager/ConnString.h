#pragma once
// Composes the OLE DB connection string that the manager and the agent use to reach SQL Server.
#include <string>

namespace quendel::manager {

struct ConnectionChoice {
    std::string server;
    bool sqlServerAccount = false;  // false: the Windows (integrated) account
    std::string user;
    std::string password;
};

// Blanks around each value are removed; empty values leave their part out.
std::string ComposeConnectionString(const ConnectionChoice& choice);

}  // namespace quendel::manager
