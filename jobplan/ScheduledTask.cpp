#include "jobplan/ScheduledTask.h"

#include <memory>

#include "standins/tasksched/TaskScheduler.h"

namespace quendel {

CScheduledTask::CScheduledTask() : CScheduledTask(true) {}

CScheduledTask::CScheduledTask(bool onNt) : onNt_(onNt) {}

std::string UnusedTaskName(const std::string& wanted) {
    const std::string dir = TaskScheduler().Directory();
    std::string name = wanted;
    for (int n = 2; !FindTaskFile(dir, name).empty(); ++n)
        name = wanted + " (" + std::to_string(n) + ")";
    return name;
}

HRESULT CScheduledTask::CreateTask(TASK_TRIGGER trigger) {
    if (taskName_.empty() || application_.empty()) return E_FAIL;
    TaskScheduler scheduler;
    std::unique_ptr<Task> task;
    if (scheduler.Activate(taskName_, &task) == S_OK) {
        task.reset();
        HRESULT hr = DeleteTask(taskName_.c_str());
        if (hr != S_OK) return hr;
    }
    HRESULT hr = scheduler.NewWorkItem(taskName_, &task);
    if (hr != S_OK) return hr;
    if ((hr = task->SetApplicationName(application_)) != S_OK) return hr;
    if (!parameters_.empty() && (hr = task->SetParameters(parameters_)) != S_OK) return hr;
    if (!workingDirectory_.empty() && (hr = task->SetWorkingDirectory(workingDirectory_)) != S_OK)
        return hr;
    if (!comment_.empty() && (hr = task->SetComment(comment_)) != S_OK) return hr;
    uint32_t flags = 0;
    if (deleteWhenDone_) flags |= TASK_FLAG_DELETE_WHEN_DONE;
    if (hidden_) flags |= TASK_FLAG_HIDDEN;
    if (onNt_) flags |= TASK_FLAG_INTERACTIVE;
    if ((hr = task->SetFlags(flags)) != S_OK) return hr;
    if (onNt_) {
        hr = account_.empty() ? task->SetAccountInformation("", nullptr)
                              : task->SetAccountInformation(account_, password_.c_str());
        if (hr != S_OK) return hr;
    }
    uint16_t index = 0;
    if ((hr = task->CreateTrigger(&index)) != S_OK) return hr;
    if ((hr = task->SetTrigger(index, trigger)) != S_OK) return hr;
    return task->Save();
}

HRESULT DeleteTask(const char* taskName) {
    if (!taskName || !*taskName) return E_FAIL;
    return TaskScheduler().Delete(taskName);
}

}  // namespace quendel
