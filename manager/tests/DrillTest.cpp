// Restore drill jobs in the manager: the editor (every value there and back, refusals, Cancel),
// the drill list's verdicts from prepared run records and run state, and the list's actions.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QStyle>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <memory>

#include "GuiTestSupport.h"
#include "agent/run/RunState.h"
#include "core/DateTime.h"
#include "core/IniFile.h"
#include "core/System.h"
#include "jobplan/ScheduleList.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"
#include "jobstore/Tdm.h"
#include "manager/AgentLauncher.h"
#include "manager/JobRows.h"
#include "manager/Tfmain.h"
#include "manager/Tfsqldrill.h"
#include "jobplan/DrillInstance.h"
#include "sqlclient/ConnectionString.h"
#include "standins/tasksched/TaskScheduler.h"
#include "ui/MessageBox.h"

using namespace quendel;
using namespace quendel::manager;
using namespace quendel::manager::test;

namespace {

TDateTime At(int day, int hour, int minute) {
    DateTimeFields f;
    f.year = 2026;
    f.month = 12;
    f.day = day;
    f.hour = hour;
    f.minute = minute;
    return EncodeDateTime(f);
}

// A store in the test's data directory; errors are recorded like message boxes.
struct Store {
    Tdm dm;
    Store() {
        dm.SetErrorSink([](const std::string& text) { ui::ShowMessage(QString::fromStdString(text)); });
        dm.DataModuleCreate();
    }
    void AddBackup(const std::string& name) {
        SQLJOB_PARAM job;
        InitBackupJob(job);
        job.jobname = name;
        job.databasename = "Sales";
        job.localmachine = true;
        job.destdir = "/sets";
        int32_t id = 0;
        QVERIFY(SaveBackupJob(dm, job, &id, false));
    }
    // A drill job as its last run left it; result (drillresult JSON) goes into a run record of
    // that run when it is not empty.
    int32_t AddDrill(const std::string& name, int32_t status, TDateTime lastrun = 0, const std::string& result = "") {
        SQLJOB_PARAM job;
        InitDrillJob(job);
        job.jobname = name;
        job.drilljob = "Sales nightly";
        job.status = status;
        job.lastruntime = lastrun;
        int32_t id = 0;
        [&] { QVERIFY(SaveDrillJob(dm, job, &id, false)); }();
        if (!result.empty()) {
            job.drillresult = result;
            job.lastendtime = lastrun;
            [&] { QVERIFY(AddRunRecord(dm, job)); }();
        }
        return id;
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

int RowOf(QTreeWidget* list, const QString& name) {
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
        if (list->topLevelItem(row)->text(0) == name) return row;
    }
    return -1;
}

// Every value a drill job holds, none of them its default.
SQLJOB_PARAM FullDrill() {
    SQLJOB_PARAM job;
    InitDrillJob(job);
    job.jobname = "Sales weekly drill";
    job.drilljob = "Stock hourly";
    job.drillpoint = "2026-12-01 10:20:30";
    job.drillinstance = "Provider=SQLOLEDB.1;Data Source=127.0.0.1,14330;User ID=sa;Password=pw";
    job.drillscratch = "/srv/drills";
    job.drillmaxmb = 2048;
    job.drillkeep = true;
    job.drillrequirepass = true;
    job.useemail = true;
    job.mailserver = "mail.example";
    job.mailport = 587;
    job.mailto = "dba@example";
    job.mailsender = "quendel@example";
    job.mailsubject = "Drill";
    job.mailattachlog = true;
    return job;
}

// A drill instance as its keys and values say it, the password opened (sealed or not).
std::string OpenedInstance(const std::string& stored) {
    return stored.empty() ? stored : ConnectionText(sql::ParseConnectionString(OpenDrillInstance(stored)));
}

// The drill fields and the mail fields, side by side, for comparisons.
QStringList Fields(const SQLJOB_PARAM& job) {
    auto s = [](const std::string& text) { return QString::fromStdString(text); };
    return {s(job.jobname),
            s(job.drilljob),
            s(job.drillpoint),
            s(OpenedInstance(job.drillinstance)),
            s(job.drillscratch),
            QString::number(job.drillmaxmb),
            QString::number(job.drillkeep),
            QString::number(job.drillrequirepass),
            QString::number(job.useemail),
            s(job.mailserver),
            QString::number(job.mailport),
            s(job.mailto),
            s(job.mailsender),
            s(job.mailsubject),
            QString::number(job.mailattachlog)};
}

QImage Picture(const QIcon& icon) { return icon.pixmap(16, 16).toImage(); }
QImage Picture(QStyle::StandardPixmap which) { return Picture(QApplication::style()->standardIcon(which)); }

QString CurrentTab(QWidget* editor) {
    auto* tabs = Child<QTabWidget>(editor, "pcdrill");
    return tabs->tabText(tabs->currentIndex());
}

}  // namespace

class DrillTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        SetAgentProgramForTests(QString(QUENDEL_TEST_BIN_DIR) + "/../tests/manager_fake_agent");
        QVERIFY(QFile::exists(AgentProgram()));
    }

    // Every value shows in its control and comes back unchanged at OK; each changed control
    // changes its own value only.
    void editorRoundTrip() {
        TempHome home;
        Store store;
        store.AddBackup("Sales nightly");
        store.AddBackup("Stock hourly");
        SQLJOB_PARAM job = FullDrill();
        job.drillscratch = home.File("scratch").toStdString();
        QDir().mkpath(home.File("scratch"));
        {
            Tfsqldrill editor(store.dm, job);
            QCOMPARE(editor.windowTitle(), QString("Restore Drill Job Setting"));
            QCOMPARE(Child<QLineEdit>(&editor, "edtjobname")->text(), QString("Sales weekly drill"));
            auto* backups = Child<QComboBox>(&editor, "cmbbackupjob");
            QCOMPARE(backups->count(), 2);
            QCOMPARE(backups->currentText(), QString("Stock hourly"));
            QVERIFY(Child<QRadioButton>(&editor, "rbpointintime")->isChecked());
            QCOMPARE(Child<QDateTimeEdit>(&editor, "dtpoint")->dateTime().toString("yyyy-MM-dd HH:mm:ss"),
                     QString("2026-12-01 10:20:30"));
            QVERIFY(Child<QRadioButton>(&editor, "rbotherinstance")->isChecked());
            QVERIFY(Child<QLineEdit>(&editor, "edtinstance")->isEnabled());
            // The password is shown in its own box, masked, never in the connection string.
            QCOMPARE(Child<QLineEdit>(&editor, "edtinstance")->text(),
                     QString("data source=127.0.0.1,14330;provider=SQLOLEDB.1;user id=sa"));
            QCOMPARE(Child<QLineEdit>(&editor, "edtinstancepassword")->text(), QString("pw"));
            QCOMPARE(Child<QLineEdit>(&editor, "edtinstancepassword")->echoMode(), QLineEdit::Password);
            QCOMPARE(Child<QSpinBox>(&editor, "spnmaxmb")->value(), 2048);
            QVERIFY(Child<QCheckBox>(&editor, "ckbkeep")->isChecked());
            QVERIFY(Child<QCheckBox>(&editor, "ckbrequirepass")->isChecked());
            QCOMPARE(Child<QLineEdit>(&editor, "edtmailserver")->text(), QString("mail.example"));
            const QStringList before = Fields(job);
            Child<QPushButton>(&editor, "btnOK")->click();
            QCOMPARE(editor.result(), int(QDialog::Accepted));
            QCOMPARE(Fields(job), before);
            // Kept with its password sealed, never in the clear.
            const auto kept = sql::ParseConnectionString(job.drillinstance);
            QVERIFY(!kept.count("password") && kept.count("password key text"));
        }

        // Every control changed: each value follows its control.
        {
            Tfsqldrill editor(store.dm, job);
            Child<QLineEdit>(&editor, "edtjobname")->setText("Stock drill");
            Child<QComboBox>(&editor, "cmbbackupjob")->setCurrentIndex(0);
            Child<QRadioButton>(&editor, "rbrandom")->click();
            QVERIFY(!Child<QDateTimeEdit>(&editor, "dtpoint")->isEnabled());
            Child<QRadioButton>(&editor, "rbagentinstance")->click();
            QVERIFY(!Child<QLineEdit>(&editor, "edtinstance")->isEnabled());
            Child<QLineEdit>(&editor, "edtscratch")->setText("");
            Child<QSpinBox>(&editor, "spnmaxmb")->setValue(0);
            QCOMPARE(Child<QSpinBox>(&editor, "spnmaxmb")->text(), QString("No limit"));
            Child<QCheckBox>(&editor, "ckbkeep")->click();
            Child<QCheckBox>(&editor, "ckbrequirepass")->click();
            Child<QCheckBox>(&editor, "ckbusemail")->click();
            Child<QPushButton>(&editor, "btnOK")->click();
            QCOMPARE(editor.result(), int(QDialog::Accepted));
        }
        QCOMPARE(Fields(job), QStringList({"Stock drill", "Sales nightly", "random", "", "", "0", "0", "0", "0",
                                           "mail.example", "587", "dba@example", "quendel@example", "Drill", "1"}));

        // The latest point; a point in time as the edit shows it.
        {
            Tfsqldrill editor(store.dm, job);
            QVERIFY(Child<QRadioButton>(&editor, "rbrandom")->isChecked());
            QVERIFY(Child<QRadioButton>(&editor, "rbagentinstance")->isChecked());
            Child<QRadioButton>(&editor, "rblatest")->click();
            Child<QPushButton>(&editor, "btnOK")->click();
        }
        QCOMPARE(job.drillpoint, std::string("latest"));
        {
            Tfsqldrill editor(store.dm, job);
            QVERIFY(Child<QRadioButton>(&editor, "rblatest")->isChecked());
            Child<QRadioButton>(&editor, "rbpointintime")->click();
            Child<QDateTimeEdit>(&editor, "dtpoint")->setDateTime(QDateTime(QDate(2026, 11, 30), QTime(23, 59, 58)));
            Child<QPushButton>(&editor, "btnOK")->click();
        }
        QCOMPARE(job.drillpoint, std::string("2026-11-30 23:59:58"));

        // A password with separators, quotes and blanks comes back as it was typed.
        {
            Tfsqldrill editor(store.dm, job);
            Child<QRadioButton>(&editor, "rbotherinstance")->click();
            QVERIFY(Child<QLineEdit>(&editor, "edtinstancepassword")->isEnabled());
            Child<QLineEdit>(&editor, "edtinstance")->setText(" Data Source=db2,1433;User ID=drill; ");
            Child<QLineEdit>(&editor, "edtinstancepassword")->setText(" p;w\"d'x ");
            Child<QPushButton>(&editor, "btnOK")->click();
            QCOMPARE(editor.result(), int(QDialog::Accepted));
        }
        {
            QVERIFY(job.drillinstance.find("p;w") == std::string::npos);
            const auto values = sql::ParseConnectionString(OpenDrillInstance(job.drillinstance));
            QCOMPARE(QString::fromStdString(values.at("password")), QString(" p;w\"d'x "));
            QCOMPARE(QString::fromStdString(values.at("user id")), QString("drill"));
            QCOMPARE(QString::fromStdString(values.at("data source")), QString("db2,1433"));
            Tfsqldrill editor(store.dm, job);
            QCOMPARE(Child<QLineEdit>(&editor, "edtinstance")->text(), QString("data source=db2,1433;user id=drill"));
            QCOMPARE(Child<QLineEdit>(&editor, "edtinstancepassword")->text(), QString(" p;w\"d'x "));
            Child<QPushButton>(&editor, "btnOK")->click();
        }

        // Saved and loaded, the job is the same.
        int32_t id = 0;
        job.drillinstance = "Data Source=db2";
        job.drillmaxmb = 77;
        QVERIFY(SaveDrillJob(store.dm, job, &id, false));
        SQLJOB_PARAM loaded;
        QVERIFY(LoadDrillJob(store.dm, loaded, "Stock drill"));
        QCOMPARE(Fields(loaded), Fields(job));
        QCOMPARE(loaded.jobtype, kDrillJob);
        QVERIFY(ui::ShownMessages().empty());
    }

    // Cancel leaves the record as it was and creates nothing, whatever was changed.
    void cancelWritesNothing() {
        TempHome home;
        Store store;
        store.AddBackup("Sales nightly");
        store.AddBackup("Stock hourly");
        SQLJOB_PARAM job = FullDrill();
        const QStringList before = Fields(job);
        const QString missing = home.File("not-yet/scratch");
        Tfsqldrill editor(store.dm, job);
        Child<QLineEdit>(&editor, "edtjobname")->setText("Changed");
        Child<QComboBox>(&editor, "cmbbackupjob")->setCurrentIndex(0);
        Child<QRadioButton>(&editor, "rbrandom")->click();
        Child<QRadioButton>(&editor, "rbagentinstance")->click();
        Child<QLineEdit>(&editor, "edtscratch")->setText(missing);
        Child<QSpinBox>(&editor, "spnmaxmb")->setValue(1);
        Child<QCheckBox>(&editor, "ckbkeep")->click();
        Child<QCheckBox>(&editor, "ckbusemail")->click();
        Child<QPushButton>(&editor, "btnCancel")->click();
        QCOMPARE(editor.result(), int(QDialog::Rejected));
        QCOMPARE(Fields(job), before);
        QVERIFY(!QFileInfo::exists(missing));
        QCOMPARE(store.Count("select id from jobres where jobtype=2"), 0);
        QVERIFY(ui::ShownMessages().empty());
    }

    // Each refused value says why and takes the user to its field; the record stays as it was.
    void refusals_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("tab");
        QTest::newRow("no name") << "edtjobname" << "" << "Job Name empty!" << "edtjobname"
                                 << "Normal ";
        QTest::newRow("no backup job") << "cmbbackupjob" << "" << "No backup job is specified!" << "cmbbackupjob"
                                       << "Normal ";
        QTest::newRow("future point") << "dtpoint" << "2099-01-01 00:00:00"
                                      << "The point in time 2099-01-01 00:00:00 lies in the future!" << "dtpoint"
                                      << "Normal ";
        QTest::newRow("no instance") << "edtinstance" << "" << "No SQL Server connection is specified!"
                                     << "edtinstance" << "Normal ";
        QTest::newRow("bad instance") << "edtinstance" << "Data Source=host,notaport"
                                      << "The SQL Server connection is not valid: " << "edtinstance" << "Normal ";
        QTest::newRow("password in the string")
            << "edtinstance" << "Data Source=db2;PWD=secret"
            << "Please give the password in the Password box, not in the connection string." << "edtinstance"
            << "Normal ";
        QTest::newRow("relative scratch") << "edtscratch" << "drills/scratch"
                                          << "The scratch directory must be an absolute path: drills/scratch"
                                          << "edtscratch" << "Scratch Database";
        QTest::newRow("mail port") << "edtmailport" << "x25" << "'x25' is not a valid integer value" << "edtmailport"
                                   << "EMail Notification";
        QTest::newRow("mail server") << "edtmailserver" << "" << "No mail server is specified!" << "edtmailserver"
                                     << "EMail Notification";
    }

    void refusals() {
        QFETCH(QString, control);
        QFETCH(QString, value);
        QFETCH(QString, message);
        QFETCH(QString, field);
        QFETCH(QString, tab);
        TempHome home;
        Store store;
        store.AddBackup("Sales nightly");
        store.AddBackup("Stock hourly");
        SQLJOB_PARAM job = FullDrill();
        job.drillscratch = home.Path().toStdString();
        const QStringList before = Fields(job);
        Tfsqldrill editor(store.dm, job);
        ShowActive(&editor);
        if (control == "cmbbackupjob") {
            Child<QComboBox>(&editor, "cmbbackupjob")->setCurrentIndex(-1);
        } else if (control == "dtpoint") {
            Child<QDateTimeEdit>(&editor, "dtpoint")->setDateTime(QDateTime::fromString(value, "yyyy-MM-dd HH:mm:ss"));
        } else {
            Child<QLineEdit>(&editor, control.toLatin1().constData())->setText(value);
        }
        Child<QTabWidget>(&editor, "pcdrill")->setCurrentIndex(2);
        ui::PushAnswer(ui::IdOk);
        Child<QPushButton>(&editor, "btnOK")->click();
        QVERIFY2(ui::LastMessage().startsWith(message), qPrintable(ui::LastMessage()));
        QCOMPARE(int(ui::ShownMessages().size()), 1);
        QCOMPARE(editor.result(), 0);
        QVERIFY(editor.isVisible());
        QCOMPARE(CurrentTab(&editor), tab);
        QCOMPARE(QApplication::focusWidget(), Child<QWidget>(&editor, field.toLatin1().constData()));
        QCOMPARE(Fields(job), before);
    }

    // A missing scratch directory: No keeps the editor open and creates nothing; Yes creates it
    // and takes the job; one that cannot be made is refused with the reason.
    void missingScratchIsCreatedOnlyWhenAsked() {
        TempHome home;
        Store store;
        store.AddBackup("Sales nightly");
        SQLJOB_PARAM job;
        InitDrillJob(job);
        job.drilljob = "Sales nightly";
        const QString scratch = home.File("drills/scratch");
        Tfsqldrill editor(store.dm, job);
        Child<QLineEdit>(&editor, "edtscratch")->setText(scratch);
        ui::PushAnswer(ui::IdNo);
        Child<QPushButton>(&editor, "btnOK")->click();
        QCOMPARE(ui::LastMessage(), "The directory " + scratch + " does not exist. Do you want to create it?");
        QVERIFY(!QFileInfo::exists(scratch));
        QCOMPARE(editor.result(), 0);
        QCOMPARE(job.drillscratch, std::string());

        // A file in the way: the directory cannot be made.
        QFile blocker(home.File("drills"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        ui::PushAnswer(ui::IdYes);
        ui::PushAnswer(ui::IdOk);
        Child<QPushButton>(&editor, "btnOK")->click();
        QCOMPARE(ui::LastMessage(), "Failed to create the directory " + scratch + "!");
        QCOMPARE(editor.result(), 0);
        QVERIFY(QFile::remove(home.File("drills")));

        ui::PushAnswer(ui::IdYes);
        Child<QPushButton>(&editor, "btnOK")->click();
        QVERIFY(QFileInfo(scratch).isDir());
        QCOMPARE(editor.result(), int(QDialog::Accepted));
        QCOMPARE(QString::fromStdString(job.drillscratch), scratch);
    }

    // What a drill result says, and how it reads.
    void outcomesAndDurations() {
        const DrillOutcome pass = ParseDrillResult(
            R"({"verdict":"PASS","step":"","reason":"","point":"2026-12-10 01:00:00","sets":["a.bk","b.bk"],)"
            R"("restore_seconds":12.34,"check_errors":[],"tables":{"dbo.t":3}})");
        QCOMPARE(pass.verdict, QString("PASS"));
        QCOMPARE(pass.point, QString("2026-12-10 01:00:00"));
        QCOMPARE(pass.sets, QStringList({"a.bk", "b.bk"}));
        QCOMPARE(pass.restoreSeconds, 12.34);
        QCOMPARE(DrillDetailText(pass),
                 QString("Point: 2026-12-10 01:00:00\nSets: a.bk, b.bk\nRestore time: 12.3 s"));
        // Not a result: nothing is read from it.
        for (const char* text : {"", "not json", "[]", R"({"verdict":"OK"})", R"({"verdict":"pass"})"}) {
            QVERIFY2(ParseDrillResult(text).verdict.isEmpty(), text);
        }
        QCOMPARE(ParseDrillResult(R"({"verdict":"SKIPPED"})").restoreSeconds, -1.0);
        QCOMPARE(DurationText(-1), QString());
        QCOMPARE(DurationText(0), QString("0.0 s"));
        QCOMPARE(DurationText(59.94), QString("59.9 s"));
        QCOMPARE(DurationText(125), QString("2 min 05 s"));
        QCOMPARE(DurationText(3725), QString("1 h 02 min"));
    }

    // The list shows each drill's last verdict from its run record and the agent's run state:
    // PASS green, FAIL red with its step, SKIPPED amber with why (never as a success),
    // a run that never recorded its end as interrupted.
    void listShowsVerdicts() {
        TempHome home;
        Store store;
        store.AddBackup("Sales nightly");
        store.AddDrill("Passes", kStatusSucceeded, At(10, 1, 0),
                       R"({"verdict":"PASS","point":"2026-12-10 00:59:00","sets":["s.bk"],"restore_seconds":8.4})");
        store.AddDrill("Fails", kStatusFailed, At(10, 2, 0),
                       R"({"verdict":"FAIL","step":"check failed","reason":"Msg 8939, table dbo.t: page 3 damaged",)"
                       R"("restore_seconds":5})");
        store.AddDrill("Skips", kStatusSkipped, At(10, 3, 0),
                       R"({"verdict":"SKIPPED","step":"size limit",)"
                       R"("reason":"Sales is 900 MiB, over the limit of 100 MiB"})");
        // Skipped where a pass is required: the run failed, and the list says why.
        store.AddDrill("Must pass", kStatusFailed, At(10, 3, 30),
                       R"({"verdict":"SKIPPED","step":"scratch space","reason":"12 MiB free, 300 MiB needed",)"
                       R"("restore_seconds":null})");
        store.AddDrill("Never ran", kStatusNewJob);
        // A record of an older pass does not stand for the last run, which failed without one.
        const int32_t older = store.AddDrill("Old pass", kStatusSucceeded, At(9, 1, 0),
                                             R"({"verdict":"PASS","restore_seconds":3})");
        {
            SQLJOB_PARAM job;
            QVERIFY(LoadDrillJob(store.dm, job, "Old pass"));
            job.status = kStatusFailed;
            job.lastruntime = At(10, 4, 0);
            QVERIFY(SaveRunJob(store.dm, job));
            QCOMPARE(job.id, older);
        }
        // Recorded as running by an agent that is gone.
        const int32_t cut = store.AddDrill("Cut off", kStatusRunning, At(10, 5, 0));
        {
            QDir().mkpath(home.File("runstate"));
            IniFile ini(agent::RunStatePath(cut));
            ini.WriteString("run", "state", "running");
            ini.WriteString("run", "start", FormatDateTime(At(10, 5, 0)));
        }

        Tfmain window(store.dm, false);
        auto* lvdrill = Child<QTreeWidget>(&window, "lvdrill");
        QStringList headers;
        for (int i = 0; i < lvdrill->columnCount(); ++i) headers << lvdrill->headerItem()->text(i);
        QCOMPARE(headers, QStringList({"Job Name", "Backup Job", "Point", "Last Run Time", "Last Verdict",
                                       "Restore Time", "Message"}));
        QCOMPARE(lvdrill->topLevelItemCount(), 7);
        const int verdict = 4;
        auto row = [&](const char* name) { return lvdrill->topLevelItem(RowOf(lvdrill, name)); };
        QCOMPARE(RowTexts(lvdrill, RowOf(lvdrill, "Passes")),
                 QStringList({"Passes", "Sales nightly", "Latest", "2026-12-10 01:00:00", "PASS", "8.4 s", " "}));
        QCOMPARE(RowTexts(lvdrill, RowOf(lvdrill, "Fails")),
                 QStringList({"Fails", "Sales nightly", "Latest", "2026-12-10 02:00:00", "FAIL: check failed", "5.0 s",
                              "Msg 8939, table dbo.t: page 3 damaged"}));
        QCOMPARE(RowTexts(lvdrill, RowOf(lvdrill, "Skips")),
                 QStringList({"Skips", "Sales nightly", "Latest", "2026-12-10 03:00:00", "SKIPPED: size limit", " ",
                              "Sales is 900 MiB, over the limit of 100 MiB"}));
        QCOMPARE(RowTexts(lvdrill, RowOf(lvdrill, "Never ran")),
                 QStringList({"Never ran", "Sales nightly", "Latest", " ", " ", " ", " "}));
        QCOMPARE(RowTexts(lvdrill, RowOf(lvdrill, "Must pass")),
                 QStringList({"Must pass", "Sales nightly", "Latest", "2026-12-10 03:30:00",
                              "SKIPPED: scratch space", " ",
                              "12 MiB free, 300 MiB needed"}));
        QCOMPARE(row("Old pass")->text(verdict), QString("FAIL"));
        QCOMPARE(row("Old pass")->text(5), QString(" "));
        QCOMPARE(row("Cut off")->text(verdict), QString("Interrupted"));

        // Colours: green for a pass only; a skip is amber, a failure and an interrupted run red.
        const QColor green(0x1a, 0x7f, 0x37), red(0xc0, 0x1c, 0x28), amber(0x9c, 0x6a, 0x00);
        QCOMPARE(row("Passes")->foreground(verdict).color(), green);
        QCOMPARE(row("Fails")->foreground(verdict).color(), red);
        QCOMPARE(row("Skips")->foreground(verdict).color(), amber);
        QCOMPARE(row("Must pass")->foreground(verdict).color(), red);
        QCOMPARE(row("Old pass")->foreground(verdict).color(), red);
        QCOMPARE(row("Cut off")->foreground(verdict).color(), red);
        QVERIFY(!row("Never ran")->foreground(verdict).color().isValid() ||
                row("Never ran")->data(verdict, Qt::ForegroundRole).isNull());
        QCOMPARE(Picture(row("Passes")->icon(verdict)), Picture(QStyle::SP_DialogApplyButton));
        QCOMPARE(Picture(row("Skips")->icon(verdict)), Picture(QStyle::SP_MessageBoxWarning));
        QCOMPARE(Picture(row("Fails")->icon(verdict)), Picture(QStyle::SP_MessageBoxCritical));
        // The verdict's tooltip tells the point and sets; the message's the whole reason.
        QCOMPARE(row("Passes")->toolTip(verdict),
                 QString("Point: 2026-12-10 00:59:00\nSets: s.bk\nRestore time: 8.4 s"));
        QCOMPARE(row("Skips")->toolTip(6), QString("Sales is 900 MiB, over the limit of 100 MiB"));

        // Restore times sort by their length: none, 5.0 s, 8.4 s, then a longer one.
        {
            SQLJOB_PARAM job;
            QVERIFY(LoadDrillJob(store.dm, job, "Passes"));
            job.lastruntime = At(10, 6, 0);
            job.drillresult = R"({"verdict":"PASS","restore_seconds":75})";
            QVERIFY(SaveRunJob(store.dm, job));
            QVERIFY(AddRunRecord(store.dm, job));
            Child<QPushButton>(&window, "btnrefreshdrill")->click();
            QCOMPARE(row("Passes")->text(5), QString("1 min 15 s"));
            lvdrill->header()->setSortIndicator(5, Qt::AscendingOrder);
            emit lvdrill->header()->sectionClicked(5);
            QStringList times;
            for (int i = 0; i < lvdrill->topLevelItemCount(); ++i) {
                if (lvdrill->topLevelItem(i)->text(5) != " ") times << lvdrill->topLevelItem(i)->text(5);
            }
            QCOMPARE(times, QStringList({"5.0 s", "1 min 15 s"}));
        }

        // Refresh reads the store again: a new record of a new run is shown.
        SQLJOB_PARAM job;
        QVERIFY(LoadDrillJob(store.dm, job, "Never ran"));
        job.status = kStatusSkipped;
        job.lastruntime = At(11, 1, 0);
        job.drillresult = R"({"verdict":"SKIPPED","reason":"instance unreachable"})";
        QVERIFY(SaveRunJob(store.dm, job));
        QVERIFY(AddRunRecord(store.dm, job));
        Child<QPushButton>(&window, "btnrefreshdrill")->click();
        QCOMPARE(row("Never ran")->text(verdict), QString("SKIPPED: instance unreachable"));
        QCOMPARE(row("Never ran")->foreground(verdict).color(), amber);
        QVERIFY(ui::ShownMessages().empty());
    }

    // The window's keys act on the drill page when it is in front: Ctrl+N, F2, Del.
    void keysActOnTheDrillPage() {
        TempHome home;
        Store store;
        store.AddBackup("Sales nightly");
        store.AddDrill("Keyed", kStatusNewJob);
        {
            // No start-up dialog may come between the keys and the editor they open.
            IniFile ini(home.File("agentsetting.ini").toStdString(), 0600);
            ini.WriteBool("setting", "showbeforedialog", false);
            ini.WriteString("sqlserver", "dbconn",
                            "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False");
        }
        Tfmain window(store.dm, false);
        ShowActive(&window);
        Child<QTabWidget>(&window, "pcmain")->setCurrentWidget(Child<QWidget>(&window, "tsdrill"));
        auto* lvdrill = Child<QTreeWidget>(&window, "lvdrill");
        SelectRow(lvdrill, 0);
        QStringList names;
        const auto cancel = [&names](QWidget* editor) {
            names << Child<QLineEdit>(editor, "edtjobname")->text();
            Child<QPushButton>(editor, "btnCancel")->click();
        };
        OnNextModal(cancel);
        QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier);
        QCOMPARE(names, QStringList({"New Drill"}));
        ShowActive(&window);
        OnNextModal(cancel);
        QTest::keyClick(&window, Qt::Key_F2);
        QCOMPARE(names, QStringList({"New Drill", "Keyed"}));
        // A closed dialog leaves the window inactive on this platform: it is made active again.
        ShowActive(&window);
        ui::PushAnswer(ui::IdNo);
        QTest::keyClick(&window, Qt::Key_Delete);
        QCOMPARE(ui::LastMessage(), QString("Do you really want to delete the job : Keyed ?"));
        QCOMPARE(lvdrill->topLevelItemCount(), 1);
    }

    // New, Edit, Delete (with the job's tasks), Run Now and the drill logs, from the main window.
    void listActions() {
        TempHome home;
        qputenv("QUENDEL_TASKS_DIR", home.File("tasks").toLocal8Bit());
        Store store;
        store.AddBackup("Sales nightly");
        {
            IniFile ini(home.File("agentsetting.ini").toStdString(), 0600);
            ini.WriteBool("setting", "showbeforedialog", false);
            ini.WriteString("sqlserver", "dbconn",
                            "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False");
        }
        Tfmain window(store.dm, false);
        auto* lvdrill = Child<QTreeWidget>(&window, "lvdrill");

        // New: the editor starts from a new drill of the latest point; OK saves it.
        OnNextModal([](QWidget* editor) {
            QCOMPARE(editor->objectName(), QString("fsqldrill"));
            QVERIFY(Child<QRadioButton>(editor, "rblatest")->isChecked());
            QVERIFY(Child<QRadioButton>(editor, "rbagentinstance")->isChecked());
            Child<QLineEdit>(editor, "edtjobname")->setText("Sales drill");
            Child<QComboBox>(editor, "cmbbackupjob")->setCurrentIndex(0);
            Child<QSpinBox>(editor, "spnmaxmb")->setValue(512);
            Child<QPushButton>(editor, "btnOK")->click();
        });
        Child<QPushButton>(&window, "btnnewdrill")->click();
        QCOMPARE(lvdrill->topLevelItemCount(), 1);
        QCOMPARE(RowTexts(lvdrill, 0).mid(0, 3), QStringList({"Sales drill", "Sales nightly", "Latest"}));
        SQLJOB_PARAM saved;
        QVERIFY(LoadDrillJob(store.dm, saved, "Sales drill"));
        QCOMPARE(saved.drillmaxmb, 512);
        QCOMPARE(saved.status, kStatusNewJob);

        // Edit: the changed point shows in the row and in the store; Cancel changes nothing.
        SelectRow(lvdrill, 0);
        OnNextModal([](QWidget* editor) {
            Child<QRadioButton>(editor, "rbrandom")->click();
            Child<QPushButton>(editor, "btnOK")->click();
        });
        Child<QPushButton>(&window, "btneditdrill")->click();
        QCOMPARE(lvdrill->topLevelItem(0)->text(2), QString("Random"));
        QVERIFY(LoadDrillJob(store.dm, saved, "Sales drill"));
        QCOMPARE(saved.drillpoint, std::string("random"));
        OnNextModal([](QWidget* editor) {
            Child<QRadioButton>(editor, "rblatest")->click();
            Child<QPushButton>(editor, "btnCancel")->click();
        });
        Child<QPushButton>(&window, "btneditdrill")->click();
        QVERIFY(LoadDrillJob(store.dm, saved, "Sales drill"));
        QCOMPARE(saved.drillpoint, std::string("random"));

        // Run Now starts the agent's drill of the job.
        ui::PushAnswer(ui::IdYes);
        Child<QPushButton>(&window, "btnrundrill")->click();
        QTRY_COMPARE(AgentCalls(home).size(), 1);
        const QString cwd = "cwd=" + QDir(QString::fromStdString(ProgramDir())).absolutePath();
        QCOMPARE(AgentCalls(home)[0], QStringList({cwd, "drill", "Sales drill"}));

        // The drill's stored logs are under their own node; a skipped run is not shown as a success.
        {
            QFile file(home.File("scratch.log"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("Job : Sales drill\nDrill verdict : SKIPPED (size limit)\nJob Status : [Skipped]\n");
            file.close();
            QVERIFY(StoreRunLog(store.dm, "Sales drill", kDrillJob, At(12, 1, 0),
                                home.File("scratch.log").toStdString()));
        }
        Child<QPushButton>(&window, "btnrefreshlog")->click();
        auto* tvlog = Child<QTreeWidget>(&window, "tvlog");
        QTreeWidgetItem* drills = tvlog->topLevelItem(0)->child(2);
        QCOMPARE(drills->text(0), QString("Restore Drills"));
        QCOMPARE(drills->childCount(), 1);
        QCOMPARE(tvlog->topLevelItem(0)->child(1)->childCount(), 0);
        QTreeWidgetItem* drillNode = drills->child(0);
        tvlog->setCurrentItem(drillNode);
        QCOMPARE(drillNode->childCount(), 1);
        tvlog->setCurrentItem(drillNode->child(0));
        QVERIFY(Child<QPlainTextEdit>(&window, "mmlog")->toPlainText().contains("SKIPPED (size limit)"));
        QCOMPARE(Picture(drillNode->child(0)->icon(0)), Picture(QStyle::SP_MessageBoxWarning));

        // Delete asks, then asks about the job's tasks (its own only) and deletes them too.
        const auto makeTask = [](const char* name, const char* parameters) {
            std::unique_ptr<Task> task;
            QVERIFY(Succeeded(TaskScheduler().NewWorkItem(name, &task)));
            task->SetApplicationName(AgentPath());
            task->SetParameters(parameters);
            QVERIFY(Succeeded(task->Save()));
        };
        makeTask("Sales drill", "drill \"Sales drill\"");
        makeTask("Sales nightly", "backup \"Sales drill\"");
        ui::ClearShown();
        ui::PushAnswer(ui::IdYes);
        ui::PushAnswer(ui::IdYes);
        SelectRow(lvdrill, 0);
        Child<QPushButton>(&window, "btndeletedrill")->click();
        QCOMPARE(int(ui::ShownMessages().size()), 2);
        QCOMPARE(ui::ShownMessages()[0].text, QString("Do you really want to delete the job : Sales drill ?"));
        QCOMPARE(ui::ShownMessages()[1].text,
                 QString("The job Sales drill is run by the scheduled task(s) : Sales drill . Do you want to "
                         "delete the task(s) too?"));
        QCOMPARE(lvdrill->topLevelItemCount(), 0);
        QCOMPARE(store.Count("select id from jobres where jobtype=2"), 0);
        std::vector<std::string> left;
        QVERIFY(Succeeded(CollectTaskNames(TaskScheduler(), &left)));
        QCOMPARE(left.size(), size_t(1));
        QCOMPARE(QString::fromStdString(left[0]), QString("Sales nightly.job"));
        qunsetenv("QUENDEL_TASKS_DIR");
    }
};

QTEST_MAIN(DrillTest)
#include "DrillTest.moc"
