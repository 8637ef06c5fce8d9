#pragma once
// SQL Server's record of the backup a set holds (its msdb.dbo.backupset row): the backup type,
// the LSNs that place it in the database's log chain, its times, its recovery fork and whether
// it was copy-only. Kept in the set header behind the backup mark (SetFormat.h); sets written
// before the mark, and sets made outside a backup run, have none ("unknown").
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Lsn.h"
#include "core/Status.h"

namespace quendel {

struct SetBackupRecord {
    char type = 'D';  // 'D' full, 'I' differential, 'L' log (msdb.dbo.backupset.type)
    Lsn firstLsn;
    Lsn lastLsn;
    Lsn checkpointLsn;
    Lsn databaseBackupLsn;
    std::string backupStart;   // server-local "yyyy-mm-dd hh:mm:ss.mmm"
    std::string backupFinish;  // the same form
    // Recovery fork GUIDs in the uniqueidentifier text form, upper case
    // ("6F9619FF-8B86-D011-B42D-00C04FC964FF"); empty when SQL Server gave none.
    std::string firstForkGuid;
    std::string lastForkGuid;
    bool copyOnly = false;

    bool operator==(const SetBackupRecord&) const = default;
};

// "full", "differential", "log" for 'D', 'I', 'L'; "unknown" for anything else.
const char* BackupTypeText(char type);
// A uniqueidentifier text as the record keeps it (upper case); "" for an empty or NULL text;
// nullopt when the text is no GUID.
std::optional<std::string> NormalizeGuid(const std::string& text);

// The record as the tools show it, one (label, value) pair a line: "Backup type", "First LSN",
// "Last LSN", "Checkpoint LSN", "Database LSN", "Backup start", "Backup finish", "Recovery fork",
// "Copy-only". A set without the record has the single line ("Backup type", "unknown").
std::vector<std::pair<std::string, std::string>> BackupRecordLines(
    const std::optional<SetBackupRecord>& record);

// Checks that a record fits the header: a known type, dates of the form above, GUIDs.
Status CheckSetBackupRecord(const SetBackupRecord& record);
// Writes the backup mark and the record into a 2048-byte header (record checked before). The
// caller renews the header's checksum (and a format-2 header's MAC).
void PutSetBackupRecord(const SetBackupRecord& record, uint8_t* header);
// The record of a 2048-byte header; nullopt when it carries no backup mark.
std::optional<SetBackupRecord> ParseSetBackupRecord(const uint8_t* header);

// For the restore planner: the record of a set from its first 2048 bytes (count of them, fewer
// when the set is shorter). Fails when the bytes are no set header of a known format with a
// matching checksum; *record is nullopt for a set without the backup mark.
Status ReadSetBackupRecord(const uint8_t* header, size_t count,
                           std::optional<SetBackupRecord>* record);

}  // namespace quendel
