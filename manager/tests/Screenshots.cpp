// Pictures of every window, for looking at them: the manager (each tab, a selected row), the job
// editors (each tab), the wizard's time pages, the agent's window during a run, Depot's window
// and its about box, Roster and its user dialog. Not a test: scripts/screenshots.sh runs it under
// Xvfb at 100% and 125% font size.
//
//   gui_screenshots <output directory>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>

#include "GuiTestSupport.h"
#include "agent/run/JobThread.h"
#include "agent/window/Tfdecryptpwd.h"
#include "agent/window/Tffileclient.h"
#include "core/DateTime.h"
#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "depot/gui/Tfmain.h"
#include "depot/server/DepotServer.h"
#include "depot/server/LogHub.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"
#include "jobstore/Tdm.h"
#include "manager/Tfmain.h"
#include "manager/Tfserversetting.h"
#include "manager/Tfsqlbackup.h"
#include "manager/Tfsqlconn.h"
#include "manager/Tfsqldrill.h"
#include "manager/import/Tfimport.h"
#include "manager/Tfsqlrestore.h"
#include "roster/Tfdataedit.h"
#include "roster/Tfmain.h"
#include "sqlclient/SqlClient.h"
#include "jobplan/ScheduleList.h"
#include "taskplan/Tfadsetting.h"
#include "taskplan/Tfscheduler.h"
#include "standins/tasksched/TaskPropertyDialog.h"
#include "standins/tasksched/TaskScheduler.h"
#include "standins/tasksched/TaskStore.h"
#include "testsupport/StandinProcess.h"
#include "ui/MessageBox.h"
#include "ui/Translations.h"

using namespace quendel;

namespace {

QString g_out;
int g_failures = 0;

void Shot(QWidget* widget, const QString& name) {
    QApplication::processEvents();
    const QString path = QDir(g_out).filePath(name + ".png");
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "cannot save %s\n", qPrintable(path));
        ++g_failures;
    } else {
        std::printf("%s\n", qPrintable(path));
    }
}

void Fail(const char* what) {
    std::fprintf(stderr, "screenshots: %s\n", what);
    ++g_failures;
}

// Serves events until the condition holds; false after the time.
template <typename Condition>
bool WaitFor(Condition condition, int ms) {
    for (int waited = 0; !condition(); waited += 20) {
        if (waited >= ms) return false;
        QTest::qWait(20);
    }
    return true;
}

void ShowAndWait(QWidget* widget) {
    widget->show();
    if (!QTest::qWaitForWindowExposed(widget)) Fail("window not exposed");
}

TDateTime At(int day, int hour, int minute) {
    DateTimeFields f;
    f.year = 2026;
    f.month = 12;
    f.day = day;
    f.hour = hour;
    f.minute = minute;
    return EncodeDateTime(f);
}

