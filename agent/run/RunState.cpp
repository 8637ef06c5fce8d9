#include "agent/run/RunState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/IniFile.h"
#include "core/System.h"
#include "jobstore/JobParam.h"

namespace quendel::agent {

namespace {

constexpr const char* kSection = "run";

std::string Dir() { return DataDir() + "runstate/"; }

std::string LockPath(int32_t jobId) { return Dir() + std::to_string(jobId) + ".lock"; }

std::string TimeText(TDateTime value) { return value == 0 ? std::string() : FormatDateTime(value); }

TDateTime TimeOf(const IniFile& ini, const char* key) {
    TDateTime value = 0;
    const std::string text = ini.ReadString(kSection, key, "");
    if (text.empty() || !ParseDateTime(text, &value)) return 0;
    return value;
}

// Whether an agent holds the job's run lock now.
bool RunGoing(int32_t jobId) {
    const int fd = ::open(LockPath(jobId).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // Running agents hold it shared: an exclusive lock is had only when none does.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

}  // namespace

std::string RunStatePath(int32_t jobId) { return Dir() + std::to_string(jobId) + ".ini"; }

std::string LastResultText(int32_t status, TDateTime lastRunTime, const RunFacts& facts) {
    if (facts.state == "interrupted" && facts.start >= lastRunTime) return "Interrupted";
    return StatusText(status);
}

std::string InterruptedReason(TDateTime start) {
    return "The run started " + FormatDateTime(start) +
           " ended without recording its result (the agent was killed or the machine stopped)";
}

RunFacts ReadRunFacts(int32_t jobId) {
    RunFacts facts;
    const IniFile ini(RunStatePath(jobId));
    facts.state = ini.ReadString(kSection, "state", "");
    facts.start = TimeOf(ini, "start");
    facts.end = TimeOf(ini, "end");
    facts.scheduledStart = TimeOf(ini, "scheduledstart");
    if (facts.scheduledStart == 0) facts.scheduledStart = facts.start;
    facts.reason = ini.ReadString(kSection, "reason", "");
    facts.bytes = static_cast<uint64_t>(ini.ReadInteger(kSection, "bytes", 0));
    facts.set = ini.ReadString(kSection, "set", "");
    facts.lastSuccess = TimeOf(ini, "lastsuccess");
    facts.lastFailure = TimeOf(ini, "lastfailure");
    facts.lastFailureReason = ini.ReadString(kSection, "lastfailurereason", "");
    if (facts.state == "running" && !RunGoing(jobId)) {
        facts.state = "interrupted";
        facts.reason = InterruptedReason(facts.start);
        if (facts.start > facts.lastFailure) {
            facts.lastFailure = facts.start;
            facts.lastFailureReason = facts.reason;
        }
    }
    return facts;
}

namespace {

constexpr const char* kDrillSection = "drill";

std::string JoinedSets(const std::vector<std::string>& sets) {
    std::string text;
    for (const std::string& set : sets) text += (text.empty() ? "" : "|") + set;
    return text;
}

std::vector<std::string> SplitSets(const std::string& text) {
    std::vector<std::string> sets;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('|', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) sets.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return sets;
}

std::vector<std::pair<std::string, std::string>> DrillKeys(const DrillFacts& facts) {
    char seconds[32] = "";
    if (facts.restoreSeconds >= 0) std::snprintf(seconds, sizeof seconds, "%.1f", facts.restoreSeconds);
    return {
        {"verdict", facts.verdict},
        {"step", facts.step},
        {"reason", facts.reason},
        {"restoreseconds", seconds},
        {"point", facts.point},
        {"sets", JoinedSets(facts.sets)},
        {"tables", facts.tables < 0 ? std::string() : std::to_string(facts.tables)},
        {"end", TimeText(facts.end)},
        {"lastpass", TimeText(facts.lastPass)},
        {"scratch", facts.scratch},
        {"scratchdir", facts.scratchDir},
    };
}

}  // namespace

DrillFacts ReadDrillFacts(int32_t jobId) {
    const IniFile ini(RunStatePath(jobId));
    DrillFacts facts;
    auto text = [&](const char* key) { return ini.ReadString(kDrillSection, key, ""); };
    facts.verdict = text("verdict");
    facts.step = text("step");
    facts.reason = text("reason");
    const std::string seconds = text("restoreseconds");
    if (!seconds.empty()) facts.restoreSeconds = std::strtod(seconds.c_str(), nullptr);
    facts.point = text("point");
    facts.sets = SplitSets(text("sets"));
    const std::string tables = text("tables");
    if (!tables.empty()) facts.tables = std::atoi(tables.c_str());
    auto time = [&](const char* key) {
        TDateTime value = 0;
        const std::string t = text(key);
        return !t.empty() && ParseDateTime(t, &value) ? value : 0;
    };
    facts.end = time("end");
    facts.lastPass = time("lastpass");
    facts.scratch = text("scratch");
    facts.scratchDir = text("scratchdir");
    return facts;
}

bool WriteDrillFacts(int32_t jobId, const DrillFacts& facts) {
    ::mkdir(Dir().c_str(), 0700);
    DrillFacts kept = facts;
    if (kept.verdict != "PASS") kept.lastPass = ReadDrillFacts(jobId).lastPass;
    IniFile ini(RunStatePath(jobId), 0600);
    return ini.ReplaceSection(kDrillSection, DrillKeys(kept));
}

bool RecordDrillScratch(int32_t jobId, const std::string& scratch, const std::string& scratchDir) {
    ::mkdir(Dir().c_str(), 0700);
    DrillFacts facts = ReadDrillFacts(jobId);
    facts.scratch = scratch;
    facts.scratchDir = scratch.empty() ? std::string() : scratchDir;
    IniFile ini(RunStatePath(jobId), 0600);
    return ini.ReplaceSection(kDrillSection, DrillKeys(facts));
}

RunStateWriter::~RunStateWriter() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool RunStateWriter::Begin(int32_t jobId, TDateTime start, TDateTime scheduledStart,
                           TDateTime* interruptedStart) {
    *interruptedStart = 0;
    jobId_ = jobId;
    start_ = start;
    scheduledStart_ = scheduledStart;
    ::mkdir(Dir().c_str(), 0700);
    const RunFacts before = ReadRunFacts(jobId);  // before this run holds the lock
    lockFd_ = ::open(LockPath(jobId).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Shared: runs of one job may overlap (the database lock keeps their backups apart); the
    // lock only tells a reader that some run is going.
    if (lockFd_ >= 0 && ::flock(lockFd_, LOCK_SH) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
    IniFile ini(RunStatePath(jobId), 0600);
    std::vector<std::pair<std::string, std::string>> keys = {
        {"state", "running"},
        {"start", TimeText(start)},
        {"scheduledstart", TimeText(scheduledStart)},
        {"lastsuccess", TimeText(before.lastSuccess)},
        {"lastfailure", TimeText(before.lastFailure)},
        {"lastfailurereason", before.lastFailureReason},
    };
    if (before.state == "interrupted") *interruptedStart = before.start;
    return ini.ReplaceSection(kSection, keys);
}

bool RunStateWriter::End(const std::string& state, TDateTime end, const std::string& reason,
                         uint64_t bytes, const std::string& set) {
    if (jobId_ == 0) return false;
    IniFile ini(RunStatePath(jobId_), 0600);
    RunFacts before;
    before.lastSuccess = TimeOf(ini, "lastsuccess");
    before.lastFailure = TimeOf(ini, "lastfailure");
    before.lastFailureReason = ini.ReadString(kSection, "lastfailurereason", "");
    if (state == "succeeded") {
        before.lastSuccess = end;
    } else if (state == "failed") {
        before.lastFailure = start_;
        before.lastFailureReason = reason;
    }
    return ini.ReplaceSection(kSection, {
                                            {"state", state},
                                            {"start", TimeText(start_)},
                                            {"scheduledstart", TimeText(scheduledStart_)},
                                            {"end", TimeText(end)},
                                            {"reason", reason},
                                            {"bytes", std::to_string(bytes)},
                                            {"set", set},
                                            {"lastsuccess", TimeText(before.lastSuccess)},
                                            {"lastfailure", TimeText(before.lastFailure)},
                                            {"lastfailurereason", before.lastFailureReason},
                                        });
}

}  // namespace quendel::agent
