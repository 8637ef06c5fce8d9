#pragma once
// The "Schedule" buttons of the backup and restore tabs: libtaskplan.so is loaded at the moment of
// use and its wizard makes a task that runs the agent with the job's "Run Now" command line.
#include <string>

#include "jobstore/JobParam.h"

class QObject;
class QWidget;

namespace quendel::manager {

// What the wizard is handed for one job.
struct ScheduleRequest {
    std::string defaultName;
    std::string application;
    std::string parameters;
    std::string workingDir;
    std::string comment;
};

// `now` is the local time as "yyyy-mm-dd hh:mm:ss".
ScheduleRequest BackupScheduleRequest(const SQLJOB_PARAM& job, const std::string& now);
ScheduleRequest RestoreScheduleRequest(const SQLJOB_PARAM& job, const std::string& now);

// libtaskplan.so in the program directory, unless a test named another file.
std::string TaskplanLibraryPath();
void SetTaskplanLibraryForTests(const std::string& path);

// Loads the library, runs its wizard (when it has the export) and frees it again. False when the
// library could not be loaded (nothing is shown then).
bool RunScheduler(QObject* owner, const ScheduleRequest& request, const std::string& libraryPath);

// The buttons' action: a message without a job, else the wizard for it. True when the library was
// loaded, so the task list should be read again.
bool ScheduleJob(QWidget* parent, const SQLJOB_PARAM* job, bool backup);

}  // namespace quendel::manager