template <typename T>
T* Child(QWidget* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

void Choose(QComboBox* box, const QString& text) {
    const int index = box->findText(text);
    if (index < 0) return Fail("no such combo item");
    box->setCurrentIndex(index);
    emit box->activated(index);
}

// A job store with jobs in every state, run records and stored logs.
void FillStore(Tdm& dm, const QString& scratch) {
    struct Backup {
        const char* name;
        const char* db;
        int level;
        bool local;
        const char* dir;
        int status;
        TDateTime when;
    };
    const Backup backups[] = {
        {"Sales nightly", "Sales", 0, true, "/var/backups/sales", kStatusSucceeded, At(12, 1, 0)},
        {"Stock hourly diff", "Stock", 1, false, "/depot/stock", kStatusFailed, At(12, 14, 5)},
        {"Master weekly", "master", 0, true, "/var/backups/master", kStatusRunning, At(13, 3, 0)},
        {"New job", "Sales", 0, true, "/var/backups/new", kStatusNewJob, 0},
    };
    for (const Backup& b : backups) {
        SQLJOB_PARAM job;
        InitBackupJob(job);
        job.jobname = b.name;
        job.databasename = b.db;
        job.backuplevel = b.level;
        job.localmachine = b.local;
        if (!b.local) job.remotehost = "depot.example.org";
        job.destdir = b.dir;
        job.status = b.status;
        job.lastruntime = b.when;
        int32_t id = 0;
        SaveBackupJob(dm, job, &id, false);
    }
    for (int i = 0; i < 2; ++i) {
        SQLJOB_PARAM job;
        InitRestoreJob(job);
        job.jobname = i == 0 ? "Sales copy" : "Stock from depot";
        job.databasename = i == 0 ? "Sales" : "Stock";
        job.localmachine = i == 0;
        if (i == 1) job.remotehost = "10.1.2.3";
        job.status = i == 0 ? kStatusSucceeded : kStatusCanceled;
        job.lastruntime = At(11, 8, 30);
        int32_t id = 0;
        SaveRestoreJob(dm, job, &id, false);
    }
    auto addLog = [&](const char* job, int type, TDateTime when, const QByteArray& text) {
        QFile file(scratch);
        if (!file.open(QIODevice::WriteOnly)) return Fail("scratch file");
        file.write(text);
        file.close();
        StoreRunLog(dm, job, type, when, scratch.toStdString());
    };
    addLog("Sales nightly", 0, At(11, 1, 0),
           "++++++++++ Preparing ... ... \nJob : Sales nightly\nBackup Sales to /var/backups/sales\n"
           "Job Status : [Succeeded]\n++++++++++ Job End\n");
    addLog("Sales nightly", 0, At(12, 1, 0),
           "++++++++++ Preparing ... ... \nJob : Sales nightly\nBackup Sales to /var/backups/sales\n"
           "Job Status : [Succeeded]\n++++++++++ Job End\n");
    addLog("Stock hourly diff", 0, At(12, 14, 5),
           "++++++++++ Preparing ... ... \nJob : Stock hourly diff\n"
           "Failed to connect to the storage server depot.example.org:8054: Connection refused\n"
           "Job Status : *****Failed!!!\n++++++++++ Job End\n");
    addLog("Sales copy", 1, At(11, 8, 30), "Job : Sales copy\nJob Status : [Succeeded]\n");
    // Drills in each outcome: a pass, a failed check, a skip over the size limit, one never run.
    struct Drill {
        const char* name;
        const char* backup;
        const char* point;
        int status;
        const char* result;
    };
    const Drill drills[] = {
        {"Sales weekly drill", "Sales nightly", "latest", kStatusSucceeded,
         R"({"verdict":"PASS","point":"2026-12-13 01:00:00","sets":["[Sales]_[full]_[2026_12_13_01_00_00].bk"],)"
         R"("restore_seconds":74.2})"},
        {"Stock random point", "Stock hourly diff", "random", kStatusFailed,
         R"({"verdict":"FAIL","step":"check failed","reason":"Msg 8939, Level 16: Table error: object ID 245575913, )"
         R"(index ID 1, page (1:153). Test (IS_OFF (BUF_IOERR, pBUF->bstat)) failed.","restore_seconds":31.5})"},
        {"Master monthly", "Master weekly", "2026-12-01 00:00:00", kStatusSkipped,
         R"({"verdict":"SKIPPED","step":"size limit","reason":"master is 4,096 MiB, over the limit of 1,024 MiB"})"},
        {"Stock on the test server", "Stock hourly diff", "latest", kStatusFailed,
         R"({"verdict":"SKIPPED","step":"instance unreachable","reason":"Login timeout expired: testsql,1433"})"},
        {"New drill", "Sales nightly", "latest", kStatusNewJob, ""},
    };
    for (const Drill& d : drills) {
        SQLJOB_PARAM job;
        InitDrillJob(job);
        job.jobname = d.name;
        job.drilljob = d.backup;
        job.drillpoint = d.point;
        job.status = d.status;
        job.lastruntime = d.status == kStatusNewJob ? 0 : At(13, 2, 0);
        int32_t id = 0;
        SaveDrillJob(dm, job, &id, false);
        if (*d.result) {
            job.drillresult = d.result;
            job.lastendtime = job.lastruntime;
            AddRunRecord(dm, job);
        }
    }
    addLog("Stock random point", kDrillJob, At(13, 2, 0),
           "Job : Stock random point\nDrill verdict : FAIL (check failed)\nJob Status : *****Failed!!!\n");
    // Backup sets of Sales for the restore editor.
    for (int i = 0; i < 3; ++i) {
        SQLJOB_PARAM run;
        InitBackupJob(run);
        run.jobname = "Sales nightly";
        run.databasename = "Sales";
        run.backuplevel = i == 0 ? 0 : 1;
        run.destdir = "/var/backups/sales";
        run.backupset = "/var/backups/sales/[Sales]_[" + std::string(i == 0 ? "full" : "diff") +
                        "]_[2026_12_1" + std::to_string(i) + "_01_00_00].bk";
        run.status = kStatusSucceeded;
        run.logicalnamelist = {"Sales", "Sales_log"};
        run.souredbfilelist = {"/srv/sql/data/Sales.mdf", "/srv/sql/data/Sales_log.ldf"};
        run.destdbfilelist = run.souredbfilelist;
        run.lastruntime = At(10 + i, 1, 0);
        run.lastendtime = run.lastruntime;
        AddRunRecord(dm, run);
    }
}

