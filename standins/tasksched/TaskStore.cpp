/*
 * Reads and writes the per-task INI files and the runner's pass file, finds task files in a
 * directory, checks through /proc whether a recorded run is still alive, and holds the store's
 * exclusive lock. LoadTaskFile and TaskFileText mirror each other: text goes through Quote and
 * Unquote, and numbers go through PutNumber and Reader::Number. Each TASK_TRIGGER is copied field
 * by field using the byte offsets and widths in kTriggerFields. IsRunAlive compares
 * ProcessStartTicks with the start ticks saved next to the pid.
 */
#include "standins/tasksched/TaskStore.h"

#define SI_NO_CONVERSION
#include <SimpleIni.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/FileUtil.h"
#include "core/System.h"

namespace quendel {
namespace {

// Escapes backslash, quote, CR, LF and tab so that Unquote gets the exact text back; for example
// a"b becomes "a\"b", and blanks at either end stay inside the quotes.
std::string Quote(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

std::string Unquote(const std::string& value) {
    // Text not enclosed in a pair of double quotes is returned unchanged, so an unquoted value
    // typed by hand still reads as itself.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
    std::string out;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 2 < value.size()) {
            char e = value[++i];
            c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        }
        out += c;
    }
    return out;
}

class Reader {
public:
    explicit Reader(CSimpleIniA& ini) : ini_(ini) {}
    std::string Text(const char* section, const char* key) const {
        return Unquote(ini_.GetValue(section, key, ""));
    }
    bool Has(const char* section, const char* key) const {
        return ini_.GetValue(section, key, nullptr) != nullptr;
    }
    // Returns def for a missing or empty value or one with no leading digits. Base 0 reads
    // decimal, 0x hex and leading-0 octal, and trailing junk is ignored, so "12abc" gives 12.
    long long Number(const char* section, const char* key, long long def = 0) const {
        const char* v = ini_.GetValue(section, key, nullptr);
        if (!v || !*v) return def;
        char* end = nullptr;
        long long n = std::strtoll(v, &end, 0);
        return end == v ? def : n;
    }
    // Empty when ParseSchedTime rejects the stored text.
    std::optional<SchedTime> Time(const char* section, const char* key) const {
        SchedTime t;
        if (ParseSchedTime(ini_.GetValue(section, key, ""), &t)) return t;
        return std::nullopt;
    }

private:
    CSimpleIniA& ini_;
};

// One row of the trigger table: the INI key plus the field's byte offset and width. Load and save
// both walk this table, so one row changes both.
struct TriggerField {
    const char* key;
    size_t offset;
    size_t size;  // 2 or 4 bytes
};

// Every field of the 48-byte record, the union written as its widest reading.
const TriggerField kTriggerFields[] = {
    {"cbtriggersize", offsetof(TASK_TRIGGER, cbTriggerSize), 2},
    {"reserved1", offsetof(TASK_TRIGGER, Reserved1), 2},
    {"beginyear", offsetof(TASK_TRIGGER, wBeginYear), 2},
    {"beginmonth", offsetof(TASK_TRIGGER, wBeginMonth), 2},
    {"beginday", offsetof(TASK_TRIGGER, wBeginDay), 2},
    {"endyear", offsetof(TASK_TRIGGER, wEndYear), 2},
    {"endmonth", offsetof(TASK_TRIGGER, wEndMonth), 2},
    {"endday", offsetof(TASK_TRIGGER, wEndDay), 2},
    {"starthour", offsetof(TASK_TRIGGER, wStartHour), 2},
    {"startminute", offsetof(TASK_TRIGGER, wStartMinute), 2},
    {"minutesduration", offsetof(TASK_TRIGGER, MinutesDuration), 4},
    {"minutesinterval", offsetof(TASK_TRIGGER, MinutesInterval), 4},
    {"flags", offsetof(TASK_TRIGGER, rgFlags), 4},
    {"triggertype", offsetof(TASK_TRIGGER, TriggerType), 4},
    // The 8-byte union as four words: DaysInterval / WeeksInterval / wWhichWeek / low word of
    // rgfDays; rgfDaysOfTheWeek / high word of rgfDays; rgfMonths of either monthly kind; padding.
    {"type0", offsetof(TASK_TRIGGER, Type), 2},
    {"type1", offsetof(TASK_TRIGGER, Type) + 2, 2},
    {"type2", offsetof(TASK_TRIGGER, Type) + 4, 2},
    {"type3", offsetof(TASK_TRIGGER, Type) + 6, 2},
    {"reserved2", offsetof(TASK_TRIGGER, Reserved2), 2},
    {"randomminutesinterval", offsetof(TASK_TRIGGER, wRandomMinutesInterval), 2},
};

std::string SectionOfTrigger(size_t index) {
    return "trigger" + std::to_string(index);
}

void PutNumber(CSimpleIniA& ini, const char* section, const char* key, long long value) {
    ini.SetValue(section, key, std::to_string(value).c_str());
}

}  // namespace

