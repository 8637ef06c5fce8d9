// The wizard, the advanced-settings dialog and the time edits on an offscreen display.
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <memory>

#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "standins/tasksched/TaskScheduler.h"
#include "standins/tasksched/TaskStore.h"
#include "taskplan/OpenScheduler.h"
#include "taskplan/Tfadsetting.h"
#include "taskplan/Tfscheduler.h"
#include "taskplan/TimeEdit.h"
#include "testsupport/ScriptCheck.h"
#include "ui/MessageBox.h"
#include "ui/Translations.h"

using namespace quendel;

namespace {

template <typename W>
W* Find(QWidget* root, const char* name) {
    W* widget = root->findChild<W*>(name);
    if (!widget) qFatal("no control %s", name);
    return widget;
}

void Click(QWidget* root, const char* button) {
    Find<QPushButton>(root, button)->click();
}

QString CurrentPage(Tfscheduler& wizard) {
    return Find<QStackedWidget>(&wizard, "pcwizard")->currentWidget()->objectName();
}

void ShowActive(QWidget& window) {
    window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window)) qFatal("window not active");
}

// Runs `drive` on the wizard once openscheduler has shown it.
void WhenWizardShows(std::function<void(Tfscheduler*)> drive) {
    quendel::test::WhenModalShows<Tfscheduler>(std::move(drive));
}

}  // namespace

class WizardTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        tasks_ = dir_->filePath("tasks").toStdString();
        qputenv("QUENDEL_HOME", dir_->path().toUtf8());
        qputenv("QUENDEL_TASKS_DIR", QByteArray::fromStdString(tasks_));
        qputenv("QUENDEL_TASKS_NOW", "2026-12-12 23:57:10");
        ui::SetScripted(true);
        ui::ClearShown();
    }
    void cleanup() {
        qunsetenv("QUENDEL_TASKS_NOW");
        dir_.reset();
        QUENDEL_VERIFY_SCRIPT();
    }

    void defaultsAtCreation() {
        IniFile(dir_->filePath("taskplan.ini").toStdString())
            .WriteString("Account", "user", "backupadmin");
        Tfscheduler wizard;
        QCOMPARE(wizard.windowTitle(), QString("Scheduled Job Wizard"));
        QCOMPARE(wizard.PageState(), 1);
        QCOMPARE(Find<QLineEdit>(&wizard, "edtuser")->text(), QString("backupadmin"));
        // Opened at 23:57: the start five minutes on, on the day it falls on (not a moment past).
        for (const char* picker : {"dtponce", "dtpdailyfrom", "dtpweeklyfrom"})
            QCOMPARE(Find<QDateEdit>(&wizard, picker)->date(), QDate(2026, 12, 13));
        // The "To" dates are offered unticked: a task runs on unless told to end.
        for (const char* picker : {"dtpdailyto", "dtpweeklyto"}) {
            QCOMPARE(Find<QDateEdit>(&wizard, picker)->date(), QDate(2027, 1, 12));
            QVERIFY(!Find<QDateEdit>(&wizard, picker)->isEnabled());
        }
        for (const char* box : {"ckbdailyto", "ckbweeklyto"})
            QVERIFY(!Find<QCheckBox>(&wizard, box)->isChecked());
        for (const char* edit : {"teonce", "tedaily", "teweekly", "temonthly"}) {
            TTimeEdit* t = Find<TTimeEdit>(&wizard, edit);
            QCOMPARE(t->gethour(), 0);
            QCOMPARE(t->getminute(), 2);
            QCOMPARE(t->getsecond(), 10);
        }
        QCOMPARE(Find<QSpinBox>(&wizard, "edtyear")->value(), 2026);
        TEndTimeEdit* onceEnd = Find<TEndTimeEdit>(&wizard, "teonceend");
        QCOMPARE(onceEnd->getday(), 0);
        QCOMPARE(onceEnd->gethour(), 23);
        QCOMPARE(onceEnd->getsecond(), 59);
        QCOMPARE(Find<TEndTimeEdit>(&wizard, "temonthlyend")->getminute(), 2);
        for (const char* box : {"ckbonceend", "ckbdailyend", "ckbweeklyend", "ckbmonthlyend"}) {
            QVERIFY(Find<QCheckBox>(&wizard, box)->isChecked());
            QVERIFY(Find<QCheckBox>(&wizard, box)->isHidden());
        }
        // The repetition of the task can be set.
        QVERIFY(!Find<QPushButton>(&wizard, "btnadvanced")->isHidden());
        QVERIFY(Find<QRadioButton>(&wizard, "rbonce")->isChecked());
        QVERIFY(Find<QCheckBox>(&wizard, "ckbsunday")->isChecked());
        QVERIFY(Find<QCheckBox>(&wizard, "ckbdec")->isChecked());
        QVERIFY(Find<QRadioButton>(&wizard, "rbday")->isChecked());
        QCOMPARE(Find<QComboBox>(&wizard, "cmbweek")->currentText(), QString("First"));
        QCOMPARE(Find<QComboBox>(&wizard, "cmbweekday")->currentText(), QString("Monday"));
    }

    void navigationAndValidation() {
        Tfscheduler wizard;
        QPushButton* back = Find<QPushButton>(&wizard, "btnback");
        QPushButton* next = Find<QPushButton>(&wizard, "btnnext");
        QCOMPARE(CurrentPage(wizard), QString("step1"));
        QVERIFY(!back->isEnabled());
        QCOMPARE(next->text(), QString("Next(&N) >"));
        Find<QLineEdit>(&wizard, "edtname")->setText("Nightly");

        Find<QRadioButton>(&wizard, "rbdaily")->setChecked(true);
        Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 3);
        QCOMPARE(CurrentPage(wizard), QString("step3"));
        QVERIFY(back->isEnabled());

        // "From" after a ticked "To" keeps the page in both directions.
        Find<QCheckBox>(&wizard, "ckbdailyto")->setChecked(true);
        Find<QDateEdit>(&wizard, "dtpdailyfrom")->setDate(QDate(2027, 2, 1));
        ui::PushAnswer(ui::IdOk);
        Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 3);
        QCOMPARE(ui::LastMessage(), QString("End Date < Start Date!"));
        ui::ClearShown();
        ui::PushAnswer(ui::IdOk);
        Click(&wizard, "btnback");
        QCOMPARE(wizard.PageState(), 3);
        QCOMPARE(ui::LastMessage(), QString("End Date < Start Date!"));
        Find<QDateEdit>(&wizard, "dtpdailyfrom")->setDate(QDate(2026, 12, 13));

        // An end time that is not later than the start (reachable only when a no-end box is
        // cleared).
        Find<QCheckBox>(&wizard, "ckbdailyend")->setChecked(false);
        Find<TEndTimeEdit>(&wizard, "tedailyend")->sethour(0);
        Find<TEndTimeEdit>(&wizard, "tedailyend")->setminute(1);
        ui::ClearShown();
        ui::PushAnswer(ui::IdOk);
        Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 3);
        QCOMPARE(ui::LastMessage(), QString("End Time < Start Time!"));
        Find<QCheckBox>(&wizard, "ckbdailyend")->setChecked(true);

        ui::ClearShown();
        Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 6);
        QCOMPARE(CurrentPage(wizard), QString("step6"));
        QVERIFY(ui::ShownMessages().empty());

        // The password check is case-sensitive; two empty boxes pass.
        Find<QLineEdit>(&wizard, "edtpassword")->setText("Secret");
        Find<QLineEdit>(&wizard, "edtconfirm")->setText("secret");
        ui::PushAnswer(ui::IdOk);
        Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 6);
        QCOMPARE(ui::LastMessage(), QString::fromUtf8("密码不一致!"));
        Find<QLineEdit>(&wizard, "edtpassword")->clear();
        Find<QLineEdit>(&wizard, "edtconfirm")->clear();
        Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 7);
        QCOMPARE(next->text(), QString("Finish(&F)"));
        QVERIFY(back->isEnabled());
        const QString summary = Find<QPlainTextEdit>(&wizard, "mmsummary")->toPlainText();
        QVERIFY2(summary.contains(QString::fromUtf8("Type ：Daily")), qPrintable(summary));
        QVERIFY(summary.contains("Frequence : Every 1 day(s)"));
        QVERIFY(summary.contains("Start Time : 0:2:10"));

        // Back from the summary, back from the account page to the daily page.
        Click(&wizard, "btnback");
        QCOMPARE(wizard.PageState(), 6);
        QCOMPARE(next->text(), QString("Next(&N) >"));
        Click(&wizard, "btnback");
        QCOMPARE(wizard.PageState(), 3);
        Click(&wizard, "btnback");
        QCOMPARE(wizard.PageState(), 1);
        QVERIFY(!back->isEnabled());
        Find<QRadioButton>(&wizard, "rbmonthly")->setChecked(true);
        Click(&wizard, "btnnext");
        QCOMPARE(CurrentPage(wizard), QString("step5"));
        QVERIFY(!QDir(QString::fromStdString(tasks_)).exists());
    }

    // A number typed into a time edit counts for the page's check when the page is left from the
    // keyboard too (Enter on the default button leaves no box).
    void typedTimeIsTakenOnNext() {
        Tfscheduler wizard;
        wizard.show();
        wizard.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&wizard));
        Find<QLineEdit>(&wizard, "edtname")->setText("Nightly");
        Click(&wizard, "btnnext");
        Find<QCheckBox>(&wizard, "ckbonceend")->setChecked(false);
        Find<TEndTimeEdit>(&wizard, "teonceend")->sethour(20);
        QLineEdit* hour = Find<QLineEdit>(Find<TTimeEdit>(&wizard, "teonce"), "edthour");
        hour->setFocus();
        QTRY_VERIFY(hour->hasFocus());
        hour->selectAll();
        QTest::keyClicks(hour, "21");
        ui::PushAnswer(ui::IdOk);
        wizard.btnnextClick();
        QCOMPARE(Find<TTimeEdit>(&wizard, "teonce")->gethour(), 21);
        QCOMPARE(wizard.PageState(), 2);
        QCOMPARE(ui::LastMessage(), QString("End Time < Start Time!"));
    }

    void finishRegistersMonthlyTask() {
        char nameOut[256] = "unchanged";
        WhenWizardShows([](Tfscheduler* wizard) {
            Find<QLineEdit>(wizard, "edtname")->setText("  Year end ");
            Find<QRadioButton>(wizard, "rbmonthly")->setChecked(true);
            Click(wizard, "btnnext");
            for (QCheckBox* box : wizard->findChildren<QCheckBox*>()) {
                if (box->objectName().size() == 6 && box->objectName() != "ckbdec" &&
                    box->objectName().startsWith("ckb") &&
                    box->parentWidget()->objectName() == "step5")
                    box->setChecked(false);
            }
            Find<QSpinBox>(wizard, "edtday")->setValue(31);
            Click(wizard, "btnnext");
            Find<QLineEdit>(wizard, "edtuser")->setText("operator");
            Click(wizard, "btnnext");
            Click(wizard, "btnnext");  // Finish
        });
        const int result =
            OpenScheduler(nullptr, nameOut, "/opt/quendel/Agent", "backup \"Year end\"",
                          "/opt/quendel/", "Default", "Backup Job :Year end", 0, 0);
        QCOMPARE(result, 1);
        QCOMPARE(QString(nameOut), QString("  Year end "));
        QVERIFY(ui::ShownMessages().empty());
        TaskRecord rec;
        QVERIFY(LoadTaskFile(tasks_ + "/Year end.job", &rec));
        QCOMPARE(QString::fromStdString(rec.parameters), QString("backup \"Year end\""));
        QCOMPARE(QString::fromStdString(rec.accountName), QString("operator"));
        QCOMPARE(rec.flags, TASK_FLAG_INTERACTIVE);
        QCOMPARE(rec.triggers.size(), size_t{1});
        const TASK_TRIGGER& t = rec.triggers[0];
        QCOMPARE(int(t.TriggerType), int(TASK_TIME_TRIGGER_MONTHLYDATE));
        QCOMPARE(t.Type.MonthlyDate.rgfDays, 0x40000000u);
        QCOMPARE(int(t.Type.MonthlyDate.rgfMonths), 0x800);
        QCOMPARE(int(t.wStartHour), 0);
        QCOMPARE(int(t.wStartMinute), 2);
        QCOMPARE(QString::fromStdString(IniFile(dir_->filePath("taskplan.ini").toStdString())
                                            .ReadString("Account", "user", "")),
                 QString("operator"));
    }

    void lastSundayTrigger() {
        WhenWizardShows([](Tfscheduler* wizard) {
            Find<QRadioButton>(wizard, "rbmonthly")->setChecked(true);
            Click(wizard, "btnnext");
            Find<QRadioButton>(wizard, "rbthe")->setChecked(true);
            Find<QComboBox>(wizard, "cmbweek")->setCurrentIndex(4);
            Find<QComboBox>(wizard, "cmbweekday")->setCurrentIndex(6);
            Click(wizard, "btnnext");
            Click(wizard, "btnnext");
            QVERIFY(Find<QPlainTextEdit>(wizard, "mmsummary")
                        ->toPlainText()
                        .contains(QString::fromUtf8("Perform this task on Last Sunday .")));
            Click(wizard, "btnnext");
        });
        QCOMPARE(OpenScheduler(nullptr, nullptr, "/opt/quendel/Agent", "", "", "Sundays", "", 1, 1),
                 1);
        TaskRecord rec;
        QVERIFY(LoadTaskFile(tasks_ + "/Sundays.job", &rec));
        QCOMPARE(int(rec.triggers[0].TriggerType), int(TASK_TIME_TRIGGER_MONTHLYDOW));
        QCOMPARE(int(rec.triggers[0].Type.MonthlyDOW.wWhichWeek), 5);
        QCOMPARE(int(rec.triggers[0].Type.MonthlyDOW.rgfDaysOfTheWeek), 0x1);
        QCOMPARE(rec.flags, TASK_FLAG_INTERACTIVE | TASK_FLAG_DELETE_WHEN_DONE | TASK_FLAG_HIDDEN);
    }

    void cancelReturnsZeroAndKeepsTheAccount() {
        char nameOut[64] = "unchanged";
        WhenWizardShows([](Tfscheduler* wizard) {
            Click(wizard, "btnnext");
            Find<QLineEdit>(wizard, "edtname")->setText("typed");
            Find<QLineEdit>(wizard, "edtuser")->setText("someone");
            Click(wizard, "btncancel");
        });
        QCOMPARE(OpenScheduler(nullptr, nameOut, "/opt/quendel/Agent", "", "", "Default", "", 0, 0),
                 0);
        QCOMPARE(QString(nameOut), QString("unchanged"));
        QVERIFY(!QDir(QString::fromStdString(tasks_)).exists());
        QCOMPARE(QString::fromStdString(IniFile(dir_->filePath("taskplan.ini").toStdString())
                                            .ReadString("Account", "user", "")),
                 QString("someone"));
    }

    // What cannot become a task is refused on its own page, with the reason, and nothing typed is
    // lost: an empty name on the name page, a week without a day on the weekly page.
    void refusedOnTheirPage() {
        Tfscheduler wizard;
        ShowActive(wizard);
        QLineEdit* name = Find<QLineEdit>(&wizard, "edtname");
        name->setFocus();
        name->selectAll();
        QTest::keyClick(name, Qt::Key_Delete);
        QTest::keyClicks(name, "   ");
        Find<QRadioButton>(&wizard, "rbweekly")->click();
        ui::PushAnswer(ui::IdOk);
        QTRY_VERIFY(name->hasFocus());
        QTest::keyClick(name, Qt::Key_Return);
        QCOMPARE(ui::LastMessage(), QString("Please type a name for this task."));
        QCOMPARE(wizard.PageState(), 1);
        QVERIFY(wizard.isVisible());
        QVERIFY(Find<QRadioButton>(&wizard, "rbweekly")->isChecked());

        name->selectAll();
        QTest::keyClicks(name, "Weekly sales");
        Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 4);
        for (QCheckBox* day : wizard.findChildren<QCheckBox*>()) {
            if (day->parentWidget()->objectName() == "step4" && day->isChecked() &&
                day->isVisible() && day->objectName() != "ckbweeklyto")
                day->click();
        }
        ui::ClearShown();
        ui::PushAnswer(ui::IdOk);
        Click(&wizard, "btnnext");
        QCOMPARE(ui::LastMessage(), QString("Please select at least one day of the week."));
        QCOMPARE(wizard.PageState(), 4);
        QVERIFY(wizard.isVisible());
        Find<QCheckBox>(&wizard, "ckbfriday")->click();
        Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 6);
        QCOMPARE(wizard.TaskName(), QString("Weekly sales"));
    }

    // A time typed out of range is refused where it is typed (minute 99 is not :00), and a one-time
    // start that has passed is refused on its page.
    void outOfRangeTimeAndPastStart() {
        Tfscheduler wizard;
        Find<QLineEdit>(&wizard, "edtname")->setText("Once");
        ShowActive(wizard);
        Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 2);
        TTimeEdit* start = Find<TTimeEdit>(&wizard, "teonce");
        QLineEdit* minute = Find<QLineEdit>(start, "edtminute");
        minute->setFocus();
        QTRY_VERIFY(minute->hasFocus());
        minute->selectAll();
        QTest::keyClicks(minute, "99");
        ui::PushAnswer(ui::IdOk);
        QTest::keyClick(minute, Qt::Key_Tab);
        QCOMPARE(ui::LastMessage(), QString("'99' is not a valid minute: it must lie between 0 and 59"));
        QCOMPARE(start->getminute(), 2);
        QCOMPARE(minute->text(), QString("2"));

        // The clock says 2026-12-12 23:57:10; yesterday at the proposed time has passed.
        Find<QDateEdit>(&wizard, "dtponce")->setDate(QDate(2026, 12, 12));
        ui::ClearShown();
        ui::PushAnswer(ui::IdOk);
        Click(&wizard, "btnnext");
        QCOMPARE(ui::LastMessage(),
                 QString("The start time has passed: please choose a later date or time."));
        QCOMPARE(wizard.PageState(), 2);
        // Going back is not held up by it.
        Click(&wizard, "btnback");
        QCOMPARE(wizard.PageState(), 1);
    }

    // The proposed name is never an existing task's; taking one asks before replacing it.
    void existingTaskNameAsksBeforeReplacing() {
        TaskScheduler scheduler;
        for (const char* name : {"Sales_full_backup", "Sales_full_backup (2)"}) {
            std::unique_ptr<Task> task;
            QVERIFY(Succeeded(scheduler.NewWorkItem(name, &task)));
            task->SetApplicationName("/opt/quendel/Agent");
            QVERIFY(Succeeded(task->Save()));
        }
        Tfscheduler wizard;
        wizard.SetTaskInfo("/opt/quendel/Agent", "backup \"Sales\"", "/opt/quendel/",
                           "Sales_full_backup", "", false, false);
        QCOMPARE(wizard.TaskName(), QString("Sales_full_backup (3)"));
        ShowActive(wizard);
        QLineEdit* name = Find<QLineEdit>(&wizard, "edtname");
        name->setFocus();
        name->selectAll();
        QTest::keyClicks(name, "sales_FULL_backup");
        // Enter on the question keeps the task; so does No.
        for (int answer : {ui::IdDefault, int(ui::IdNo)}) {
            ui::PushAnswer(answer);
            Click(&wizard, "btnnext");
            QCOMPARE(ui::LastMessage(),
                     QString("A scheduled task named sales_FULL_backup exists already. Do you want "
                             "to replace it?"));
            QCOMPARE(wizard.PageState(), 1);
        }
        ui::ClearShown();
        ui::PushAnswer(ui::IdYes);
        Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 2);
        // Asked once for that name.
        Click(&wizard, "btnback");
        Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 2);
        QCOMPARE(int(ui::ShownMessages().size()), 1);
    }

    // A task that cannot be registered leaves the wizard open with the reason.
    void failedRegistrationKeepsTheWizard() {
        // The tasks directory cannot be made: a file stands in its place.
        QFile blocker(QString::fromStdString(tasks_));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        Tfscheduler wizard;
        wizard.SetTaskInfo("/opt/quendel/Agent", "backup \"A\"", "/opt/quendel/", "A", "", false,
                           false);
        ShowActive(wizard);
        Find<QRadioButton>(&wizard, "rbdaily")->click();
        for (int i = 0; i < 3; ++i) Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 7);
        ui::PushAnswer(ui::IdOk);
        Click(&wizard, "btnnext");
        QVERIFY2(ui::LastMessage().startsWith("Failed to create scheduled task: "),
                 qPrintable(ui::LastMessage()));
        QVERIFY(!ui::LastMessage().contains("becuase"));
        QCOMPARE(wizard.PageState(), 7);
        QVERIFY(wizard.isVisible());
        QVERIFY(Find<QRadioButton>(&wizard, "rbdaily")->isChecked());
    }

    // The "To" date, when ticked, is the end of the task; the repetition set in the advanced
    // settings goes into the trigger; the last page says whether the task runner is at work.
    void toDateRepetitionAndRunnerLine() {
        QVERIFY(QDir().mkpath(QString::fromStdString(tasks_)));
        QVERIFY(WriteRunnerPass(tasks_, RunnerPass{MakeSchedTime(2026, 12, 12, 23, 56, 30), 60}));
        WhenWizardShows([](Tfscheduler* wizard) {
            Find<QRadioButton>(wizard, "rbdaily")->click();
            Click(wizard, "btnnext");
            Find<QCheckBox>(wizard, "ckbdailyto")->click();
            QVERIFY(Find<QDateEdit>(wizard, "dtpdailyto")->isEnabled());
            Find<QDateEdit>(wizard, "dtpdailyto")->setDate(QDate(2027, 3, 31));
            Click(wizard, "btnnext");
            quendel::test::WhenModalShows<Tfadsetting>([](Tfadsetting* dialog) {
                Find<QCheckBox>(dialog, "ckbrepeat")->click();
                Find<QSpinBox>(dialog, "edtduration")->setValue(240);
                Find<QSpinBox>(dialog, "edtinterval")->setValue(30);
                Click(dialog, "btnok");
            });
            Click(wizard, "btnadvanced");
            Click(wizard, "btnnext");
            const QString summary = Find<QPlainTextEdit>(wizard, "mmsummary")->toPlainText();
            QVERIFY2(summary.contains("Repeat : every 30 minute(s) for 240 minute(s)"),
                     qPrintable(summary));
            const QString runner = Find<QLabel>(wizard, "lbrunner")->text();
            Click(wizard, "btnnext");
            QCOMPARE(runner,
                     QString("The task runner (taskrun) is running: last pass 2026-12-12 23:56:30."));
        });
        QCOMPARE(OpenScheduler(nullptr, nullptr, "/opt/quendel/Agent", "backup \"A\"", "", "Ends",
                               "", 0, 0),
                 1);
        TaskRecord rec;
        QVERIFY(LoadTaskFile(tasks_ + "/Ends.job", &rec));
        const TASK_TRIGGER& t = rec.triggers[0];
        QCOMPARE(t.rgFlags, TASK_TRIGGER_FLAG_HAS_END_DATE);
        QCOMPARE(int(t.wEndYear), 2027);
        QCOMPARE(int(t.wEndMonth), 3);
        QCOMPARE(int(t.wEndDay), 31);
        QCOMPARE(t.MinutesInterval, 30u);
        QCOMPARE(t.MinutesDuration, 240u);

        // Without a recent pass the line says how to start the runner.
        WriteRunnerPass(tasks_, RunnerPass{MakeSchedTime(2026, 12, 12, 20, 0, 0), 60});
        Tfscheduler wizard;
        Find<QLineEdit>(&wizard, "edtname")->setText("Later");
        for (int i = 0; i < 3; ++i) Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 7);
        const QString line = Find<QLabel>(&wizard, "lbrunner")->text();
        QVERIFY2(line.startsWith("Scheduled tasks do not run: the task runner (taskrun) has not "
                                 "run since 2026-12-12 20:00:00."),
                 qPrintable(line));
        QVERIFY(line.contains("* * * * * "));
        QVERIFY(line.contains("taskrun --daemon"));
    }

    // A daily task made through the wizard is started by the runner once its time has come.
    void wizardTaskRunsFromTaskrun() {
        const QString out = dir_->filePath("probe.out");
        const QString params = QString("\"%1\" 5 0 backup \"Daily job\"").arg(out);
        WhenWizardShows([](Tfscheduler* wizard) {
            Find<QRadioButton>(wizard, "rbdaily")->setChecked(true);
            for (int i = 0; i < 4; ++i) Click(wizard, "btnnext");
        });
        QCOMPARE(
            OpenScheduler(nullptr, nullptr, TASKPROBE_PATH, params.toUtf8().constData(),
                          dir_->path().toUtf8().constData(), "Daily job_full_backup", "", 0, 0),
            1);
        // Made at 23:57:10 with the start 0:02 already past today: the first run is tomorrow.
        auto runAt = [&](const char* now) {
            QProcess taskrun;
            taskrun.start(QString(QUENDEL_TEST_BIN_DIR) + "/taskrun",
                          {"--dir", QString::fromStdString(tasks_), "--now", now});
            QVERIFY(taskrun.waitForFinished(10000));
            QCOMPARE(taskrun.exitCode(), 0);
        };
        runAt("2026-12-12 23:59:00");
        QVERIFY(!QFile::exists(out));
        runAt("2026-12-13 00:03:00");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), 10000);
        TaskRecord rec;
        QTRY_VERIFY_WITH_TIMEOUT(LoadTaskFile(tasks_ + "/Daily job_full_backup.job", &rec) &&
                                     rec.run.exitCode.has_value(),
                                 10000);
        QCOMPARE(*rec.run.exitCode, 5);
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), dir_->path() + "|backup|Daily job\n");
    }

    // The wizard's Chinese texts show in English on an English desktop and as written elsewhere.
    void chineseTextsFollowTheDesktopLanguage() {
        const QString translations = QString(QUENDEL_TEST_BIN_DIR) + "/translations";
        struct Case {
            QLocale locale;
            const char* mismatch;
            const char* title;
            const char* day;
        } cases[] = {
            {QLocale(QLocale::English, QLocale::UnitedKingdom),
             "The password and its confirmation differ!", "Advanced Task Settings", "Same day"},
            {QLocale(QLocale::Chinese, QLocale::China), "密码不一致!", "任务高级设置", "当天"},
            {QLocale(QLocale::French, QLocale::France), "密码不一致!", "任务高级设置", "当天"},
        };
        for (const Case& c : cases) {
            ui::InstallTranslations(c.locale, translations);
            Tfscheduler wizard;
            Find<QLineEdit>(&wizard, "edtname")->setText("Nightly");
            for (int i = 0; i < 2; ++i) Click(&wizard, "btnnext");
            QCOMPARE(wizard.PageState(), 6);
            Find<QLineEdit>(&wizard, "edtpassword")->setText("a");
            ui::ClearShown();
            ui::PushAnswer(ui::IdOk);
            Click(&wizard, "btnnext");
            QCOMPARE(ui::LastMessage(), QString::fromUtf8(c.mismatch));
            QCOMPARE(Find<TEndTimeEdit>(&wizard, "teonceend")->GetDayString(),
                     QString::fromUtf8(c.day));
            Tfadsetting dialog;
            QCOMPARE(dialog.windowTitle(), QString::fromUtf8(c.title));
        }
    }

    void advancedSettings() {
        Tfadsetting dialog;
        QCOMPARE(dialog.windowTitle(), QString::fromUtf8("任务高级设置"));
        dialog.SetValues(true, 10, 30);
        dialog.open();
        ui::PushAnswer(ui::IdOk);
        Click(&dialog, "btnok");
        QCOMPARE(ui::LastMessage(), QString::fromUtf8("时间长度必须大于或等于时间间隔!"));
        QVERIFY(dialog.isVisible());
        // A repetition needs an interval.
        dialog.SetValues(true, 10, 0);
        ui::PushAnswer(ui::IdOk);
        Click(&dialog, "btnok");
        QCOMPARE(ui::LastMessage(), QString("The interval must be at least 1 minute!"));
        QVERIFY(dialog.isVisible());
        Find<QSpinBox>(&dialog, "edtduration")->setValue(120);
        Find<QSpinBox>(&dialog, "edtinterval")->setValue(15);
        Click(&dialog, "btnok");
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(dialog.Repeat());
        QCOMPARE(dialog.Duration(), 120);
        QCOMPARE(dialog.Interval(), 15);
        QCOMPARE(Find<QSpinBox>(&dialog, "edtduration")->maximum(), 1440);
        QCOMPARE(Find<QSpinBox>(&dialog, "edtinterval")->maximum(), 100);
    }

    // The number and day boxes show their widest text whole at 100% and 125% font size, also when
    // the desktop's font grows while the edits are open.
    void timeEditsFitTheirFont() {
        const QFont normal = QApplication::font();
        QVERIFY(normal.pointSizeF() > 0);
        // A box shows text whole when it fits between the line edit's inner margins (2 each side).
        auto fits = [](QLineEdit* box, const QString& text) {
            const QFontMetrics metrics = box->fontMetrics();
            return box->width() - 4 >= metrics.horizontalAdvance(text) && box->height() >= metrics.height();
        };
        QWidget window;
        auto* start = new TTimeEdit(&window);
        auto* end = new TEndTimeEdit(&window);
        end->move(0, 60);
        window.show();
        for (const bool grownWhileOpen : {false, true}) {
            for (const double scale : {1.0, 1.25}) {
                QFont font = normal;
                font.setPointSizeF(normal.pointSizeF() * scale);
                QApplication::setFont(font);
                std::unique_ptr<QWidget> fresh;
                TTimeParts* edits[] = {start, end};
                if (!grownWhileOpen) {
                    fresh = std::make_unique<QWidget>();
                    edits[0] = new TTimeEdit(fresh.get());
                    edits[1] = new TEndTimeEdit(fresh.get());
                    fresh->show();
                }
                QApplication::processEvents();
                for (TTimeParts* edit : edits) {
                    for (const char* name : {"edthour", "edtminute", "edtsecond"}) {
                        QVERIFY2(fits(Find<QLineEdit>(edit, name), "00"),
                                 qPrintable(QString("%1 at %2, %3").arg(name).arg(scale).arg(grownWhileOpen)));
                    }
                }
                auto* day = Find<QLineEdit>(edits[1], "edtday");
                for (int d = 0; d <= 9; ++d) QVERIFY2(fits(day, DayText(d)), qPrintable(DayText(d)));
            }
        }
        QApplication::setFont(normal);
    }

    void timeEditWrapsAndFollowsFocus() {
        QWidget window;
        auto* edit = new TTimeEdit(&window);
        auto* other = new QLineEdit(&window);
        other->move(0, 40);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        for (auto [value, shown] : {std::pair{24, 0}, {75, 0}, {-1, 23}, {7, 7}}) {
            edit->sethour(value);
            QCOMPARE(edit->gethour(), shown);
            QCOMPARE(Find<QLineEdit>(edit, "edthour")->text(), QString::number(shown));
        }
        edit->setminute(60);
        QCOMPARE(edit->getminute(), 0);
        edit->setsecond(-1);
        QCOMPARE(edit->getsecond(), 59);

        // No part focused: the up-down changes the hour and focuses the hour box.
        other->setFocus();
        QTRY_VERIFY(other->hasFocus());
        edit->sethour(23);
        Find<QToolButton>(edit, "btnup")->click();
        QCOMPARE(edit->gethour(), 0);
        QTRY_VERIFY(Find<QLineEdit>(edit, "edthour")->hasFocus());
        Find<QToolButton>(edit, "btndown")->click();
        QCOMPARE(edit->gethour(), 23);

        QLineEdit* minute = Find<QLineEdit>(edit, "edtminute");
        minute->setFocus();
        QTRY_VERIFY(minute->hasFocus());
        edit->setminute(59);
        Find<QToolButton>(edit, "btnup")->click();
        QCOMPARE(edit->getminute(), 0);
        QCOMPARE(edit->gethour(), 23);

        // Typing: a number is taken on leaving the box, letters are refused.
        minute->selectAll();
        QTest::keyClicks(minute, "07");
        other->setFocus();
        QTRY_VERIFY(other->hasFocus());
        QCOMPARE(edit->getminute(), 7);
        QCOMPARE(minute->text(), QString("7"));
        minute->setFocus();
        QTRY_VERIFY(minute->hasFocus());
        minute->selectAll();
        QTest::keyClicks(minute, "ab");
        ui::ClearShown();
        ui::PushAnswer(ui::IdOk);
        other->setFocus();
        QTRY_VERIFY(other->hasFocus());
        QCOMPARE(ui::LastMessage(), QString("'ab' is not a valid integer value"));
        QCOMPARE(edit->getminute(), 7);
        QCOMPARE(minute->text(), QString("7"));
    }

    void endTimeEditDays() {
        QWidget window;
        auto* edit = new TEndTimeEdit(&window);
        auto* other = new QLineEdit(&window);
        other->move(0, 40);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QCOMPARE(edit->getday(), 0);
        QCOMPARE(edit->GetDayString(), QString::fromUtf8("当天"));
        edit->setProperty("Hour", 25);
        QCOMPARE(edit->gethour(), 0);
        edit->setday(10);
        QCOMPARE(edit->getday(), 0);
        edit->setday(-1);
        QCOMPARE(edit->GetDayString(), QString::fromUtf8("第10天"));

        // With no part focused the up-down steps the day through every text.
        edit->setday(0);
        other->setFocus();
        QTRY_VERIFY(other->hasFocus());
        QStringList seen;
        for (int i = 0; i < 10; ++i) {
            Find<QToolButton>(edit, "btnup")->click();
            seen << edit->GetDayString();
        }
        QStringList expected = {QString::fromUtf8("次日")};
        for (int n = 3; n <= 10; ++n) expected << QString::fromUtf8("第%1天").arg(n);
        expected << QString::fromUtf8("当天");
        QCOMPARE(seen, expected);
        QVERIFY(Find<QLineEdit>(edit, "edtday")->hasFocus());

        // What is typed into the day box is dropped on leaving it.
        QLineEdit* day = Find<QLineEdit>(edit, "edtday");
        day->selectAll();
        QTest::keyClicks(day, "xyz");
        other->setFocus();
        QTRY_VERIFY(other->hasFocus());
        QCOMPARE(edit->GetDayString(), QString::fromUtf8("当天"));
    }

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::string tasks_;
};

QTEST_MAIN(WizardTest)
#include "WizardTest.moc"
