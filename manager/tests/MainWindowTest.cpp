// The main window driven as a user would: job lists from a prepared store, delete, run now,
// the log browser and the start-up checks.
#include <QAction>
#include <QApplication>
#include <QImage>
#include <cstdlib>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "GuiTestSupport.h"
#include "core/DateTime.h"
#include "core/IniFile.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"
#include "core/System.h"
#include "jobstore/Tdm.h"
#include "manager/AgentLauncher.h"
#include "manager/Help.h"
#include "manager/JobRows.h"
#include "manager/LogFiles.h"
#include "manager/Tfbeforeusing.h"
#include "manager/Tfmain.h"
#include "manager/Tfsqlconn.h"
#include "ui/MessageBox.h"

using namespace quendel;
using namespace quendel::manager;
using namespace quendel::manager::test;

namespace {

TDateTime At(int year, int month, int day, int hour, int minute, int second) {
    DateTimeFields f;
    f.year = year;
    f.month = month;
    f.day = day;
    f.hour = hour;
    f.minute = minute;
    f.second = second;
    return EncodeDateTime(f);
}

// A store in the test's data directory; errors are recorded like message boxes.
struct Store {
    Tdm dm;
    Store() {
        dm.SetErrorSink([](const std::string& text) { ui::ShowMessage(QString::fromStdString(text)); });
        dm.DataModuleCreate();
    }
    void AddBackup(const std::string& name, const std::string& db, int level, bool local,
                   const std::string& dir, int status, TDateTime lastrun = 0) {
        SQLJOB_PARAM job;
        InitBackupJob(job);
        job.jobname = name;
        job.databasename = db;
        job.backuplevel = level;
        job.localmachine = local;
        if (!local) job.remotehost = "depot.example";
        job.destdir = dir;
        job.status = status;
        job.lastruntime = lastrun;
        int32_t id = 0;
        QVERIFY(SaveBackupJob(dm, job, &id, false));
    }
    void AddRestore(const std::string& name, const std::string& db, bool local, int status,
                    TDateTime lastrun = 0) {
        SQLJOB_PARAM job;
        InitRestoreJob(job);
        job.jobname = name;
        job.databasename = db;
        job.localmachine = local;
        if (!local) job.remotehost = "10.1.2.3";
        job.status = status;
        job.lastruntime = lastrun;
        int32_t id = 0;
        QVERIFY(SaveRestoreJob(dm, job, &id, false));
    }
    void AddLog(const std::string& jobname, int jobtype, TDateTime when, const QByteArray& content,
                const QString& scratch) {
        QFile file(scratch);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QVERIFY(StoreRunLog(dm, jobname, jobtype, when, scratch.toStdString()));
    }
    int Count(const std::string& sql) {
        auto query = dm.OpenQuery(sql);
        return query ? query->RecordCount() : -1;
    }
};

QStringList RowTexts(QTreeWidget* list, int row) {
    QStringList texts;
    for (int i = 0; i < list->columnCount(); ++i) texts << list->topLevelItem(row)->text(i);
    return texts;
}

void ClickNode(QTreeWidget* tree, QTreeWidgetItem* node) {
    tree->setCurrentItem(node);
    emit tree->itemClicked(node, 0);
}

// Settings that keep the start-up dialogs away.
void QuietStart(const TempHome& home) {
    IniFile ini(home.File("agentsetting.ini").toStdString(), 0600);
    ini.WriteBool("setting", "showbeforedialog", false);
    ini.WriteString("sqlserver", "dbconn", "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False");
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void listsShowJobsFromStore();
    void deleteAsksAndRemovesTheJob();
    void runNowStartsAgentWithJobNameAsOneArgument();
    void logTreeListsNamesOncePerTypeNewestFirst();
    void deleteLogRemovesNodeOnly();
    void deleteAllRemovesOnlyLogFiles();
    void startUpCreatesDirectoriesAndAsksForWhatIsMissing();
    void menusOpenDialogsAndHelp();
    void selectedRowKeepsItsColours();
    void logTreeFollowsTheKeyboard();
    void keyboardShortcuts();
    void failedRunShowsItsErrorAndEndedAgentsRefresh();
    void columnsSortAndLayoutIsRemembered();
    void widthsKeptFromAnEmptyStartDoNotCutTexts();
    void startUpQuestionsComeBeforeTheWindowTakesKeys();
};

void MainWindowTest::initTestCase() {
    SetAgentProgramForTests(QString(QUENDEL_TEST_BIN_DIR) + "/../tests/manager_fake_agent");
    QVERIFY(QFile::exists(AgentProgram()));
}

void MainWindowTest::listsShowJobsFromStore() {
    TempHome home;
    Store store;
    store.AddBackup("Nightly", "Sales", 0, true, "/backups/sales", kStatusNewJob);
    store.AddBackup("Hourly diff", "Stock", 1, false, "/depot/stock", kStatusFailed, At(2026, 12, 1, 14, 5, 9));
    store.AddRestore("Sales back", "Sales", false, kStatusSucceeded, At(2026, 12, 2, 8, 30, 0));
    store.AddRestore("Fresh", "Stock", true, kStatusNewJob);

    Tfmain window(store.dm, false);
    auto* lvjob = Child<QTreeWidget>(&window, "lvjob");
    auto* lvrestore = Child<QTreeWidget>(&window, "lvrestore");
    QCOMPARE(window.windowTitle(), QString("Quendel 5.01"));
    // Wider and taller than designed, so that every column can be seen.
    QVERIFY(window.width() >= 621 && window.height() >= 463);
    auto* pcmain = Child<QTabWidget>(&window, "pcmain");
    QStringList tabs;
    for (int i = 0; i < pcmain->count(); ++i) tabs << pcmain->tabText(i);
    QCOMPARE(tabs.join('|'), QString("Backup|Restore|Restore Drills|Scheduled Task|Log"));

    QStringList backupHeaders;
    for (int i = 0; i < lvjob->columnCount(); ++i) backupHeaders << lvjob->headerItem()->text(i);
    QCOMPARE(backupHeaders, QStringList({"Job Name", "Database", "Level", "Server", "Destination Directory",
                                         "Last Run Time", "Job Status", "Message"}));
    // Columns are as wide as their texts need, never wider than designed.
    QVERIFY(lvjob->columnWidth(0) <= 200 && lvjob->columnWidth(4) <= 250);
    QStringList restoreHeaders;
    for (int i = 0; i < lvrestore->columnCount(); ++i) restoreHeaders << lvrestore->headerItem()->text(i);
    QCOMPARE(restoreHeaders,
             QStringList({"Job Name", "Database", "Server", "Last Run Time", "Job Status", "Message"}));
    QVERIFY(lvrestore->columnWidth(0) <= 150);

    QCOMPARE(lvjob->topLevelItemCount(), 2);
    QCOMPARE(RowTexts(lvjob, 0), QStringList({"Nightly", "Sales", "Full Backup", "Local/Network Shares",
                                               "/backups/sales", " ", "New Job", " "}));
    QStringList failed = RowTexts(lvjob, 1);
    QCOMPARE(failed[0], QString("Hourly diff"));
    QCOMPARE(failed[2], QString("Differential Backup"));
    QCOMPARE(failed[3], QString("depot.example"));
    QVERIFY2(failed[5].contains("14:05:09"), qPrintable(failed[5]));
    QCOMPARE(failed[5], QString("2026-12-01 14:05:09"));
    QCOMPARE(failed[6], QString("Failed"));
    QCOMPARE(failed[7], QString(""));  // the message of a run is never stored

    for (QTreeWidget* list : {lvjob, lvrestore}) {
        for (int column = 0; column + 1 < list->columnCount(); ++column) {
            const QString caption = list->headerItem()->text(column);
            QVERIFY2(list->columnWidth(column) > list->fontMetrics().horizontalAdvance(caption), qPrintable(caption));
            for (int row = 0; row < list->topLevelItemCount(); ++row) {
                const QString text = list->topLevelItem(row)->text(column);
                QVERIFY2(list->columnWidth(column) > list->fontMetrics().horizontalAdvance(text), qPrintable(text));
            }
        }
    }

    QCOMPARE(lvrestore->topLevelItemCount(), 2);
    QStringList restored = RowTexts(lvrestore, 0);
    QCOMPARE(restored[0], QString("Sales back"));
    QCOMPARE(restored[2], QString("10.1.2.3"));
    QVERIFY(restored[3].contains("08:30:00"));
    QCOMPARE(restored[4], QString("Succeeded"));
    QCOMPARE(restored[5], QString(" "));
    QCOMPARE(RowTexts(lvrestore, 1), QStringList({"Fresh", "Stock", "Local/Network Shares", " ", "New Job", " "}));

    // The records behind the rows are the loaded jobs.
    SelectRow(lvjob, 1);
    QCOMPARE(QString::fromStdString(window.SelectedBackupJob()->destdir), QString("/depot/stock"));

    // Refresh reads the store again.
    store.AddBackup("Weekly", "Sales", 0, true, "/w", kStatusNewJob);
    QCOMPARE(lvjob->topLevelItemCount(), 2);
    Child<QPushButton>(&window, "btnrefresh")->click();
    QCOMPARE(lvjob->topLevelItemCount(), 3);
    QCOMPARE(lvjob->topLevelItem(2)->text(0), QString("Weekly"));
    store.AddRestore("Another", "Sales", true, kStatusNewJob);
    Child<QPushButton>(&window, "btnrefreshrestorejob")->click();
    QCOMPARE(lvrestore->topLevelItemCount(), 3);
    QVERIFY(ui::ShownMessages().empty());
}

void MainWindowTest::deleteAsksAndRemovesTheJob() {
    TempHome home;
    Store store;
    store.AddBackup("Keep me", "Sales", 0, true, "/b", kStatusNewJob);
    store.AddBackup("Drop me", "Stock", 0, true, "/b", kStatusNewJob);
    store.AddRestore("Restore me", "Sales", true, kStatusNewJob);
    Tfmain window(store.dm, false);
    auto* lvjob = Child<QTreeWidget>(&window, "lvjob");

    // Without a selection nothing happens.
    Child<QPushButton>(&window, "btndeletejob")->click();
    QVERIFY(ui::ShownMessages().empty());

    SelectRow(lvjob, 1);
    ui::PushAnswer(ui::IdNo);
    Child<QPushButton>(&window, "btndeletejob")->click();
    QCOMPARE(ui::LastMessage(), QString("Do you really want to delete the job : Drop me ?"));
    QCOMPARE(lvjob->topLevelItemCount(), 2);
    QCOMPARE(store.Count("select id from jobres where jobname='Drop me'"), 1);

    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "btndeletejob")->click();
    QCOMPARE(lvjob->topLevelItemCount(), 1);
    QCOMPARE(lvjob->topLevelItem(0)->text(0), QString("Keep me"));
    QCOMPARE(store.Count("select id from jobres where jobname='Drop me'"), 0);
    QCOMPARE(store.Count("select id from jobres"), 2);

