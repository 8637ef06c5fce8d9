#include "manager/JobEditors.h"

namespace quendel::manager {

bool EditBackupJob(QWidget*, Tdm&, SQLJOB_PARAM&) { return false; }

bool EditRestoreJob(QWidget*, Tdm&, SQLJOB_PARAM&, std::vector<FILESET_STEP>*) { return false; }

}  // namespace quendel::manager