// A trigger every day at 1:00 from the given day of December 2026.
void AddDailyTrigger(Task* task, int firstDay) {
    uint16_t index = 0;
    task->CreateTrigger(&index);
    TASK_TRIGGER trigger{};
    trigger.cbTriggerSize = sizeof(TASK_TRIGGER);
    trigger.wBeginYear = 2026;
    trigger.wBeginMonth = 12;
    trigger.wBeginDay = static_cast<uint16_t>(firstDay);
    trigger.wStartHour = 1;
    trigger.TriggerType = TASK_TIME_TRIGGER_DAILY;
    trigger.Type.Daily.DaysInterval = 1;
    task->SetTrigger(index, trigger);
}

// Tasks of the agent for the Scheduled Task page: one whose run was missed, one whose last run
// failed, one that is fine. No runner has made a pass: the page says how to start one.
void ScheduleTasks(const QString& home) {
    TaskScheduler scheduler((home + "/tasks").toStdString());
    struct Made {
        const char* name;
        const char* type;
        const char* job;
        int exitCode;  // -1: never ran
    } tasks[] = {{"Sales_full_backup", "backup", "Sales nightly", 0},
                 {"Stock_diff_backup", "backup", "Stock hourly diff", 3},
                 {"Master weekly", "backup", "Master weekly", -1},
                 {"Sales weekly drill", "drill", "Sales weekly drill", 0}};
    for (const Made& m : tasks) {
        std::unique_ptr<Task> task;
        if (scheduler.NewWorkItem(m.name, &task) != S_OK) return Fail("schedule task");
        task->SetApplicationName(manager::AgentPath());
        task->SetParameters(std::string(m.type) + " \"" + m.job + "\"");
        AddDailyTrigger(task.get(), 1);
        task->Save();
        TaskRecord rec;
        const std::string file = (home + "/tasks/").toStdString() + m.name + ".job";
        if (!LoadTaskFile(file, &rec)) return Fail("task file");
        rec.created = MakeSchedTime(2026, 12, 1, 0, 0, 0);
        if (m.exitCode >= 0) {
            rec.run.checked = MakeSchedTime(2026, 12, 14, 1, 0, 10);
            rec.run.mostRecentRun = rec.run.checked;
            rec.run.exitCode = m.exitCode;
        }
        WriteTaskFile(file, rec);
    }
}

