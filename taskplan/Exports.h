#pragma once
// The exports of libtaskplan.so (undecorated extern "C" names), for callers that dlopen it.
// Strings are zero-terminated UTF-8; buffers belong to the caller and must be large enough for
// the longest value (no length is passed). Call from one thread at a time.
//
//   GetSchedulerInfo()           snapshot of every task; returns the count, 0 on any failure
//   FreeSchedulerInfo()          frees the snapshot
//   GetScheduler*(index, buf)    copies a field of the task at index (0-based) of the snapshot;
//                                an index outside the snapshot copies "" (a zeroed time)
//   DeleteScheduler(name)        deletes the task of that name; reports nothing
//   DeleteTask(name)             the same, returning the HRESULT (E_FAIL for an empty name)
//   openscheduler(...)           the scheduling wizard: 1 when finished, 0 when cancelled. owner is
//                                a QObject* (the caller's main window or QApplication) or null.
#include "standins/tasksched/TaskTypes.h"

extern "C" {
using GetSchedulerInfoFn = int (*)();
using FreeSchedulerInfoFn = void (*)();
using GetSchedulerTextFn = void (*)(int index, char* buffer);
using GetSchedulerTrigerStringFn = char* (*)(int index, char* buffer);
using GetSchedulerTimeFn = void (*)(int index, quendel::SYSTEMTIME* time);
using DeleteSchedulerFn = void (*)(const char* taskName);
using DeleteTaskFn = quendel::HRESULT (*)(const char* taskName);
using OpenSchedulerFn = int (*)(void* owner, char* nameOut, const char* application,
                                const char* parameters, const char* workingDir,
                                const char* defaultName, const char* comment, char deleteWhenDone,
                                char hidden);
}
