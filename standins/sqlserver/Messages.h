#pragma once
// SQL Server's error numbers and message texts as the stand-in gives them, and the result of a
// statement before it goes on the wire.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quendel::standin {

struct Message {
    int number = 0;
    std::string text;
    int severity = -1;  // -1: the class SQL Server gives the number (msg::SeverityOf)
    int state = 1;
};

// How a result column travels to clients that care about types (the TDS port); the local
// protocol sends every value as text.
enum class ColumnType { Text, Int, BigInt, Float, Binary, DateTime, Date, Decimal, Money };

// Precision and scale of a Decimal column.
struct DecimalSpec {
    int precision = 18;
    int scale = 0;
};

struct Outcome {
    bool ok = true;
    std::vector<Message> messages;  // failure: in the order SQL Server gives them
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
    // One per column, or empty when every column is text. Values stay text in `rows` (a Binary
    // value as "0x" and hex digits, a DateTime as "yyyy-mm-dd hh:mm:ss[.fff]").
    std::vector<ColumnType> types;
    // One per column when a column is Decimal (others ignored); values stay text with exactly
    // `scale` digits after the point. Money values carry four.
    std::vector<DecimalSpec> decimals;
    // Messages that do not fail the statement, sent before its result: BACKUP and RESTORE
    // progress and completion.
    std::vector<Message> infos;
    // Rows the statement changed or returned; -1 when it has no count.
    int64_t rowCount = -1;

    static Outcome Fail(int number, const std::string& text) {
        Outcome o;
        o.Add(number, text);
        return o;
    }
    static Outcome Fail(const Message& m) {
        Outcome o;
        o.ok = false;
        o.messages.push_back(m);
        return o;
    }
    Outcome& Add(int number, const std::string& text) {
        ok = false;
        messages.push_back({number, text});
        return *this;
    }
    Outcome& Info(int number, const std::string& text) {
        infos.push_back({number, text, 0, 1});
        return *this;
    }
};

namespace msg {
std::string IncorrectSyntax(const std::string& near);                         // 102
std::string IdentifierTooLong(const std::string& name);                       // 103
std::string PermissionDenied(const std::string& what, const std::string& db); // 262
std::string NoSuchDatabase(const std::string& db);                            // 911
std::string NoAccess(const std::string& login, const std::string& db);        // 916
std::string InRestore(const std::string& db);                                 // 927
std::string DatabaseExists(const std::string& db);                            // 1801
std::string CreateFailed();                                                   // 1802
std::string FileInUse(const std::string& path, const std::string& db);        // 1834
std::string Terminating(const char* statement);                               // 3013
std::string MasterFullOnly();                                                 // 3024
std::string NoCurrentBackup(const std::string& db);                           // 3035
std::string ExclusiveAccess();                                                // 3101
std::string MasterRestore();                                                  // 3108
std::string NoRestorePermission(const std::string& db);                       // 3110
std::string NothingToRollForward();                                           // 3117
std::string PlanningProblems();                                               // 3119
std::string WrongDifferentialBase();                                          // 3136
std::string WouldOverwrite(const std::string& path, const std::string& existing);  // 3142
std::string TempdbNoBackup();                                                 // 3147
std::string AlreadyRecovered();                                               // 3153
std::string OtherDatabase(const std::string& db);                             // 3154
std::string CannotRestoreTo(const std::string& logical, const std::string& path);  // 3156
std::string FileClaimedTwice(const std::string& path, const std::string& a, int aId,
                             const std::string& b, int bId);                  // 3176
std::string CannotOpenDevice(const std::string& device, int osError);         // 3201
std::string WriteFailed(const std::string& device, int osError);              // 3202
std::string ReadFailed(const std::string& device, int osError);               // 3203
std::string NotPartOfDatabase(const std::string& logical, const std::string& db);  // 3234
std::string BadMediaFamily(const std::string& device);                        // 3241
std::string CannotDropMissing(const std::string& db);                         // 3701
std::string CannotDropInUse(const std::string& db);                           // 3702
std::string CannotDropSystem(const std::string& db);                          // 3708
std::string CannotOpenRequested(const std::string& db);                       // 4060
std::string CreateFileError(int osError, const std::string& path);            // 5123
std::string DirectoryLookup(const std::string& path, int osError);            // 5133
std::string FileExists(const std::string& path);                              // 5170
std::string LoginFailed(const std::string& user);                             // 18456
std::string BackupsSerialized();                                              // 3023
std::string WrongBackupKind(const std::string& device, const char* made);     // 3135
std::string LogNotAllowedSimple(const char* statement);                       // 4208
std::string MasterLogBackup();                                                // 4212
std::string NoCurrentDatabaseBackup();                                        // 4214
std::string LogTooRecent(const std::string& first, const std::string& needed);  // 4305
std::string StopPointNotReached();                                            // 4322
std::string LogTooEarly(const std::string& last, const std::string& needed);  // 4326
std::string MarkNotReached();                                                 // 4329
std::string InconsistentRecoveryPath();                                       // 4330
std::string NoSuchMark();                                                     // 4334
std::string StopAtTooEarly();                                                 // 4335
std::string StopAtBeforeBackup();                                             // 4338
std::string MoreRestoreNeeded();                                              // 4339
std::string UntrustedLogin();                                                 // 18452

// What BACKUP and RESTORE say as they go and when they end: "n percent processed." (3211) every
// `stats` percent, "Processed n pages for database ..." (4035) per file, and "<statement>
// successfully processed n pages in s seconds (r MB/sec)." (3014). files: logical name and
// pages, the log file last.
// `said`: the last percent already said while the statement ran (StatsSteps).
void AddCompletion(Outcome* o, const std::string& statement, const std::string& db,
                   const std::vector<std::pair<std::string, uint64_t>>& files,
                   int stats, double seconds, int said = 0);

// Says "n percent processed." as the data passes, every `stats` percent of `total` bytes, below
// 100 (the end says 100 with the completion).
class StatsSteps {
public:
    using Say = std::function<void(const std::string&)>;
    StatsSteps(int stats, uint64_t total, Say say) : stats_(stats), total_(total), say_(std::move(say)) {}
    void Advance(uint64_t bytes) {
        if (stats_ <= 0 || total_ == 0 || !say_) return;
        done_ += bytes;
        for (int next = said_ + stats_; next < 100 && done_ * 100 >= total_ * static_cast<uint64_t>(next);
             next += stats_) {
            say_(std::to_string(next) + " percent processed.");
            said_ = next;
        }
    }
    int said() const { return said_; }

private:
    int stats_;
    uint64_t total_, done_ = 0;
    Say say_;
    int said_ = 0;
};

// Severity class SQL Server gives a message number (14 for logins and permissions, 16 else).
int SeverityOf(int number);

// Windows error number and text for an errno value ("2(The system cannot find the file
// specified.)" style pieces are built by the callers above).
int WindowsError(int err);
std::string WindowsErrorText(int winError);
}  // namespace msg

}  // namespace quendel::standin
