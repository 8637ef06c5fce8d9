/*
 * Converts SQL Server's record of a backup between its fields and the fixed area it occupies in a
 * 2048-byte set header, and turns it into labelled lines for display. CheckSetBackupRecord vets a
 * record, PutSetBackupRecord writes it over the header's mark range and record area, and
 * ParseSetBackupRecord or ReadSetBackupRecord read it back. LSNs take 16 bytes, dates are
 * zero-padded text, and fork GUIDs are 16 raw bytes where all zeros means no GUID. The checksum is
 * not touched here, so a header changed by PutSetBackupRecord needs it renewed before it is handed
 * on.
 */
#include "backupset/SetBackupRecord.h"

#include <cctype>
#include <cstring>

#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"

namespace quendel {

using namespace setformat;

namespace {

// Stores the 128-bit LSN as four little-endian 32-bit words, low half first: bytes 0-7 hold Low()
// and bytes 8-15 hold High().
void PutLsn(uint8_t* field, const Lsn& lsn) {
    const uint64_t low = lsn.Low(), high = lsn.High();
    StoreLe32(field, static_cast<uint32_t>(low));
    StoreLe32(field + 4, static_cast<uint32_t>(low >> 32));
    StoreLe32(field + 8, static_cast<uint32_t>(high));
    StoreLe32(field + 12, static_cast<uint32_t>(high >> 32));
}

// Inverse of PutLsn: rebuilds each 64-bit half from two 32-bit words, the lower word at the lower
// address.
Lsn LoadLsn(const uint8_t* field) {
    const uint64_t low = uint64_t(LoadLe32(field)) | uint64_t(LoadLe32(field + 4)) << 32;
    const uint64_t high = uint64_t(LoadLe32(field + 8)) | uint64_t(LoadLe32(field + 12)) << 32;
    return Lsn::FromParts(high, low);
}

// Returns 0-15 for a hex digit of either case and -1 for anything else, which NormalizeGuid uses
// to reject text.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";
// Where the dashes of a GUID's text form stand.
bool DashAt(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
constexpr size_t kGuidTextLength = 36;

// Packs the 32 hex digits into 16 bytes, high nibble first: "A1..." makes field[0] 0xA1. Bits are
// ORed in, so the field must already be zero; empty text leaves it zero. The text must have passed
// NormalizeGuid, since an invalid digit would OR in -1.
void PutGuid(uint8_t* field, const std::string& text) {
    size_t digit = 0;
    for (char c : text) {
        if (c == '-') continue;
        const int v = HexValue(c);
        field[digit / 2] = static_cast<uint8_t>(field[digit / 2] | (digit % 2 ? v : v << 4));
        ++digit;
    }
}

// An all-zero field reads back as the empty string, so a record with no GUID comes back unchanged.
// Otherwise it writes 36 characters: 32 uppercase hex digits with dashes at 8, 13, 18 and 23.
std::string LoadGuid(const uint8_t* field) {
    bool zero = true;
    for (size_t i = 0; i < kForkGuidField; ++i) zero = zero && field[i] == 0;
    if (zero) return std::string();
    std::string text;
    size_t digit = 0;
    for (size_t i = 0; i < kGuidTextLength; ++i) {
        if (DashAt(i)) {
            text += '-';
            continue;
        }
        const uint8_t byte = field[digit / 2];
        text += kHexDigits[digit % 2 ? byte & 0xF : byte >> 4];
        ++digit;
    }
    return text;
}

// "yyyy-mm-dd hh:mm:ss.mmm"
bool IsBackupDate(const std::string& text) {
    // Checks only the shape: 23 characters, digits where the pattern has 'd', and the literal
    // separators elsewhere. Values such as month 13 still pass.
    static const char kPattern[] = "dddd-dd-dd dd:dd:dd.ddd";
    if (text.size() != sizeof kPattern - 1) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return false;
    }
    return true;
}

// Reads up to the first zero byte, or the whole field if there is none.
std::string LoadText(const uint8_t* field, size_t size) {
    const void* end = std::memchr(field, 0, size);
    const size_t len = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - field) : size;
    return std::string(reinterpret_cast<const char*>(field), len);
}

}  // namespace

const char* BackupTypeText(char type) {
    switch (type) {
        case 'D': return "full";
        case 'I': return "differential";
        case 'L': return "log";
        default: return "unknown";
    }
}

std::vector<std::pair<std::string, std::string>> BackupRecordLines(
    const std::optional<SetBackupRecord>& record) {
    // With no record, only the type line is shown, as "unknown".
    if (!record) return {{"Backup type", "unknown"}};
    // The last fork is always shown, and the first fork is added only when it is present and
    // different from the last.
    std::string fork = record->lastForkGuid.empty() ? "unknown" : record->lastForkGuid;
    if (!record->firstForkGuid.empty() && record->firstForkGuid != record->lastForkGuid)
        fork += " (first " + record->firstForkGuid + ")";
    return {{"Backup type", BackupTypeText(record->type)},
            {"First LSN", record->firstLsn.ToString()},
            {"Last LSN", record->lastLsn.ToString()},
            {"Checkpoint LSN", record->checkpointLsn.ToString()},
            {"Database LSN", record->databaseBackupLsn.ToString()},
            {"Backup start", record->backupStart},
            {"Backup finish", record->backupFinish},
            {"Recovery fork", fork},
            {"Copy-only", record->copyOnly ? "yes" : "no"}};
}

