#pragma once
// The "Schedule" buttons of the job tabs: libtaskplan.so is loaded at the moment of
// use and its wizard makes a task that runs the agent with the job's "Run Now" command line.
#include <string>

#include "jobplan/ScheduleRequest.h"

class QObject;
class QWidget;

namespace quendel::manager {

// libtaskplan.so in the library directory, unless a test named another file.
std::string TaskplanLibraryPath();
void SetTaskplanLibraryForTests(const std::string& path);

// Loads the library, runs its wizard (when it has the export) and frees it again. False when the
// library could not be loaded (nothing is shown then).
bool RunScheduler(QObject* owner, const ScheduleRequest& request, const std::string& libraryPath);

// The buttons' action: a message without a job, else the wizard for it (a task of the job's type).
// True when the library was loaded, so the task list should be read again.
bool ScheduleJob(QWidget* parent, const SQLJOB_PARAM* job);

}  // namespace quendel::manager