// An empty variable counts as unset; without HOME the path is relative to the current directory.
std::string TasksDir() {
    const char* dir = std::getenv("QUENDEL_TASKS_DIR");
    if (dir && *dir) return WithTrailingSlash(dir);
    // An installed tree's services and its administrator's commands share the data directory.
    if (InstalledTree()) return DataDir() + "tasks/";
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return WithTrailingSlash(std::string(xdg) + "/quendel/tasks");
    const char* home = std::getenv("HOME");
    return WithTrailingSlash(std::string(home && *home ? home : ".") +
                             "/.local/share/quendel/tasks");
}

// Cuts ".job" in any letter case, so "Backup.JOB" gives "Backup" and ".job" alone gives an empty
// name.
std::string StripJobExtension(const std::string& name) {
    if (name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".job") == 0)
        return name.substr(0, name.size() - 4);
    return name;
}

bool IsValidTaskName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.back() == ' ' || name.back() == '.') return false;
    // Bytes from 0x80 up pass, so UTF-8 names are allowed.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || std::strchr("/\\<>:\"|?*", c)) return false;
    }
    return true;
}

// False when the file cannot be read or parsed; *record is assigned only at the end, so it keeps
// its old contents on failure.
bool LoadTaskFile(const std::string& path, TaskRecord* record) {
    std::string content;
    if (!ReadWholeFile(path, &content)) return false;
    CSimpleIniA ini;
    ini.SetUnicode(true);
    ini.SetMultiKey(false);
    if (ini.LoadData(content) < 0) return false;
    Reader r(ini);
    TaskRecord rec;
    rec.application = r.Text("task", "application");
    rec.parameters = r.Text("task", "parameters");
    rec.workingDirectory = r.Text("task", "workingdirectory");
    rec.comment = r.Text("task", "comment");
    rec.creator = r.Text("task", "creator");
    rec.accountName = r.Text("task", "accountname");
    // Flags are saved as 0x-prefixed hex, which base 0 reads back.
    rec.flags = static_cast<uint32_t>(r.Number("task", "flags"));
    rec.created = r.Time("task", "created");
    // A negative count loads no triggers, and a huge one stops at 65535 sections.
    const long long count = std::clamp(r.Number("task", "triggercount"), 0LL, 65535LL);
    for (long long i = 0; i < count; ++i) {
        const std::string section = SectionOfTrigger(static_cast<size_t>(i));
        // Zero-initialised, so a key missing from the section leaves its bytes 0.
        TASK_TRIGGER t{};
        auto* bytes = reinterpret_cast<unsigned char*>(&t);
        for (const TriggerField& f : kTriggerFields) {
            const long long v = r.Number(section.c_str(), f.key);
            if (f.size == 2) {
                // Values keep only the low bits that fit the field: 70000 in a 2-byte field stores
                // 4464.
                uint16_t w = static_cast<uint16_t>(v);
                std::memcpy(bytes + f.offset, &w, 2);
            } else {
                uint32_t d = static_cast<uint32_t>(v);
                std::memcpy(bytes + f.offset, &d, 4);
            }
        }
        rec.triggers.push_back(t);
    }
    rec.run.mostRecentRun = r.Time("run", "mostrecentrun");
    // Saving writes an empty exitcode when there is none, so the key must be present and non-empty
    // to set the optional.
    if (r.Has("run", "exitcode") && !r.Text("run", "exitcode").empty())
        rec.run.exitCode = static_cast<int32_t>(r.Number("run", "exitcode"));
    rec.run.pid = static_cast<pid_t>(r.Number("run", "pid"));
    rec.run.pidStart = static_cast<unsigned long long>(r.Number("run", "pidstart"));
    rec.run.checked = r.Time("run", "checked");
    rec.run.startError = r.Text("run", "starterror");
    *record = std::move(rec);
    return true;
}

