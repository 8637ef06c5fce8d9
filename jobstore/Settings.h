#pragma once
// agentsetting.ini in the data directory, shared by the manager and the agent: the SQL Server
// connection, the edition, the retention of run records and logs, the format of new backup
// sets, the first-use dialog switch and the key of the stored key text. Every accessor opens the file, reads or writes its one key
// and closes it again (nothing cached, so the next agent run sees the manager's change). Writes
// are atomic and leave the other keys untouched; a new file is made mode 0600 (it can hold a
// password).
#include <cstdint>
#include <string>

#include "core/IniFile.h"
#include "jobstore/KeyText.h"

namespace quendel {

// [backupset] scryptcost: the range read and the default.
constexpr int kMinScryptCost = 10;
constexpr int kMaxScryptCost = 20;
constexpr int kDefaultScryptCost = 17;

extern const char* const kAgentSettingsFileName;  // "agentsetting.ini"

class AgentSettings {
public:
    // DataDir() + "agentsetting.ini", taken when the object is made.
    AgentSettings();
    explicit AgentSettings(const std::string& path);

    const std::string& Path() const { return ini_.Path(); }

    // [sqlserver] dbconn. The manager's default is empty (nothing configured); the agent's is
    // Windows authentication on this computer (AgentDefaultDbConn()). A key present but empty
    // reads as empty in both.
    std::string ManagerDbConn() const;
    std::string AgentDbConn() const;
    static std::string AgentDefaultDbConn();
    bool SetDbConn(const std::string& connection);

    // [sqlserver] edition, 0-4, default 2 (4: backup and restore through a staging directory).
    int Edition() const;
    bool SetEdition(int edition);

    // [sqlserver] stagingdir: the staging directory of edition 4 as SQL Server sees it (the path
    // that goes into BACKUP ... TO DISK and RESTORE ... FROM DISK); stagingdiragent: the same
    // directory as the agent sees it (a mount of a share, say), empty when both run on one
    // machine and see one path.
    std::string StagingDir() const;
    std::string StagingDirAgent() const;
    bool SetStagingDirs(const std::string& server, const std::string& agent);
    // Each of the two alone, the other kept.
    bool SetStagingDir(const std::string& server);
    bool SetStagingDirAgent(const std::string& agent);

    // [options] cleanjob (default true), keepjob (days, default 60, read within 0-3650),
    // cleanlog (default true), keeplog (days, default 60, read within 0-3650).
    bool CleanJob() const;
    bool SetCleanJob(bool on);
    int KeepJob() const;
    bool SetKeepJob(int days);
    bool CleanLog() const;
    bool SetCleanLog(bool on);
    int KeepLog() const;
    bool SetKeepLog(int days);

    // [backupset] format: the layout of new backup sets. 2 (the default, and what any value
    // but 1 reads as): compressed chunks sealed with AES-256-GCM; 1: the older layout, for
    // readers that know no other.
    int BackupSetFormat() const;
    bool SetBackupSetFormat(int format);
    // [backupset] scryptcost: log2 of scrypt's N for the master key of a job's format-2 sets,
    // read within 10-20; 17 (128 MiB) by default and for a missing key. The master is derived
    // once per job and password (and kept, see agent/JobKeyCache.h), each guess costs as much.
    int ScryptCost() const;
    bool SetScryptCost(int cost);
    // [backupset] codec: the codec new backup jobs get (kCodecZlib / kCodecZstd of JobParam.h),
    // "zlib" or "zstd"; a missing key or another word: zstd, or zlib when [backupset] format
    // is 1 (which compresses with zlib only). Jobs made before keep their own codec.
    int32_t NewJobCodec() const;
    bool SetNewJobCodec(int32_t codec);
    // [options] workerthreads: the threads that compress and encipher a backup set, read within
    // 0-64; 0 (the default, also for a missing key) takes one per online processor.
    int WorkerThreads() const;
    bool SetWorkerThreads(int threads);

    // [options] queuewait: minutes a backup waits for another backup of its database to end
    // before it gives up, 0-1440, default 120 (0: it gives up at once). Scaled like every wait.
    int QueueWaitMinutes() const;
    bool SetQueueWaitMinutes(int minutes);

    // [setting] showbeforedialog, default true.
    bool ShowBeforeDialog() const;
    bool SetShowBeforeDialog(bool show);

    // [security] keytextkey: 64 hex digits; missing or malformed gives the built-in key.
    KeyTextKey KeyTextKeyValue() const;
    bool SetKeyTextKey(const std::string& hex);

private:
    IniFile ini_;
};

}  // namespace quendel
