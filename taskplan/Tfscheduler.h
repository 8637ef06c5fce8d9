#pragma once
// "Scheduled Job Wizard": seven pages that turn a job's command line into one scheduled task with
// one trigger. The program, parameters, directory and comment come from the caller; the user
// chooses the name, the schedule and the account. Decisions live in WizardLogic.
#include <QDialog>
#include <QString>

#include "taskplan/WizardLogic.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;

namespace quendel {

class TEndTimeEdit;
class TTimeEdit;

class Tfscheduler : public QDialog {
    Q_OBJECT
public:
    // owner: the calling program's window (its icon is taken over); may be null.
    explicit Tfscheduler(QWidget* owner = nullptr);
    ~Tfscheduler() override;

    // The caller's fixed parts of the task, and the initial task name.
    void SetTaskInfo(const QString& application, const QString& parameters,
                     const QString& workingDir, const QString& defaultName, const QString& comment,
                     bool deleteWhenDone, bool hidden);

    // 0 before the first page, 1..7 the page on screen, 8 finished.
    int PageState() const { return pagestate_; }
    // The selected schedule kind 0..3, or -1 when none is selected.
    int SelectedKind() const;
    // The controls' values as the wizard's logic reads them.
    WizardValues Values() const;
    // The task-name box's text, as typed.
    QString TaskName() const;

public slots:
    void FormCreate();
    void FormDestroy();
    void btnbackClick();
    void btnnextClick();
    void btncancelClick();
    void btnadvancedClick();

private:
    void CommitTypedValues();
    void Step(bool forward, int kind);
    void ShowPage(int state);
    void SetButtons();
    void CreateScheduledTask();
    // The name page may be left: a usable name, and the user agreed to replace a task of that
    // name. Shows the reason and keeps the page otherwise.
    bool AcceptTaskName();
    void ShowRunnerStatus();
    QWidget* BuildStep1();
    QWidget* BuildStep2();
    QWidget* BuildStep3();
    QWidget* BuildStep4();
    QWidget* BuildStep5();
    QWidget* BuildStep6();
    QWidget* BuildStep7();
    // The hidden end part of a schedule page.
    void AddEndPart(QGridLayout* grid, int row, int kind, const QString& checkText,
                    const QString& labelText, const char* suffix);

    int pagestate_ = 0;
    QString application_, parameters_, workingDir_, comment_;
    bool deleteWhenDone_ = false, hidden_ = false;
    QString replaceConfirmed_;  // the existing task's name the user agreed to replace
    bool repeat_ = false;
    int repeatDuration_ = 0, repeatInterval_ = 0;

    QStackedWidget* pcwizard_ = nullptr;
    QPushButton* btnback_ = nullptr;
    QPushButton* btnnext_ = nullptr;
    QPushButton* btncancel_ = nullptr;
    // step1
    QLineEdit* edtname_ = nullptr;
    QRadioButton* rbkind_[4] = {};
    // step2 .. step5
    QDateEdit* dtponce_ = nullptr;
    QDateEdit* dtpdailyfrom_ = nullptr;
    QDateEdit* dtpdailyto_ = nullptr;
    QCheckBox* ckbdailyto_ = nullptr;
    QSpinBox* edtdailyevery_ = nullptr;
    QDateEdit* dtpweeklyfrom_ = nullptr;
    QDateEdit* dtpweeklyto_ = nullptr;
    QCheckBox* ckbweeklyto_ = nullptr;
    QSpinBox* edtweeklyevery_ = nullptr;
    QCheckBox* ckbweekday_[7] = {};
    QSpinBox* edtyear_ = nullptr;
    QCheckBox* ckbmonth_[12] = {};
    QRadioButton* rbday_ = nullptr;
    QRadioButton* rbthe_ = nullptr;
    QSpinBox* edtday_ = nullptr;
    QComboBox* cmbweek_ = nullptr;
    QComboBox* cmbweekday_ = nullptr;
    TTimeEdit* testart_[4] = {};
    QCheckBox* ckbnoend_[4] = {};
    QLabel* lbend_[4] = {};
    TEndTimeEdit* teend_[4] = {};
    // step6, step7
    QLineEdit* edtuser_ = nullptr;
    QLineEdit* edtpassword_ = nullptr;
    QLineEdit* edtconfirm_ = nullptr;
    QPushButton* btnadvanced_ = nullptr;
    QPlainTextEdit* mmsummary_ = nullptr;
    QLabel* lbrunner_ = nullptr;
};

}  // namespace quendel
