#pragma once
// The Task Scheduler 1.0 calls on the task store, with their HRESULT results. Objects are plain
// C++ objects (no reference counts): a Task is a copy of one task's settings, changed in memory
// and written by Save, as an ITask with its IPersistFile is.
//
// Names may be given with or without ".job"; they are matched without regard to letter case.
// Every call runs on the caller's thread; objects are not shared between threads.
#include <memory>
#include <string>
#include <vector>

#include "standins/tasksched/TaskStore.h"
#include "standins/tasksched/TaskTypes.h"

namespace quendel {

class Task;

// The names of the tasks, with ".job", in the order of the store (sorted without regard to letter
// case), handed out in batches as IEnumWorkItems does.
class WorkItemEnum {
public:
    explicit WorkItemEnum(std::vector<std::string> names) : names_(std::move(names)) {}
    // Appends up to `count` names to *names (cleared first): S_OK when `count` came, S_FALSE when
    // fewer (none at the end).
    HRESULT Next(unsigned count, std::vector<std::string>* names);
    HRESULT Skip(unsigned count);
    HRESULT Reset();

private:
    std::vector<std::string> names_;
    size_t position_ = 0;
};

class TaskScheduler {
public:
    // The store in TasksDir().
    TaskScheduler();
    explicit TaskScheduler(std::string directory);

    const std::string& Directory() const { return dir_; }

    HRESULT Enum(std::unique_ptr<WorkItemEnum>* items) const;
    // HRESULT_FILE_NOT_FOUND (0x80070002) when there is no such task.
    HRESULT Activate(const std::string& name, std::unique_ptr<Task>* task) const;
    // A new task in memory (nothing is written before Save). HRESULT_FILE_EXISTS (0x80070050) when
    // a task of that name exists; HRESULT_INVALID_NAME for a name that cannot be a file name.
    HRESULT NewWorkItem(const std::string& name, std::unique_ptr<Task>* task) const;
    // HRESULT_FILE_NOT_FOUND when there is no such task.
    HRESULT Delete(const std::string& name) const;

private:
    std::string dir_;
};

// All task names the way the listings take them: the enumerator asked for five names at a time,
// each batch taken from the last name fetched to the first (so A..L come back E D C B A J I H G F
// L K). Names keep their ".job".
HRESULT CollectTaskNames(const TaskScheduler& scheduler, std::vector<std::string>* names);

class Task {
public:
    // The task name without ".job".
    const std::string& Name() const { return name_; }
    const std::string& FilePath() const { return path_; }
    const TaskRecord& Record() const { return record_; }

    HRESULT SetApplicationName(const std::string& value);
    HRESULT GetApplicationName(std::string* value) const;
    HRESULT SetParameters(const std::string& value);
    HRESULT GetParameters(std::string* value) const;
    HRESULT SetWorkingDirectory(const std::string& value);
    HRESULT GetWorkingDirectory(std::string* value) const;
    HRESULT SetComment(const std::string& value);
    HRESULT GetComment(std::string* value) const;
    HRESULT SetCreator(const std::string& value);
    HRESULT GetCreator(std::string* value) const;
    // The account is kept; the password (null or not) never is: tasks run as the runner's user.
    HRESULT SetAccountInformation(const std::string& account, const char* password);
    HRESULT GetAccountInformation(std::string* account) const;
    HRESULT SetFlags(uint32_t flags);
    HRESULT GetFlags(uint32_t* flags) const;

    // A new trigger (once, today at the current minute) at the end of the list.
    HRESULT CreateTrigger(uint16_t* newIndex);
    // E_INVALIDARG for a trigger ValidateTrigger refuses; SCHED_E_TRIGGER_NOT_FOUND for a bad
    // index.
    HRESULT SetTrigger(uint16_t index, const TASK_TRIGGER& trigger);
    HRESULT GetTrigger(uint16_t index, TASK_TRIGGER* trigger) const;
    HRESULT DeleteTrigger(uint16_t index);
    HRESULT GetTriggerCount(uint16_t* count) const;
    HRESULT GetTriggerString(uint16_t index, std::string* text) const;

    // The next run after the scheduler's clock: S_OK; or SCHED_S_TASK_DISABLED,
    // SCHED_S_TASK_NO_VALID_TRIGGERS with a zeroed time.
    HRESULT GetNextRunTime(SYSTEMTIME* time) const;
    // S_OK, or SCHED_S_TASK_HAS_NOT_RUN with a zeroed time.
    HRESULT GetMostRecentRunTime(SYSTEMTIME* time) const;
    // *status: SCHED_S_TASK_RUNNING, SCHED_S_TASK_DISABLED, SCHED_S_TASK_NOT_SCHEDULED (no trigger
    // or no program), SCHED_S_TASK_NO_MORE_RUNS or SCHED_S_TASK_READY.
    HRESULT GetStatus(HRESULT* status) const;
    // S_OK with the last exit code, or SCHED_S_TASK_HAS_NOT_RUN.
    HRESULT GetExitCode(uint32_t* code) const;

    // Writes the settings (creator = the saving user when none is set), keeping the runner's
    // bookkeeping of the stored task. E_ACCESSDENIED or HRESULT_WRITE_FAULT on failure.
    HRESULT Save();

private:
    friend class TaskScheduler;
    Task(std::string directory, std::string name, std::string path, TaskRecord record)
        : dir_(std::move(directory)),
          name_(std::move(name)),
          path_(std::move(path)),
          record_(std::move(record)) {}

    std::string dir_;
    std::string name_;
    std::string path_;
    TaskRecord record_;
};

// The status value of a stored task at the given moment (see Task::GetStatus).
HRESULT TaskStatusAt(const TaskRecord& record, SchedTime now);

}  // namespace quendel
