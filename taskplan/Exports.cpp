// The exported entry points of libtaskplan.so; everything else in the library is hidden.
#include <cstring>

#include "taskplan/OpenScheduler.h"
#include "taskplan/ScheduledTask.h"
#include "taskplan/Snapshot.h"

#define TASKPLAN_EXPORT extern "C" __attribute__((visibility("default")))

using quendel::scheduler_info;
using quendel::SnapshotAt;

namespace {

void CopyText(const std::string& text, char* buffer) {
    if (buffer) std::memcpy(buffer, text.c_str(), text.size() + 1);
}

template <typename Field>
void CopyField(int index, char* buffer, Field field) {
    const scheduler_info* info = SnapshotAt(index);
    CopyText(info ? info->*field : std::string(), buffer);
}

}  // namespace

TASKPLAN_EXPORT int GetSchedulerInfo() {
    return quendel::TakeSnapshot();
}
TASKPLAN_EXPORT void FreeSchedulerInfo() {
    quendel::FreeSnapshot();
}

TASKPLAN_EXPORT void GetSchedulerName(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::name);
}
TASKPLAN_EXPORT void GetSchedulerAppName(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::application);
}
TASKPLAN_EXPORT void GetSchedulerParam(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::parameters);
}
TASKPLAN_EXPORT void GetSchedulerWorkDir(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::workingDirectory);
}
TASKPLAN_EXPORT void GetSchedulerComment(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::comment);
}
TASKPLAN_EXPORT void GetSchedulerCreator(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::creator);
}
TASKPLAN_EXPORT char* GetSchedulerTrigerString(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::triggers);
    return buffer;
}
TASKPLAN_EXPORT void GetSchedulerNextRun(int index, quendel::SYSTEMTIME* time) {
    const scheduler_info* info = SnapshotAt(index);
    if (time) *time = info ? info->nextRun : quendel::SYSTEMTIME{};
}
TASKPLAN_EXPORT void GetSchedulerLastRun(int index, quendel::SYSTEMTIME* time) {
    const scheduler_info* info = SnapshotAt(index);
    if (time) *time = info ? info->lastRun : quendel::SYSTEMTIME{};
}
TASKPLAN_EXPORT void DeleteScheduler(const char* taskName) {
    quendel::DeleteTask(taskName);
}
TASKPLAN_EXPORT quendel::HRESULT DeleteTask(const char* taskName) {
    return quendel::DeleteTask(taskName);
}

TASKPLAN_EXPORT int openscheduler(void* owner, char* nameOut, const char* application,
                                  const char* parameters, const char* workingDir,
                                  const char* defaultName, const char* comment, char deleteWhenDone,
                                  char hidden) {
    return quendel::OpenScheduler(owner, nameOut, application, parameters, workingDir, defaultName,
                                  comment, deleteWhenDone, hidden);
}
