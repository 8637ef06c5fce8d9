/*
 * Implements the task store calls: TaskScheduler finds, creates and deletes task files in its
 * directory, WorkItemEnum hands out a fixed list of names in batches, and Task holds one task's
 * record in memory. Task getters and setters touch only that record; the file is read when a task
 * is activated and written only by Save, which merges in the bookkeeping stored on disk. Delete
 * and Save hold a StoreLock on the directory while they touch files. Next-run and status answers
 * come from NextRunAfter over the triggers, measured against the scheduler clock.
 */
#include "standins/tasksched/TaskScheduler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/FileUtil.h"
#include "core/System.h"
#include "standins/tasksched/NextRun.h"
#include "standins/tasksched/TriggerText.h"

namespace quendel {

// With 12 names and a count of 5, calls give 5 (S_OK), 5 (S_OK), 2 (S_FALSE), then 0 (S_FALSE); a
// count of 0 gives S_OK and nothing.
HRESULT WorkItemEnum::Next(unsigned count, std::vector<std::string>* names) {
    names->clear();
    while (names->size() < count && position_ < names_.size())
        names->push_back(names_[position_++]);
    return names->size() == count ? S_OK : S_FALSE;
}

// Skipping past the end stops at the end: with 3 names left, Skip(5) moves 3 and returns S_FALSE.
HRESULT WorkItemEnum::Skip(unsigned count) {
    const size_t left = names_.size() - position_;
    position_ += std::min<size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
}

HRESULT WorkItemEnum::Reset() {
    position_ = 0;
    return S_OK;
}

TaskScheduler::TaskScheduler() : dir_(TasksDir()) {}
// The trailing slash lets paths be formed as dir_ + name + ".job".
TaskScheduler::TaskScheduler(std::string directory)
    : dir_(WithTrailingSlash(std::move(directory))) {}

HRESULT TaskScheduler::Enum(std::unique_ptr<WorkItemEnum>* items) const {
    *items = std::make_unique<WorkItemEnum>(ListTaskFiles(dir_));
    return S_OK;
}

HRESULT TaskScheduler::Activate(const std::string& name, std::unique_ptr<Task>* task) const {
    task->reset();
    const std::string taskName = StripJobExtension(name);
    // An invalid name is reported as not found, since no stored task can carry it.
    if (!IsValidTaskName(taskName)) return HRESULT_FILE_NOT_FOUND;
    const std::string path = FindTaskFile(dir_, taskName);
    TaskRecord record;
    if (path.empty() || !LoadTaskFile(path, &record)) return HRESULT_FILE_NOT_FOUND;
    // The Task takes its name from the file that was found, so it has the stored spelling even
    // when the caller's name differed in letter case.
    const std::string stored = StripJobExtension(FileNameOf(path));
    task->reset(new Task(dir_, stored, path, std::move(record)));
    return S_OK;
}

HRESULT TaskScheduler::NewWorkItem(const std::string& name, std::unique_ptr<Task>* task) const {
    task->reset();
    const std::string taskName = StripJobExtension(name);
    // Checked before IsValidTaskName so an empty name gets E_INVALIDARG rather than
    // HRESULT_INVALID_NAME.
    if (taskName.empty()) return E_INVALIDARG;
    if (!IsValidTaskName(taskName)) return HRESULT_INVALID_NAME;
    if (!FindTaskFile(dir_, taskName).empty()) return HRESULT_FILE_EXISTS;
    // Nothing is written yet; the path is where Save will write, with ".job" added to the name as
    // given.
    task->reset(new Task(dir_, taskName, dir_ + taskName + ".job", TaskRecord{}));
    return S_OK;
}

HRESULT TaskScheduler::Delete(const std::string& name) const {
    const std::string taskName = StripJobExtension(name);
    if (!IsValidTaskName(taskName)) return HRESULT_FILE_NOT_FOUND;
    // The lock covers both the lookup and the unlink, so the file found is the file removed.
    StoreLock lock(dir_);
    const std::string path = FindTaskFile(dir_, taskName);
    if (path.empty()) return HRESULT_FILE_NOT_FOUND;
    // errno is read straight after unlink: permission errors map to E_ACCESSDENIED, any other
    // error to E_FAIL.
    if (unlink(path.c_str()) != 0)
        return errno == EACCES || errno == EPERM ? E_ACCESSDENIED : E_FAIL;
    return S_OK;
}

HRESULT CollectTaskNames(const TaskScheduler& scheduler, std::vector<std::string>* names) {
    names->clear();
    std::unique_ptr<WorkItemEnum> items;
    HRESULT hr = scheduler.Enum(&items);
    if (Failed(hr)) return hr;
    std::vector<std::string> batch;
    while (true) {
        // The result code is not needed; the loop ends on the first empty batch. Each batch is
        // appended last name first, so A..E arrive as E D C B A.
        items->Next(5, &batch);
        if (batch.empty()) break;
        names->insert(names->end(), batch.rbegin(), batch.rend());
    }
    return S_OK;
}

// Setters store the value as given, without checks, and always succeed.
HRESULT Task::SetApplicationName(const std::string& value) {
    record_.application = value;
    return S_OK;
}
HRESULT Task::GetApplicationName(std::string* value) const {
    *value = record_.application;
    return S_OK;
}
HRESULT Task::SetParameters(const std::string& value) {
    record_.parameters = value;
    return S_OK;
}
HRESULT Task::GetParameters(std::string* value) const {
    *value = record_.parameters;
    return S_OK;
}
HRESULT Task::SetWorkingDirectory(const std::string& value) {
    record_.workingDirectory = value;
    return S_OK;
}
HRESULT Task::GetWorkingDirectory(std::string* value) const {
    *value = record_.workingDirectory;
    return S_OK;
}
HRESULT Task::SetComment(const std::string& value) {
    record_.comment = value;
    return S_OK;
}
HRESULT Task::GetComment(std::string* value) const {
    *value = record_.comment;
    return S_OK;
}
HRESULT Task::SetCreator(const std::string& value) {
    record_.creator = value;
    return S_OK;
}
HRESULT Task::GetCreator(std::string* value) const {
    *value = record_.creator;
    return S_OK;
}
HRESULT Task::SetAccountInformation(const std::string& account, const char* /*password*/) {
    record_.accountName = account;
    return S_OK;
}
HRESULT Task::GetAccountInformation(std::string* account) const {
    *account = record_.accountName;
    return S_OK;
}
HRESULT Task::SetFlags(uint32_t flags) {
    record_.flags = flags;
    return S_OK;
}
HRESULT Task::GetFlags(uint32_t* flags) const {
    *flags = record_.flags;
    return S_OK;
}

HRESULT Task::CreateTrigger(uint16_t* newIndex) {
    // The cap keeps the new index, size() - 1, and the count reported by GetTriggerCount within
    // uint16_t.
    if (record_.triggers.size() >= 0xFFFF) return E_OUTOFMEMORY;
    // Seconds are dropped; the date and minute come from the scheduler clock, so QUENDEL_TASKS_NOW
    // fixes them in tests.
    const SYSTEMTIME now = ToSystemTime(SchedulerNow());
    TASK_TRIGGER t{};
    t.cbTriggerSize = sizeof(TASK_TRIGGER);
    t.wBeginYear = now.wYear;
    t.wBeginMonth = now.wMonth;
    t.wBeginDay = now.wDay;
    t.wStartHour = now.wHour;
    t.wStartMinute = now.wMinute;
    t.TriggerType = TASK_TIME_TRIGGER_ONCE;
    record_.triggers.push_back(t);
    *newIndex = static_cast<uint16_t>(record_.triggers.size() - 1);
    return S_OK;
}

HRESULT Task::SetTrigger(uint16_t index, const TASK_TRIGGER& trigger) {
    // The stored trigger stays unchanged when either check fails.
    if (index >= record_.triggers.size()) return SCHED_E_TRIGGER_NOT_FOUND;
    HRESULT hr = ValidateTrigger(trigger);
    if (hr != S_OK) return hr;
    record_.triggers[index] = trigger;
    return S_OK;
}

HRESULT Task::GetTrigger(uint16_t index, TASK_TRIGGER* trigger) const {
    if (index >= record_.triggers.size()) return SCHED_E_TRIGGER_NOT_FOUND;
    *trigger = record_.triggers[index];
    return S_OK;
}

HRESULT Task::DeleteTrigger(uint16_t index) {
    if (index >= record_.triggers.size()) return SCHED_E_TRIGGER_NOT_FOUND;
    // Later triggers move down one index.
    record_.triggers.erase(record_.triggers.begin() + index);
    return S_OK;
}

HRESULT Task::GetTriggerCount(uint16_t* count) const {
    *count = static_cast<uint16_t>(record_.triggers.size());
    return S_OK;
}

HRESULT Task::GetTriggerString(uint16_t index, std::string* text) const {
    if (index >= record_.triggers.size()) return SCHED_E_TRIGGER_NOT_FOUND;
    *text = TriggerString(record_.triggers[index]);
    return S_OK;
}

HRESULT Task::GetNextRunTime(SYSTEMTIME* time) const {
    *time = SYSTEMTIME{};
    if (record_.flags & TASK_FLAG_DISABLED) return SCHED_S_TASK_DISABLED;
    std::optional<SchedTime> next = NextRunAfter(record_.triggers, record_.flags, SchedulerNow());
    if (!next) return SCHED_S_TASK_NO_VALID_TRIGGERS;
    *time = ToSystemTime(*next);
    return S_OK;
}

HRESULT Task::GetMostRecentRunTime(SYSTEMTIME* time) const {
    *time = SYSTEMTIME{};
    if (!record_.run.mostRecentRun) return SCHED_S_TASK_HAS_NOT_RUN;
    *time = ToSystemTime(*record_.run.mostRecentRun);
    return S_OK;
}

// Checks run in priority order: a live run outranks the disabled flag, which outranks a missing
// trigger or program.
HRESULT TaskStatusAt(const TaskRecord& record, SchedTime now) {
    if (IsRunAlive(record.run)) return SCHED_S_TASK_RUNNING;
    if (record.flags & TASK_FLAG_DISABLED) return SCHED_S_TASK_DISABLED;
    if (record.triggers.empty() || record.application.empty()) return SCHED_S_TASK_NOT_SCHEDULED;
    // A run that came due but has not been started yet still counts as to come.
    const SchedTime seen = record.run.checked ? *record.run.checked : record.created.value_or(now);
    std::optional<SchedTime> pending = NextRunAfter(record.triggers, record.flags, seen);
    if (pending && *pending <= now) return SCHED_S_TASK_READY;
    // With no pending run, a task that has no run after now either is finished; any other task
    // still has a future run.
    if (!NextRunAfter(record.triggers, record.flags, now)) return SCHED_S_TASK_NO_MORE_RUNS;
    return SCHED_S_TASK_READY;
}

HRESULT Task::GetStatus(HRESULT* status) const {
    *status = TaskStatusAt(record_, SchedulerNow());
    return S_OK;
}

HRESULT Task::GetExitCode(uint32_t* code) const {
    *code = 0;
    if (!record_.run.exitCode) return SCHED_S_TASK_HAS_NOT_RUN;
    *code = static_cast<uint32_t>(*record_.run.exitCode);
    return S_OK;
}

HRESULT Task::Save() {
    // A missing store directory is created with owner-only permissions.
    if (!MakeDirectories(dir_, 0700)) return E_ACCESSDENIED;
    StoreLock lock(dir_);
    if (record_.creator.empty()) record_.creator = UserName();
    TaskRecord stored;
    // The run bookkeeping and creation time are taken from the file as it is now, under the lock,
    // so what the runner wrote since this Task was read is not overwritten by the older in-memory
    // copy.
    if (LoadTaskFile(path_, &stored)) {
        record_.run = stored.run;
        if (stored.created) record_.created = stored.created;
    }
    // A task saved for the first time gets its creation time from the scheduler clock; later saves
    // keep the stored one.
    if (!record_.created) record_.created = SchedulerNow();
    if (!WriteTaskFile(path_, record_))
        return errno == EACCES ? E_ACCESSDENIED : HRESULT_WRITE_FAULT;
    return S_OK;
}

}  // namespace quendel