    auto* lvrestore = Child<QTreeWidget>(&window, "lvrestore");
    SelectRow(lvrestore, 0);
    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "btndeleterestorejob")->click();
    QCOMPARE(ui::LastMessage(), QString("Do you really want to delete the job : Restore me ?"));
    QCOMPARE(lvrestore->topLevelItemCount(), 0);
    QCOMPARE(store.Count("select id from jobres where jobtype=1"), 0);
}

void MainWindowTest::runNowStartsAgentWithJobNameAsOneArgument() {
    TempHome home;
    Store store;
    store.AddBackup("Nightly full", "Sales", 0, true, "/b", kStatusNewJob);
    store.AddRestore("Sales \"copy\"", "Sales", true, kStatusNewJob);
    Tfmain window(store.dm, false);

    ui::PushAnswer(ui::IdOk);
    Child<QPushButton>(&window, "btnrunnow")->click();
    QCOMPARE(ui::LastMessage(), QString("Please select a job to run!"));
    ui::PushAnswer(ui::IdOk);
    Child<QPushButton>(&window, "SpeedButton6")->click();
    QCOMPARE(ui::LastMessage(), QString("Please select a job to run!"));

    SelectRow(Child<QTreeWidget>(&window, "lvjob"), 0);
    ui::PushAnswer(ui::IdNo);
    Child<QPushButton>(&window, "btnrunnow")->click();
    QCOMPARE(ui::LastMessage(), QString("Do you really want to run this job now?"));

    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "btnrunnow")->click();
    QTRY_COMPARE(AgentCalls(home).size(), 1);
    QString cwd = "cwd=" + QDir(QString::fromStdString(ProgramDir())).absolutePath();
    QCOMPARE(AgentCalls(home)[0], QStringList({cwd, "backup", "Nightly full"}));

    SelectRow(Child<QTreeWidget>(&window, "lvrestore"), 0);
    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "SpeedButton6")->click();
    QTRY_COMPARE(AgentCalls(home).size(), 2);
    QCOMPARE(AgentCalls(home)[1], QStringList({cwd, "restore", "Sales \"copy\""}));

    // An agent that cannot be started is reported.
    SetAgentProgramForTests(home.File("no-such-agent"));
    ui::PushAnswer(ui::IdYes);
    ui::PushAnswer(ui::IdOk);
    Child<QPushButton>(&window, "SpeedButton6")->click();
    QVERIFY(ui::LastMessage().startsWith("Failed to start "));
    SetAgentProgramForTests(QString(QUENDEL_TEST_BIN_DIR) + "/../tests/manager_fake_agent");
}