void MainWindow(Tdm& dm) {
    manager::Tfmain window(dm, false);
    ShowAndWait(&window);
    auto* pcmain = Child<QTabWidget>(&window, "pcmain");
    manager::test::SelectRow(Child<QTreeWidget>(&window, "lvjob"), 1);
    Shot(&window, "manager-backup");
    pcmain->setCurrentIndex(1);
    manager::test::SelectRow(Child<QTreeWidget>(&window, "lvrestore"), 0);
    Shot(&window, "manager-restore");
    pcmain->setCurrentWidget(Child<QWidget>(&window, "tsdrill"));
    manager::test::SelectRow(Child<QTreeWidget>(&window, "lvdrill"), 1);
    Shot(&window, "manager-drill");
    pcmain->setCurrentWidget(Child<QWidget>(&window, "tsschedule"));
    Shot(&window, "manager-schedule");
    pcmain->setCurrentWidget(Child<QWidget>(&window, "tslog"));
    auto* tvlog = Child<QTreeWidget>(&window, "tvlog");
    QTreeWidgetItem* job = tvlog->topLevelItem(0)->child(0)->child(1);
    tvlog->setCurrentItem(job);
    job->setExpanded(true);
    if (job->childCount() > 0) tvlog->setCurrentItem(job->child(0));
    Shot(&window, "manager-log");
}

void Editors(Tdm& dm) {
    SQLJOB_PARAM job;
    InitBackupJob(job);
    job.compress = true;
    SetJobCodec(job, kCodecZstd);
    manager::Tfsqlbackup backup(job);
    Choose(Child<QComboBox>(&backup, "cmbdbsource"), "Sales");
    Child<QRadioButton>(&backup, "rblocal")->click();
    Child<QLineEdit>(&backup, "edtlocaldir")->setText("/var/backups/sales");
    Child<QCheckBox>(&backup, "ckbencrypt")->click();
    ShowAndWait(&backup);
    auto* tabs = Child<QTabWidget>(&backup, "pcbackup");
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        Shot(&backup, QString("backup-editor-%1").arg(i));
    }

    SQLJOB_PARAM restoreJob;
    InitRestoreJob(restoreJob);
    std::vector<FILESET_STEP> steps;
    manager::Tfsqlrestore restore(dm, restoreJob, &steps);
    Choose(Child<QComboBox>(&restore, "cmbdbsource"), "Sales");
    Child<QCheckBox>(&restore, "ckbautoselect")->click();
    ShowAndWait(&restore);
    auto* restoreTabs = Child<QTabWidget>(&restore, "pcrestore");
    for (int i = 0; i < restoreTabs->count(); ++i) {
        restoreTabs->setCurrentIndex(i);
        if (i == 2) {
            // A new name: the files are proposed under it.
            Child<QCheckBox>(&restore, "ckbnewname")->click();
            Child<QLineEdit>(&restore, "edtnewdbname")->setText("SalesCopy");
        }
        Shot(&restore, QString("restore-editor-%1").arg(i));
    }
}

void DrillEditor(Tdm& dm) {
    SQLJOB_PARAM job;
    InitDrillJob(job);
    job.jobname = "Sales weekly drill";
    job.drilljob = "Sales nightly";
    job.drillpoint = "2026-12-13 01:00:00";
    job.drillscratch = "/var/lib/quendel/drills";
    job.drillmaxmb = 4096;
    job.drillrequirepass = true;
    manager::Tfsqldrill editor(dm, job);
    ShowAndWait(&editor);
    auto* tabs = Child<QTabWidget>(&editor, "pcdrill");
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        Shot(&editor, QString("drill-editor-%1").arg(i));
    }
    // Another SQL Server to restore on.
    tabs->setCurrentIndex(0);
    Child<QRadioButton>(&editor, "rbotherinstance")->click();
    Child<QLineEdit>(&editor, "edtinstance")->setText("Provider=SQLOLEDB.1;Data Source=drillhost,1433;User ID=drill");
    Child<QLineEdit>(&editor, "edtinstancepassword")->setText("secret");
    Shot(&editor, "drill-editor-instance");
}

