/*
 * Builds the SQL Server message texts that statements return, each from the names, paths or error
 * numbers handed to it, and adds BACKUP and RESTORE progress and completion lines to an Outcome.
 * An operating-system error passes through two steps: WindowsError turns an errno value into a
 * Windows error number, and WindowsErrorText gives that number's sentence, which OsError joins to
 * the number for the device and file messages. SeverityOf supplies the class for a message whose
 * severity is left at -1. No function here keeps state between calls.
 */
#include "standins/sqlserver/Messages.h"

#include <cerrno>
#include <cstdio>

namespace quendel::standin::msg {

// The near text goes between single quotes as given; a quote inside it is not doubled.
std::string IncorrectSyntax(const std::string& near) {
    return "Incorrect syntax near '" + near + "'.";
}
// Only the first 128 characters of the name are shown, so a 200-character name appears cut to 128,
// the same limit the text states.
std::string IdentifierTooLong(const std::string& name) {
    return "The identifier that starts with '" + name.substr(0, 128) +
           "' is too long. Maximum length is 128.";
}
// `what` opens the sentence and the database follows in single quotes, e.g. what "BACKUP DATABASE"
// and db "x" give "BACKUP DATABASE permission denied in database 'x'."
std::string PermissionDenied(const std::string& what, const std::string& db) {
    return what + " permission denied in database '" + db + "'.";
}
std::string NoSuchDatabase(const std::string& db) {
    return "Could not locate entry in sysdatabases for database '" + db +
           "'. No entry found with that name. Make sure that the name is entered correctly.";
}
// Login and database are wrapped in double quotes here, unlike the single quotes most other texts
// use.
std::string NoAccess(const std::string& login, const std::string& db) {
    return "The server principal \"" + login + "\" is not able to access the database \"" + db +
           "\" under the current security context.";
}
std::string BackupsSerialized() {
    return "Backup, file manipulation operations (such as ALTER DATABASE ADD FILE) and encryption changes on a "
           "database must be serialized. Reissue the statement after the current backup or file manipulation "
           "operation is completed.";
}
// `made` is spliced in right after "created by", so it must be a phrase that completes that
// sentence.
std::string WrongBackupKind(const std::string& device, const char* made) {
    return "The backup set in file '" + device + "' was created by " + made +
           " and cannot be used for this restore operation.";
}
std::string LogNotAllowedSimple(const char* statement) {
    return std::string("The statement ") + statement +
           " is not allowed while the recovery model is SIMPLE. Use BACKUP DATABASE or change the recovery model "
           "using ALTER DATABASE.";
}
std::string MasterLogBackup() { return "Cannot back up the log of the master database. Use BACKUP DATABASE instead."; }
std::string NoCurrentDatabaseBackup() {
    return "BACKUP LOG cannot be performed because there is no current database backup.";
}
// Both this and LogTooEarly take LSNs already formatted as text and insert them unchanged;
// `needed` is the LSN the database is waiting for.
std::string LogTooRecent(const std::string& first, const std::string& needed) {
    return "The log in this backup set begins at LSN " + first +
           ", which is too recent to apply to the database. An earlier log backup that includes LSN " + needed +
           " can be restored.";
}
std::string StopPointNotReached() {
    return "This backup set contains records that were logged before the designated point in time. The database "
           "is being left in the restoring state so that more roll forward can be performed.";
}
std::string LogTooEarly(const std::string& last, const std::string& needed) {
    return "The log in this backup set terminates at LSN " + last +
           ", which is too early to apply to the database. A more recent log backup that includes LSN " + needed +
           " can be restored.";
}
std::string MarkNotReached() {
    return "This log file contains records logged before the designated mark. The database is being left in the "
           "Restoring state so you can apply another log file.";
}
std::string InconsistentRecoveryPath() {
    return "This backup set cannot be applied because it is on a recovery path that is inconsistent with the "
           "database. The recovery path is the sequence of data and log backups that have brought the database to "
           "a particular recovery point. Find a compatible backup to restore, or restore the rest of the database "
           "to match a recovery point within this backup set, which will restore the database to a different "
           "point in time. For more information about recovery paths, see SQL Server Books Online.";
}
// Fixed texts like these take no argument, so callers only pick the number that goes with them.
std::string NoSuchMark() { return "The named mark does not identify a valid LSN."; }
std::string StopAtTooEarly() {
    return "The specified STOPAT time is too early. All or part of the database is already rolled forward beyond "
           "that point.";
}
std::string StopAtBeforeBackup() {
    return "The STOPAT clause specifies a point too early to allow this backup set to be restored. Choose a "
           "different stop point or use RESTORE DATABASE WITH RECOVERY to recover at the current point.";
}
std::string MoreRestoreNeeded() {
    return "This RESTORE statement successfully performed some actions, but the database could not be brought "
           "online because one or more RESTORE steps are needed. Previous messages indicate reasons why recovery "
           "cannot occur at this point.";
}

// The database name is inserted as given, with no case folding, so the message repeats the
// caller's spelling.
std::string InRestore(const std::string& db) {
    return "Database '" + db + "' cannot be opened. It is in the middle of a restore.";
}
std::string DatabaseExists(const std::string& db) {
    return "Database '" + db + "' already exists. Choose a different database name.";
}
std::string CreateFailed() {
    return "CREATE DATABASE failed. Some file names listed could not be created. Check related "
           "errors.";
}
// Path first, then the database that holds it; note the two spaces after "overwritten." are part
// of the text.
std::string FileInUse(const std::string& path, const std::string& db) {
    return "The file '" + path + "' cannot be overwritten.  It is being used by database '" + db +
           "'.";
}
// Example: "BACKUP DATABASE" gives "BACKUP DATABASE is terminating abnormally."; the statement is
// a C string.
std::string Terminating(const char* statement) {
    return std::string(statement) + " is terminating abnormally.";
}
std::string MasterFullOnly() {
    return "You can only perform a full backup of the master database. Use BACKUP DATABASE to back "
           "up the entire master database.";
}
// The database goes in double quotes, while NoCurrentDatabaseBackup carries no name at all.
std::string NoCurrentBackup(const std::string& db) {
    return "Cannot perform a differential backup for database \"" + db +
           "\", because a current database backup does not exist. Perform a full database backup "
           "by reissuing BACKUP DATABASE, omitting the WITH DIFFERENTIAL option.";
}
std::string ExclusiveAccess() {
    return "Exclusive access could not be obtained because the database is in use.";
}
std::string MasterRestore() {
    return "To restore the master database, the server must be running in single-user mode. For "
           "information about starting in single-user mode, see \"How to: Start an Instance of SQL "
           "Server (sqlservr.exe)\" in Books Online.";
}
std::string NoRestorePermission(const std::string& db) {
    return "User does not have permission to RESTORE database '" + db + "'.";
}
std::string NothingToRollForward() {
    return "The log or differential backup cannot be restored because no files are ready to "
           "rollforward.";
}
std::string PlanningProblems() {
    return "Problems were identified while planning for the RESTORE statement. Previous messages "
           "provide details.";
}
std::string WrongDifferentialBase() {
    return "This differential backup cannot be restored because the database has not been "
           "restored to the correct earlier state.";
}
// Both paths go in double quotes: the one being restored first, then the file already in its
// place.
std::string WouldOverwrite(const std::string& path, const std::string& existing) {
    return "File \"" + path + "\" cannot be restored over the existing \"" + existing +
           "\". Reissue the RESTORE statement using WITH REPLACE to overwrite pre-existing files, "
           "or WITH MOVE to identify an alternate location.";
}
std::string TempdbNoBackup() {
    return "Backup and restore operations are not allowed on database tempdb.";
}
std::string AlreadyRecovered() { return "The database is already fully recovered."; }
std::string OtherDatabase(const std::string& db) {
    return "The backup set holds a backup of a database other than the existing '" + db +
           "' database.";
}
std::string CannotRestoreTo(const std::string& logical, const std::string& path) {
    return "File '" + logical + "' cannot be restored to '" + path +
           "'. Use WITH MOVE to identify a valid location for the file.";
}
// Each id follows its name in parentheses, e.g. a "a", 1 and b "b", 2 give "claimed by 'a'(1) and
// 'b'(2)".
std::string FileClaimedTwice(const std::string& path, const std::string& a, int aId,
                             const std::string& b, int bId) {
    return "File '" + path + "' is claimed by '" + a + "'(" + std::to_string(aId) + ") and '" + b +
           "'(" + std::to_string(bId) +
           "). The WITH MOVE clause can be used to relocate one or more files.";
}
// Takes a Windows number, not errno: every osError argument below reaches here unchanged, so
// callers convert with WindowsError first, e.g. 5 becomes "5(Access is denied.)".
static std::string OsError(int winError) {
    return std::to_string(winError) + "(" + WindowsErrorText(winError) + ")";
}
// The device is in single quotes here; WriteFailed and ReadFailed put it in double quotes.
std::string CannotOpenDevice(const std::string& device, int osError) {
    return "Cannot open backup device '" + device + "'. Operating system error " +
           OsError(osError) + ".";
}
std::string WriteFailed(const std::string& device, int osError) {
    return "Write on \"" + device + "\" failed: " + OsError(osError) + ".";
}
std::string ReadFailed(const std::string& device, int osError) {
    return "Read on \"" + device + "\" failed: " + OsError(osError) + ".";
}
std::string NotPartOfDatabase(const std::string& logical, const std::string& db) {
    return "Logical file '" + logical + "' is not part of database '" + db +
           "'. Use RESTORE FILELISTONLY to list the logical file names.";
}
std::string BadMediaFamily(const std::string& device) {
    return "The media family on device '" + device +
           "' is incorrectly formed. SQL Server cannot process this media family.";
}
std::string CannotDropMissing(const std::string& db) {
    return "Cannot drop the database '" + db +
           "', because it does not exist or you do not have permission.";
}
std::string CannotDropInUse(const std::string& db) {
    return "Cannot drop database \"" + db + "\" because it is currently in use.";
}
std::string CannotDropSystem(const std::string& db) {
    return "Cannot drop the " + db + " database because it is a system database.";
}
std::string CannotOpenRequested(const std::string& db) {
    return "Cannot open database \"" + db + "\" requested by the login. The login failed.";
}
// Argument order is error then path, the reverse of DirectoryLookup, which takes the path first.
std::string CreateFileError(int osError, const std::string& path) {
    return "CREATE FILE encountered operating system error " + OsError(osError) +
           " while attempting to open or create the physical file '" + path + "'.";
}
std::string DirectoryLookup(const std::string& path, int osError) {
    return "Directory lookup for the file \"" + path + "\" failed with the operating system error " +
           OsError(osError) + ".";
}
std::string FileExists(const std::string& path) {
    return "Cannot create file '" + path +
           "' because it already exists. Change the file path or the file name, and retry the "
           "operation.";
}
// Appends only to o->infos, so the Outcome stays ok; percent lines come first, then one page line
// per file, then the 3014 summary.
void AddCompletion(Outcome* o, const std::string& statement, const std::string& db,
                   const std::vector<std::pair<std::string, uint64_t>>& files,
                   int stats, double seconds, int said) {
    // Percent lines resume after `said`: stats 10 with said 30 adds 40 through 90. They stop below
    // 100, which is said separately below; stats 0 or less says no percentages.
    if (stats > 0)
        for (int p = said + stats; p < 100; p += stats)
            o->Info(3211, std::to_string(p) + " percent processed.");
    uint64_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        // The data files, then "100 percent", then the log.
        if (stats > 0 && i + 1 == files.size() && files.size() > 1)
            o->Info(3211, "100 percent processed.");
        o->Info(4035, "Processed " + std::to_string(files[i].second) + " pages for database '" +
                          db + "', file '" + files[i].first + "' on file 1.");
        total += files[i].second;
    }
    // With one file the 100 line follows its page line; with no files it still appears, and the
    // total is 0.
    if (stats > 0 && files.size() <= 1) o->Info(3211, "100 percent processed.");
    // The floor keeps the rate division finite when the statement took no measurable time.
    if (seconds < 0.001) seconds = 0.001;
    char rate[96];
    // Pages are 8192 bytes: 1280 pages in 2 seconds is 10 MiB, giving "1280 pages in 2.000 seconds
    // (5.000 MB/sec)."
    std::snprintf(rate, sizeof rate, " pages in %.3f seconds (%.3f MB/sec).", seconds,
                  static_cast<double>(total) * 8192.0 / 1048576.0 / seconds);
    // The total counts every file, the log included.
    o->Info(3014, statement + " successfully processed " + std::to_string(total) + rate);
}

