#include "manager/JobEditors.h"

#include "manager/Tfsqlbackup.h"
#include "manager/Tfsqldrill.h"
#include "manager/Tfsqlrestore.h"

namespace quendel::manager {

bool EditBackupJob(QWidget* parent, Tdm&, SQLJOB_PARAM& job) {
    Tfsqlbackup editor(job, parent);
    return editor.exec() == QDialog::Accepted;
}

bool EditRestoreJob(QWidget* parent, Tdm& dm, SQLJOB_PARAM& job, std::vector<FILESET_STEP>* steps) {
    Tfsqlrestore editor(dm, job, steps, parent);
    return editor.exec() == QDialog::Accepted;
}

bool EditDrillJob(QWidget* parent, Tdm& dm, SQLJOB_PARAM& job) {
    Tfsqldrill editor(dm, job, parent);
    return editor.exec() == QDialog::Accepted;
}

}  // namespace quendel::manager
