// The wizard, the advanced-settings dialog and the time edits on an offscreen display.
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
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

#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "standins/tasksched/TaskStore.h"
#include "taskplan/OpenScheduler.h"
#include "taskplan/Tfadsetting.h"
#include "taskplan/Tfscheduler.h"
#include "taskplan/TimeEdit.h"
#include "testsupport/ScriptCheck.h"
#include "ui/MessageBox.h"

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
        // Opened at 23:57: today's date, the start time five minutes on (already past).
        for (const char* picker : {"dtponce", "dtpdailyfrom", "dtpweeklyfrom"})
            QCOMPARE(Find<QDateEdit>(&wizard, picker)->date(), QDate(2026, 12, 12));
        for (const char* picker : {"dtpdailyto", "dtpweeklyto"})
            QCOMPARE(Find<QDateEdit>(&wizard, picker)->date(), QDate(2027, 1, 12));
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
        QVERIFY(Find<QPushButton>(&wizard, "btnadvanced")->isHidden());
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

        Find<QRadioButton>(&wizard, "rbdaily")->setChecked(true);
        Click(&wizard, "btnnext");
        QCOMPARE(wizard.PageState(), 3);
        QCOMPARE(CurrentPage(wizard), QString("step3"));
        QVERIFY(back->isEnabled());

        // "From" after "To" keeps the page in both directions.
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

    void failedRegistrationStillFinishes() {
        char nameOut[64] = "unchanged";
        WhenWizardShows([](Tfscheduler* wizard) {
            Find<QLineEdit>(wizard, "edtname")->setText("   ");
            for (int i = 0; i < 4; ++i) Click(wizard, "btnnext");
        });
        ui::PushAnswer(ui::IdOk);
        QCOMPARE(OpenScheduler(nullptr, nameOut, "/opt/quendel/Agent", "", "", "", "", 0, 0), 1);
        QCOMPARE(QString(nameOut), QString("   "));
        QCOMPARE(ui::LastMessage(),
                 QString("Failed to create scheduled task. Maybe becuase the invalid task name"));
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

    void advancedSettings() {
        Tfadsetting dialog;
        QCOMPARE(dialog.windowTitle(), QString::fromUtf8("任务高级设置"));
        dialog.SetValues(true, 10, 30);
        dialog.open();
        ui::PushAnswer(ui::IdOk);
        Click(&dialog, "btnok");
        QCOMPARE(ui::LastMessage(), QString::fromUtf8("时间长度必须大于或等于时间间隔!"));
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
