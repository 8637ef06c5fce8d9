// The exported entry points of libtaskplan.so; everything else in the library is hidden.
#include <cstring>

#include "core/Export.h"
#include "jobplan/ScheduledTask.h"
#include "taskplan/OpenScheduler.h"
#include "taskplan/Snapshot.h"


using quendel::scheduler_info;
using quendel::SnapshotAt;

namespace {

// Copies the text and its terminating zero, size()+1 bytes; a null buffer is skipped.
void CopyText(const std::string& text, char* buffer) {
    if (buffer) std::memcpy(buffer, text.c_str(), text.size() + 1);
}

// Field is a pointer to a std::string member of scheduler_info. For an index without a record, the
// empty string is copied, so a non-null buffer then holds only the terminator.
template <typename Field>
void CopyField(int index, char* buffer, Field field) {
    const scheduler_info* info = SnapshotAt(index);
    CopyText(info ? info->*field : std::string(), buffer);
}

}  // namespace

// Returns the task count of a fresh snapshot that replaces any earlier one; the getters below read
// it until FreeSchedulerInfo or the next call.
QUENDEL_EXPORT int GetSchedulerInfo() {
    return quendel::TakeSnapshot();
}
QUENDEL_EXPORT void FreeSchedulerInfo() {
    quendel::FreeSnapshot();
}

QUENDEL_EXPORT void GetSchedulerName(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::name);
}
QUENDEL_EXPORT void GetSchedulerAppName(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::application);
}
QUENDEL_EXPORT void GetSchedulerParam(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::parameters);
}
QUENDEL_EXPORT void GetSchedulerWorkDir(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::workingDirectory);
}
QUENDEL_EXPORT void GetSchedulerComment(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::comment);
}
QUENDEL_EXPORT void GetSchedulerCreator(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::creator);
}
// Returns buffer itself, so the result can be used in place; a null buffer comes back as null.
QUENDEL_EXPORT char* GetSchedulerTrigerString(int index, char* buffer) {
    CopyField(index, buffer, &scheduler_info::triggers);
    return buffer;
}
// An index outside the snapshot yields a zero-filled SYSTEMTIME; a null time pointer is left
// alone.
QUENDEL_EXPORT void GetSchedulerNextRun(int index, quendel::SYSTEMTIME* time) {
    const scheduler_info* info = SnapshotAt(index);
    if (time) *time = info ? info->nextRun : quendel::SYSTEMTIME{};
}
QUENDEL_EXPORT void GetSchedulerLastRun(int index, quendel::SYSTEMTIME* time) {
    const scheduler_info* info = SnapshotAt(index);
    if (time) *time = info ? info->lastRun : quendel::SYSTEMTIME{};
}
// Does the same deletion as DeleteTask but drops the HRESULT.
QUENDEL_EXPORT void DeleteScheduler(const char* taskName) {
    quendel::DeleteTask(taskName);
}
QUENDEL_EXPORT quendel::HRESULT DeleteTask(const char* taskName) {
    return quendel::DeleteTask(taskName);
}

// deleteWhenDone and hidden are plain chars; OpenScheduler treats any nonzero value as true.
QUENDEL_EXPORT int openscheduler(void* owner, char* nameOut, const char* application,
                                  const char* parameters, const char* workingDir,
                                  const char* defaultName, const char* comment, char deleteWhenDone,
                                  char hidden) {
    return quendel::OpenScheduler(owner, nameOut, application, parameters, workingDir, defaultName,
                                  comment, deleteWhenDone, hidden);
}
