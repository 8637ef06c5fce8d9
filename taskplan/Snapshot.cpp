/*
 * Keeps one module-wide list of scheduler_info records. TakeSnapshot gathers the task names, then
 * activates each task and reads its fields. Only a fully read list replaces g_list. SnapshotAt
 * gives the exports bounds-checked access, and FreeSnapshot drops the list.
 */
#include "taskplan/Snapshot.h"

#include <memory>

#include "standins/tasksched/TaskScheduler.h"

namespace quendel {
namespace {

std::unique_ptr<std::vector<scheduler_info>> g_list;

// Fills info from the task named info->name. The first failing getter returns false and leaves
// info partly filled. Triggers are joined as text followed by ';', so two triggers give "a;b;".
bool ReadTask(const TaskScheduler& scheduler, scheduler_info* info) {
    std::unique_ptr<Task> task;
    // Compared with S_OK rather than through Failed, so any other success code also counts as a
    // failure here.
    if (scheduler.Activate(info->name, &task) != S_OK) return false;
    if (Failed(task->GetApplicationName(&info->application))) return false;
    if (Failed(task->GetParameters(&info->parameters))) return false;
    if (Failed(task->GetWorkingDirectory(&info->workingDirectory))) return false;
    if (Failed(task->GetNextRunTime(&info->nextRun))) return false;
    if (Failed(task->GetMostRecentRunTime(&info->lastRun))) return false;
    if (Failed(task->GetComment(&info->comment))) return false;
    if (Failed(task->GetCreator(&info->creator))) return false;
    uint16_t count = 0;
    if (Failed(task->GetTriggerCount(&count))) return false;
    for (uint16_t i = 0; i < count; ++i) {
        std::string text;
        if (Failed(task->GetTriggerString(i, &text))) return false;
        info->triggers += text + ";";
    }
    return true;
}

}  // namespace

int TakeSnapshot() {
    // The old list is freed first, so a failed call leaves no list at all and SnapshotAt returns
    // null.
    FreeSnapshot();
    TaskScheduler scheduler;
    std::vector<std::string> names;
    if (Failed(CollectTaskNames(scheduler, &names))) return 0;
    auto list = std::make_unique<std::vector<scheduler_info>>();
    for (const std::string& name : names) {
        scheduler_info info;
        info.name = name;
        list->push_back(std::move(info));
    }
    for (scheduler_info& info : *list) {
        // One task that cannot be read abandons the whole snapshot.
        if (!ReadTask(scheduler, &info)) return 0;
    }
    g_list = std::move(list);
    return static_cast<int>(g_list->size());
}

void FreeSnapshot() {
    g_list.reset();
}

const scheduler_info* SnapshotAt(int index) {
    if (!g_list || index < 0 || static_cast<size_t>(index) >= g_list->size()) return nullptr;
    return &(*g_list)[static_cast<size_t>(index)];
}

}  // namespace quendel