std::optional<std::string> NormalizeGuid(const std::string& text) {
    // Empty text and "NULL" both mean no GUID: the result is an empty string, not a failure. A
    // braced 38-character form loses its braces, and the digits are uppercased, so "{a1b2...}"
    // becomes "A1B2...". nullopt means the text is not a GUID.
    if (text.empty() || text == "NULL") return std::string();
    std::string guid = text;
    if (guid.size() == kGuidTextLength + 2 && guid.front() == '{' && guid.back() == '}')
        guid = guid.substr(1, kGuidTextLength);
    if (guid.size() != kGuidTextLength) return std::nullopt;
    for (size_t i = 0; i < guid.size(); ++i) {
        if (DashAt(i) ? guid[i] != '-' : HexValue(guid[i]) < 0) return std::nullopt;
        guid[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(guid[i])));
    }
    return guid;
}

Status CheckSetBackupRecord(const SetBackupRecord& record) {
    if (record.type != 'D' && record.type != 'I' && record.type != 'L')
        return Status::Error(std::string("SQL Server recorded an unknown backup type \"") +
                             record.type + "\".");
    // Only the date's form is checked, so it can be stored in a zero-padded field and read back as
    // the same text.
    for (const std::string* date : {&record.backupStart, &record.backupFinish}) {
        if (!IsBackupDate(*date))
            return Status::Error("SQL Server recorded the backup time \"" + *date +
                                 "\", not of the form yyyy-mm-dd hh:mm:ss.mmm.");
    }
    for (const std::string* guid : {&record.firstForkGuid, &record.lastForkGuid}) {
        if (!NormalizeGuid(*guid))
            return Status::Error("SQL Server recorded the recovery fork \"" + *guid +
                                 "\", which is no GUID.");
    }
    return Status::Ok();
}

// Clears both areas first, so that PutGuid's ORs start from zero and each date keeps a terminating
// zero. Dates are cut to one byte less than their field. A GUID that fails NormalizeGuid is stored
// as zeros and reads back as empty, so callers vet the record with CheckSetBackupRecord first.
void PutSetBackupRecord(const SetBackupRecord& record, uint8_t* header) {
    std::memset(header + kBackupMarkOffset, 0, kBackupMarkEnd - kBackupMarkOffset);
    std::memset(header + kBackupRecordOffset, 0, kBackupRecordSize);
    StoreLe32(header + kBackupMarkOffset, kBackupMark);
    header[kBackupTypeOffset] = static_cast<uint8_t>(record.type);
    header[kBackupCopyOnlyOffset] = record.copyOnly ? 1 : 0;
    PutLsn(header + kFirstLsnOffset, record.firstLsn);
    PutLsn(header + kLastLsnOffset, record.lastLsn);
    PutLsn(header + kCheckpointLsnOffset, record.checkpointLsn);
    PutLsn(header + kDatabaseLsnOffset, record.databaseBackupLsn);
    std::memcpy(header + kBackupStartOffset, record.backupStart.data(),
                std::min(record.backupStart.size(), kBackupDateField - 1));
    std::memcpy(header + kBackupFinishOffset, record.backupFinish.data(),
                std::min(record.backupFinish.size(), kBackupDateField - 1));
    PutGuid(header + kFirstForkOffset, NormalizeGuid(record.firstForkGuid).value_or(""));
    PutGuid(header + kLastForkOffset, NormalizeGuid(record.lastForkGuid).value_or(""));
}

// Without the mark, the header holds no record. When the mark is present, the fields are taken as
// stored without checking them.
std::optional<SetBackupRecord> ParseSetBackupRecord(const uint8_t* header) {
    if (LoadLe32(header + kBackupMarkOffset) != kBackupMark) return std::nullopt;
    SetBackupRecord record;
    record.type = static_cast<char>(header[kBackupTypeOffset]);
    record.copyOnly = header[kBackupCopyOnlyOffset] != 0;
    record.firstLsn = LoadLsn(header + kFirstLsnOffset);
    record.lastLsn = LoadLsn(header + kLastLsnOffset);
    record.checkpointLsn = LoadLsn(header + kCheckpointLsnOffset);
    record.databaseBackupLsn = LoadLsn(header + kDatabaseLsnOffset);
    record.backupStart = LoadText(header + kBackupStartOffset, kBackupDateField);
    record.backupFinish = LoadText(header + kBackupFinishOffset, kBackupDateField);
    record.firstForkGuid = LoadGuid(header + kFirstForkOffset);
    record.lastForkGuid = LoadGuid(header + kLastForkOffset);
    return record;
}

Status ReadSetBackupRecord(const uint8_t* header, size_t count,
                           std::optional<SetBackupRecord>* record) {
    // Clears the output first, so every failure leaves *record empty.
    record->reset();
    if (count < kHeaderSize) return Status::Error("The set is shorter than its header.");
    const SetHeaderInfo info = ParseSetHeader(header);
    // The header must pass its checksum and name a known format before its record is trusted.
    if (!info.ChecksumMatches()) return Status::Error("The set header's checksum does not match.");
    if (!info.KnownFormat())
        return Status::Error("The set header names the unknown format " +
                             std::to_string(info.version) + ".");
    *record = info.backup;
    return Status::Ok();
}

}  // namespace quendel