// Writes exactly what LoadTaskFile reads: quoted text, hex flags, each trigger field as unsigned
// decimal, and empty values for absent times and exit code.
std::string TaskFileText(const TaskRecord& rec) {
    CSimpleIniA ini;
    ini.SetUnicode(true);
    ini.SetMultiKey(false);
    ini.SetSpaces(false);
    ini.SetValue("task", "application", Quote(rec.application).c_str());
    ini.SetValue("task", "parameters", Quote(rec.parameters).c_str());
    ini.SetValue("task", "workingdirectory", Quote(rec.workingDirectory).c_str());
    ini.SetValue("task", "comment", Quote(rec.comment).c_str());
    ini.SetValue("task", "creator", Quote(rec.creator).c_str());
    ini.SetValue("task", "accountname", Quote(rec.accountName).c_str());
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%X", rec.flags);
    ini.SetValue("task", "flags", flags);
    ini.SetValue("task", "created", rec.created ? FormatSchedTime(*rec.created).c_str() : "");
    PutNumber(ini, "task", "triggercount", static_cast<long long>(rec.triggers.size()));
    for (size_t i = 0; i < rec.triggers.size(); ++i) {
        const std::string section = SectionOfTrigger(i);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&rec.triggers[i]);
        for (const TriggerField& f : kTriggerFields) {
            long long v;
            // Reading through memcpy at the offset saves the union's four words whichever member
            // the trigger type uses.
            if (f.size == 2) {
                uint16_t w;
                std::memcpy(&w, bytes + f.offset, 2);
                v = w;
            } else {
                uint32_t d;
                std::memcpy(&d, bytes + f.offset, 4);
                v = d;
            }
            PutNumber(ini, section.c_str(), f.key, v);
        }
    }
    const TaskRunState& run = rec.run;
    ini.SetValue("run", "mostrecentrun",
                 run.mostRecentRun ? FormatSchedTime(*run.mostRecentRun).c_str() : "");
    ini.SetValue("run", "exitcode", run.exitCode ? std::to_string(*run.exitCode).c_str() : "");
    PutNumber(ini, "run", "pid", run.pid);
    PutNumber(ini, "run", "pidstart", static_cast<long long>(run.pidStart));
    ini.SetValue("run", "checked", run.checked ? FormatSchedTime(*run.checked).c_str() : "");
    ini.SetValue("run", "starterror", Quote(run.startError).c_str());
    std::string out;
    ini.Save(out);
    return out;
}

bool WriteTaskFile(const std::string& path, const TaskRecord& record) {
    return AtomicWriteFile(path, TaskFileText(record), 0600);
}

namespace {
std::string PassFile(const std::string& dir) {
    return WithTrailingSlash(dir) + ".taskrun.pass";
}
}  // namespace