void MainWindowTest::logTreeListsNamesOncePerTypeNewestFirst() {
    TempHome home;
    Store store;
    QString scratch = home.File("scratch.txt");
    store.AddLog("Nightly", 0, At(2026, 12, 1, 1, 0, 0), "first run\r\nline two\r\n", scratch);
    store.AddLog("Nightly", 0, At(2026, 12, 3, 1, 0, 0), "third run\r\n", scratch);
    store.AddLog("Nightly", 0, At(2026, 12, 2, 1, 0, 0), "second run\r\n", scratch);
    store.AddLog("Sales back", 1, At(2026, 12, 2, 9, 0, 0), "restored\r\n", scratch);
    Tfmain window(store.dm, false);
    auto* tvlog = Child<QTreeWidget>(&window, "tvlog");
    auto* mmlog = Child<QPlainTextEdit>(&window, "mmlog");

    QCOMPARE(tvlog->topLevelItemCount(), 1);
    QTreeWidgetItem* root = tvlog->topLevelItem(0);
    QCOMPARE(root->text(0), QString("All Logs"));
    QCOMPARE(root->childCount(), 3);
    QTreeWidgetItem* backup = root->child(0);
    QTreeWidgetItem* restore = root->child(1);
    QCOMPARE(backup->text(0), QString("Backup"));
    QCOMPARE(restore->text(0), QString("Restore"));
    QCOMPARE(root->child(2)->text(0), QString("Restore Drills"));
    QCOMPARE(backup->childCount(), 1);
    QCOMPARE(backup->child(0)->text(0), QString("Nightly"));
    QCOMPARE(restore->childCount(), 1);
    QCOMPARE(restore->child(0)->text(0), QString("Sales back"));

    // Clicking the root or a group does nothing.
    ClickNode(tvlog, root);
    ClickNode(tvlog, backup);
    QCOMPARE(backup->child(0)->childCount(), 0);

    QTreeWidgetItem* nightly = backup->child(0);
    ClickNode(tvlog, nightly);
    QCOMPARE(nightly->childCount(), 3);
    QCOMPARE(nightly->child(0)->text(0), QString("2026-12-03 01:00:00"));
    QCOMPARE(nightly->child(1)->text(0), DisplayDateTime(At(2026, 12, 2, 1, 0, 0)));
    QCOMPARE(nightly->child(2)->text(0), DisplayDateTime(At(2026, 12, 1, 1, 0, 0)));
    // A second click does not query again.
    ClickNode(tvlog, nightly);
    QCOMPARE(nightly->childCount(), 3);

    ClickNode(tvlog, nightly->child(2));
    QCOMPARE(mmlog->toPlainText(), QString("first run\nline two\n"));
    QVERIFY(mmlog->isReadOnly());

    // Expanding and collapsing a job node switches its picture.
    nightly->setExpanded(true);
    nightly->setExpanded(false);

    // Refresh rebuilds from scratch: the entries are gone until clicked again.
    store.AddLog("Weekly", 0, At(2026, 12, 4, 1, 0, 0), "w\r\n", scratch);
    Child<QPushButton>(&window, "btnrefreshlog")->click();
    backup = tvlog->topLevelItem(0)->child(0);
    QCOMPARE(backup->childCount(), 2);
    QCOMPARE(backup->child(0)->childCount(), 0);
    // The tree's pop-up menu has the same Refresh.
    auto* popupRefresh = tvlog->findChild<QAction*>("pmrefresh");
    QVERIFY(popupRefresh);
    popupRefresh->trigger();
    QCOMPARE(tvlog->topLevelItem(0)->child(0)->childCount(), 2);
    QVERIFY(ui::ShownMessages().empty());
}

