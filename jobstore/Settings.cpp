/*
 * Maps each agent setting to one section and key of the ini file held in ini_. Every getter gives
 * a default for a missing key. Some getters also narrow what they read to a fixed range: days,
 * worker threads, scrypt cost, queue wait and format. Retention days and worker threads are
 * clamped on write as well, so the stored value is already in range. NewJobCodec falls back on
 * BackupSetFormat, but only when the codec key is missing or not recognised.
 */
#include "jobstore/Settings.h"

#include <algorithm>

#include "core/System.h"
#include "jobstore/JobParam.h"

namespace quendel {

const char* const kAgentSettingsFileName = "agentsetting.ini";

namespace {

// Owner read and write only; the IniFile applies it to a file it creates.
constexpr mode_t kSettingsMode = 0600;
constexpr int kMaxKeepDays = 3650;
constexpr int kMaxWorkerThreads = 64;

// Takes a long so that a number read from the file is clamped before it is narrowed to int: 5000
// gives 3650 and -3 gives 0.
int KeepDays(long value) {
    return static_cast<int>(std::clamp<long>(value, 0, kMaxKeepDays));
}

// For example, 100 gives 64 and -1 gives 0; 0 stays 0.
int WorkerThreadCount(long value) {
    return static_cast<int>(std::clamp<long>(value, 0, kMaxWorkerThreads));
}

}  // namespace

AgentSettings::AgentSettings() : AgentSettings(DataDir() + kAgentSettingsFileName) {}

AgentSettings::AgentSettings(const std::string& path) : ini_(path, kSettingsMode) {}

// Built anew on each call from this computer's current name.
std::string AgentSettings::AgentDefaultDbConn() {
    return "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Data Source=" +
           ComputerName();
}

// Reads the same key as AgentDbConn; only the default differs, so an absent key reads as empty
// here but as AgentDefaultDbConn there.
std::string AgentSettings::ManagerDbConn() const {
    return ini_.ReadString("sqlserver", "dbconn", std::string());
}

std::string AgentSettings::AgentDbConn() const {
    return ini_.ReadString("sqlserver", "dbconn", AgentDefaultDbConn());
}

bool AgentSettings::SetDbConn(const std::string& connection) {
    return ini_.WriteString("sqlserver", "dbconn", connection);
}

int AgentSettings::Edition() const {
    return static_cast<int>(ini_.ReadInteger("sqlserver", "edition", 2));
}

int AgentSettings::BackupSetFormat() const {
    // Any stored value but 1, including 0 or 3, reads as 2.
    return ini_.ReadInteger("backupset", "format", 2) == 1 ? 1 : 2;
}

bool AgentSettings::SetBackupSetFormat(int format) {
    return ini_.WriteInteger("backupset", "format", format);
}

// Clamped only on read: a stored 25 reads as 20 and a stored 5 reads as 10, while SetScryptCost
// stores what it is given.
int AgentSettings::ScryptCost() const {
    return static_cast<int>(std::clamp<long>(
        ini_.ReadInteger("backupset", "scryptcost", kDefaultScryptCost), kMinScryptCost,
        kMaxScryptCost));
}

bool AgentSettings::SetScryptCost(int cost) {
    return ini_.WriteInteger("backupset", "scryptcost", cost);
}

// A word that CodecOfWord recognises wins outright. Otherwise the format decides: for example, a
// key "abc" with format 1 gives zlib, and with format 2 gives zstd.
int32_t AgentSettings::NewJobCodec() const {
    int32_t codec = kCodecZstd;
    if (CodecOfWord(ini_.ReadString("backupset", "codec", ""), &codec)) return codec;
    return BackupSetFormat() == 1 ? kCodecZlib : kCodecZstd;
}

bool AgentSettings::SetNewJobCodec(int32_t codec) {
    return ini_.WriteString("backupset", "codec", CodecWord(codec));
}

bool AgentSettings::SetEdition(int edition) {
    return ini_.WriteInteger("sqlserver", "edition", edition);
}

std::string AgentSettings::StagingDir() const { return ini_.ReadString("sqlserver", "stagingdir", ""); }

// An empty or missing agent path falls back to the server path, so one machine needs only
// stagingdir.
std::string AgentSettings::StagingDirAgent() const {
    std::string agent = ini_.ReadString("sqlserver", "stagingdiragent", "");
    return agent.empty() ? StagingDir() : agent;
}

// The && skips the agent key when the server write fails, and returns false.
bool AgentSettings::SetStagingDirs(const std::string& server, const std::string& agent) {
    return ini_.WriteString("sqlserver", "stagingdir", server) &&
           ini_.WriteString("sqlserver", "stagingdiragent", agent);
}

bool AgentSettings::SetStagingDir(const std::string& server) {
    return ini_.WriteString("sqlserver", "stagingdir", server);
}

bool AgentSettings::SetStagingDirAgent(const std::string& agent) {
    return ini_.WriteString("sqlserver", "stagingdiragent", agent);
}

// 2000 reads as 1440 and -5 reads as 0; the setter stores its argument unclamped.
int AgentSettings::QueueWaitMinutes() const {
    const long minutes = ini_.ReadInteger("options", "queuewait", 120);
    return minutes < 0 ? 0 : minutes > 1440 ? 1440 : static_cast<int>(minutes);
}

bool AgentSettings::SetQueueWaitMinutes(int minutes) {
    return ini_.WriteInteger("options", "queuewait", minutes);
}

bool AgentSettings::CleanJob() const {
    return ini_.ReadBool("options", "cleanjob", true);
}
bool AgentSettings::SetCleanJob(bool on) {
    return ini_.WriteBool("options", "cleanjob", on);
}
int AgentSettings::KeepJob() const {
    return KeepDays(ini_.ReadInteger("options", "keepjob", 60));
}
bool AgentSettings::SetKeepJob(int days) {
    // Clamped before writing, so the file never holds more than 3650.
    return ini_.WriteInteger("options", "keepjob", KeepDays(days));
}
bool AgentSettings::CleanLog() const {
    return ini_.ReadBool("options", "cleanlog", true);
}
bool AgentSettings::SetCleanLog(bool on) {
    return ini_.WriteBool("options", "cleanlog", on);
}
int AgentSettings::KeepLog() const {
    return KeepDays(ini_.ReadInteger("options", "keeplog", 60));
}
bool AgentSettings::SetKeepLog(int days) {
    return ini_.WriteInteger("options", "keeplog", KeepDays(days));
}

int AgentSettings::WorkerThreads() const {
    return WorkerThreadCount(ini_.ReadInteger("options", "workerthreads", 0));
}
bool AgentSettings::SetWorkerThreads(int threads) {
    return ini_.WriteInteger("options", "workerthreads", WorkerThreadCount(threads));
}

bool AgentSettings::ShowBeforeDialog() const {
    return ini_.ReadBool("setting", "showbeforedialog", true);
}
bool AgentSettings::SetShowBeforeDialog(bool show) {
    return ini_.WriteBool("setting", "showbeforedialog", show);
}

// A missing or unparsable value falls back to DefaultKeyTextKey.
KeyTextKey AgentSettings::KeyTextKeyValue() const {
    KeyTextKey key;
    if (ParseKeyTextKey(ini_.ReadString("security", "keytextkey", std::string()), &key)) return key;
    return DefaultKeyTextKey();
}

// Parsing first keeps a malformed string out of the file; on false the stored key is unchanged.
bool AgentSettings::SetKeyTextKey(const std::string& hex) {
    KeyTextKey key;
    if (!ParseKeyTextKey(hex, &key)) return false;
    return ini_.WriteString("security", "keytextkey", hex);
}

}  // namespace quendel
