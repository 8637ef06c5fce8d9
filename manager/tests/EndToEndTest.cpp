// The whole user path: a backup job made in the editor and run by the agent, then a restore job
// made from that run and run by the agent, restoring the database under a new name elsewhere; and
// a backup job scheduled through the wizard, started by taskrun, shown as run on the task tab.
#include <fcntl.h>
#include <unistd.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "GuiTestSupport.h"
#include "core/IniFile.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"
#include "manager/AgentLauncher.h"
#include "manager/Tfmain.h"
#include "manager/schedule/ScheduleJob.h"
#include "sqlclient/SqlClient.h"
#include "testsupport/StandinProcess.h"
#include "standins/tasksched/TaskStore.h"
#include "ui/MessageBox.h"

using namespace quendel;
using namespace quendel::manager;
using namespace quendel::manager::test;

namespace {

void Choose(QComboBox* box, const QString& text) {
    int index = box->findText(text);
    box->setCurrentIndex(index);
    emit box->activated(index);
}

int JobStatus(Tdm& dm, const std::string& name) {
    auto query = dm.OpenQuery("select status from jobres where jobname='" + name + "'");
    return query && !query->Eof() ? query->AsInt("status") : -100;
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void backupThenRestoreUnderNewName();
    void scheduledDailyBackupRunsTheAgent();
    void storeTouchedWhileTheAgentRunsKeepsTheManagersEdits();
    void drillRunFromTheManagerShowsItsVerdict();

private:
    // Makes the backup job "Sales_Backup" of database Sales to <home>/sets in the job editor.
    void NewBackupJob(Tfmain& window);

    QString agent_;
    std::unique_ptr<TempHome> home_;
    std::unique_ptr<quendel::test::StandinProcess> server_;
};

// A fresh data directory and a real SQL Server stand-in holding database Sales with three rows,
// and the manager's "Run Now" and "Schedule" pointed at this build's agent.
void EndToEndTest::init() {
    agent_ = QString(QUENDEL_TEST_BIN_DIR) + "/Agent";
    if (!QFile::exists(agent_)) QSKIP("the agent is not built");
    home_ = std::make_unique<TempHome>();
    qputenv("QUENDEL_PIPE_DIR", home_->File("pipe").toLocal8Bit());
    server_ = std::make_unique<quendel::test::StandinProcess>();
    QVERIFY2(server_->Start(QUENDEL_TEST_BIN_DIR, home_->Path().toStdString()),
             server_->error().c_str());
    sql::SqlConnection conn;
    Status opened = conn.Open(server_->LocalConnection(), 10000);
    QVERIFY2(opened.ok(), opened.message().c_str());
    QVERIFY(conn.Execute("create database [Sales]").ok);
    sql::SqlConnection sales;
    opened = sales.Open(server_->LocalConnection("Sales"), 10000);
    QVERIFY2(opened.ok(), opened.message().c_str());
    QVERIFY(sales.Execute("create table t(id integer primary key, name text)").ok);
    QVERIFY(sales.Execute("insert into t values (1, 'one'), (2, 'two'), (3, 'three')").ok);
    sales.Close();
    {
        IniFile ini(home_->File("agentsetting.ini").toStdString(), 0600);
        ini.WriteString("sqlserver", "dbconn", server_->LocalConnection());
        ini.WriteInteger("sqlserver", "edition", 3);
        ini.WriteBool("setting", "showbeforedialog", false);
    }
    QDir().mkpath(home_->File("sets"));
    QDir().mkpath(home_->File("restored"));
    SetAgentProgramForTests(agent_);
}

void EndToEndTest::cleanup() {
    SetAgentProgramForTests(QString());
    SetTaskplanLibraryForTests(std::string());
    if (server_) server_->Stop();
    server_.reset();
    home_.reset();
    for (const char* name : {"QUENDEL_PIPE_DIR", "QUENDEL_TASKS_DIR", "QUENDEL_TASKS_NOW"})
        qunsetenv(name);
}

void EndToEndTest::NewBackupJob(Tfmain& window) {
    QString sets = home_->File("sets");
    OnNextModal([sets](QWidget* editor) {
        Choose(Child<QComboBox>(editor, "cmbdbsource"), "Sales");
        Child<QRadioButton>(editor, "rblocal")->click();
        Child<QLineEdit>(editor, "edtlocaldir")->setText(sets);
        Child<QPushButton>(editor, "btnOK")->click();
    });
    Child<QPushButton>(&window, "btnsqlbackup")->click();
}

void EndToEndTest::backupThenRestoreUnderNewName() {
    Tdm dm;
    dm.SetErrorSink([](const std::string& text) { ui::ShowMessage(QString::fromStdString(text)); });
    dm.DataModuleCreate();
    Tfmain window(dm, false);

    NewBackupJob(window);
    auto* lvjob = Child<QTreeWidget>(&window, "lvjob");
    QCOMPARE(lvjob->topLevelItemCount(), 1);
    SelectRow(lvjob, 0);
    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "btnrunnow")->click();
    QTRY_COMPARE_WITH_TIMEOUT(JobStatus(dm, "Sales_Backup"), int(kStatusSucceeded), 60000);