void MainWindowTest::deleteLogRemovesNodeOnly() {
    TempHome home;
    Store store;
    QString scratch = home.File("scratch.txt");
    store.AddLog("Nightly", 0, At(2026, 12, 1, 1, 0, 0), "one\r\n", scratch);
    store.AddLog("Nightly", 0, At(2026, 12, 2, 1, 0, 0), "two\r\n", scratch);
    Tfmain window(store.dm, false);
    auto* tvlog = Child<QTreeWidget>(&window, "tvlog");
    auto* mmlog = Child<QPlainTextEdit>(&window, "mmlog");
    QTreeWidgetItem* nightly = tvlog->topLevelItem(0)->child(0)->child(0);
    ClickNode(tvlog, nightly);
    ClickNode(tvlog, nightly->child(0));
    QCOMPARE(mmlog->toPlainText(), QString("two\n"));

    // The root cannot be deleted.
    tvlog->setCurrentItem(tvlog->topLevelItem(0));
    Child<QPushButton>(&window, "btndeletelog")->click();
    QVERIFY(ui::ShownMessages().empty());

    QString text = nightly->child(0)->text(0);
    tvlog->setCurrentItem(nightly->child(0));
    ui::PushAnswer(ui::IdNo);
    Child<QPushButton>(&window, "btndeletelog")->click();
    QCOMPARE(ui::LastMessage(), "Do you really want to delete the log : " + text + " ?");
    QCOMPARE(nightly->childCount(), 2);

    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "btndeletelog")->click();
    QCOMPARE(nightly->childCount(), 1);
    QCOMPARE(store.Count("select id from logs"), 2);  // the stored logs stay
    Child<QPushButton>(&window, "btnrefreshlog")->click();
    nightly = tvlog->topLevelItem(0)->child(0)->child(0);
    ClickNode(tvlog, nightly);
    QCOMPARE(nightly->childCount(), 2);
}

void MainWindowTest::deleteAllRemovesOnlyLogFiles() {
    TempHome home;
    Store store;
    Tfmain window(store.dm, false);
    QDir log(home.File("Log"));
    QVERIFY(log.exists());
    QVERIFY(QDir(home.File("Job")).exists());
    for (QString name : {"Nightly_2026.12.01_01.00.00.log", "b.log", "upper.LOG", "notes.txt", "log"}) {
        QFile file(log.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    QVERIFY(log.mkdir("kept.log"));
    store.AddLog("Nightly", 0, At(2026, 12, 1, 1, 0, 0), "one\r\n", home.File("scratch.txt"));

    ui::PushAnswer(ui::IdNo);
    Child<QPushButton>(&window, "SpeedButton3")->click();
    QCOMPARE(ui::LastMessage(), QString("Do you really want to clear all logs ?"));
    QCOMPARE(log.entryList(QDir::Files).size(), 5);

    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "SpeedButton3")->click();
    QCOMPARE(log.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList({"kept.log", "log", "notes.txt", "upper.LOG"}));
    // The tree was filled again and shows the stored log, which stays.
    auto* tvlog = Child<QTreeWidget>(&window, "tvlog");
    QCOMPARE(tvlog->topLevelItem(0)->child(0)->childCount(), 1);
    QCOMPARE(store.Count("select id from logs"), 1);

    // A missing directory deletes nothing and leaves the tree.
    QVERIFY(log.removeRecursively());
    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "SpeedButton3")->click();
    QCOMPARE(tvlog->topLevelItemCount(), 1);
    int deleted = -1;
    QVERIFY(!DeleteRunLogFiles(log.path().toStdString(), &deleted));
    QCOMPARE(deleted, 0);
}

