#pragma once
// SQLJOB_PARAM: the in-memory form of one backup or restore job (table jobres), shared by the
// manager, which creates and edits jobs, and the agent, which runs one job per start and writes
// the run's outcome back into the same record.
#include <cstdint>
#include <string>
#include <vector>

#include "core/DateTime.h"

namespace quendel {

// jobtype
constexpr int32_t kBackupJob = 0;
constexpr int32_t kRestoreJob = 1;
// A restore drill: restores a backup job's newest chain under a scratch name, checks it, drops it.
constexpr int32_t kDrillJob = 2;
// backuplevel
constexpr int32_t kFullBackup = 0;
constexpr int32_t kDifferentialBackup = 1;
constexpr int32_t kLogBackup = 2;
// status
constexpr int32_t kStatusFailed = 0;
constexpr int32_t kStatusSucceeded = 1;
constexpr int32_t kStatusNewJob = 2;
constexpr int32_t kStatusRunning = 3;
constexpr int32_t kStatusCanceled = -1;
// A drill that did not run its restore (size limit, no scratch space, no instance): never a pass.
constexpr int32_t kStatusSkipped = 4;

// codec: how a compressed backup job's sets are compressed. Kept in the column compresslevel
// together with the level (StoredCompressLevel), so records written before zstd keep meaning
// what they meant: a zlib level.
constexpr int32_t kCodecZlib = 0;  // levels 0-9, every set format
constexpr int32_t kCodecZstd = 1;  // levels 1-19, set format 2
constexpr int32_t kZstdStoredLevelBase = 100;

using TextList = std::vector<std::string>;

// Fields in declaration order. A default-made record is the empty record: texts and lists empty,
// numbers, booleans and date-times zero.
struct SQLJOB_PARAM {
    int32_t id = 0;
    int32_t jobtype = 0;
    std::string jobname;
    std::string databasename;
    TextList logicalnamelist;
    TextList souredbfilelist;
    TextList destdbfilelist;
    bool localmachine = false;
    std::string destdir;
    std::string remotehost;
    int32_t port = 0;
    std::string username;
    std::string password;
    TDateTime runstart = 0;  // agent only, not stored
    TDateTime runend = 0;    // agent only, not stored
    TDateTime lastruntime = 0;
    TDateTime lastendtime = 0;
    bool autodelete = false;
    int32_t keepdays = 0;
    bool compress = false;
    int32_t compresslevel = 0;
    int32_t codec = kCodecZlib;  // stored within compresslevel, see StoredCompressLevel
    bool encrypt = false;
    int32_t encrypttype = 0;
    int32_t encryptbits = 0;
    // The stored key text (manager), or the plain password after LoadJob (agent).
    std::string encryptpwd;
    std::string encryptkeytext;  // agent only, not stored: the key text LoadJob decoded
    bool runresult = false;  // agent only, not stored
    int32_t status = 0;
    std::string message;  // last run error, never stored
    bool useemail = false;
    std::string mailserver;
    int32_t mailport = 0;
    std::string mailaccount;
    std::string mailpassword;
    std::string mailto;
    std::string mailcc;
    std::string mailsubject;
    bool mailattachlog = false;
    std::string mailsender;
    int32_t backuplevel = 0;
    // A log or differential backup that has no chain to join (no full to base it on) fails
    // instead of becoming a full backup. Backup jobs only; records written before it read false.
    bool failwithoutchain = false;
    std::string backupset;
    bool newdbfilelocation = false;
    bool changedbname = false;
    std::string newdbname;
    bool withreplace = false;
    // Run records of backup runs: the stored set's size and digest (SetDigest: SHA-256 over the
    // digests of its first 2048 bytes and of the rest), as the agent sent them. Agent only until
    // the run record is written; records written before read 0 and empty.
    int64_t setsize = 0;
    std::string setsha256;
    // Drill jobs (jobtype kDrillJob).
    std::string drilljob;           // the backup job whose newest chain is restored
    std::string drillpoint;         // "latest", "random" or "yyyy-mm-dd hh:mm:ss[.mmm]"
    std::string drillinstance;      // SQL Server connection to restore on; empty: the agent's
    std::string drillscratch;       // directory for the scratch database's files; empty: default
    int32_t drillmaxmb = 0;         // largest database drilled, MiB; 0: no limit
    bool drillkeep = false;         // leave the scratch database and its files
    bool drillrequirepass = false;  // a skipped drill counts as a failed run
    // Run records of drills only: the outcome as JSON text (verdict, step, reason, point, sets,
    // restore_seconds, check_errors, tables).
    std::string drillresult;
};

// Reset the record to the defaults of a new backup / restore job ("New Backup" / "New Restore").
void InitBackupJob(SQLJOB_PARAM& job);
void InitRestoreJob(SQLJOB_PARAM& job);
void InitDrillJob(SQLJOB_PARAM& job);

// The column compresslevel: a zlib level as it is (0-9, and what every record written before
// zstd holds), a zstd level plus kZstdStoredLevelBase (101-119).
int32_t StoredCompressLevel(const SQLJOB_PARAM& job);
// Sets codec and compresslevel from the column; any value outside 101-119 is a zlib level, as
// it always was.
void LoadCompressLevel(int32_t stored, SQLJOB_PARAM& job);
// "zlib" or "zstd"; CodecOfWord answers false for any other word.
std::string CodecWord(int32_t codec);
bool CodecOfWord(const std::string& word, int32_t* codec);
// The levels a codec takes (zlib 0-9, zstd 1-19) and the level a new job gets (zlib 6, zstd 3).
int32_t MinCompressLevel(int32_t codec);
int32_t MaxCompressLevel(int32_t codec);
int32_t DefaultCompressLevel(int32_t codec);
// Chooses the codec of a job and its default level (a new job, or a codec change that the old
// level does not fit).
void SetJobCodec(SQLJOB_PARAM& job, int32_t codec);

// "Full Backup", "Differential Backup", "Log Backup", else empty.
std::string LevelText(int32_t level);
// The level's word on command lines and in listings: "full", "diff", "log"; "unknown" else.
const char* LevelWord(int32_t level);
// "Failed", "Succeeded", "New Job", "Running...", "Canceled by User", "Skipped", else empty.
std::string StatusText(int32_t status);

// "backup", "restore" or "drill": the word for a job type in messages and listings.
const char* JobTypeWord(int32_t jobtype);

// The id a new job gets: Crc32 of the name's bytes taken as a signed 32-bit number.
int32_t JobIdOfName(const std::string& jobname);

// A list's stored form: each line followed by CR LF.
std::string ListText(const TextList& lines);
// Splits a stored text into lines at CR LF, CR or LF; a line end at the very end makes no
// extra empty line; the empty text is the empty list.
TextList SplitLines(const std::string& text);

}  // namespace quendel
