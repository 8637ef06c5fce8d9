#pragma once
// The SQL Server a drill restores on, as a drill job keeps it: a connection string whose password
// (Password= or Pwd=) is kept as its key text (jobstore/KeyText.h, as a job's data-encryption
// password is kept), under the key "Password Key Text", never in the clear. agentjob and the
// manager seal what they store; the agent opens it to connect.
#include <map>
#include <optional>
#include <string>

namespace quendel::manager {

// A connection string's value, quoted when it must be (a ';' or a quote in it, blanks at either
// end), as sql::ParseConnectionString reads it back.
std::string ConnectionValue(const std::string& value);
// "key=value;..." of the keys (as sql::ParseConnectionString gives them: lower-case, in order).
std::string ConnectionText(const std::map<std::string, std::string>& keys);

// Takes the password out of a connection string's keys (Password=, else Pwd=; both go); "" when
// it has none.
std::string TakePassword(std::map<std::string, std::string>* keys);

// nullopt for a password too long for a key text; a string without a password stays as it is.
std::optional<std::string> SealDrillInstance(const std::string& connection);
// The connection string with its password back in it.
std::string OpenDrillInstance(const std::string& stored);

}  // namespace quendel::manager