namespace {

// Closes the first-use dialog, then the connection dialog, noting their classes.
void CloseStartQuestions(QStringList* seen) {
    OnNextModal([seen](QWidget* modal) {
        *seen << modal->metaObject()->className();
        OnNextModal([seen](QWidget* second) {
            *seen << second->metaObject()->className();
            Child<QPushButton>(second, "btnCancel")->click();
        });
        Child<QPushButton>(modal, "btnclose")->click();
    });
}

}  // namespace

void MainWindowTest::startUpCreatesDirectoriesAndAsksForWhatIsMissing() {
    TempHome home;
    Store store;
    QStringList seen;
    // First the first-use dialog, then (no connection stored) the connection dialog.
    CloseStartQuestions(&seen);
    {
        Tfmain window(store.dm, true);
        QVERIFY(QDir(home.File("Log")).exists());
        QVERIFY(QDir(home.File("Job")).exists());
        window.show();
        QTRY_COMPARE(seen.size(), 2);
    }
    QCOMPARE(seen, QStringList({"quendel::manager::Tfbeforeusing", "quendel::manager::Tfsqlconn"}));
    QCOMPARE(SettingValue("setting", "showbeforedialog"), QString("1"));

    // Switched off and with a connection: nothing comes once the start-up checks have run.
    QuietStart(home);
    seen.clear();
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            seen << modal->metaObject()->className();
            modal->close();
        }
    });
    watcher.start(10);
    Tfmain window(store.dm, false);
    window.show();
    auto* checks = window.findChild<QTimer*>("configuretimer");
    QVERIFY(checks && checks->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!checks->isActive(), 10000);
    QCoreApplication::processEvents();
    QVERIFY(seen.isEmpty());
}

// The program asks its start-up questions before the window is shown: keys typed into the window
// afterwards stay there, no dialog comes up over them.
void MainWindowTest::startUpQuestionsComeBeforeTheWindowTakesKeys() {
    TempHome home;
    Store store;
    store.AddBackup("First", "Sales", 0, true, "/b", kStatusSucceeded, At(2026, 12, 1, 1, 0, 0));
    store.AddBackup("Second", "Sales", 0, true, "/b", kStatusSucceeded, At(2026, 12, 1, 2, 0, 0));
    QStringList seen;
    CloseStartQuestions(&seen);
    Tfmain window(store.dm, false);
    window.RunStartChecks();
    QCOMPARE(seen, QStringList({"quendel::manager::Tfbeforeusing", "quendel::manager::Tfsqlconn"}));
    QVERIFY(!window.isVisible());

    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* checks = window.findChild<QTimer*>("configuretimer");
    QVERIFY(!checks->isActive());
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            seen << modal->metaObject()->className();
            modal->close();
        }
    });
    watcher.start(10);
    auto* lvjob = Child<QTreeWidget>(&window, "lvjob");
    lvjob->setFocus();
    SelectRow(lvjob, 0);
    QTest::qWait(checks->interval() * 2);
    QTest::keyClick(lvjob, Qt::Key_Down);
    QCOMPARE(QString::fromStdString(window.SelectedBackupJob()->jobname), QString("Second"));
    QCOMPARE(seen.size(), 2);
}

void MainWindowTest::menusOpenDialogsAndHelp() {
    TempHome home;
    QuietStart(home);
    Store store;
    Tfmain window(store.dm, false);
    QList<QUrl> opened;
    SetUrlOpenerForTests([&](const QUrl& url) { opened << url; });
    window.findChild<QAction*>("mnucontent")->trigger();
    window.findChild<QAction*>("mnuhome")->trigger();
    window.findChild<QAction*>("mnuonlinehelp")->trigger();
    SetUrlOpenerForTests(nullptr);
    QCOMPARE(opened.size(), 3);
    for (const QUrl& url : opened) {
        QVERIFY(url.isLocalFile());
        QVERIFY2(QFile::exists(QString(QUENDEL_TEST_SOURCE_DIR "/help/") + url.fileName()),
                 qPrintable(url.toString()));
    }

    QStringList seen;
    auto closeNext = [&](const char* button) {
        OnNextModal([&seen, button](QWidget* modal) {
            seen << modal->metaObject()->className();
            Child<QPushButton>(modal, button)->click();
        });
    };
    closeNext("btnclose");
    window.findChild<QAction*>("mnubeforeusing")->trigger();  // shown although switched off
    closeNext("btnCancel");
    window.findChild<QAction*>("mnuconnection")->trigger();
    closeNext("btnCancel");
    window.findChild<QAction*>("mnuoptions")->trigger();
    QCOMPARE(seen, QStringList({"quendel::manager::Tfbeforeusing", "quendel::manager::Tfsqlconn",
                                "quendel::manager::Tfoption"}));
    ui::PushAnswer(ui::IdOk);
    window.findChild<QAction*>("mnuabout")->trigger();
    QVERIFY(ui::LastMessage().contains("Quendel"));
}