// The backup editor's key for format-1 sets, without a server (read-only, with the reason),
// the window that waits for a silent server, and "Server Setting" with the storage port.
void EditorStates(const QString& home) {
    IniFile ini((home + "/agentsetting.ini").toStdString(), 0600);
    const std::string connection = ini.ReadString("sqlserver", "dbconn", "");
    ini.WriteInteger("backupset", "format", 1);
    {
        SQLJOB_PARAM job;
        InitBackupJob(job);
        manager::Tfsqlbackup backup(job);
        Choose(Child<QComboBox>(&backup, "cmbdbsource"), "Sales");
        Child<QCheckBox>(&backup, "ckbencrypt")->click();
        Choose(Child<QComboBox>(&backup, "cmbencryptbits"), "192 Bits");
        Child<QLineEdit>(&backup, "edtpassword")->setText("a password of 27 characters");
        ShowAndWait(&backup);
        Child<QTabWidget>(&backup, "pcbackup")->setCurrentIndex(3);
        Shot(&backup, "backup-editor-format1-key");
    }
    ini.WriteInteger("backupset", "format", 2);

    SQLJOB_PARAM stored;
    InitBackupJob(stored);
    stored.jobname = "Sales nightly";
    stored.databasename = "Sales";
    stored.localmachine = true;
    stored.destdir = "/var/backups/sales";
    stored.logicalnamelist = {"Sales", "Sales_log"};
    stored.souredbfilelist = {"/var/lib/sql/Sales.mdf", "/var/lib/sql/Sales_log.ldf"};
    ini.WriteString("sqlserver", "dbconn", "Provider=SQLOLEDB.1;Data Source=127.0.0.1,1;Persist Security Info=True;"
                                           "User ID=sa;Password=x");
    {
        manager::Tfsqlbackup offline(stored);
        ShowAndWait(&offline);
        Shot(&offline, "backup-editor-offline");
    }

    manager::test::SilentServer silent;
    ini.WriteString("sqlserver", "dbconn", silent.Connection());
    bool busyShot = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal->objectName() != "fbusy" || !modal->isVisible()) return;
        poll.stop();
        QTest::qWait(200);
        Shot(modal, "busy-connecting");
        busyShot = true;
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    poll.start(20);
    {
        manager::Tfsqlbackup cancelled(stored);
        ShowAndWait(&cancelled);
        Shot(&cancelled, "backup-editor-cancelled");
    }
    if (!busyShot) Fail("the busy window never showed");
    ini.WriteString("sqlserver", "dbconn", connection);

    manager::Tfserversetting setting("backup", "Depot-pw-77", 9054);
    ShowAndWait(&setting);
    Shot(&setting, "server-setting");

    manager::Tfsqlconn conn;
    ShowAndWait(&conn);
    Shot(&conn, "connection-dialog");
}

// The import dialog with the sets of a directory listed.
void ImportDialog(Tdm& dm, const QString& sets, const QStringList& names, const QString& shot) {
    QDir().mkpath(sets);
    for (const QString& name : names) {
        QFile file(sets + name);
        if (!file.open(QIODevice::WriteOnly)) return Fail("import set");
    }
    manager::Tfimport import(dm);
    Child<QLineEdit>(&import, "edtdir")->setText(sets);
    Child<QPushButton>(&import, "btnimport")->click();  // lists the typed directory
    ShowAndWait(&import);
    Shot(&import, shot);
}

void ImportDialogs(Tdm& dm, const QString& home) {
    ImportDialog(dm, home + "/import/",
                 {"[Sales]_[full]_[2026_12_10_01_00_00].bk", "[Sales]_[diff]_[2026_12_11_01_00_00].bk",
                  "[Stock]_[full]_[2026_12_12_01_00_00].bk"},
                 "import-dialog");
    // The paths of a server's backup directory, the data directory's own prefix in front.
    ImportDialog(dm, home + "/var/lib/quendel/backups/CustomerOrders/",
                 {"[CustomerOrders]_[full]_[2026_12_10_01_00_00].bk",
                  "[CustomerOrders]_[diff]_[2026_12_11_01_00_00].bk",
                  "[CustomerOrders]_[log]_[2026_12_11_13_00_00].bk"},
                 "import-dialog-long-paths");
}

// The property sheet of a daily task, as "View/Edit" on the Scheduled Task page shows it.
void TaskSheet(const QString& home) {
    TaskScheduler scheduler((home + "/tasks").toStdString());
    std::unique_ptr<Task> task;
    if (scheduler.NewWorkItem("Sales nightly", &task) != S_OK) return Fail("new task");
    task->SetApplicationName("/opt/quendel/Agent");
    task->SetParameters("backup \"Sales nightly\"");
    AddDailyTrigger(task.get(), 13);
    task->Save();
    TaskPropertyDialog sheet(task.get());
    ShowAndWait(&sheet);
    Shot(&sheet, "task-sheet-daily");
}

