#pragma once
// CScheduledTask: creates or replaces one scheduled task with exactly one trigger.
// Lives for one creation: the wizard constructs it, sets its fields, calls CreateTask once.
#include <string>

#include "standins/tasksched/TaskTypes.h"

namespace quendel {

class CScheduledTask {
public:
    // onNt: whether the system is of the NT family (always, on this platform); the second
    // constructor lets tests take the other path.
    CScheduledTask();
    explicit CScheduledTask(bool onNt);
    virtual ~CScheduledTask() = default;

    void SetApplication(const char* value) { application_ = value ? value : ""; }
    void SetParams(const char* value) { parameters_ = value ? value : ""; }
    void SetWorkDir(const char* value) { workingDirectory_ = value ? value : ""; }
    void SetAccount(const char* value) { account_ = value ? value : ""; }
    void SetPassword(const char* value) { password_ = value ? value : ""; }
    void SetComment(const char* value) { comment_ = value ? value : ""; }
    void SetName(const char* value) { taskName_ = value ? value : ""; }
    void SetDeleteWhenDone(bool value) { deleteWhenDone_ = value; }
    void SetHidden(bool value) { hidden_ = value; }

    // Creates the task, replacing one of the same name; 0 on success, else the failing call's
    // HRESULT (E_FAIL for an empty name or application, before any scheduler call).
    HRESULT CreateTask(TASK_TRIGGER trigger);

private:
    std::string application_;
    std::string parameters_;
    std::string workingDirectory_;
    std::string account_;
    std::string password_;
    std::string comment_;
    bool hidden_ = true;
    bool deleteWhenDone_ = true;
    std::string taskName_;
    bool onNt_ = true;
};

// `wanted`, or when a task of that name exists, the first of "wanted (2)", "wanted (3)", ... that
// no task has (in the tasks directory of TaskScheduler()).
std::string UnusedTaskName(const std::string& wanted);

// Deletes one task by name; E_FAIL for an empty name, else the scheduler's result.
HRESULT DeleteTask(const char* taskName);

}  // namespace quendel