bool WriteRunnerPass(const std::string& dir, const RunnerPass& pass) {
    return AtomicWriteFile(PassFile(dir),
                           FormatSchedTime(pass.time) + "\n" +
                               std::to_string(pass.intervalSeconds) + "\n",
                           0600);
}

std::optional<RunnerPass> ReadRunnerPass(const std::string& dir) {
    std::string text;
    if (!ReadWholeFile(PassFile(dir), &text)) return std::nullopt;
    // Only the first line must hold a valid time; a missing or non-positive interval keeps the
    // default 60.
    const size_t end = text.find('\n');
    RunnerPass pass;
    if (end == std::string::npos || !ParseSchedTime(text.substr(0, end), &pass.time))
        return std::nullopt;
    const int interval = std::atoi(text.c_str() + end + 1);
    if (interval > 0) pass.intervalSeconds = interval;
    return pass;
}

std::vector<std::string> ListTaskFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        // Needs at least one character before ".job" and a path that FileExists accepts.
        if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".job") == 0 &&
            FileExists(WithTrailingSlash(dir) + name))
            names.push_back(name);
    }
    closedir(d);
    // Case-insensitive order with byte order as the tie-break, so "b.job", "a.job" and "A.job"
    // always sort as "A.job", "a.job", "b.job".
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        int c = strcasecmp(a.c_str(), b.c_str());
        return c != 0 ? c < 0 : a < b;
    });
    return names;
}

std::string FindTaskFile(const std::string& dir, const std::string& taskName) {
    const std::string base = WithTrailingSlash(dir);
    const std::string wanted = StripJobExtension(taskName) + ".job";
    // An exact name wins over a case-insensitive one and needs no directory scan; otherwise the
    // first match in sorted order is returned.
    if (FileExists(base + wanted)) return base + wanted;
    for (const std::string& name : ListTaskFiles(dir)) {
        if (strcasecmp(name.c_str(), wanted.c_str()) == 0) return base + name;
    }
    return std::string();
}

// Returns 0 for a non-positive pid or an unreadable /proc entry, which IsRunAlive takes as not
// running.
unsigned long long ProcessStartTicks(pid_t pid) {
    if (pid <= 0) return 0;
    std::string stat;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return 0;
    // The command name in parentheses may hold blanks; fields resume after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    const char* p = stat.c_str() + close + 1;
    // Fields 3..21 precede the start time (field 22).
    for (int field = 3; field <= 21; ++field) {
        // p starts at the blank before field 3; each step moves it one field on, ending at the
        // blank before field 22.
        p = std::strchr(p + 1, ' ');
        if (!p) return 0;
    }
    return std::strtoull(p + 1, nullptr, 10);
}

bool IsRunAlive(const TaskRunState& run) {
    if (run.pid <= 0) return false;
    const unsigned long long start = ProcessStartTicks(run.pid);
    if (start == 0) return false;
    // A different start time means the pid now belongs to another process; a saved pidStart of 0
    // skips this check.
    if (run.pidStart != 0 && start != run.pidStart) return false;
    // A zombie (exited, not yet collected) no longer runs.
    std::string stat;
    ReadWholeFile("/proc/" + std::to_string(run.pid) + "/stat", &stat);
    size_t close = stat.rfind(')');
    // After ')' come a blank and then the one-letter state, so close + 2 is the state letter.
    return !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

StoreLock::StoreLock(const std::string& dir) {
    // The directory is created first so the lock file can be made even in a new store.
    MakeDirectories(dir, 0700);
    fd_ = open((WithTrailingSlash(dir) + ".taskrun.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
               0600);
    if (fd_ < 0) return;
    // Blocks until the lock is granted and retries when a signal interrupts the wait. Any other
    // error closes the file and leaves Held() false.
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

StoreLock::~StoreLock() {
    if (fd_ >= 0) close(fd_);
}

void StoreLock::CloseInChild() {
    // Resetting fd_ keeps the destructor from closing it again.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

}  // namespace quendel