void Wizard() {
    {
        // The account page with its advanced settings, the dialog, and the summary with the
        // task runner's line.
        Tfscheduler wizard;
        wizard.SetTaskInfo("/opt/quendel/Agent", "backup \"Sales nightly\"", "/opt/quendel",
                           "Sales_full_backup", "Quendel backup job", false, false);
        ShowAndWait(&wizard);
        Child<QRadioButton>(&wizard, "rbdaily")->setChecked(true);
        Child<QPushButton>(&wizard, "btnnext")->click();
        Child<QCheckBox>(&wizard, "ckbdailyto")->click();
        Shot(&wizard, "wizard-time-3-to");
        Child<QPushButton>(&wizard, "btnnext")->click();
        Shot(&wizard, "wizard-6");
        Tfadsetting advanced(&wizard);
        advanced.SetValues(true, 240, 30);
        ShowAndWait(&advanced);
        Shot(&advanced, "wizard-advanced");
        advanced.reject();
        Child<QPushButton>(&wizard, "btnnext")->click();
        Shot(&wizard, "wizard-7");
        wizard.reject();
    }
    const char* kinds[] = {"rbonce", "rbdaily", "rbweekly", "rbmonthly"};
    for (int kind = 0; kind < 4; ++kind) {
        Tfscheduler wizard;
        wizard.SetTaskInfo("/opt/quendel/Agent", "backup \"Sales nightly\"", "/opt/quendel", "Sales nightly",
                           "Quendel backup job", false, false);
        ShowAndWait(&wizard);
        if (kind == 0) Shot(&wizard, "wizard-1");
        Child<QRadioButton>(&wizard, kinds[kind])->setChecked(true);
        Child<QPushButton>(&wizard, "btnnext")->click();
        Shot(&wizard, QString("wizard-time-%1").arg(kinds[kind] + 2));
        wizard.reject();
    }
}

// A real backup by the agent's window against the SQL Server stand-in, pictured while it runs.
void AgentWindow(const QString& home, quendel::test::StandinProcess& server) {
    {
        sql::SqlConnection conn;
        if (!conn.Open(server.LocalConnection(), 10000).ok()) return Fail("stand-in connection");
        conn.Execute("create database [Big]");
        sql::SqlConnection big;
        if (!big.Open(server.LocalConnection("Big"), 10000).ok()) return Fail("Big");
        big.Execute("create table t (id integer primary key, pad blob)");
        big.Execute("with recursive n(i) as (select 1 union all select i + 1 from n where i < 60000) "
                    "insert into t select i, randomblob(1000) from n");
    }
    {
        Tdm dm;
        dm.DataModuleCreate();
        SQLJOB_PARAM job;
        InitBackupJob(job);
        job.jobname = "Big nightly";
        job.databasename = "Big";
        job.localmachine = true;
        job.destdir = (home + "/sets").toStdString();
        QDir().mkpath(home + "/sets");
        int32_t id = 0;
        SaveBackupJob(dm, job, &id, false);
    }
    agent::Tffileclient window({"backup", "Big nightly"});
    ShowAndWait(&window);
    // While it runs: some lines shown, the progress bar on its way and the job not yet finished.
    if (!WaitFor([&] { return window.progress->value() > 0 || window.closetimer->isActive(); }, 60000)) {
        Fail("agent shows nothing");
    }
    Shot(&window, "agent-running");
    if (!window.closetimer->isActive()) {
        ui::PushAnswer(ui::IdYes);
        window.Button1->click();
        Shot(&window, "agent-cancelling");
    }
    if (!WaitFor([&] { return window.closetimer->isActive(); }, 120000)) Fail("agent does not end");
    window.ckbautoclose->setChecked(false);
    Shot(&window, "agent-ended");

    // A job that fails: the outcome in red with its reason, the auto-close counting down.
    {
        agent::Tffileclient failed({"backup", "No such job"});
        ShowAndWait(&failed);
        if (!WaitFor([&] { return failed.closetimer->isActive(); }, 60000)) Fail("agent does not fail");
        failed.countdown->stop();
        Shot(&failed, "agent-failed");
        failed.ckbautoclose->setChecked(false);
    }
    // The password of an encrypted set, naming the job and the set.
    agent::Tfdecryptpwd password(nullptr, "Sales copy",
                                 "/var/backups/sales/[Sales]_[full]_[2026_12_10_01_00_00].bk");
    ShowAndWait(&password);
    Shot(&password, "agent-password");
}