namespace {

// The share of the row's pixels (inside the list's viewport) that have the colour.
double ShareOfColour(QTreeWidget* list, QTreeWidgetItem* item, const QColor& colour) {
    const QImage image = list->viewport()->grab().toImage();
    const QRect row = list->visualItemRect(item).intersected(image.rect());
    // Close to the colour: styles shade the selection a little.
    auto near = [&colour](const QColor& c) {
        return std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                   std::abs(c.blue() - colour.blue()) < 60;
    };
    int same = 0;
    for (int y = row.top(); y <= row.bottom(); ++y) {
        for (int x = row.left(); x <= row.right(); ++x) same += near(QColor(image.pixel(x, y))) ? 1 : 0;
    }
    return row.isEmpty() ? 0.0 : double(same) / double(row.width() * row.height());
}

}  // namespace

void MainWindowTest::selectedRowKeepsItsColours() {
    TempHome home;
    QuietStart(home);
    Store store;
    store.AddBackup("Nightly", "Sales", 0, true, "/b", kStatusNewJob);
    store.AddBackup("Weekly", "Stock", 0, true, "/b", kStatusNewJob);
    Tfmain window(store.dm, false);
    ShowActive(&window);
    auto* lvjob = Child<QTreeWidget>(&window, "lvjob");
    lvjob->setFocus();
    QTest::keyClick(lvjob, Qt::Key_Down);
    QTest::keyClick(lvjob, Qt::Key_Down);
    QVERIFY(window.SelectedBackupJob());
    QCOMPARE(QString::fromStdString(window.SelectedBackupJob()->jobname), QString("Weekly"));
    QTreeWidgetItem* row = lvjob->topLevelItem(1);
    const QColor highlight = lvjob->palette().color(QPalette::Active, QPalette::Highlight);
    QVERIFY2(highlight != lvjob->palette().color(QPalette::Active, QPalette::Base), "the style has a selection colour");
    // Most of the selected row is the selection colour, with the focus...
    QVERIFY2(ShareOfColour(lvjob, row, highlight) > 0.5, qPrintable(QString::number(ShareOfColour(lvjob, row, highlight))));
    QVERIFY(ShareOfColour(lvjob, lvjob->topLevelItem(0), highlight) < 0.1);
    // ...and without it.
    QTest::keyClick(lvjob, Qt::Key_Tab);
    QVERIFY(!lvjob->hasFocus());
    QVERIFY(ShareOfColour(lvjob, row, highlight) > 0.5);
}

