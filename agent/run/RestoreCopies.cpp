#include "agent/run/RestoreCopies.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/DurableFile.h"
#include "core/FileUtil.h"
#include "core/System.h"
#include "jobstore/SqlText.h"
#include "sqlclient/SqlClient.h"

namespace quendel::agent {

namespace {

constexpr const char* kRecordExtension = ".guard";

std::string RecordDir() { return DataDir() + "restorecopy"; }

bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// One "key=value" line per field; values never hold a line break.
std::string RecordText(const RestoreCopy& copy) {
    return "job=" + std::to_string(copy.jobId) + "\npid=" + std::to_string(copy.pid) +
           "\njobname=" + copy.jobName + "\ndatabase=" + copy.database +
           "\ncopy=" + copy.serverPath + "\nagentcopy=" + copy.agentPath + "\n";
}

bool ParseRecord(const std::string& text, RestoreCopy* copy) {
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "job") copy->jobId = std::atoi(value.c_str());
        else if (key == "pid") copy->pid = std::atol(value.c_str());
        else if (key == "jobname") copy->jobName = value;
        else if (key == "database") copy->database = value;
        else if (key == "copy") copy->serverPath = value;
        else if (key == "agentcopy") copy->agentPath = value;
    }
    return copy->pid > 0 && !copy->database.empty() && !copy->serverPath.empty() &&
           !copy->agentPath.empty();
}

bool OpenMaster(sql::SqlConnection& conn, const std::string& dbconn) {
    if (!conn.Open(dbconn, 15000).ok()) return false;
    // Whatever database the connection string names, the target is not to be in use here.
    conn.Execute("USE master");
    return true;
}

// One record of an ended run: put back, dropped, or kept. True when settled.
bool Settle(sql::SqlConnection& conn, const RestoreCopy& copy, const LogLine& log) {
    const std::string& name = copy.database;
    const std::string& path = copy.agentPath;
    const DbState state = DatabaseState(conn, name);
    if (state == DbState::kOnline) {
        // ONLINE: the restore either never began or went through to the end.
        DropRestoreCopy(copy);
        log("Database " + name + " is online after an interrupted restore: the copy taken "
            "before it, " + path + ", was removed.");
        return true;
    }
    if (state == DbState::kUnknown) {
        log("The state of database " + name + " is unknown after an interrupted restore: the "
            "copy taken before it is kept in " + path + ".");
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Nothing is left to put back; holding every later restore up would not bring it back.
        const std::string why = std::strerror(errno);
        DropRestoreCopy(copy);
        log("Database " + name + " was left " +
            (state == DbState::kMissing ? "missing" : "RESTORING") +
            " by an interrupted restore, and the copy taken before it, " + path +
            ", is gone (" + why + "): nothing could be put back.");
        return true;
    }
    if (Status putBack = PutBackCopy(conn, name, copy.serverPath); !putBack.ok()) {
        log("Database " + name + " could not be put back from " + path +
            ", the copy taken before an interrupted restore: " + putBack.message() +
            ". The copy is kept; agentjob restore --recover \"" + copy.jobName +
            "\" puts it back.");
        return false;
    }
    DropRestoreCopy(copy);
    log("Database " + name + " was put back from " + path + ", the copy taken before an "
        "interrupted restore; the copy was removed.");
    return true;
}

}  // namespace

Status RecordRestoreCopy(RestoreCopy* copy) {
    for (const std::string* value : {&copy->jobName, &copy->database, &copy->serverPath,
                                     &copy->agentPath}) {
        if (value->find('\n') != std::string::npos) {
            return Status::Error("a name holds a line break");
        }
    }
    const std::string dir = RecordDir();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Status::Error("cannot create " + dir + ": " + std::strerror(errno));
    }
    copy->pid = static_cast<long>(::getpid());
    copy->recordPath = dir + "/" + std::to_string(copy->jobId) + "_" + std::to_string(copy->pid) +
                       "_" + std::to_string(TickCount()) + kRecordExtension;
    const std::string text = RecordText(*copy);
    DurableFile file;
    if (!file.Create(copy->recordPath, 0600) || !file.Write(text.data(), text.size()) ||
        !file.Commit(false)) {
        return Status::Error(file.Error());
    }
    return Status::Ok();
}

