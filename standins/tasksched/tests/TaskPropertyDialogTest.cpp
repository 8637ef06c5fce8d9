// The property sheet of a task on an offscreen display.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "standins/tasksched/TaskPropertyDialog.h"
#include "standins/tasksched/tests/TriggerBuilders.h"
#include "testsupport/ScriptCheck.h"
#include "ui/MessageBox.h"

using namespace quendel;

namespace {

// qFatal stops the whole run when a named control is absent, so a renamed object name fails at
// once instead of through a null pointer.
template <typename W>
W* Find(QWidget* root, const char* name) {
    W* widget = root->findChild<W*>(name);
    if (!widget) qFatal("no control %s", name);
    return widget;
}

// The handler is arranged before EditWorkItem, which shows the sheet modally; drive then works the
// controls and closes the sheet.
void WhenSheetShows(std::function<void(TaskPropertyDialog*)> drive) {
    quendel::test::WhenModalShows<TaskPropertyDialog>(std::move(drive));
}

}  // namespace

class TaskPropertyDialogTest : public QObject {
    Q_OBJECT

private slots:
    // Each test gets a fresh directory and scheduler, scripted message boxes that take answers
    // pushed with PushAnswer, and a saved "Nightly" task with a two-weekly Monday and Friday
    // trigger at 9:05.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        scheduler_ = std::make_unique<TaskScheduler>(dir_->path().toStdString());
        ui::SetScripted(true);
        ui::ClearShown();
        std::unique_ptr<Task> task;
        QCOMPARE(scheduler_->NewWorkItem("Nightly", &task), S_OK);
        task->SetApplicationName("/opt/quendel/Agent");
        task->SetParameters("backup \"Nightly\"");
        uint16_t index;
        task->CreateTrigger(&index);
        QCOMPARE(
            task->SetTrigger(index, test::Weekly(2, TASK_MONDAY | TASK_FRIDAY, 2026, 1, 5, 9, 5)),
            S_OK);
        QCOMPARE(task->Save(), S_OK);
    }

    void cleanup() { QUENDEL_VERIFY_SCRIPT(); }

    void okSavesTheEditedTask() {
        std::unique_ptr<Task> task;
        QCOMPARE(scheduler_->Activate("Nightly", &task), S_OK);
        WhenSheetShows([](TaskPropertyDialog* sheet) {
            QCOMPARE(Find<QLineEdit>(sheet, "edtparameters")->text(),
                     QString("backup \"Nightly\""));
            // Index 2 of the schedule box is the weekly kind; in the steps below index 3 shows the
            // month boxes and index 1 has the day count.
            QCOMPARE(Find<QComboBox>(sheet, "cmbschedule")->currentIndex(), 2);
            QCOMPARE(Find<QSpinBox>(sheet, "edtweeks")->value(), 2);
            QVERIFY(Find<QCheckBox>(sheet, "ckbfri")->isChecked());
            QVERIFY(!Find<QCheckBox>(sheet, "ckbsun")->isChecked());
            QCOMPARE(Find<QLabel>(sheet, "lbtrigger")->text(),
                     QString("At 9:05 every Mon, Fri of every 2 weeks, starting 1/5/2026"));
            // No day chosen: refused with a message, the sheet stays.
            Find<QCheckBox>(sheet, "ckbmon")->setChecked(false);
            Find<QCheckBox>(sheet, "ckbfri")->setChecked(false);
            // The OK answer is queued for the refusal message that the click raises.
            ui::PushAnswer(ui::IdOk);
            Find<QPushButton>(sheet, "btnok")->click();
            QVERIFY(sheet->isVisible());
            QVERIFY(ui::LastMessage().startsWith("The schedule is not valid"));
            // The month boxes belong to the monthly kinds only.
            QVERIFY(Find<QCheckBox>(sheet, "ckbjan")->isHidden());
            Find<QComboBox>(sheet, "cmbschedule")->setCurrentIndex(3);
            QVERIFY(!Find<QCheckBox>(sheet, "ckbjan")->isHidden());
            Find<QComboBox>(sheet, "cmbschedule")->setCurrentIndex(1);
            QVERIFY(Find<QCheckBox>(sheet, "ckbjan")->isHidden());
            // Switching to the daily kind keeps the start date and time, so the saved text becomes
            // "At 9:05 every 3 days, starting 1/5/2026".
            Find<QSpinBox>(sheet, "edtdays")->setValue(3);
            Find<QLineEdit>(sheet, "edtcomment")->setText("edited");
            Find<QPushButton>(sheet, "btnok")->click();
        });
        QCOMPARE(EditWorkItem(task.get()), S_OK);
        // Activating again reads the task back from disk, so the check sees what OK saved and not
        // the edited object.
        QCOMPARE(scheduler_->Activate("Nightly", &task), S_OK);
        QCOMPARE(QString::fromStdString(task->Record().comment), QString("edited"));
        std::string text;
        QCOMPARE(task->GetTriggerString(0, &text), S_OK);
        QCOMPARE(QString::fromStdString(text), QString("At 9:05 every 3 days, starting 1/5/2026"));
    }

    void cancelKeepsTheTask() {
        std::unique_ptr<Task> task;
        QCOMPARE(scheduler_->Activate("Nightly", &task), S_OK);
        WhenSheetShows([](TaskPropertyDialog* sheet) {
            Find<QLineEdit>(sheet, "edtprogram")->setText("/bin/other");
            Find<QPushButton>(sheet, "btncancel")->click();
        });
        // Cancel also returns S_OK, and the changed program path is not written.
        QCOMPARE(EditWorkItem(task.get()), S_OK);
        QCOMPARE(scheduler_->Activate("Nightly", &task), S_OK);
        QCOMPARE(QString::fromStdString(task->Record().application), QString("/opt/quendel/Agent"));
    }

private:
    // Replaced in init, so each test has its own directory.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<TaskScheduler> scheduler_;
};

QTEST_MAIN(TaskPropertyDialogTest)
#include "TaskPropertyDialogTest.moc"
