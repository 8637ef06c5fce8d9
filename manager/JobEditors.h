#pragma once
// The job editors as the main window calls them: each works on the record it is given and
// answers true for OK (the record filled from the editor) or false for Cancel (unchanged).
#include <QWidget>
#include <vector>

#include "jobstore/FileSets.h"
#include "jobstore/JobParam.h"
#include "jobstore/Tdm.h"

namespace quendel::manager {

bool EditBackupJob(QWidget* parent, Tdm& dm, SQLJOB_PARAM& job);
// On OK *steps holds the restore steps in order (statement, backup set path, "full"/"diff").
bool EditRestoreJob(QWidget* parent, Tdm& dm, SQLJOB_PARAM& job, std::vector<FILESET_STEP>* steps);
bool EditDrillJob(QWidget* parent, Tdm& dm, SQLJOB_PARAM& job);

}  // namespace quendel::manager