    QString dataFile = home_->File("restored/SalesCopy.mdf");
    QString logFile = home_->File("restored/SalesCopy_log.ldf");
    QStringList problems;
    OnNextModal([&](QWidget* editor) {
        Choose(Child<QComboBox>(editor, "cmbdbsource"), "Sales");
        Child<QRadioButton>(editor, "rblocal")->click();
        Child<QCheckBox>(editor, "ckbautoselect")->click();
        RestoreUnderNewName(editor, "SalesCopy", dataFile, logFile, &problems);
        Child<QPushButton>(editor, "btnOK")->click();
    });
    Child<QPushButton>(&window, "SpeedButton5")->click();
    QCOMPARE(problems, QStringList());
    auto* lvrestore = Child<QTreeWidget>(&window, "lvrestore");
    QCOMPARE(lvrestore->topLevelItemCount(), 1);
    SelectRow(lvrestore, 0);
    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "SpeedButton6")->click();
    QTRY_COMPARE_WITH_TIMEOUT(JobStatus(dm, "Sales_Restore"), int(kStatusSucceeded), 60000);

    sql::SqlConnection copy;
    Status opened = copy.Open(server_->LocalConnection("SalesCopy"), 10000);
    QVERIFY2(opened.ok(), opened.message().c_str());
    sql::SqlResult rows = copy.Execute("select name from t order by id");
    QVERIFY2(rows.ok, rows.errorText.c_str());
    QCOMPARE(int(rows.rows.size()), 3);
    QCOMPARE(rows.Text(2, "name"), std::string("three"));
    QVERIFY(QFile::exists(dataFile));
    QVERIFY(QFile::exists(logFile));
}

// A drill job made in its editor and run with "Run Now" by the real agent: the list shows the pass
// and the measured restore time; pointed at a SQL Server that cannot be reached (its password
// kept sealed by the editor, opened by the agent), the next drill is skipped and shown so.
void EndToEndTest::drillRunFromTheManagerShowsItsVerdict() {
    Tdm dm;
    dm.SetErrorSink([](const std::string& text) { ui::ShowMessage(QString::fromStdString(text)); });
    dm.DataModuleCreate();
    Tfmain window(dm, false);
    NewBackupJob(window);
    SelectRow(Child<QTreeWidget>(&window, "lvjob"), 0);
    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "btnrunnow")->click();
    QTRY_COMPARE_WITH_TIMEOUT(JobStatus(dm, "Sales_Backup"), int(kStatusSucceeded), 60000);

    const QString scratch = home_->File("drills");
    OnNextModal([scratch](QWidget* editor) {
        Child<QLineEdit>(editor, "edtjobname")->setText("Sales drill");
        Choose(Child<QComboBox>(editor, "cmbbackupjob"), "Sales_Backup");
        Child<QLineEdit>(editor, "edtscratch")->setText(scratch);
        Child<QPushButton>(editor, "btnOK")->click();
    });
    // The scratch directory is made when asked.
    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "btnnewdrill")->click();
    QVERIFY(QFileInfo(scratch).isDir());
    auto* lvdrill = Child<QTreeWidget>(&window, "lvdrill");
    QCOMPARE(lvdrill->topLevelItemCount(), 1);
    SelectRow(lvdrill, 0);
    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "btnrundrill")->click();
    QTRY_COMPARE_WITH_TIMEOUT(JobStatus(dm, "Sales drill"), int(kStatusSucceeded), 60000);
    // The window fills its lists again once the agent it started has ended.
    QTRY_COMPARE_WITH_TIMEOUT(lvdrill->topLevelItem(0)->text(4), QString("PASS"), 10000);
    QVERIFY2(lvdrill->topLevelItem(0)->text(5).endsWith(" s"), qPrintable(lvdrill->topLevelItem(0)->text(5)));
    QVERIFY(lvdrill->topLevelItem(0)->toolTip(4).contains("Sets: "));

    SelectRow(lvdrill, 0);
    OnNextModal([](QWidget* editor) {
        Child<QRadioButton>(editor, "rbotherinstance")->click();
        Child<QLineEdit>(editor, "edtinstance")->setText("Data Source=127.0.0.1,1;User ID=sa");
        Child<QLineEdit>(editor, "edtinstancepassword")->setText("Drill-pw-7");
        Child<QPushButton>(editor, "btnOK")->click();
    });
    Child<QPushButton>(&window, "btneditdrill")->click();
    // The password is nowhere in the store's files in the clear.
    for (const QString& name : QDir(home_->Path()).entryList({"coredata.dl_*"}, QDir::Files)) {
        QFile file(home_->File(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains("Drill-pw-7"), qPrintable(name));
    }
    SelectRow(lvdrill, 0);
    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "btnrundrill")->click();
    QTRY_COMPARE_WITH_TIMEOUT(JobStatus(dm, "Sales drill"), int(kStatusSkipped), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(lvdrill->topLevelItem(0)->text(4), QString("SKIPPED: instance unreachable"), 10000);
    QCOMPARE(lvdrill->topLevelItem(0)->foreground(4).color(), QColor(0x9c, 0x6a, 0x00));
}

