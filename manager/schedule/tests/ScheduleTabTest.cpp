// The "Scheduled Task" page on an offscreen display, with tasks made through the Task Scheduler
// calls in a private tasks directory.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <functional>
#include <memory>

#include "core/System.h"
#include "jobplan/ScheduleList.h"
#include "manager/schedule/ScheduleJob.h"
#include "manager/schedule/SchedulePage.h"
#include "standins/tasksched/TaskPropertyDialog.h"
#include "standins/tasksched/tests/TriggerBuilders.h"
#include "testsupport/ScriptCheck.h"
#include "ui/MessageBox.h"

using namespace quendel;
using namespace quendel::manager;

namespace {

// Makes and saves a task with one daily trigger.
void MakeTask(const std::string& name, const std::string& application,
              const std::string& parameters, const std::string& creator = "dba") {
    TaskScheduler scheduler;
    std::unique_ptr<Task> task;
    QVERIFY(Succeeded(scheduler.NewWorkItem(name, &task)));
    QVERIFY(Succeeded(task->SetApplicationName(application)));
    QVERIFY(Succeeded(task->SetParameters(parameters)));
    QVERIFY(Succeeded(task->SetCreator(creator)));
    uint16_t index = 0;
    QVERIFY(Succeeded(task->CreateTrigger(&index)));
    QVERIFY(Succeeded(task->SetTrigger(index, test::Daily(1, 2020, 1, 1, 3, 5))));
    QVERIFY(Succeeded(task->Save()));
}

// Runs `drive` on the first modal dialog that appears.
void WhenModalShows(std::function<void(QWidget*)> drive) {
    quendel::test::WhenModalShows<QWidget>(std::move(drive));
}

QStringList Column(QTreeWidget* list, int column) {
    QStringList texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i) texts << list->topLevelItem(i)->text(column);
    return texts;
}

}  // namespace

class ScheduleTabTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        QDir(dir_->path()).mkpath("home");
        QDir(dir_->path()).mkpath("tasks");
        qputenv("QUENDEL_HOME", (dir_->path() + "/home").toUtf8());
        qputenv("QUENDEL_TASKS_DIR", (dir_->path() + "/tasks").toUtf8());
        ui::SetScripted(true);
        ui::ClearShown();
    }

    void cleanup() {
        ui::SetScripted(false);
        dir_.reset();
        QUENDEL_VERIFY_SCRIPT();
    }

    void textsOfTheList() {
        QCOMPARE(StripExtension("Nightly.job"), std::string("Nightly"));
        QCOMPARE(StripExtension("a.b.job"), std::string("a.b"));
        QCOMPARE(StripExtension("plain"), std::string("plain"));

        struct Case {
            const char* parameters;
            bool split;
            const char* type;
            const char* job;
        } cases[] = {
            {"backup \"Sales\"", true, "backup", " Sales "},
            {"  restore   \"Sales\"  ", true, "restore", " Sales "},
            {"backup \"Month End\"", true, "backup", " Month End "},
            {"backup Sales", true, "backup", "Sales"},
            {"backup", false, "", ""},
            {"", false, "", ""},
        };
        for (const Case& c : cases) {
            std::string type = "x", job = "y";
            QCOMPARE(SplitParameters(c.parameters, &type, &job), c.split);
            QCOMPARE(type, std::string(c.type));
            QCOMPARE(job, std::string(c.job));
        }

        QCOMPARE(FormatRunTime(SYSTEMTIME{2026, 3, 0, 7, 9, 5, 0, 0}), std::string("2026-3-7 9:05"));
        QCOMPARE(FormatRunTime(SYSTEMTIME{0, 3, 0, 7, 9, 5, 0, 0}), std::string());
        QCOMPARE(TaskStatusText(SCHED_S_TASK_READY), std::string("Ready"));
        QCOMPARE(TaskStatusText(SCHED_S_TASK_RUNNING), std::string("Running"));
        QCOMPARE(TaskStatusText(SCHED_S_TASK_NOT_SCHEDULED),
                 std::string("One or more of the properties that are needed to run this work item "
                             "on a schedule have not been set."));
        QCOMPARE(TaskStatusText(SCHED_S_TASK_DISABLED), std::string());
        // The tasks of one job.
        MakeTask("Nightly", AgentPath(), "backup \"Sales\"");
        MakeTask("Hourly", AgentPath(), "backup \"sales\"");
        MakeTask("Back", AgentPath(), "restore \"Sales\"");
        MakeTask("Sales_drill", AgentPath(), "drill \"Sales\"");
        MakeTask("Weekly drill", AgentPath(), "DRILL \"sales\"");
        MakeTask("Elsewhere", "/opt/other/Agent", "backup \"Sales\"");
        MakeTask("Other", AgentPath(), "backup \"Sales 2\"");
        QCOMPARE(JobTaskNames(TaskScheduler(), AgentPath(), kBackupJob, "Sales"),
                 (std::vector<std::string>{"Hourly", "Nightly"}));
        QCOMPARE(JobTaskNames(TaskScheduler(), AgentPath(), kRestoreJob, "Sales"),
                 std::vector<std::string>{"Back"});
        QCOMPARE(JobTaskNames(TaskScheduler(), AgentPath(), kDrillJob, "Sales"),
                 (std::vector<std::string>{"Sales_drill", "Weekly drill"}));
        // The type words of the task parameters, each job type's own and nothing else.
        QCOMPARE(TaskJobType("backup"), kBackupJob);
        QCOMPARE(TaskJobType("Restore"), kRestoreJob);
        QCOMPARE(TaskJobType("drill"), kDrillJob);
        QCOMPARE(TaskJobType("verify"), -1);
        QCOMPARE(TaskJobType(""), -1);
        for (int32_t jobtype : {kBackupJob, kRestoreJob, kDrillJob}) {
            QCOMPARE(TaskJobType(JobTypeWord(jobtype)), jobtype);
        }

        const std::vector<std::string> jobs = {"Daily", "sales", "Sales"};
        QCOMPARE(FindJobIndex(jobs, " SALES "), 1);
        QCOMPARE(FindJobIndex(jobs, "Daily"), 0);
        QCOMPARE(FindJobIndex(jobs, " Gone "), -1);
    }

    void listsOnlyThisAgentsTasks() {
        const std::string agent = AgentPath();
        std::string upper = agent;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        MakeTask("Sales_full_backup", agent, "backup \"Sales\"", "alice");
        MakeTask("Case.Differs", upper, "restore \"Old\"");
        MakeTask("Other", "/usr/bin/true", "backup \"Sales\"");
        MakeTask("ElsewhereAgent", "/opt/quendel/Agent", "backup \"Sales\"");

        const TaskListing listing = ListAgentTasks(TaskScheduler(), agent);
        QVERIFY(listing.enumerated);
        QVERIFY(listing.error.empty());
        QCOMPARE(int(listing.rows.size()), 2);
        const TaskRow* sales = nullptr;
        const TaskRow* dotted = nullptr;
        for (const TaskRow& row : listing.rows) {
            if (row.name == "Sales_full_backup") sales = &row;
            if (row.name == "Case.Differs") dotted = &row;
        }
        QVERIFY(sales && dotted);
        QCOMPARE(sales->type, std::string("backup"));
        QCOMPARE(sales->job, std::string(" Sales "));
        QCOMPARE(sales->creator, std::string("alice"));
        QCOMPARE(sales->status, std::string("Ready"));
        QVERIFY(!sales->nextRun.empty());
        QVERIFY(QString::fromStdString(sales->nextRun).contains(":05"));
        QVERIFY(sales->lastRun.empty());
        QVERIFY(sales->information.size() > 1 && sales->information.back() == ' ');
        QCOMPARE(dotted->type, std::string("restore"));

        // An empty store is still a listing.
        QDir(qEnvironmentVariable("QUENDEL_TASKS_DIR")).removeRecursively();
        QDir().mkpath(qEnvironmentVariable("QUENDEL_TASKS_DIR"));
        const TaskListing empty = ListAgentTasks(TaskScheduler(), agent);
        QVERIFY(empty.enumerated);
        QVERIFY(empty.rows.empty());
    }

    void pageListsOnceOnActivationRefreshAlways() {
        MakeTask("First", AgentPath(), "backup \"A\"");
        SchedulePage page;
        QVERIFY(!page.TasksListed());
        page.PageActivated();
        QVERIFY(page.TasksListed());
        QCOMPARE(page.List()->topLevelItemCount(), 1);
        QCOMPARE(page.List()->columnCount(), 8);
        QCOMPARE(page.List()->headerItem()->text(6), QString("Status"));

        MakeTask("Second", AgentPath(), "backup \"B\"");
        page.PageActivated();
        QCOMPARE(page.List()->topLevelItemCount(), 1);
        page.findChild<QPushButton*>("btnrefreshtask")->click();
        QCOMPARE(page.List()->topLevelItemCount(), 2);
    }

    // A run the runner never started, a run that failed and a start that failed are not "Ready";
    // the page says whether the runner is at work and how to start it.
    void missedAndFailedRunsAndTheRunnerLine() {
        qputenv("QUENDEL_TASKS_NOW", "2026-01-30 12:00:00");
        MakeTask("Missed", AgentPath(), "backup \"A\"");
        MakeTask("Failed", AgentPath(), "backup \"B\"");
        MakeTask("NoStart", AgentPath(), "backup \"C\"");
        MakeTask("Fine", AgentPath(), "backup \"D\"");
        const std::string tasks = qEnvironmentVariable("QUENDEL_TASKS_DIR").toStdString() + "/";
        // The runner took the runs of 31 January of all but "Missed".
        auto record = [&](const char* name, std::function<void(TaskRunState&)> change) {
            TaskRecord rec;
            QVERIFY(LoadTaskFile(tasks + name + ".job", &rec));
            rec.run.checked = MakeSchedTime(2026, 1, 31, 3, 5, 20);
            rec.run.mostRecentRun = rec.run.checked;
            change(rec.run);
            QVERIFY(WriteTaskFile(tasks + name + ".job", rec));
        };
        record("Failed", [](TaskRunState& run) { run.exitCode = 1; });
        record("NoStart", [](TaskRunState& run) { run.startError = "/x/Agent: No such file"; });
        record("Fine", [](TaskRunState& run) { run.exitCode = 0; });
        qputenv("QUENDEL_TASKS_NOW", "2026-01-31 12:00:00");

        SchedulePage page;
        page.ListTasks();
        const QStringList names = Column(page.List(), 0);
        const QStringList status = Column(page.List(), 6);
        QCOMPARE(status[names.indexOf("Missed")],
                 QString("Missed run of 2026-1-31 3:05"));
        QCOMPARE(status[names.indexOf("Failed")], QString("Last run failed (exit code 1)"));
        QCOMPARE(status[names.indexOf("NoStart")], QString("Could not start: /x/Agent: No such file"));
        QCOMPARE(status[names.indexOf("Fine")], QString("Ready"));
        QCOMPARE(Column(page.List(), 5)[names.indexOf("Failed")], QString("2026-1-31 3:05"));
        QCOMPARE(page.List()->topLevelItem(names.indexOf("Failed"))->foreground(6).color(),
                 QColor(0xc0, 0x1c, 0x28));

        const QString never = page.RunnerLine()->text();
        QVERIFY2(never.startsWith("Scheduled tasks do not run: the task runner (taskrun) has never "
                                  "looked at them."),
                 qPrintable(never));
        QVERIFY(never.contains("* * * * * " + QString::fromStdString(TaskrunPath())));
        QVERIFY(WriteRunnerPass(tasks, RunnerPass{MakeSchedTime(2026, 1, 31, 11, 59, 0), 60}));
        page.findChild<QPushButton*>("btnrefreshtask")->click();
        QCOMPARE(page.RunnerLine()->text(),
                 QString("The task runner (taskrun) is running: last pass 2026-01-31 11:59:00."));
        QVERIFY(WriteRunnerPass(tasks, RunnerPass{MakeSchedTime(2026, 1, 31, 11, 50, 0), 60}));
        page.findChild<QPushButton*>("btnrefreshtask")->click();
        QVERIFY(page.RunnerLine()->text().startsWith(
            "Scheduled tasks do not run: the task runner (taskrun) has not run since "
            "2026-01-31 11:50:00."));
        qunsetenv("QUENDEL_TASKS_NOW");
    }

    void needsASelection() {
        SchedulePage page;
        page.ListTasks();
        for (const char* button : {"btnviewedit", "btndeletetask", "btnjobinfo"}) {
            ui::ClearShown();
            ui::PushAnswer(ui::IdOk);
            page.findChild<QPushButton*>(button)->click();
            QCOMPARE(ui::LastMessage(), QString("Please select a scheduled task"));
        }
    }

    void deleteAsksThenRemovesTheRowWithoutListing() {
        MakeTask("Keep", AgentPath(), "backup \"A\"");
        MakeTask("Nightly", AgentPath(), "backup \"B\"");
        SchedulePage page;
        page.ListTasks();
        MakeTask("Later", AgentPath(), "backup \"C\"");  // not listed until the next listing
        const int row = Column(page.List(), 0).indexOf("Nightly");
        QVERIFY(row >= 0);
        page.List()->topLevelItem(row)->setSelected(true);

        ui::PushAnswer(ui::IdNo);
        page.btndeletetaskClick();
        QCOMPARE(ui::LastMessage(),
                 QString("Do you really want to delete the scheduled task : Nightly ?"));
        QCOMPARE(page.List()->topLevelItemCount(), 2);

        ui::PushAnswer(ui::IdYes);
        page.btndeletetaskClick();
        QCOMPARE(Column(page.List(), 0), QStringList{"Keep"});
        std::unique_ptr<Task> gone;
        QVERIFY(Failed(TaskScheduler().Activate("Nightly", &gone)));

        // A task removed behind the page's back cannot be deleted again.
        page.List()->topLevelItem(0)->setSelected(true);
        QVERIFY(Succeeded(TaskScheduler().Delete("Keep")));
        ui::PushAnswer(ui::IdYes);
        ui::PushAnswer(ui::IdOk);
        page.btndeletetaskClick();
        QCOMPARE(ui::LastMessage(), QString("Failed to delete task!"));
        QCOMPARE(page.List()->topLevelItemCount(), 1);
    }

    void jobInfoAsksTheMainWindowForTheJob() {
        MakeTask("Sales_full_backup", AgentPath(), "backup \"Sales\"");
        MakeTask("Restore Sales", AgentPath(), "restore \"Gone\"");
        MakeTask("Sales_drill", AgentPath(), "drill \"Sales check\"");
        MakeTask("Odd", AgentPath(), "verify \"Sales\"");
        SchedulePage page;
        const std::vector<std::string> backups = {"Daily", "Sales"};
        const std::vector<std::string> restores = {"Daily"};
        const std::vector<std::string> drills = {"Sales check"};
        std::vector<std::pair<int32_t, QString>> asked;
        page.SetJobOpener([&](int32_t jobtype, const QString& job) {
            asked.emplace_back(jobtype, job);
            const auto& names = jobtype == kBackupJob ? backups : jobtype == kDrillJob ? drills : restores;
            return FindJobIndex(names, job.toStdString()) >= 0;
        });
        page.ListTasks();
        const QStringList names = Column(page.List(), 0);

        page.List()->topLevelItem(names.indexOf("Sales_full_backup"))->setSelected(true);
        page.btnjobinfoClick();
        QVERIFY(ui::ShownMessages().empty());
        QCOMPARE(asked.back(), std::make_pair(kBackupJob, QString(" Sales ")));

        // A drill task opens the drill job's editor.
        page.List()->clearSelection();
        page.List()->topLevelItem(names.indexOf("Sales_drill"))->setSelected(true);
        page.btnjobinfoClick();
        QVERIFY(ui::ShownMessages().empty());
        QCOMPARE(asked.back(), std::make_pair(kDrillJob, QString(" Sales check ")));
        QCOMPARE(page.List()->topLevelItem(names.indexOf("Sales_drill"))->text(1), QString("drill"));

        // A task of a type no list holds runs no job: the main window is not asked.
        const size_t askedBefore = asked.size();
        page.List()->clearSelection();
        page.List()->topLevelItem(names.indexOf("Odd"))->setSelected(true);
        ui::PushAnswer(ui::IdOk);
        page.btnjobinfoClick();
        QCOMPARE(ui::LastMessage(), QString("The job has been deleted!"));
        QCOMPARE(asked.size(), askedBefore);
        ui::ClearShown();

        page.List()->clearSelection();
        page.List()->topLevelItem(names.indexOf("Restore Sales"))->setSelected(true);
        ui::PushAnswer(ui::IdOk);
        page.btnjobinfoClick();
        QCOMPARE(ui::LastMessage(), QString("The job has been deleted!"));
        QCOMPARE(asked.back(), std::make_pair(kRestoreJob, QString(" Gone ")));
    }

    void viewEditListsAgainAfterTheSheetCloses() {
        MakeTask("Nightly", AgentPath(), "backup \"A\"");
        SchedulePage page;
        page.ListTasks();
        MakeTask("Later", AgentPath(), "backup \"B\"");
        page.List()->topLevelItem(0)->setSelected(true);
        bool sheetShown = false;
        WhenModalShows([&](QWidget* modal) {
            sheetShown = qobject_cast<TaskPropertyDialog*>(modal) != nullptr;
            static_cast<QDialog*>(modal)->reject();
        });
        page.btnvieweditClick();
        QVERIFY(sheetShown);
        QCOMPARE(page.List()->topLevelItemCount(), 2);

        // The task went away after the listing.
        QVERIFY(Succeeded(TaskScheduler().Delete("Later")));
        const int row = Column(page.List(), 0).indexOf("Later");
        page.List()->clearSelection();
        page.List()->topLevelItem(row)->setSelected(true);
        ui::PushAnswer(ui::IdOk);
        page.btnvieweditClick();
        QCOMPARE(ui::LastMessage(),
                 QString("Call Activate Error ,  the 'Task Scheduler' service may not started !"));
    }

    void scheduleRequests() {
        SQLJOB_PARAM job;
        job.jobname = "Sales nightly";
        job.databasename = "Sales";
        job.backuplevel = kFullBackup;
        // The data directory named by QUENDEL_HOME goes with the task.
        const std::string home = " --home \"" + (dir_->path() + "/home").toStdString() + "\"";
        ScheduleRequest full = BackupScheduleRequest(job, "2026-01-02 03:04:05");
        QCOMPARE(full.defaultName, std::string("Sales_full_backup"));
        QCOMPARE(full.application, ProgramDir() + "Agent");
        QCOMPARE(full.parameters, "backup \"Sales nightly\"" + home);
        QCOMPARE(full.workingDir, ProgramDir());
        QCOMPARE(full.comment,
                 std::string("Backup Job :Sales nightly , Creation Time : 2026-01-02 03:04:05"));
        job.backuplevel = kDifferentialBackup;
        QCOMPARE(BackupScheduleRequest(job, "").defaultName, std::string("Sales_diff_backup"));

        ScheduleRequest restore = RestoreScheduleRequest(job, "2026-01-02 03:04:05");
        QCOMPARE(restore.defaultName, std::string("Sales nightly"));
        QCOMPARE(restore.parameters, "restore \"Sales nightly\"" + home);
        QCOMPARE(restore.comment,
                 std::string("Restore Job :Sales nightly , Creation Time : 2026-01-02 03:04:05"));

        // A drill job's task runs the agent's drill of that job; each type's request is the one
        // JobScheduleRequest gives for it.
        job.jobtype = kDrillJob;
        ScheduleRequest drill = DrillScheduleRequest(job, "2026-01-02 03:04:05");
        QCOMPARE(drill.defaultName, std::string("Sales nightly"));
        QCOMPARE(drill.application, ProgramDir() + "Agent");
        QCOMPARE(drill.parameters, "drill \"Sales nightly\"" + home);
        QCOMPARE(drill.workingDir, ProgramDir());
        QCOMPARE(drill.comment, std::string("Drill Job :Sales nightly , Creation Time : 2026-01-02 03:04:05"));
        for (int32_t jobtype : {kBackupJob, kRestoreJob, kDrillJob}) {
            job.jobtype = jobtype;
            const ScheduleRequest typed = JobScheduleRequest(job, "now");
            std::string type, name;
            QVERIFY(SplitParameters(typed.parameters, &type, &name));
            QCOMPARE(TaskJobType(type), jobtype);
            QCOMPARE(name, std::string(" Sales nightly "));
        }

        ui::PushAnswer(ui::IdOk);
        QVERIFY(!ScheduleJob(nullptr, nullptr));
        QCOMPARE(ui::LastMessage(), QString("Please select a job item!"));
    }

    void schedulerLibraryIsLoadedForTheWizard() {
        SQLJOB_PARAM job;
        job.jobname = "Sales";
        job.databasename = "Sales";
        const ScheduleRequest request = BackupScheduleRequest(job, "2026-01-02 03:04:05");
        QVERIFY(!RunScheduler(qApp, request, dir_->path().toStdString() + "/libtaskplan.so"));

        const std::string library = std::string(QUENDEL_TEST_BIN_DIR) + "/libtaskplan.so";
        if (!QFile::exists(QString::fromStdString(library))) QSKIP("libtaskplan.so not built");
        bool wizardShown = false;
        WhenModalShows([&](QWidget* modal) {
            wizardShown = true;
            static_cast<QDialog*>(modal)->reject();
        });
        QVERIFY(RunScheduler(qApp, request, library));
        QVERIFY(wizardShown);
        // Cancelled: no task was made.
        std::vector<std::string> names;
        QVERIFY(Succeeded(CollectTaskNames(TaskScheduler(), &names)));
        QVERIFY(names.empty());
    }

private:
    std::unique_ptr<QTemporaryDir> dir_;
};

QTEST_MAIN(ScheduleTabTest)
#include "ScheduleTabTest.moc"