void MainWindowTest::logTreeFollowsTheKeyboard() {
    TempHome home;
    QuietStart(home);
    Store store;
    QString scratch = home.File("scratch.txt");
    store.AddLog("Nightly", 0, At(2026, 12, 1, 1, 0, 0), "older\nJob Status : *****Failed!!!\n", scratch);
    store.AddLog("Nightly", 0, At(2026, 12, 2, 1, 0, 0), "newer\nJob Status : [Succeeded]\n", scratch);
    Tfmain window(store.dm, false);
    ShowActive(&window);
    Child<QTabWidget>(&window, "pcmain")->setCurrentWidget(Child<QWidget>(&window, "tslog"));
    auto* tvlog = Child<QTreeWidget>(&window, "tvlog");
    auto* mmlog = Child<QPlainTextEdit>(&window, "mmlog");
    QTreeWidgetItem* nightly = tvlog->topLevelItem(0)->child(0)->child(0);
    // A job node shows that it can be opened before anything was read.
    QCOMPARE(nightly->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    QCOMPARE(nightly->childCount(), 0);

    tvlog->setFocus();
    tvlog->setCurrentItem(tvlog->topLevelItem(0));
    QTest::keyClick(tvlog, Qt::Key_Down);   // "Backup"
    QTest::keyClick(tvlog, Qt::Key_Right);  // opened
    QTest::keyClick(tvlog, Qt::Key_Down);   // "Nightly": its entries are read
    QCOMPARE(tvlog->currentItem(), nightly);
    QCOMPARE(nightly->childCount(), 2);
    QTest::keyClick(tvlog, Qt::Key_Right);
    QVERIFY(nightly->isExpanded());
    QTest::keyClick(tvlog, Qt::Key_Down);
    QCOMPARE(mmlog->toPlainText(), QString("newer\nJob Status : [Succeeded]\n"));
    QTest::keyClick(tvlog, Qt::Key_Down);
    QCOMPARE(mmlog->toPlainText(), QString("older\nJob Status : *****Failed!!!\n"));
    QTest::keyClick(tvlog, Qt::Key_Up);
    QCOMPARE(mmlog->toPlainText(), QString("newer\nJob Status : [Succeeded]\n"));
    // Each entry has the picture of its outcome.
    QVERIFY(nightly->child(0)->icon(0).cacheKey() != nightly->child(1)->icon(0).cacheKey());

    // Expanding a job node with the keyboard reads its entries too.
    Child<QPushButton>(&window, "btnrefreshlog")->click();
    nightly = tvlog->topLevelItem(0)->child(0)->child(0);
    tvlog->setCurrentItem(tvlog->topLevelItem(0)->child(0));
    QTest::keyClick(tvlog, Qt::Key_Asterisk);  // expands everything below "Backup"
    QCOMPARE(nightly->childCount(), 2);
    QVERIFY(ui::ShownMessages().empty());
}

void MainWindowTest::keyboardShortcuts() {
    TempHome home;
    QuietStart(home);
    Store store;
    store.AddBackup("Nightly", "Sales", 0, true, "/b", kStatusNewJob);
    store.AddRestore("Sales back", "Sales", true, kStatusNewJob);
    Tfmain window(store.dm, false);
    ShowActive(&window);
    auto* pcmain = Child<QTabWidget>(&window, "pcmain");
    pcmain->setCurrentIndex(1);
    auto* lvrestore = Child<QTreeWidget>(&window, "lvrestore");
    lvrestore->setFocus();
    QTest::keyClick(lvrestore, Qt::Key_Home);
    QVERIFY(window.SelectedRestoreJob());

    // The dialog each key opens, closed again with Cancel.
    QStringList opened;
    auto cancelNext = [&] {
        // The main window is the active one again once the last dialog has gone.
        QApplication::setActiveWindow(&window);
        QTRY_VERIFY(window.isActiveWindow());
        lvrestore->setFocus();
        OnNextModal([&opened](QWidget* modal) {
            opened << modal->objectName();
            Child<QPushButton>(modal, "btnCancel")->click();
        });
    };
    cancelNext();
    QTest::keyClick(lvrestore, Qt::Key_F2);
    QTRY_COMPARE(opened, QStringList({"fsqlrestore"}));
    cancelNext();
    QTest::keyClick(lvrestore, Qt::Key_Return);  // Enter on a row edits it too
    QTRY_COMPARE(opened.size(), 2);
    cancelNext();
    QTest::keyClick(lvrestore, Qt::Key_N, Qt::ControlModifier);
    QTRY_COMPARE(opened.size(), 3);
    cancelNext();
    QTest::keyClick(&window, Qt::Key_E, Qt::AltModifier);  // the "&Edit" of the page in front
    QTRY_COMPARE(opened, QStringList({"fsqlrestore", "fsqlrestore", "fsqlrestore", "fsqlrestore"}));

    QApplication::setActiveWindow(&window);
    QTRY_VERIFY(window.isActiveWindow());
    // Alt+U is "Run Now" on the page in front.
    ui::PushAnswer(ui::IdNo);
    QTest::keyClick(lvrestore, Qt::Key_U, Qt::AltModifier);
    // A mnemonic presses its button the way a click does, shortly after the key.
    QTRY_COMPARE(ui::LastMessage(), QString("Do you really want to run this job now?"));

    // Delete, then Enter on the question: the job stays.
    ui::PushAnswer(ui::IdDefault);
    QTest::keyClick(lvrestore, Qt::Key_Delete);
    QCOMPARE(ui::LastMessage(), QString("Do you really want to delete the job : Sales back ?"));
    QCOMPARE(lvrestore->topLevelItemCount(), 1);

    store.AddRestore("Another", "Stock", true, kStatusNewJob);
    QTest::keyClick(lvrestore, Qt::Key_F5);
    QCOMPARE(lvrestore->topLevelItemCount(), 2);
    // The selected job stays selected through the refresh.
    QCOMPARE(QString::fromStdString(window.SelectedRestoreJob()->jobname), QString("Sales back"));

    QList<QUrl> urls;
    SetUrlOpenerForTests([&](const QUrl& url) { urls << url; });
    QTest::keyClick(lvrestore, Qt::Key_F1);
    SetUrlOpenerForTests(nullptr);
    QCOMPARE(urls.size(), 1);
    QCOMPARE(urls[0].fileName(), QString("index.html"));

}

void MainWindowTest::failedRunShowsItsErrorAndEndedAgentsRefresh() {
    TempHome home;
    QuietStart(home);
    Store store;
    store.AddBackup("Nightly", "Sales", 0, true, "/b", kStatusFailed, At(2026, 12, 1, 1, 0, 0));
    store.AddBackup("Weekly", "Sales", 0, true, "/b", kStatusSucceeded, At(2026, 12, 1, 2, 0, 0));
    store.AddLog("Nightly", 0, At(2026, 12, 1, 1, 0, 0),
                 "++++++++++ Preparing ... ... \nJob : Nightly\nFailed to create /b/x.bk: No space left on device\n\n"
                 "Job Status : *****Failed!!!\n++++++++++ Job End\n",
                 home.File("scratch.txt"));
    // A restore's failure: SQL Server's two lines, then the totals and the clean-ups after it.
    store.AddRestore("Back", "Sales", true, kStatusFailed, At(2026, 12, 1, 3, 0, 0));
    store.AddLog("Back", 1, At(2026, 12, 1, 3, 0, 0),
                 "++++++++++ Preparing ... ... \nJob : Back\nJob Type :Restore\n"
                 "Restoring /b/Sales_[full].bk\n"
                 "Msg 3154: The backup set holds a backup of a database other than 'Sales'.\n"
                 "RESTORE DATABASE is terminating abnormally.\ntotal bytes  =0\n"
                 "total inbytes  =4096\nBegin to clean job record older than 60 days ... ...!\n"
                 "Finish cleanning job records!\nJob Status : *****Failed!!!\n++++++++++ Job End\n",
                 home.File("scratch.txt"));
    Tfmain window(store.dm, false);
    auto* lvjob = Child<QTreeWidget>(&window, "lvjob");
    QCOMPARE(lvjob->topLevelItem(0)->text(7), QString("Failed to create /b/x.bk: No space left on device"));
    // The first line that says why, the whole reason when pointed at.
    auto* lvrestore = Child<QTreeWidget>(&window, "lvrestore");
    QCOMPARE(lvrestore->topLevelItem(0)->text(5),
             QString("Msg 3154: The backup set holds a backup of a database other than 'Sales'."));
    QCOMPARE(lvrestore->topLevelItem(0)->toolTip(5),
             QString("Msg 3154: The backup set holds a backup of a database other than 'Sales'.\n"
                     "RESTORE DATABASE is terminating abnormally."));
    QCOMPARE(lvjob->topLevelItem(1)->text(7), QString(" "));
    // Failed and succeeded runs have pictures of their own; a new job has none.
    QVERIFY(!lvjob->topLevelItem(0)->icon(6).isNull());
    QVERIFY(!lvjob->topLevelItem(1)->icon(6).isNull());
    QVERIFY(lvjob->topLevelItem(0)->icon(6).cacheKey() != lvjob->topLevelItem(1)->icon(6).cacheKey());

    // A run started here: once its agent has ended, the lists show what it stored.
    store.AddBackup("Added meanwhile", "Sales", 0, true, "/b", kStatusNewJob);
    SelectRow(lvjob, 1);
    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "btnrunnow")->click();
    QTRY_COMPARE(AgentCalls(home).size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(lvjob->topLevelItemCount(), 3, 10000);
    QCOMPARE(QString::fromStdString(window.SelectedBackupJob()->jobname), QString("Weekly"));
}

void MainWindowTest::columnsSortAndLayoutIsRemembered() {
    TempHome home;
    QuietStart(home);
    Store store;
    store.AddBackup("b-job", "Sales", 0, true, "/b", kStatusSucceeded, At(2026, 12, 3, 1, 0, 0));
    store.AddBackup("a-job", "Stock", 0, true, "/b", kStatusSucceeded, At(2026, 12, 1, 1, 0, 0));
    store.AddBackup("C-job", "Sales", 0, true, "/b", kStatusSucceeded, At(2026, 12, 2, 1, 0, 0));
    QRect geometry;
    {
        Tfmain window(store.dm, false);
        ShowActive(&window);
        auto* lvjob = Child<QTreeWidget>(&window, "lvjob");
        QHeaderView* header = lvjob->header();
        auto names = [lvjob] {
            QStringList list;
            for (int i = 0; i < lvjob->topLevelItemCount(); ++i) list << lvjob->topLevelItem(i)->text(0);
            return list;
        };
        QCOMPARE(names(), QStringList({"b-job", "a-job", "C-job"}));  // as stored
        auto clickHeading = [header](int column) {
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                              QPoint(header->sectionViewportPosition(column) + 10, header->height() / 2));
        };
        clickHeading(0);
        QCOMPARE(names(), QStringList({"a-job", "b-job", "C-job"}));  // letter case ignored
        clickHeading(0);
        QCOMPARE(names(), QStringList({"C-job", "b-job", "a-job"}));
        clickHeading(5);  // by the run time, not by its text
        QCOMPARE(names(), QStringList({"a-job", "C-job", "b-job"}));

        header->resizeSection(1, 211);
        window.resize(700, 500);
        window.move(40, 30);
        geometry = window.geometry();
        window.close();
    }
    Tfmain again(store.dm, false);
    QCOMPARE(Child<QTreeWidget>(&again, "lvjob")->header()->sectionSize(1), 211);
    QCOMPARE(again.size(), geometry.size());
}

