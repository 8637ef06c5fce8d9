#pragma once
// The directories the manager keeps in the data directory, and the agent's run log files.
#include <string>

namespace quendel::manager {

// <data dir>/Log/ and <data dir>/Job/, with trailing '/'.
std::string LogDirectory();
std::string JobDirectory();
// Creates both when missing (with missing parents); false when one could not be made.
bool MakeDataDirectories();

// Deletes every regular file of the directory whose name ends exactly in ".log" (letter case
// counts); directories and other files stay. False when the directory cannot be listed.
// *deleted (optional) counts the files removed.
bool DeleteRunLogFiles(const std::string& directory, int* deleted = nullptr);

}  // namespace quendel::manager
