// The Scheduled Task page inside the main window: listing on the first visit, "Job Info" opening
// the job's editor, and the "Schedule" buttons running the wizard of libtaskplan.so.
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "GuiTestSupport.h"
#include "jobplan/ScheduleList.h"
#include "jobstore/JobStore.h"
#include "jobstore/Tdm.h"
#include "manager/Tfmain.h"
#include "manager/schedule/ScheduleJob.h"
#include "standins/tasksched/TaskScheduler.h"
#include "ui/MessageBox.h"

using namespace quendel;
using namespace quendel::manager;
using namespace quendel::manager::test;

namespace {

std::vector<std::string> TaskNames() {
    std::vector<std::string> names;
    CollectTaskNames(TaskScheduler(), &names);
    return names;
}

}  // namespace

class MainWindowScheduleTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        home_ = std::make_unique<TempHome>();
        QDir().mkpath(home_->File("tasks"));
        qputenv("QUENDEL_TASKS_DIR", home_->File("tasks").toUtf8());
        SetTaskplanLibraryForTests(std::string(QUENDEL_TEST_BIN_DIR) + "/libtaskplan.so");
        dm_ = std::make_unique<Tdm>();
        dm_->DataModuleCreate();
        SQLJOB_PARAM backup;
        InitBackupJob(backup);
        backup.jobname = "Sales";
        backup.databasename = "SalesDb";
        backup.backuplevel = kDifferentialBackup;
        backup.destdir = home_->File("out").toStdString();
        int32_t id = 0;
        QVERIFY(SaveBackupJob(*dm_, backup, &id, false));
        SQLJOB_PARAM restore;
        InitRestoreJob(restore);
        restore.jobname = "Back";
        restore.databasename = "SalesDb";
        QVERIFY(SaveRestoreJob(*dm_, restore, &id, false));
        SQLJOB_PARAM drill;
        InitDrillJob(drill);
        drill.jobname = "Sales drill";
        drill.drilljob = "Sales";
        QVERIFY(SaveDrillJob(*dm_, drill, &id, false));
    }

    void cleanup() {
        dm_.reset();
        home_.reset();
    }

    void scheduleThenListThenJobInfo() {
        Tfmain window(*dm_, false);
        auto* lvjob = Child<QTreeWidget>(&window, "lvjob");
        auto* lvsche = Child<QTreeWidget>(&window, "lvsche");
        auto* btnschedule = Child<QPushButton>(&window, "btnschedule");
        QVERIFY(lvsche && btnschedule && btnschedule->isEnabled());

        lvjob->clearSelection();
        ui::PushAnswer(ui::IdOk);
        btnschedule->click();
        QCOMPARE(ui::LastMessage(), QString("Please select a job item!"));

        // The wizard run to its end makes the task under the proposed name.
        lvjob->topLevelItem(0)->setSelected(true);
        OnNextModal([&](QWidget* modal) {
            auto* next = Child<QPushButton>(modal, "btnnext");
            for (int i = 0; i < 12 && modal->isVisible() && next; ++i) next->click();
            if (modal->isVisible()) static_cast<QDialog*>(modal)->reject();
        });
        btnschedule->click();
        QCOMPARE(TaskNames(), std::vector<std::string>{"SalesDb_diff_backup.job"});
        // Listed at once after the wizard.
        QCOMPARE(lvsche->topLevelItemCount(), 1);
        QCOMPARE(lvsche->topLevelItem(0)->text(0), QString("SalesDb_diff_backup"));
        QCOMPARE(lvsche->topLevelItem(0)->text(1), QString("backup"));
        QCOMPARE(lvsche->topLevelItem(0)->text(2), QString(" Sales "));

        // Job Info opens the editor of the backup job.
        lvjob->clearSelection();
        lvsche->topLevelItem(0)->setSelected(true);
        // The editor asks for the server connection (again after each Cancel) before it opens;
        // every dialog is cancelled.
        QStringList dialogs;
        std::function<void(QWidget*)> cancel = [&](QWidget* modal) {
            dialogs << modal->objectName();
            if (modal->objectName() != "fsqlbackup" && dialogs.size() < 8) OnNextModal(cancel);
            static_cast<QDialog*>(modal)->reject();
        };
        OnNextModal(cancel);
        ui::ClearShown();
        Child<QPushButton>(&window, "btnjobinfo")->click();
        QVERIFY2(dialogs.contains("fsqlbackup"), qPrintable(dialogs.join(",")));
        QVERIFY(lvjob->topLevelItem(0)->isSelected());
        QVERIFY(ui::ShownMessages().empty());
    }

    // A drill job is scheduled from its own page: the wizard's task runs the agent's drill of it,
    // the list names its type, and Job Info opens the drill's editor.
    void drillScheduleThenListThenJobInfo() {
        Tfmain window(*dm_, false);
        auto* lvdrill = Child<QTreeWidget>(&window, "lvdrill");
        auto* lvsche = Child<QTreeWidget>(&window, "lvsche");
        auto* schedule = Child<QPushButton>(&window, "btnscheduledrill");
        QVERIFY(schedule->isEnabled());
        lvdrill->clearSelection();
        ui::PushAnswer(ui::IdOk);
        schedule->click();
        QCOMPARE(ui::LastMessage(), QString("Please select a job item!"));

        lvdrill->topLevelItem(0)->setSelected(true);
        OnNextModal([&](QWidget* modal) {
            auto* next = Child<QPushButton>(modal, "btnnext");
            for (int i = 0; i < 12 && modal->isVisible() && next; ++i) next->click();
            if (modal->isVisible()) static_cast<QDialog*>(modal)->reject();
        });
        schedule->click();
        QCOMPARE(TaskNames(), std::vector<std::string>{"Sales drill.job"});
        std::unique_ptr<Task> task;
        QVERIFY(Succeeded(TaskScheduler().Activate("Sales drill", &task)));
        std::string parameters;
        QVERIFY(Succeeded(task->GetParameters(&parameters)));
        QVERIFY2(parameters.rfind("drill \"Sales drill\"", 0) == 0, parameters.c_str());
        QCOMPARE(lvsche->topLevelItemCount(), 1);
        QCOMPARE(lvsche->topLevelItem(0)->text(1), QString("drill"));
        QCOMPARE(lvsche->topLevelItem(0)->text(2), QString(" Sales drill "));

        lvdrill->clearSelection();
        lvsche->topLevelItem(0)->setSelected(true);
        QString opened;
        OnNextModal([&](QWidget* modal) {
            opened = modal->objectName();
            static_cast<QDialog*>(modal)->reject();
        });
        Child<QPushButton>(&window, "btnjobinfo")->click();
        QCOMPARE(opened, QString("fsqldrill"));
        QVERIFY(lvdrill->topLevelItem(0)->isSelected());
    }

    // Deleting a job asks about the tasks that run it, and deletes them when told.
    void deletingAJobAsksAboutItsTasks() {
        auto makeTask = [](const char* name, const char* parameters) {
            std::unique_ptr<Task> task;
            QVERIFY(Succeeded(TaskScheduler().NewWorkItem(name, &task)));
            task->SetApplicationName(AgentPath());
            task->SetParameters(parameters);
            QVERIFY(Succeeded(task->Save()));
        };
        makeTask("SalesDb_diff_backup", "backup \"Sales\"");
        makeTask("Sales at noon", "backup \"Sales\"");
        makeTask("Back", "restore \"Back\"");
        Tfmain window(*dm_, false);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* lvjob = Child<QTreeWidget>(&window, "lvjob");
        lvjob->setFocus();
        lvjob->topLevelItem(0)->setSelected(true);
        lvjob->setCurrentItem(lvjob->topLevelItem(0));
        ui::PushAnswer(ui::IdYes);
        ui::PushAnswer(ui::IdYes);
        QTest::keyClick(lvjob, Qt::Key_Delete);
        QCOMPARE(ui::LastMessage(),
                 QString("The job Sales is run by the scheduled task(s) : Sales at noon, "
                         "SalesDb_diff_backup . Do you want to delete the task(s) too?"));
        QCOMPARE(TaskNames(), std::vector<std::string>{"Back.job"});
        QCOMPARE(lvjob->topLevelItemCount(), 0);

        // No keeps them.
        auto* lvrestore = Child<QTreeWidget>(&window, "lvrestore");
        Child<QTabWidget>(&window, "pcmain")->setCurrentIndex(1);
        lvrestore->setFocus();
        lvrestore->setCurrentItem(lvrestore->topLevelItem(0));
        ui::ClearShown();
        ui::PushAnswer(ui::IdYes);
        ui::PushAnswer(ui::IdNo);
        QTest::keyClick(lvrestore, Qt::Key_Delete);
        QCOMPARE(int(ui::ShownMessages().size()), 2);
        QCOMPARE(TaskNames(), std::vector<std::string>{"Back.job"});
        QCOMPARE(lvrestore->topLevelItemCount(), 0);
    }

    void firstVisitLists() {
        std::unique_ptr<Task> task;
        QVERIFY(Succeeded(TaskScheduler().NewWorkItem("Back", &task)));
        task->SetApplicationName(AgentPath());
        task->SetParameters("restore \"Back\"");
        QVERIFY(Succeeded(task->Save()));
        Tfmain window(*dm_, false);
        auto* lvsche = Child<QTreeWidget>(&window, "lvsche");
        QCOMPARE(lvsche->topLevelItemCount(), 0);
        Child<QTabWidget>(&window, "pcmain")->setCurrentWidget(Child<QWidget>(&window, "tsschedule"));
        QCOMPARE(lvsche->topLevelItemCount(), 1);
        QCOMPARE(lvsche->topLevelItem(0)->text(6),
                 QString("One or more of the properties that are needed to run this work item on "
                         "a schedule have not been set."));
    }

private:
    std::unique_ptr<TempHome> home_;
    std::unique_ptr<Tdm> dm_;
};

QTEST_MAIN(MainWindowScheduleTest)
#include "MainWindowScheduleTest.moc"