void DropRestoreCopy(const RestoreCopy& copy) {
    if (!copy.recordPath.empty()) ::unlink(copy.recordPath.c_str());
    if (!copy.agentPath.empty()) ::unlink(copy.agentPath.c_str());
}

std::vector<RestoreCopy> ReadRestoreCopies() {
    std::vector<RestoreCopy> copies;
    const std::string dir = RecordDir();
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return copies;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!EndsWith(name, kRecordExtension) || name[0] == '.') continue;
        std::string text;
        RestoreCopy copy;
        copy.recordPath = dir + "/" + name;
        if (ReadWholeFile(copy.recordPath, &text) && ParseRecord(text, &copy))
            copies.push_back(std::move(copy));
    }
    ::closedir(listing);
    return copies;
}

std::set<std::string> RecordedCopyPaths() {
    std::set<std::string> paths;
    for (const RestoreCopy& copy : ReadRestoreCopies()) paths.insert(copy.agentPath);
    return paths;
}

DbState DatabaseState(sql::SqlConnection& conn, const std::string& database) {
    sql::SqlResult r = conn.Execute(
        "select name, status from master..sysdatabases where name = " + SqlQuote(database));
    if (!r.ok) return DbState::kUnknown;
    if (r.rows.empty()) return DbState::kMissing;
    return r.Text(0, "status") == "0" ? DbState::kOnline : DbState::kRestoring;
}

Status PutBackCopy(sql::SqlConnection& conn, const std::string& database,
                   const std::string& serverPath) {
    sql::SqlResult r = conn.Execute("RESTORE DATABASE [" + SqlNameText(database) +
                                    "] FROM DISK=" + SqlQuote(serverPath) +
                                    " WITH REPLACE, RECOVERY");
    return r.ok ? Status::Ok() : Status::Error(r.errorText);
}

bool RecoverInterruptedRestores(const std::string& dbconn, int jobId, const std::string& database,
                                const LogLine& log) {
    std::vector<RestoreCopy> ended;
    for (RestoreCopy& copy : ReadRestoreCopies()) {
        if (copy.jobId != jobId && (database.empty() || copy.database != database)) continue;
        if (ProcessMayRun(copy.pid)) continue;  // its run goes on and settles it itself
        ended.push_back(std::move(copy));
    }
    if (ended.empty()) return true;
    sql::SqlConnection conn;
    if (!OpenMaster(conn, dbconn)) {
        for (const RestoreCopy& copy : ended)
            log("The copy of database " + copy.database + " taken before an interrupted restore "
                "is kept in " + copy.agentPath + ": no connection to SQL Server.");
        return false;
    }
    bool settled = true;
    for (const RestoreCopy& copy : ended) settled = Settle(conn, copy, log) && settled;
    return settled;
}

void RemoveFilesOfEndedRuns(const std::string& dir, const std::string& prefix, int numbers,
                            const LogLine& log) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    const std::set<std::string> recorded = RecordedCopyPaths();
    std::string base = dir;
    if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '/';
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!EndsWith(name, ".bak")) continue;
        // From the end: the run's numbers, each after a "_", the pid first; before them the
        // prefix exactly (so "sales_2_..." is not a file of "sales").
        std::string stem = name.substr(0, name.size() - 4);
        long pid = 0;
        bool matches = true;
        for (int taken = 0; taken < numbers && matches; ++taken) {
            const size_t cut = stem.rfind('_');
            matches = cut != std::string::npos && AllDigits(stem.substr(cut + 1));
            if (!matches) break;
            pid = std::strtol(stem.c_str() + cut + 1, nullptr, 10);
            stem.erase(cut + 1);
            if (taken + 1 < numbers) stem.pop_back();
        }
        if (!matches || stem.empty() || (!prefix.empty() && stem != prefix)) continue;
        const std::string path = base + name;
        if (ProcessMayRun(pid) || recorded.count(path) != 0) continue;
        if (::unlink(path.c_str()) == 0) log("Removed " + path + ", left by an ended run.");
    }
    ::closedir(listing);
}

}  // namespace quendel::agent