// Login, access and permission numbers get 14, database-open failure 11, syntax numbers 15, and
// any number not listed 16.
int SeverityOf(int number) {
    switch (number) {
        case 18456: case 18452: case 916: case 262: return 14;
        case 4060: return 11;
        case 102: case 156: case 105: case 195: return 15;
        case 2627: return 14;
        default: return 16;
    }
}
std::string LoginFailed(const std::string& user) { return "Login failed for user '" + user + "'."; }
std::string UntrustedLogin() {
    return "Login failed for user '(null)'. Reason: Not associated with a trusted SQL Server "
           "connection.";
}

// Maps an errno value to the Windows number whose sentence WindowsErrorText knows; several errno
// values share 5, access denied.
int WindowsError(int err) {
    switch (err) {
        case ENOENT: return 2;
        case ENOTDIR: return 3;
        case EACCES:
        case EPERM:
        case EROFS: return 5;
        case EBUSY: return 32;
        case EPIPE: return 232;
        case ENOSPC: return 112;
        case ETIMEDOUT: return 121;
        case EEXIST: return 80;
        // An errno of 0 maps to 38, "Reached the end of the file."
        case 0: return 38;
        // Any other errno maps to 1117, which has no case below and so gets the default I/O device
        // error sentence.
        default: return 1117;
    }
}

// A number without a case, 1117 included, gets the I/O device error sentence.
std::string WindowsErrorText(int winError) {
    switch (winError) {
        case 2: return "The system cannot find the file specified.";
        case 3: return "The system cannot find the path specified.";
        case 5: return "Access is denied.";
        case 32: return "The process cannot access the file because it is being used by another process.";
        case 38: return "Reached the end of the file.";
        case 80: return "The file exists.";
        case 109: return "The pipe has been ended.";
        case 112: return "There is not enough space on the disk.";
        case 121: return "The semaphore timeout period has expired.";
        case 232: return "The pipe is being closed.";
        case 995: return "The I/O operation has been aborted because of either a thread exit or an application request.";
        default: return "The request could not be performed because of an I/O device error.";
    }
}

}  // namespace quendel::standin::msg