void DepotWindow(const QString& home) {
    const std::string dir = (home + "/depot/").toStdString();
    QDir().mkpath(home + "/depot");
    AtomicWriteFile(dir + "server.conf", "[server]\nport=0\naddress=127.0.0.1\n", 0600);
    DepotOptions options;
    options.dataDir = dir;
    options.echoToStdout = false;
    DepotServer server(options);
    if (!server.Start()) return Fail("depot start");
    Tfmain window(&server);
    for (const std::string& line : server.View().Lines()) window.AddLine(QString::fromStdString(line));
    server.View().SetEcho([&window](const std::string& line) { window.AddLine(QString::fromStdString(line)); });
    LogMessage("%s", "Session from 127.0.0.1 : user backup logged in");
    server.PumpEvents();
    window.mmopenClick();
    if (!QTest::qWaitForWindowExposed(&window)) Fail("depot window not exposed");
    Shot(&window, "depot-window");
    Tfabout about(&window);
    ShowAndWait(&about);
    Shot(&about, "depot-about");
    about.close();
    window.miCloseClick();
}

void Roster(const QString& home) {
    const QString conf = home + "/roster-server.conf";
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly)) return Fail("roster conf");
    file.write("[server]\nport=8054\n[users]\nuser0=backup\nprivate0=Depot-pw-77\nuser1=nightly-agent\n"
               "private1=secret\n");
    file.close();
    roster::Tfmain window(conf.toStdString());
    ShowAndWait(&window);
    Shot(&window, "roster");
    roster::UserRecord record{"nightly-agent", "secret"};
    roster::Tfdataedit edit(&record, true, &window);
    ShowAndWait(&edit);
    Shot(&edit, "roster-user");
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: gui_screenshots <output directory>\n");
        return 2;
    }
    g_out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_out);
    QTemporaryDir dir;
    const QString home = dir.path();
    qputenv("QUENDEL_HOME", home.toLocal8Bit());
    qputenv("QUENDEL_TASKS_DIR", (home + "/tasks").toLocal8Bit());
    qputenv("QUENDEL_PIPE_DIR", (home + "/pipe").toLocal8Bit());
    ui::SetScripted(true);
    // The English desktop's texts, as the installed programs show them.
    ui::InstallTranslations(QLocale(), QString(QUENDEL_TEST_BIN_DIR) + "/translations");

    quendel::test::StandinProcess server;
    QDir().mkpath(home + "/sql");
    if (!server.Start(QUENDEL_TEST_BIN_DIR, (home + "/sql").toStdString())) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    {
        sql::SqlConnection conn;
        if (conn.Open(server.LocalConnection(), 10000).ok()) {
            conn.Execute("create database [Sales]");
            conn.Execute("create database [Stock]");
        }
    }
    IniFile ini((home + "/agentsetting.ini").toStdString(), 0600);
    ini.WriteString("sqlserver", "dbconn", server.LocalConnection());
    ini.WriteBool("setting", "showbeforedialog", false);

    ScheduleTasks(home);
    {
        Tdm dm;
        dm.DataModuleCreate();
        FillStore(dm, home + "/scratch.txt");
        MainWindow(dm);
        Editors(dm);
        DrillEditor(dm);
        ImportDialogs(dm, home);
    }
    EditorStates(home);
    Wizard();
    TaskSheet(home);
    AgentWindow(home, server);
    DepotWindow(home);
    Roster(home);
    return g_failures == 0 ? 0 : 1;
}
