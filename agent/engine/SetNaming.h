#pragma once
// How the agent names what it makes: backup sets, and the pipes, devices and staging files of a
// run. One place, so the backup engine, the routes, retention and the inventory agree.
#include <string>

namespace quendel::agent {

// The path of the set: destdir with a trailing '/' (empty stays empty), then
// "[db]_[full|diff|log]_[yyyy_mm_dd_hh_mm_ss].bk".
std::string BackupSetPath(const std::string& destdir, const std::string& database, int level,
                          double runStart);
// How the names of a database's sets begin: "[db]_".
std::string SetNamePrefix(const std::string& database);
// The database name as it stands in a pipe or device name: every blank replaced by '_'.
std::string BlanksToUnderscores(std::string text);

// A tag unique to this run on this machine: "<tick count>_<process id>".
std::string UniqueRunTag();

}  // namespace quendel::agent