// The first start with empty lists keeps narrow widths; the next start with jobs, and a refresh
// with longer texts, widen the columns that would cut a text (a width the user chose stays).
void MainWindowTest::widthsKeptFromAnEmptyStartDoNotCutTexts() {
    TempHome home;
    QuietStart(home);
    Store store;
    {
        Tfmain window(store.dm, false);
        ShowActive(&window);
        window.close();
    }
    store.AddBackup("sales_Backup_nightly", "SalesWarehouse", 0, true, "/b", kStatusSucceeded,
                    At(2026, 12, 3, 1, 0, 0));
    Tfmain again(store.dm, false);
    ShowActive(&again);
    auto* lvjob = Child<QTreeWidget>(&again, "lvjob");
    auto fits = [lvjob](int row, int column) {
        QTreeWidgetItem* item = lvjob->topLevelItem(row);
        const int icon = item->icon(column).isNull() ? 0 : 16;
        return lvjob->columnWidth(column) >=
               lvjob->fontMetrics().horizontalAdvance(item->text(column)) + icon;
    };
    for (int column : {0, 1, 5, 6}) QVERIFY2(fits(0, column), qPrintable(QString::number(column)));
    store.AddBackup("sales_Backup_nightly_2nd", "Sales", 0, true, "/b", kStatusFailed,
                    At(2026, 12, 4, 1, 0, 0));
    lvjob->setFocus();
    QTest::keyClick(lvjob, Qt::Key_F5);
    QCOMPARE(lvjob->topLevelItemCount(), 2);
    QVERIFY(fits(1, 0));
}

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
