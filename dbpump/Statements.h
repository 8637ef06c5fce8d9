#pragma once
// The statement texts the pump sends to SQL Server. Every value goes in through the quoting of
// its place: names in double quotes have '"' doubled, text literals in single quotes have '\''
// doubled. The options text of a restore is a clause list from the caller and goes in as it is.
#include <string>

namespace quendel::dbpump {

// 1 is a full backup, 2 a log backup, every other level a differential one.
inline bool IsFullLevel(int level) { return level == 1; }
inline bool IsLogLevel(int level) { return level == 2; }

std::string QuoteName(const std::string& name);     // the inside of "..."
std::string QuoteLiteral(const std::string& text);  // the inside of '...'

// "BACKUP DATABASE \"db\" TO DISK='path' ", "... with differential" or "BACKUP LOG ...".
std::string BackupToDiskStatement(const std::string& database, const std::string& path, int level);
// The pipe a pipe backup writes into: the database name with every blank replaced by '_',
// then "_full" (level 1), "_log" (level 2) or "_diff".
std::string BackupPipeName(const std::string& database, int level);
// "BACKUP DATABASE \"db\" TO PIPE='//./pipe/NAME' ", "... with differential" or
// "BACKUP LOG \"db\" TO PIPE='//./pipe/NAME' ".
std::string BackupToPipeStatement(const std::string& database, const std::string& pipeName,
                                  int level);

// A restore statement of a standby sync:
//   "restore database \"db\" from disk='file' with norecovery , options" and its kin.
// `source` is "disk" or "pipe"; `recovery` is "recovery", "norecovery" or empty (no WITH
// clause); a blank options text adds no clause (a lone trailing comma is a syntax error).
std::string RestoreStatement(const std::string& database, const char* source,
                             const std::string& file, const char* recovery,
                             const std::string& options);

// The pipe named in a statement's PIPE='...' clause (any letter case), empty when there is none.
std::string PipeNameInStatement(const std::string& statement);

}  // namespace quendel::dbpump
