#pragma once
// "syncsqlserver": restores a backup set uploaded into the storage root (and optionally its
// differential set) into the standby SQL Server named by syncsqls.ini, through the database
// pump library's syncdb. One sync runs at a time in the process.
#include <string>

#include "depot/server/Commands.h"

namespace quendel {

CommandOutcome SyncSqlServerCommand(UAContext* ctx, const std::string& text);

// Full path of the pump library the command loads (the program's directory).
std::string SyncLibraryPath();

}  // namespace quendel