// Code in the manager that opens and closes "coredata.dl_" through a plain descriptor (as the
// folder picker does when it lists the data directory) while the agent runs a job to its end:
// an edit the manager saves afterwards is in the file, as another process reads it.
void EndToEndTest::storeTouchedWhileTheAgentRunsKeepsTheManagersEdits() {
    Tdm dm;
    dm.SetErrorSink([](const std::string& text) { ui::ShowMessage(QString::fromStdString(text)); });
    dm.DataModuleCreate();
    Tfmain window(dm, false);
    NewBackupJob(window);
    qint64 pid = 0;
    QVERIFY(StartAgent("backup", "Sales_Backup", &pid));
    const QByteArray store = home_->File("coredata.dl_").toLocal8Bit();
    int touches = 0;
    QElapsedTimer waited;
    waited.start();
    while (AgentRunning(pid) && waited.elapsed() < 120000) {
        const int fd = ::open(store.constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        ::close(fd);
        ++touches;
        QTest::qWait(2);
    }
    QVERIFY(!AgentRunning(pid));
    QVERIFY(touches > 0);
    QCOMPARE(JobStatus(dm, "Sales_Backup"), int(kStatusSucceeded));

    SQLJOB_PARAM job;
    QVERIFY(LoadBackupJob(dm, job, "Sales_Backup"));
    job.autodelete = true;
    job.keepdays = 17;
    int32_t id = job.id;
    QVERIFY(SaveBackupJob(dm, job, &id, true));
    QProcess reader;
    reader.start(QString(QUENDEL_TEST_BIN_DIR) + "/agentjob", {"show", "Sales_Backup"});
    QVERIFY(reader.waitForFinished(60000));
    const QString shown = QString::fromUtf8(reader.readAllStandardOutput());
    QCOMPARE(reader.exitCode(), 0);
    QVERIFY2(shown.contains(QRegularExpression("keepdays:\\s+17\\n")), qPrintable(shown));
}

// A daily task made with the wizard behind the "Schedule" button runs the real agent once
// taskrun's clock is past its start; the run lands in the job store and on the task tab.
void EndToEndTest::scheduledDailyBackupRunsTheAgent() {
    const QString tasks = home_->File("tasks");
    qputenv("QUENDEL_TASKS_DIR", tasks.toLocal8Bit());
    // The clock of the wizard and of the task tab.
    qputenv("QUENDEL_TASKS_NOW", "2026-03-10 08:00:00");
    SetTaskplanLibraryForTests(std::string(QUENDEL_TEST_BIN_DIR) + "/libtaskplan.so");
    Tdm dm;
    dm.SetErrorSink([](const std::string& text) { ui::ShowMessage(QString::fromStdString(text)); });
    dm.DataModuleCreate();
    Tfmain window(dm, false);
    NewBackupJob(window);
    auto* lvjob = Child<QTreeWidget>(&window, "lvjob");
    QCOMPARE(lvjob->topLevelItemCount(), 1);
    SelectRow(lvjob, 0);

    // Daily, the proposed start five minutes on, no password: Next up to Finish.
    OnNextModal([](QWidget* wizard) {
        Child<QRadioButton>(wizard, "rbdaily")->setChecked(true);
        for (int i = 0; i < 4 && wizard->isVisible(); ++i)
            Child<QPushButton>(wizard, "btnnext")->click();
        if (wizard->isVisible()) static_cast<QDialog*>(wizard)->reject();
    });
    Child<QPushButton>(&window, "btnschedule")->click();
    QVERIFY2(ui::ShownMessages().empty(), qPrintable(ui::LastMessage()));
    const std::string taskFile = tasks.toStdString() + "/Sales_full_backup.job";
    TaskRecord rec;
    QVERIFY(LoadTaskFile(taskFile, &rec));
    QCOMPARE(QString::fromStdString(rec.application), agent_);
    // The task names this data directory: the scheduler starts the agent without QUENDEL_HOME.
    QString home = home_->Path();
    if (home.endsWith('/')) home.chop(1);
    QCOMPARE(QString::fromStdString(rec.parameters),
             QString("backup \"Sales_Backup\" --home \"%1\"").arg(home));
    QCOMPARE(rec.triggers.size(), size_t{1});
    QCOMPARE(int(rec.triggers[0].TriggerType), int(TASK_TIME_TRIGGER_DAILY));
    QCOMPARE(int(rec.triggers[0].wStartHour), 8);
    QCOMPARE(int(rec.triggers[0].wStartMinute), 5);
    auto* lvsche = Child<QTreeWidget>(&window, "lvsche");
    QCOMPARE(lvsche->topLevelItemCount(), 1);
    QCOMPARE(lvsche->topLevelItem(0)->text(0), QString("Sales_full_backup"));
    QCOMPARE(lvsche->topLevelItem(0)->text(4), QString("2026-3-10 8:05"));
    QCOMPARE(lvsche->topLevelItem(0)->text(5), QString());

    // One pass of the runner a minute after the start, the agent without a window.
    QProcess taskrun;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUENDEL_HEADLESS", "1");
    taskrun.setProcessEnvironment(env);
    taskrun.start(QString(QUENDEL_TEST_BIN_DIR) + "/taskrun",
                  {"--dir", tasks, "--now", "2026-03-10 08:06:00"});
    QVERIFY(taskrun.waitForFinished(30000));
    QCOMPARE(taskrun.exitCode(), 0);
    QVERIFY2(taskrun.readAllStandardError().isEmpty(), "taskrun reported a failure");
    QTRY_VERIFY_WITH_TIMEOUT(LoadTaskFile(taskFile, &rec) && rec.run.exitCode.has_value(), 60000);
    QCOMPARE(*rec.run.exitCode, 0);
    QVERIFY(rec.run.startError.empty());

    QCOMPARE(JobStatus(dm, "Sales_Backup"), int(kStatusSucceeded));
    auto records = QueryBackupSets(dm, "Sales");
    QVERIFY(records);
    QCOMPARE(records->RecordCount(), 1);
    const QString set = QString::fromStdString(records->AsText("backupset"));
    QVERIFY2(set.startsWith(home_->File("sets") + "/") && QFile::exists(set), qPrintable(set));

    // Some minutes later the tab shows the run and the next one, tomorrow.
    qputenv("QUENDEL_TASKS_NOW", "2026-03-10 08:30:00");
    Child<QPushButton>(&window, "btnrefreshtask")->click();
    QCOMPARE(lvsche->topLevelItemCount(), 1);
    QTreeWidgetItem* row = lvsche->topLevelItem(0);
    QCOMPARE(row->text(1), QString("backup"));
    QCOMPARE(row->text(2), QString(" Sales_Backup "));
    QCOMPARE(row->text(4), QString("2026-3-11 8:05"));
    QCOMPARE(row->text(5), QString("2026-3-10 8:06"));
    QCOMPARE(row->text(6), QString("Ready"));
}

QTEST_MAIN(EndToEndTest)
#include "EndToEndTest.moc"
