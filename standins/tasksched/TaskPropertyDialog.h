#pragma once
// The property sheet of one task (what ITask::EditWorkItem shows): program, parameters, working
// directory, comment, the task's disabled flag and its first trigger (a task made by the wizard
// has one). OK saves the task; other triggers are kept as they are.
#include <QDialog>

#include "standins/tasksched/TaskScheduler.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QSpinBox;
class QStackedWidget;
class QTimeEdit;

namespace quendel {

class TaskPropertyDialog : public QDialog {
    Q_OBJECT
public:
    TaskPropertyDialog(Task* task, QWidget* parent = nullptr);

    // The trigger as the controls describe it.
    TASK_TRIGGER Trigger() const;

public slots:
    void btnokClick();
    void UpdateTriggerText();

private:
    void ShowKind(int kind);
    void LoadTrigger(const TASK_TRIGGER& t);

    Task* task_;
    QLineEdit* edtprogram_;
    QLineEdit* edtparameters_;
    QLineEdit* edtworkdir_;
    QLineEdit* edtcomment_;
    QCheckBox* ckbtaskdisabled_;
    QComboBox* cmbschedule_;
    QStackedWidget* pcschedule_;
    QDateEdit* dtpbegin_;
    QTimeEdit* edtstart_;
    QSpinBox* edtdays_;
    QSpinBox* edtweeks_;
    QCheckBox* ckbweekday_[7];  // Sunday .. Saturday
    QSpinBox* edtday_;
    QComboBox* cmbwhichweek_;
    QComboBox* cmbweekday_;
    QCheckBox* ckbmonth_[12];
    QCheckBox* ckbenddate_;
    QDateEdit* dtpend_;
    QSpinBox* edtrepeatevery_;
    QSpinBox* edtrepeatfor_;
    QCheckBox* ckbtriggerdisabled_;
    QLabel* lbtrigger_;
};

// Shows the property sheet modally and saves the task when the user chooses OK. S_OK when the
// sheet closed (either way), or the HRESULT of a failed save.
HRESULT EditWorkItem(Task* task, QWidget* parent = nullptr);

}  // namespace quendel
