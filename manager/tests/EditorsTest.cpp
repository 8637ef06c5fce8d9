// The backup and restore job editors: against a running SQL Server stand-in (backup) and recorded
// runs (restore), alone and through the main window's New and Edit.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "GuiTestSupport.h"
#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"
#include "core/IniFile.h"
#include "jobplan/RestorePlan.h"
#include "jobstore/FileSets.h"
#include "jobstore/JobStore.h"
#include "jobstore/KeyText.h"
#include "jobstore/RunRecords.h"
#include "manager/Tfmain.h"
#include "manager/Tfsqlbackup.h"
#include "manager/Tfsqlrestore.h"
#include "sqlclient/SqlClient.h"
#include "testsupport/StandinProcess.h"
#include "ui/MessageBox.h"

using namespace quendel;
using namespace quendel::manager;
using namespace quendel::manager::test;

namespace {

struct Store {
    Tdm dm;
    Store() {
        dm.SetErrorSink([](const std::string& text) { ui::ShowMessage(QString::fromStdString(text)); });
        dm.DataModuleCreate();
    }
};

void Choose(QComboBox* box, const QString& text) {
    int index = box->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    box->setCurrentIndex(index);
    emit box->activated(index);
}

// A SQL Server stand-in with databases Sales and Stock; the login "tester" may use Sales and
// master only. The settings connect as tester over TCP.
struct Server {
    quendel::test::StandinProcess process;
    bool ok = false;
    explicit Server(const TempHome& home) {
        qputenv("QUENDEL_PIPE_DIR", home.File("pipe").toLocal8Bit());
        if (!process.Start(QUENDEL_TEST_BIN_DIR, home.Path().toStdString())) {
            qWarning("%s", process.error().c_str());
            return;
        }
        sql::SqlConnection conn;
        if (!conn.Open(process.LocalConnection(), 10000).ok()) return;
        for (const char* sql : {"create database [Sales]", "create database [Stock]"}) {
            if (!conn.Execute(sql).ok) return;
        }
        QProcess add;
        add.start(QString(QUENDEL_TEST_BIN_DIR) + "/sqlstandin",
                  {"--data", QString::fromStdString(process.dataDir()), "--add-login", "tester", "--access",
                   "Sales,master"});
        add.write("pw1\n");
        add.closeWriteChannel();
        if (!add.waitForFinished(20000) || add.exitCode() != 0) return;
        IniFile ini(home.File("agentsetting.ini").toStdString(), 0600);
        ini.WriteString("sqlserver", "dbconn", process.TcpConnection("tester", "pw1"));
        ini.WriteBool("setting", "showbeforedialog", false);
        ok = true;
    }
    ~Server() {
        process.Stop();
        qunsetenv("QUENDEL_PIPE_DIR");
    }
};

// A backup directory inside the test's data directory; it exists.
QString SetsDir() {
    QString dir = QString::fromLocal8Bit(qgetenv("QUENDEL_HOME")) + "/sets";
    QDir().mkpath(dir);
    return dir;
}

// Fills the editor with a complete local backup job of Sales.
void FillBackup(QWidget* editor) {
    Choose(Child<QComboBox>(editor, "cmbdbsource"), "Sales");
    Child<QLineEdit>(editor, "edtjobname")->setText("Sales nightly");
    Child<QRadioButton>(editor, "rblocal")->click();
    Child<QLineEdit>(editor, "edtlocaldir")->setText(SetsDir());
}

// Run records of database db: (level, backup set file) oldest first, a minute apart.
void AddRuns(Tdm& dm, const std::string& db, const std::vector<std::pair<int, std::string>>& runs) {
    int minute = 0;
    for (const auto& [level, file] : runs) {
        SQLJOB_PARAM run;
        InitBackupJob(run);
        run.jobname = db + "_Backup";
        run.databasename = db;
        run.backuplevel = level;
        run.destdir = "/sets/" + db;
        run.backupset = "/sets/" + db + "/" + file;
        run.status = kStatusSucceeded;
        run.logicalnamelist = {db, db + "_log"};
        run.souredbfilelist = {"/data/" + db + ".mdf", "/data/" + db + "_log.ldf"};
        run.destdbfilelist = run.souredbfilelist;
        DateTimeFields f;
        f.year = 2026;
        f.month = 12;
        f.day = 1;
        f.hour = 10;
        f.minute = minute++;
        run.lastruntime = EncodeDateTime(f);
        run.lastendtime = run.lastruntime;
        QVERIFY(AddRunRecord(dm, run));
    }
}

// In a restore editor: "Edit Location" on a file row, a path typed over the destination, Enter.
void EditLocation(QWidget* editor, int row, const QString& path) {
    SelectRow(Child<QTreeWidget>(editor, "lvdbfiles"), row);
    OnNextModal([path](QWidget* change) {
        auto* edit = Child<QLineEdit>(change, "edtdest");
        edit->selectAll();
        QTest::keyClicks(edit, path);
        QTest::keyClick(edit, Qt::Key_Return);
    });
    QTest::mouseClick(Child<QPushButton>(editor, "btneditlocation"), Qt::LeftButton);
}

QStringList Checked(QTreeWidget* list) {
    QStringList names;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->checkState(0) == Qt::Checked) names << list->topLevelItem(i)->text(0);
    }
    return names;
}

}  // namespace

class EditorsTest : public QObject {
    Q_OBJECT
private slots:
    void backupEditorListsAndChecks();
    void backupJobSavedAndReopenedThroughMainWindow();
    void backupEditorMasterAndRemovedDatabase();
    void backupEditorWithoutConnection();
    void codecChoiceAndLevels();
    void choosingRules();
    void restoreStatements_data();
    void restoreStatements();
    void restoreJobFromRecordedRuns();
    void restoreSaveFailureLeavesNoRow();
    void enterPressesOkAndRefusalsShowTheirField();
    void restoreDestinationsFollowTheDatabase();
    void browseButtonsPickDirectories();
    void passwordsAreNeverCut();
    void restoreEditorCancelWritesNothing();
    void serverSettingShowsAndKeepsThePort();
    void restoreUnderNewNameProposesItsOwnFiles();
    void restoreOntoALiveDatabasesFileIsRefused();
    void restoreToAPointInTime();
};

void EditorsTest::backupEditorListsAndChecks() {
    TempHome home;
    Server server(home);
    QVERIFY(server.ok);
    SQLJOB_PARAM job;
    InitBackupJob(job);
    Tfsqlbackup editor(job);
    QVERIFY(editor.Loaded());
    QCOMPARE(editor.windowTitle(), QString("Backup Job Setting"));
    auto* databases = Child<QComboBox>(&editor, "cmbdbsource");
    QStringList names;
    for (int i = 0; i < databases->count(); ++i) names << databases->itemText(i);
    QCOMPARE(names, QStringList({"master", "Sales", "Stock"}));  // never tempdb
    QVERIFY(ui::ShownMessages().empty());

    auto* ok = Child<QPushButton>(&editor, "btnOK");
    auto* jobname = Child<QLineEdit>(&editor, "edtjobname");
    auto* diff = Child<QRadioButton>(&editor, "rbdiffbackup");
    ui::PushAnswer(ui::IdOk);
    ok->click();
    QCOMPARE(ui::LastMessage(), QString("No source database is specified!"));

    // A database the login cannot use is refused.
    ui::PushAnswer(ui::IdOk);
    Choose(databases, "Stock");
    QCOMPARE(ui::LastMessage(), QString("Current user have no enough privilege to access selected database , please "
                                        "re-configure the SQL Server Connection with a new user or connection mode. "));
    QCOMPARE(databases->currentIndex(), -1);
    QCOMPARE(jobname->text(), QString("New Backup"));

    Choose(databases, "master");
    QVERIFY(!diff->isEnabled());
    QCOMPARE(jobname->text(), QString("master_Backup"));
    Choose(databases, "Sales");
    QVERIFY(diff->isEnabled());
    QCOMPARE(jobname->text(), QString("Sales_Backup"));
    auto* files = Child<QTreeWidget>(&editor, "lvdbfiles");
    QCOMPARE(files->topLevelItemCount(), 2);
    QCOMPARE(files->topLevelItem(0)->text(0), QString("Sales"));
    QVERIFY(files->topLevelItem(0)->text(1).endsWith("Sales.mdf"));
    QVERIFY(files->topLevelItem(0)->text(2).toULongLong() % 8192 == 0);
    QCOMPARE(files->topLevelItem(1)->text(0), QString("Sales_log"));
    int shown = int(ui::ShownMessages().size());

    // Each OK check in turn.
    struct Step {
        std::function<void()> change;
        QString message;
    };
    std::vector<Step> steps = {
        {[&] { jobname->setText(""); }, "Job Name empty!"},
        {[&] { jobname->setText("Sales:nightly"); },
         "The job name cann't include \\/:*?\"<>| etc. characters .!  (Illegal file name)"},
        {[&] { jobname->setText("Sales nightly"); Child<QRadioButton>(&editor, "rblocal")->click(); },
         "The Destination Directory is empty!"},
        {[&] { Child<QRadioButton>(&editor, "rbremote")->click(); }, "No remote server is specified!"},
        {[&] { Child<QLineEdit>(&editor, "edtserver")->setText("127.0.0.1"); }, "he Destination Directory is empty!"},
        // Object storage: no folder picker, and the bucket name is checked.
        {[&] {
             Child<QRadioButton>(&editor, "rblocal")->click();
             Child<QLineEdit>(&editor, "edtlocaldir")->setText("s3://Bad_Bucket/sql/");
             QVERIFY(!Child<QPushButton>(&editor, "btnbrowse")->isEnabled());
         },
         "\"Bad_Bucket\" is not a valid bucket name (3 to 63 lower-case letters, digits, '.' or '-')"},
        {[&] {
             Child<QLineEdit>(&editor, "edtlocaldir")->setText(SetsDir());
             QVERIFY(Child<QPushButton>(&editor, "btnbrowse")->isEnabled());
             Child<QCheckBox>(&editor, "ckbencrypt")->click();
         },
         "Password empty!"},
        {[&] {
             Child<QLineEdit>(&editor, "edtpassword")->setText("secret");
             Child<QLineEdit>(&editor, "edtconfirm")->setText("secreT");
         },
         "Confirm != Password!"},
        {[&] {
             Child<QLineEdit>(&editor, "edtconfirm")->setText("secret");
             Child<QLineEdit>(&editor, "edtmailport")->setText("2x5");
         },
         "'2x5' is not a valid integer value"},
        // A report that is sent needs a server, a recipient and a sender.
        {[&] {
             Child<QLineEdit>(&editor, "edtmailport")->setText("2525");
             Child<QCheckBox>(&editor, "ckbusemail")->click();
         },
         "No mail server is specified!"},
        {[&] { Child<QLineEdit>(&editor, "edtmailserver")->setText("mail.example"); },
         "No recipient (Send To) is specified!"},
        {[&] { Child<QLineEdit>(&editor, "edtmailto")->setText("dba@example"); },
         "No sender (Out MailAddress) is specified!"},
        // A missing directory is offered to be made; No keeps the editor open.
        {[&] {
             Child<QLineEdit>(&editor, "edtmailsender")->setText("quendel@example");
             Child<QLineEdit>(&editor, "edtlocaldir")->setText(SetsDir() + "/new/sales");
         },
         "The directory " + SetsDir() + "/new/sales does not exist. Do you want to create it?"},
    };
    for (const Step& step : steps) {
        step.change();
        ui::PushAnswer(step.message.endsWith('?') ? ui::IdNo : ui::IdOk);
        ok->click();
        QCOMPARE(ui::LastMessage(), step.message);
        QCOMPARE(int(ui::ShownMessages().size()), ++shown);
        QVERIFY(editor.isVisible() || editor.result() != QDialog::Accepted);
    }
    QVERIFY(!QFileInfo::exists(SetsDir() + "/new/sales"));
    ui::PushAnswer(ui::IdYes);
    ok->click();
    QCOMPARE(int(ui::ShownMessages().size()), shown + 1);
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    QVERIFY(QFileInfo(SetsDir() + "/new/sales").isDir());
    QVERIFY(job.useemail);
    QCOMPARE(job.mailsender, std::string("quendel@example"));
    QCOMPARE(QString::fromStdString(job.databasename), QString("Sales"));
    QCOMPARE(job.logicalnamelist, TextList({"Sales", "Sales_log"}));
    QCOMPARE(job.mailport, 2525);
    QVERIFY(job.localmachine);
    QCOMPARE(job.remotehost, std::string("127.0.0.1"));
    QCOMPARE(DecodeKeyText(job.encryptpwd), std::string("secret"));
}

void EditorsTest::backupJobSavedAndReopenedThroughMainWindow() {
    TempHome home;
    Server server(home);
    QVERIFY(server.ok);
    Store store;
    Tfmain window(store.dm, false);
    auto* lvjob = Child<QTreeWidget>(&window, "lvjob");

    OnNextModal([](QWidget* editor) {
        FillBackup(editor);
        Child<QRadioButton>(editor, "rbdiffbackup")->click();
        Child<QCheckBox>(editor, "ckbautodelete")->setChecked(true);
        Child<QSpinBox>(editor, "udkeepdays")->setValue(30);
        Child<QCheckBox>(editor, "ckbcompress")->click();
        // A new job: the codec of [backupset] codec (zstd without it) at its default level.
        QCOMPARE(Child<QComboBox>(editor, "cmbcodec")->currentText(), QString("Zstandard (zstd)"));
        QCOMPARE(Child<QSpinBox>(editor, "udcompresslevel")->value(), 3);
        QCOMPARE(Child<QSpinBox>(editor, "udcompresslevel")->maximum(), 19);
        Child<QSpinBox>(editor, "udcompresslevel")->setValue(8);
        Child<QCheckBox>(editor, "ckbencrypt")->click();
        Choose(Child<QComboBox>(editor, "cmbencryptbits"), "256 Bits");
        Child<QLineEdit>(editor, "edtpassword")->setText("key one");
        Child<QLineEdit>(editor, "edtconfirm")->setText("key one");
        Child<QCheckBox>(editor, "ckbusemail")->setChecked(true);
        Child<QLineEdit>(editor, "edtmailserver")->setText("mail.example");
        Child<QLineEdit>(editor, "edtmailto")->setText("dba@example");
        Child<QLineEdit>(editor, "edtmailsender")->setText("quendel@example");
        Child<QPushButton>(editor, "btnOK")->click();
    });
    Child<QPushButton>(&window, "btnsqlbackup")->click();
    QCOMPARE(lvjob->topLevelItemCount(), 1);
    QCOMPARE(lvjob->topLevelItem(0)->text(0), QString("Sales nightly"));
    QCOMPARE(lvjob->topLevelItem(0)->text(2), QString("Differential Backup"));
    SQLJOB_PARAM saved;
    QVERIFY(LoadBackupJob(store.dm, saved, "Sales nightly"));
    QCOMPARE(saved.id, JobIdOfName("Sales nightly"));
    QCOMPARE(saved.keepdays, 30);
    QCOMPARE(saved.compresslevel, 8);
    QCOMPARE(saved.codec, kCodecZstd);
    QCOMPARE(saved.encryptbits, 2);
    QCOMPARE(DecodeKeyText(saved.encryptpwd), std::string("key one"));
    std::string keyText = saved.encryptpwd;

    // Reopened: every value in place; empty password edits keep the stored key.
    SelectRow(lvjob, 0);
    QStringList problems;
    OnNextModal([&](QWidget* editor) {
        auto expect = [&](bool good, const char* what) {
            if (!good) problems << what;
        };
        expect(Child<QLineEdit>(editor, "edtjobname")->text() == "Sales nightly", "name");
        expect(Child<QComboBox>(editor, "cmbdbsource")->currentText() == "Sales", "database");
        expect(Child<QRadioButton>(editor, "rblocal")->isChecked(), "local");
        expect(Child<QLineEdit>(editor, "edtlocaldir")->text() == SetsDir(), "dir");
        expect(!Child<QLineEdit>(editor, "edtserver")->isEnabled(), "remote disabled");
        expect(Child<QRadioButton>(editor, "rbdiffbackup")->isChecked(), "level");
        expect(Child<QCheckBox>(editor, "ckbautodelete")->isChecked(), "autodelete");
        expect(Child<QSpinBox>(editor, "udkeepdays")->value() == 30, "keepdays");
        expect(Child<QCheckBox>(editor, "ckbcompress")->isChecked(), "compress");
        expect(Child<QSpinBox>(editor, "udcompresslevel")->value() == 8, "level 8");
        expect(Child<QComboBox>(editor, "cmbcodec")->currentIndex() == kCodecZstd, "codec");
        expect(Child<QCheckBox>(editor, "ckbencrypt")->isChecked(), "encrypt");
        expect(Child<QComboBox>(editor, "cmbencryptbits")->currentIndex() == 2, "bits");
        expect(Child<QLineEdit>(editor, "edtpassword")->text().isEmpty(), "password empty");
        expect(Child<QCheckBox>(editor, "ckbusemail")->isChecked(), "mail");
        expect(Child<QLineEdit>(editor, "edtmailserver")->text() == "mail.example", "mail server");
        expect(Child<QLineEdit>(editor, "edtmailport")->text() == "25", "mail port");
        expect(Child<QLineEdit>(editor, "edtmailsubject")->text() == "<default>", "subject");
        expect(Child<QTreeWidget>(editor, "lvdbfiles")->topLevelItemCount() == 2, "files");
        Child<QPushButton>(editor, "btnOK")->click();
    });
    Child<QPushButton>(&window, "btneditjob")->click();
    QCOMPARE(problems, QStringList());
    SQLJOB_PARAM again;
    QVERIFY(LoadBackupJob(store.dm, again, "Sales nightly"));
    QCOMPARE(again.encryptpwd, keyText);
    QCOMPARE(again.id, saved.id);

    // A new job named like an existing one (letter case aside): No reopens the editor with the
    // values entered, Cancel leaves everything as it was. Enter on the question is No.
    QStringList reopenedNames;
    OnNextModal([&](QWidget* editor) {
        FillBackup(editor);
        Child<QLineEdit>(editor, "edtjobname")->setText("SALES NIGHTLY");
        ui::PushAnswer(ui::IdDefault);
        OnNextModal([&](QWidget* second) {
            reopenedNames << Child<QLineEdit>(second, "edtjobname")->text();
            ui::PushAnswer(ui::IdCancel);
            Child<QPushButton>(second, "btnOK")->click();
        });
        Child<QPushButton>(editor, "btnOK")->click();
    });
    Child<QPushButton>(&window, "btnsqlbackup")->click();
    QCOMPARE(reopenedNames, QStringList({"SALES NIGHTLY"}));
    QCOMPARE(ui::LastMessage(), QString("A job named SALES NIGHTLY has existed , Do you want to replace it?"));
    QCOMPARE(lvjob->topLevelItemCount(), 1);
    QCOMPARE(lvjob->topLevelItem(0)->text(0), QString("Sales nightly"));

    // Yes replaces the row in place; the id follows the exact name, so it is a new row.
    OnNextModal([&](QWidget* editor) {
        FillBackup(editor);
        Child<QLineEdit>(editor, "edtjobname")->setText("SALES NIGHTLY");
        ui::PushAnswer(ui::IdYes);
        Child<QPushButton>(editor, "btnOK")->click();
    });
    Child<QPushButton>(&window, "btnsqlbackup")->click();
    QCOMPARE(lvjob->topLevelItemCount(), 1);
    QCOMPARE(lvjob->topLevelItem(0)->text(0), QString("SALES NIGHTLY"));
    Child<QPushButton>(&window, "btnrefresh")->click();
    QCOMPARE(lvjob->topLevelItemCount(), 2);
}

void EditorsTest::backupEditorMasterAndRemovedDatabase() {
    TempHome home;
    Server server(home);
    QVERIFY(server.ok);
    // A differential job switched to master becomes a full backup.
    SQLJOB_PARAM job;
    InitBackupJob(job);
    job.backuplevel = kDifferentialBackup;
    {
        Tfsqlbackup editor(job);
        Choose(Child<QComboBox>(&editor, "cmbdbsource"), "master");
        QVERIFY(Child<QRadioButton>(&editor, "rbdiffbackup")->isChecked());
        Child<QRadioButton>(&editor, "rblocal")->click();
        Child<QLineEdit>(&editor, "edtlocaldir")->setText(SetsDir());
        Child<QPushButton>(&editor, "btnOK")->click();
        QCOMPARE(editor.result(), int(QDialog::Accepted));
    }
    QCOMPARE(job.backuplevel, kFullBackup);
    QCOMPARE(job.databasename, std::string("master"));

    // The log level, and failing without a chain to join, go in and out of the editor; master
    // has no log level either.
    SQLJOB_PARAM logJob;
    InitBackupJob(logJob);
    logJob.backuplevel = kLogBackup;
    logJob.failwithoutchain = true;
    {
        Tfsqlbackup editor(logJob);
        auto* log = Child<QRadioButton>(&editor, "rblogbackup");
        auto* fail = Child<QCheckBox>(&editor, "ckbfailwithoutchain");
        QVERIFY(log->isChecked());
        QVERIFY(!Child<QRadioButton>(&editor, "rbdiffbackup")->isChecked());
        QVERIFY(fail->isChecked());
        Choose(Child<QComboBox>(&editor, "cmbdbsource"), "master");
        QVERIFY(!log->isEnabled());
        Choose(Child<QComboBox>(&editor, "cmbdbsource"), "Sales");
        QVERIFY(log->isEnabled());
        fail->click();
        Child<QRadioButton>(&editor, "rblocal")->click();
        Child<QLineEdit>(&editor, "edtlocaldir")->setText(SetsDir());
        Child<QPushButton>(&editor, "btnOK")->click();
        QCOMPARE(editor.result(), int(QDialog::Accepted));
    }
    QCOMPARE(logJob.backuplevel, kLogBackup);
    QVERIFY(!logJob.failwithoutchain);

    SQLJOB_PARAM gone;
    InitBackupJob(gone);
    gone.databasename = "Gone";
    ui::PushAnswer(ui::IdOk);
    Tfsqlbackup editor(gone);
    QCOMPARE(ui::LastMessage(), QString("Database Gone has been removed"));
    QCOMPARE(Child<QComboBox>(&editor, "cmbdbsource")->currentIndex(), -1);
}

// SQL Server down, or one that accepts and never answers: no rounds of error boxes and connection
// dialogs; the wait can be cancelled (Esc) while the window stays alive; the editor then shows
// the stored job read-only with the reason.
void EditorsTest::backupEditorWithoutConnection() {
    TempHome home;
    Server server(home);
    QVERIFY(server.ok);
    server.process.Stop();
    SilentServer silent;
    QVERIFY(silent.Port() > 0);
    Store store;
    SQLJOB_PARAM stored;
    InitBackupJob(stored);
    stored.jobname = "Sales nightly";
    stored.databasename = "Sales";
    stored.localmachine = true;
    stored.destdir = "/backups/sales";
    stored.logicalnamelist = {"Sales", "Sales_log"};
    stored.souredbfilelist = {"/data/Sales.mdf", "/data/Sales_log.ldf"};
    stored.keepdays = 21;
    int32_t id = 0;
    QVERIFY(SaveBackupJob(store.dm, stored, &id, false));
    Tfmain window(store.dm, false);
    ShowActive(&window);
    auto* lvjob = Child<QTreeWidget>(&window, "lvjob");

    struct Case {
        const char* name;
        bool silentServer;
        QString reason;  // how the editor's note begins
    };
    const Case cases[] = {
        {"server down", false,
         "Failed to connect SQL Server! Please confirm the account setting is correct and Microsoft SQL Server is "
         "started!\n"},
        {"server silent", true, "The wait for SQL Server was cancelled."},
    };
    for (const Case& c : cases) {
        qInfo("%s", c.name);
        if (c.silentServer) {
            IniFile(home.File("agentsetting.ini").toStdString(), 0600)
                .WriteString("sqlserver", "dbconn", silent.Connection());
        }
        QString busyText;
        if (c.silentServer) {
            OnNextModalNamed("fbusy", [&](QWidget* busy) {
                busyText = Child<QLabel>(busy, "lbbusy")->text();
                QTest::keyClick(busy, Qt::Key_Escape);
            });
        }
        QStringList problems = {"the editor did not open"};
        OnNextModal([&](QWidget* editor) {
            problems.clear();
            auto expect = [&](bool good, const QString& what) {
                if (!good) problems << what;
            };
            auto* note = Child<QLabel>(editor, "lboffline");
            expect(note && note->isVisible() && note->text().startsWith(c.reason), "note: " + note->text());
            expect(Child<QLineEdit>(editor, "edtjobname")->text() == "Sales nightly", "job name");
            expect(Child<QComboBox>(editor, "cmbdbsource")->currentText() == "Sales", "database");
            expect(Child<QLineEdit>(editor, "edtlocaldir")->text() == "/backups/sales", "directory");
            expect(Child<QSpinBox>(editor, "udkeepdays")->value() == 21, "days");
            expect(Child<QTreeWidget>(editor, "lvdbfiles")->topLevelItemCount() == 2, "files");
            expect(!Child<QLineEdit>(editor, "edtjobname")->isEnabled(), "read-only");
            expect(!Child<QPushButton>(editor, "btnOK")->isEnabled(), "no OK");
            expect(Child<QPushButton>(editor, "btnCancel")->isEnabled(), "Cancel");
            QTest::keyClick(editor, Qt::Key_Escape);
        });
        ShowActive(&window);
        SelectRow(lvjob, 0);
        lvjob->setFocus();
        QTest::keyClick(lvjob, Qt::Key_F2);
        QCOMPARE(problems, QStringList());
        if (c.silentServer) QCOMPARE(busyText, QString("Connecting to SQL Server ..."));
        QVERIFY(ui::ShownMessages().empty());
    }
    // A new job without a server: the same, and the window did not wait for the server either.
    OnNextModalNamed("fbusy", [](QWidget* busy) {
        QTest::mouseClick(Child<QPushButton>(busy, "btnCancel"), Qt::LeftButton);
    });
    bool readOnly = false;
    ShowActive(&window);
    lvjob->setFocus();
    OnNextModal([&](QWidget* editor) {
        readOnly = !Child<QPushButton>(editor, "btnOK")->isEnabled();
        Child<QPushButton>(editor, "btnCancel")->click();
    });
    QTest::keyClick(lvjob, Qt::Key_N, Qt::ControlModifier);
    QVERIFY(readOnly);
    QCOMPARE(lvjob->topLevelItemCount(), 1);
}

// The codec box: each codec with its levels; a level the other codec does not take becomes
// that codec's default; the job keeps what was chosen; zlib jobs open as zlib.
void EditorsTest::codecChoiceAndLevels() {
    TempHome home;
    Server server(home);
    QVERIFY(server.ok);
    SQLJOB_PARAM job;
    InitBackupJob(job);
    job.compress = true;
    job.compresslevel = 9;  // a zlib job, as every job made before zstd
    Tfsqlbackup editor(job);
    QVERIFY(editor.Loaded());
    auto* codec = Child<QComboBox>(&editor, "cmbcodec");
    auto* level = Child<QSpinBox>(&editor, "udcompresslevel");
    QCOMPARE(codec->currentText(), QString("zlib"));
    QCOMPARE(level->value(), 9);
    QCOMPARE(level->minimum(), 0);
    QCOMPARE(level->maximum(), 9);
    QVERIFY(codec->isEnabled());
    Choose(codec, "Zstandard (zstd)");
    QCOMPARE(level->minimum(), 1);
    QCOMPARE(level->maximum(), 19);
    QCOMPARE(level->value(), 9);  // fits zstd as well
    level->setValue(17);
    Choose(codec, "zlib");
    QCOMPARE(level->maximum(), 9);
    QCOMPARE(level->value(), 6);  // 17 is no zlib level: zlib's default
    level->setValue(0);
    Choose(codec, "Zstandard (zstd)");
    QCOMPARE(level->value(), 3);  // nor is 0 a zstd level
    Child<QCheckBox>(&editor, "ckbcompress")->click();  // off: the codec box with it
    QVERIFY(!codec->isEnabled());
    QVERIFY(!level->isEnabled());
    Child<QCheckBox>(&editor, "ckbcompress")->click();
    FillBackup(&editor);
    Child<QPushButton>(&editor, "btnOK")->click();
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    QCOMPARE(job.codec, kCodecZstd);
    QCOMPARE(job.compresslevel, 3);
}

void EditorsTest::choosingRules() {
    // F D F D D: levels of five sets, oldest first.
    auto make = [] {
        std::vector<BKSETINFO> sets(5);
        int levels[] = {0, 1, 0, 1, 1};
        for (int i = 0; i < 5; ++i) sets[size_t(i)].level = levels[i];
        return sets;
    };
    auto chosen = [](const std::vector<BKSETINFO>& sets) {
        QString out;
        for (const BKSETINFO& set : sets) out += set.chosen ? "x" : ".";
        return out;
    };
    std::vector<BKSETINFO> sets = make();
    ToggleBackupSet(sets, 3);
    QCOMPARE(chosen(sets), QString("..xx."));  // a differential set brings the nearest full set
    ToggleBackupSet(sets, 4);
    QCOMPARE(chosen(sets), QString("..x.x"));
    ToggleBackupSet(sets, 4);
    QCOMPARE(chosen(sets), QString("..x.."));  // unchoosing the differential set keeps the full
    ToggleBackupSet(sets, 0);
    QCOMPARE(chosen(sets), QString("x...."));  // a second full set replaces the first
    ToggleBackupSet(sets, 0);
    QCOMPARE(chosen(sets), QString("....."));
    ToggleBackupSet(sets, 1);
    QCOMPARE(chosen(sets), QString("xx..."));
    ToggleBackupSet(sets, 0);
    QCOMPARE(chosen(sets), QString("....."));  // unchoosing the full set clears all
    std::vector<BKSETINFO> orphan(2);
    orphan[0].level = 1;
    orphan[1].level = 0;
    ToggleBackupSet(orphan, 0);
    QCOMPARE(chosen(orphan), QString(".."));  // no full set above: nothing
    ChooseNewestBackupSets(sets);
    QCOMPARE(chosen(sets), QString("..x.x"));
    ChooseNewestBackupSets(orphan);
    QCOMPARE(chosen(orphan), QString(".x"));
}

void EditorsTest::restoreStatements_data() {
    QTest::addColumn<bool>("relocate");
    QTest::addColumn<bool>("diff");
    QTest::addColumn<bool>("replace");
    QTest::addColumn<QString>("full");
    QTest::newRow("plain") << false << false << false
                           << "restore database [Sales] from pipe='\\\\.\\pipe\\full' with recovery  ";
    QTest::newRow("plain, replace") << false << false << true
                                    << "restore database [Sales] from pipe='\\\\.\\pipe\\full' with recovery  , replace  ";
    QTest::newRow("diff") << false << true << false
                          << "restore database [Sales] from pipe='\\\\.\\pipe\\full' with norecovery ";
    QTest::newRow("diff, replace") << false << true << true
                                   << "restore database [Sales] from pipe='\\\\.\\pipe\\full' with norecovery  , replace ";
    QTest::newRow("relocate") << true << false << false
                              << "restore database [Sales] from pipe='\\\\.\\pipe\\full' with recovery ,  move 'a' to "
                                 "'x' , move 'b' to 'y' ";
    QTest::newRow("relocate, replace")
        << true << false << true
        << "restore database [Sales] from pipe='\\\\.\\pipe\\full' with recovery  , replace ,  move 'a' to 'x' , move "
           "'b' to 'y' ";
    QTest::newRow("relocate, diff") << true << true << false
                                    << "restore database [Sales] from pipe='\\\\.\\pipe\\full' with norecovery  ,  "
                                       "move 'a' to 'x' , move 'b' to 'y' ";
    QTest::newRow("relocate, diff, replace")
        << true << true << true
        << "restore database [Sales] from pipe='\\\\.\\pipe\\full' with norecovery  , replace  ,  move 'a' to 'x' , "
           "move 'b' to 'y' ";
}

void EditorsTest::restoreStatements() {
    QFETCH(bool, relocate);
    QFETCH(bool, diff);
    QFETCH(bool, replace);
    QFETCH(QString, full);
    std::vector<BKSETINFO> sets(3);
    sets[0].level = 0;
    sets[0].location = "/sets";
    sets[0].file = "full.bk";
    sets[0].logicalnames = {"a", "b"};
    sets[0].sourcefiles = {"/d/a.mdf", "/d/b.ldf"};
    sets[1].level = 1;
    sets[1].location = "/sets/";
    sets[1].file = "diff1.bk";
    sets[2].level = 1;
    sets[2].location = "";
    sets[2].file = "diff2.bk";
    ToggleBackupSet(sets, 0);
    if (diff) ToggleBackupSet(sets, 2);
    RestoreChoice choice;
    choice.database = "Sales";
    choice.relocate = relocate;
    choice.replace = replace;
    choice.destfiles = {"x", "y"};
    TextList logical, source;
    std::vector<FILESET_STEP> steps;
    QVERIFY(ComposeRestoreSteps(sets, choice, &logical, &source, &steps));
    QCOMPARE(int(steps.size()), diff ? 2 : 1);
    QCOMPARE(QString::fromStdString(steps[0].detail), full);
    QCOMPARE(steps[0].bkset, std::string("/sets/full.bk"));
    QCOMPARE(steps[0].extradata, std::string("full"));
    QCOMPARE(logical, TextList({"a", "b"}));
    if (diff) {
        QCOMPARE(steps[1].detail, std::string("restore database [Sales] from pipe='\\\\.\\pipe\\diff' with recovery"));
        QCOMPARE(steps[1].bkset, std::string("diff2.bk"));
        QCOMPARE(steps[1].extradata, std::string("diff"));
    }
    // A new name always moves the files; a short destination list is filled from the sources;
    // quotes and brackets in names cannot end their literal.
    choice.newName = true;
    choice.newdbname = "Sales]Copy";
    choice.relocate = false;
    choice.replace = false;
    choice.destfiles = {"/n/it's.mdf"};
    QVERIFY(ComposeRestoreSteps(sets, choice, &logical, &source, &steps));
    QString expected = QString("restore database [Sales]]Copy] from pipe='\\\\.\\pipe\\full' with ") +
                       (diff ? "norecovery  , " : "recovery , ") + " move 'a' to '/n/it''s.mdf' , move 'b' to '/d/b.ldf' ";
    QCOMPARE(QString::fromStdString(steps[0].detail), expected);
    std::vector<BKSETINFO> none(1);
    QVERIFY(!ComposeRestoreSteps(none, choice, &logical, &source, &steps));
    QVERIFY(steps.empty());
}

void EditorsTest::restoreJobFromRecordedRuns() {
    TempHome home;
    Store store;
    AddRuns(store.dm, "Sales", {{0, "s1.bk"}, {1, "s2.bk"}, {0, "s3.bk"}, {1, "s4.bk"}, {1, "s5.bk"}});
    AddRuns(store.dm, "Stock", {{0, "k1.bk"}});
    Tfmain window(store.dm, false);

    QStringList problems;
    auto expect = [&](bool good, const QString& what) {
        if (!good) problems << what;
    };
    OnNextModal([&](QWidget* editor) {
        auto* databases = Child<QComboBox>(editor, "cmbdbsource");
        expect(databases->count() == 2, "two databases");
        Choose(databases, "Sales");
        expect(Child<QLineEdit>(editor, "edtjobname")->text() == "Sales_Restore", "job name");
        auto* sets = Child<QTreeWidget>(editor, "lvbkset");
        expect(sets->topLevelItemCount() == 5, "five sets");
        expect(sets->topLevelItem(0)->text(0) == "s1.bk" && sets->topLevelItem(0)->text(1) == "Full Backup" &&
                   sets->topLevelItem(0)->text(2) == "2026-12-01 10:00:00" &&
                   sets->topLevelItem(0)->text(3) == "/sets/Sales",
               "first row " + sets->topLevelItem(0)->text(2));
        expect(sets->topLevelItem(1)->text(1) == "Differential Backup", "type");
        // Select without a row, then the rules through the list.
        ui::PushAnswer(ui::IdOk);
        Child<QPushButton>(editor, "btnselect")->click();
        expect(ui::LastMessage() == "Please select a backup set!", "select message");
        SelectRow(sets, 1);
        emit sets->itemDoubleClicked(sets->topLevelItem(1), 0);
        expect(Checked(sets) == QStringList({"s1.bk", "s2.bk"}), "double click " + Checked(sets).join(","));
        Child<QCheckBox>(editor, "ckbautoselect")->click();
        expect(Checked(sets) == QStringList({"s3.bk", "s5.bk"}), "auto select " + Checked(sets).join(","));
        // The tick box of a row follows the same rules.
        sets->topLevelItem(3)->setCheckState(0, Qt::Checked);
        expect(Checked(sets) == QStringList({"s3.bk", "s4.bk"}), "tick " + Checked(sets).join(","));
        // The newest set lies elsewhere now.
        SelectRow(sets, 3);
        ui::PushInput("/moved/Sales");
        Child<QPushButton>(editor, "btnlocation")->click();
        expect(sets->topLevelItem(3)->text(3) == "/moved/Sales", "location column");

        // Advance: a new name, which moves the files; one destination edited.
        auto* tabs = Child<QTabWidget>(editor, "pcrestore");
        tabs->setCurrentIndex(2);
        auto* files = Child<QTreeWidget>(editor, "lvdbfiles");
        expect(files->topLevelItemCount() == 2, "files");
        Child<QCheckBox>(editor, "ckbnewname")->click();
        expect(Child<QCheckBox>(editor, "ckbnewlocation")->isChecked(), "new location with new name");
        QTest::keyClicks(Child<QLineEdit>(editor, "edtnewdbname"), "SalesCopy");
        ui::PushAnswer(ui::IdOk);
        Child<QPushButton>(editor, "btneditlocation")->click();
        expect(ui::LastMessage() == "Please select a file!", "file message");
        SelectRow(files, 0);
        OnNextModal([](QWidget* change) {
            Child<QLineEdit>(change, "edtdest")->setText("/restored/SalesCopy.mdf");
            Child<QPushButton>(change, "btnOK")->click();
        });
        Child<QPushButton>(editor, "btneditlocation")->click();
        expect(files->topLevelItem(0)->text(2) == "/restored/SalesCopy.mdf", "edited destination");
        Child<QRadioButton>(editor, "rblocal")->click();
        Child<QPushButton>(editor, "btnOK")->click();
    });
    Child<QPushButton>(&window, "SpeedButton5")->click();
    QCOMPARE(problems, QStringList());
    auto* lvrestore = Child<QTreeWidget>(&window, "lvrestore");
    QCOMPARE(lvrestore->topLevelItemCount(), 1);
    QCOMPARE(lvrestore->topLevelItem(0)->text(0), QString("Sales_Restore"));

    SQLJOB_PARAM saved;
    QVERIFY(LoadRestoreJob(store.dm, saved, "Sales_Restore"));
    QVERIFY(saved.changedbname && saved.newdbfilelocation);
    QCOMPARE(saved.newdbname, std::string("SalesCopy"));
    // The file nobody edited is named after the new database.
    QCOMPARE(saved.destdbfilelist, TextList({"/restored/SalesCopy.mdf", "/data/SalesCopy_log.ldf"}));
    std::vector<FILESET_STEP> steps;
    QVERIFY(ReadFileSets(store.dm, saved.id, &steps));
    QCOMPARE(int(steps.size()), 2);
    QCOMPARE(steps[0].detail, std::string("restore database [SalesCopy] from pipe='\\\\.\\pipe\\full' with norecovery  ,  "
                                          "move 'Sales' to '/restored/SalesCopy.mdf' , move 'Sales_log' to "
                                          "'/data/SalesCopy_log.ldf' "));
    QCOMPARE(steps[0].bkset, std::string("/sets/Sales/s3.bk"));
    QCOMPARE(steps[1].detail, std::string("restore database [SalesCopy] from pipe='\\\\.\\pipe\\diff' with recovery"));
    QCOMPARE(steps[1].bkset, std::string("/moved/Sales/s4.bk"));
    QCOMPARE(steps[1].extradata, std::string("diff"));
    auto moved = store.dm.OpenQuery("select destdir from job where backupset like '%s4.bk'");
    QVERIFY(moved);
    QCOMPARE(moved->AsText("destdir"), std::string("/moved/Sales"));

    // Reopened: the chosen sets are ticked again; OK rewrites the steps of the edited job.
    SelectRow(lvrestore, 0);
    QStringList ticked;
    OnNextModal([&](QWidget* editor) {
        ticked = Checked(Child<QTreeWidget>(editor, "lvbkset"));
        expect(Child<QLineEdit>(editor, "edtnewdbname")->text() == "SalesCopy", "new name kept");
        Child<QCheckBox>(editor, "ckbreplace")->click();
        Child<QPushButton>(editor, "btnOK")->click();
    });
    Child<QPushButton>(&window, "btnrestorejobedit")->click();
    QCOMPARE(problems, QStringList());
    QCOMPARE(ticked, QStringList({"s3.bk", "s4.bk"}));
    QVERIFY(ReadFileSets(store.dm, saved.id, &steps));
    QCOMPARE(int(steps.size()), 2);
    QVERIFY(steps[0].detail.find("with norecovery  , replace  ,  move 'Sales'") != std::string::npos);
}

void EditorsTest::restoreSaveFailureLeavesNoRow() {
    TempHome home;
    Store store;
    AddRuns(store.dm, "Sales", {{0, "s1.bk"}});
    SQLJOB_PARAM other;
    InitBackupJob(other);
    other.jobname = "Clash";
    int32_t id = 0;
    QVERIFY(SaveBackupJob(store.dm, other, &id, false));
    Tfmain window(store.dm, false);
    QStringList checks;
    OnNextModal([&](QWidget* editor) {
        ui::PushAnswer(ui::IdOk);
        Child<QPushButton>(editor, "btnOK")->click();
        checks << ui::LastMessage();
        Choose(Child<QComboBox>(editor, "cmbdbsource"), "Sales");
        Child<QLineEdit>(editor, "edtjobname")->setText("Clash");
        Child<QRadioButton>(editor, "rbremote")->click();
        Child<QLineEdit>(editor, "edtserver")->setText("");
        ui::PushAnswer(ui::IdOk);
        Child<QPushButton>(editor, "btnOK")->click();
        checks << ui::LastMessage();
        Child<QRadioButton>(editor, "rblocal")->click();
        Child<QCheckBox>(editor, "ckbnewname")->click();
        ui::PushAnswer(ui::IdOk);
        Child<QPushButton>(editor, "btnOK")->click();
        checks << ui::LastMessage();
        Child<QCheckBox>(editor, "ckbnewname")->click();
        ui::PushAnswer(ui::IdOk);
        Child<QPushButton>(editor, "btnOK")->click();
        checks << ui::LastMessage();
        Child<QCheckBox>(editor, "ckbautoselect")->click();
        ui::PushAnswer(ui::IdOk);
        ui::PushAnswer(ui::IdOk);
        Child<QPushButton>(editor, "btnOK")->click();
    });
    Child<QPushButton>(&window, "SpeedButton5")->click();
    QCOMPARE(checks, QStringList({"No source database is specified!", "No remote server is specified!",
                                  "New Database name should be specified!", "Please select a backup set to restore!"}));
    QCOMPARE(ui::LastMessage(), QString("Failed to save job data!"));
    QCOMPARE(Child<QTreeWidget>(&window, "lvrestore")->topLevelItemCount(), 0);
    auto rows = store.dm.OpenQuery("select id from fileset");
    QVERIFY(rows);
    QCOMPARE(rows->RecordCount(), 0);
}

namespace {

// The page control's current tab caption.
QString CurrentTab(QWidget* editor, const char* tabs) {
    auto* widget = Child<QTabWidget>(editor, tabs);
    return widget->tabText(widget->currentIndex());
}

}  // namespace

void EditorsTest::enterPressesOkAndRefusalsShowTheirField() {
    TempHome home;
    Server server(home);
    QVERIFY(server.ok);
    SQLJOB_PARAM job;
    InitBackupJob(job);
    Tfsqlbackup editor(job);
    ShowActive(&editor);
    auto* jobname = Child<QLineEdit>(&editor, "edtjobname");
    auto* databases = Child<QComboBox>(&editor, "cmbdbsource");
    auto* tabs = Child<QTabWidget>(&editor, "pcbackup");

    // Enter in "Job Name" runs OK's checks (not the folder picker); the refused field gets the focus.
    jobname->setFocus();
    ui::PushAnswer(ui::IdOk);
    QTest::keyClick(jobname, Qt::Key_Return);
    QCOMPARE(ui::LastMessage(), QString("No source database is specified!"));
    QVERIFY(databases->hasFocus());
    for (const ui::Shown& shown : ui::ShownMessages()) QVERIFY(shown.kind != "folder");

    // Databases by the keyboard: master, then Sales.
    QTest::keyClick(databases, Qt::Key_Down);
    QTest::keyClick(databases, Qt::Key_Down);
    QCOMPARE(databases->currentText(), QString("Sales"));
    QCOMPARE(jobname->text(), QString("Sales_Backup"));
    Child<QRadioButton>(&editor, "rblocal")->click();
    auto* localdir = Child<QLineEdit>(&editor, "edtlocaldir");
    ui::PushAnswer(ui::IdOk);
    QTest::keyClick(databases, Qt::Key_Return);
    QCOMPARE(ui::LastMessage(), QString("The Destination Directory is empty!"));
    QVERIFY(localdir->hasFocus());
    QTest::keyClicks(localdir, SetsDir());

    // A refusal on another tab brings that tab in front.
    Child<QCheckBox>(&editor, "ckbencrypt")->click();
    Child<QLineEdit>(&editor, "edtpassword")->setText("secret");
    tabs->setCurrentIndex(0);
    localdir->setFocus();
    ui::PushAnswer(ui::IdOk);
    QTest::keyClick(localdir, Qt::Key_Return);
    QCOMPARE(ui::LastMessage(), QString("Confirm != Password!"));
    QCOMPARE(CurrentTab(&editor, "pcbackup"), QString("Compress / Encrypt"));
    auto* confirm = Child<QLineEdit>(&editor, "edtconfirm");
    QVERIFY(confirm->hasFocus());
    QTest::keyClicks(confirm, "secret");
    QTest::keyClick(confirm, Qt::Key_Enter);
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    QCOMPARE(QString::fromStdString(job.destdir), SetsDir());
    for (const ui::Shown& shown : ui::ShownMessages()) QVERIFY(shown.kind != "folder");
}

void EditorsTest::restoreDestinationsFollowTheDatabase() {
    TempHome home;
    Store store;
    AddRuns(store.dm, "Sales", {{0, "s1.bk"}});
    AddRuns(store.dm, "Stock", {{0, "k1.bk"}});
    // A saved job of Sales whose files were moved.
    SQLJOB_PARAM job;
    InitRestoreJob(job);
    job.jobname = "Sales_Restore";
    job.databasename = "Sales";
    job.newdbfilelocation = true;
    job.destdbfilelist = {"/moved/Sales.mdf", "/moved/Sales_log.ldf"};
    std::vector<FILESET_STEP> steps;
    Tfsqlrestore editor(store.dm, job, &steps);
    ShowActive(&editor);
    auto* databases = Child<QComboBox>(&editor, "cmbdbsource");
    QCOMPARE(databases->currentText(), QString("Sales"));

    // Another database, chosen by the keyboard; its newest set by the keyboard too.
    databases->setFocus();
    QTest::keyClick(databases, databases->findText("Stock") > databases->currentIndex() ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(databases->currentText(), QString("Stock"));
    Child<QTabWidget>(&editor, "pcrestore")->setCurrentIndex(1);
    auto* autoselect = Child<QCheckBox>(&editor, "ckbautoselect");
    autoselect->setFocus();
    QTest::keyClick(autoselect, Qt::Key_Space);
    QCOMPARE(Checked(Child<QTreeWidget>(&editor, "lvbkset")), QStringList({"k1.bk"}));

    // Its own files are offered, none of the other database's destinations.
    Child<QTabWidget>(&editor, "pcrestore")->setCurrentIndex(2);
    auto* files = Child<QTreeWidget>(&editor, "lvdbfiles");
    QCOMPARE(files->topLevelItemCount(), 2);
    QCOMPARE(files->topLevelItem(0)->text(2), QString("/data/Stock.mdf"));
    QCOMPARE(files->topLevelItem(1)->text(2), QString("/data/Stock_log.ldf"));
    QTest::keyClick(files, Qt::Key_Return);
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    QCOMPARE(job.destdbfilelist, TextList({"/data/Stock.mdf", "/data/Stock_log.ldf"}));
    QCOMPARE(steps.size(), size_t(1));
    QVERIFY2(QString::fromStdString(steps[0].detail).contains("move 'Stock' to '/data/Stock.mdf'"),
             steps[0].detail.c_str());
    QVERIFY(!QString::fromStdString(steps[0].detail).contains("moved"));
}

void EditorsTest::browseButtonsPickDirectories() {
    TempHome home;
    Store store;
    AddRuns(store.dm, "Sales", {{0, "s1.bk"}});
    SQLJOB_PARAM job;
    InitRestoreJob(job);
    std::vector<FILESET_STEP> steps;
    Tfsqlrestore editor(store.dm, job, &steps);
    Choose(Child<QComboBox>(&editor, "cmbdbsource"), "Sales");
    auto* sets = Child<QTreeWidget>(&editor, "lvbkset");
    SelectRow(sets, 0);
    ui::PushFolder(home.File("elsewhere"));
    Child<QPushButton>(&editor, "btnbrowselocation")->click();
    QCOMPARE(sets->topLevelItem(0)->text(3), home.File("elsewhere"));
    // The run record follows on OK only.
    auto rows = store.dm.OpenQuery("select destdir from job");
    QVERIFY(rows);
    QCOMPARE(QString::fromStdString(rows->AsText("destdir")), QString("/sets/Sales"));

    // The change-location dialog keeps the file name and takes the chosen directory.
    QString destination;
    OnNextModal([&](QWidget* change) {
        ui::PushFolder("/new/place");
        Child<QPushButton>(change, "btnbrowse")->click();
        destination = Child<QLineEdit>(change, "edtdest")->text();
        Child<QPushButton>(change, "btnCancel")->click();
    });
    Child<QCheckBox>(&editor, "ckbautoselect")->click();
    Child<QTabWidget>(&editor, "pcrestore")->setCurrentIndex(2);
    Child<QCheckBox>(&editor, "ckbnewlocation")->click();
    SelectRow(Child<QTreeWidget>(&editor, "lvdbfiles"), 0);
    Child<QPushButton>(&editor, "btneditlocation")->click();
    QCOMPARE(destination, QString("/new/place/Sales.mdf"));
}

// A typed password is kept whole whatever the key type; format 1 shows the key type and says what
// the key is made of; format 2 hides it and takes passwords up to 1024 bytes, which the job keeps.
void EditorsTest::passwordsAreNeverCut() {
    TempHome home;
    Server server(home);
    QVERIFY(server.ok);
    Store store;
    struct Case {
        int format;
        QString password;  // the longest the format takes
        QString note;
    };
    const Case cases[] = {
        {1, "abcdefghij0123456789abcdefghij0",
         "Format-1 sets: the key is made of the first 16 bytes of the password (at most 31 bytes); a restore asks "
         "for the whole password."},
        {2, QString(1000, 'p') + "0123456789abcdefghijklmn",
         "The backup sets are encrypted with AES-256; the password may be up to 1024 bytes long and is used whole."},
    };
    for (const Case& c : cases) {
        IniFile(home.File("agentsetting.ini").toStdString(), 0600).WriteInteger("backupset", "format", c.format);
        SQLJOB_PARAM job;
        InitBackupJob(job);
        Tfsqlbackup editor(job);
        ShowActive(&editor);
        FillBackup(&editor);
        Child<QLineEdit>(&editor, "edtjobname")->setText(QString("Format %1").arg(c.format));
        Child<QTabWidget>(&editor, "pcbackup")->setCurrentIndex(3);
        Child<QCheckBox>(&editor, "ckbencrypt")->setFocus();
        QTest::keyClick(Child<QCheckBox>(&editor, "ckbencrypt"), Qt::Key_Space);
        QVERIFY(Child<QCheckBox>(&editor, "ckbencrypt")->isChecked());
        QVERIFY(Child<QLineEdit>(&editor, "edtpassword")->isEnabled());
        auto* bits = Child<QComboBox>(&editor, "cmbencryptbits");
        QCOMPARE(bits->isVisible(), c.format == 1);
        QCOMPARE(Child<QLabel>(&editor, "lbkeytype")->isVisible(), c.format == 1);
        Choose(bits, "128 Bits");  // picked from the list, as it closes
        auto* password = Child<QLineEdit>(&editor, "edtpassword");
        auto* confirm = Child<QLineEdit>(&editor, "edtconfirm");
        // One byte more than the format takes is refused with the reason, not cut.
        QTest::keyClicks(password, c.password + "x");
        QTest::keyClicks(confirm, c.password + "x");
        QCOMPARE(password->text(), c.password + "x");
        auto* note = Child<QLabel>(&editor, "lbkeynote");
        QVERIFY(note);
        QCOMPARE(note->text(), c.note);
        ui::PushAnswer(ui::IdOk);
        QTest::keyClick(confirm, Qt::Key_Return);
        QCOMPARE(ui::LastMessage(),
                 QString("The encrypting key can hold at most %1 bytes!").arg(c.password.size()));
        QTest::keyClick(password, Qt::Key_End);
        QTest::keyClick(password, Qt::Key_Backspace);
        QTest::keyClick(confirm, Qt::Key_End);
        QTest::keyClick(confirm, Qt::Key_Backspace);
        QTest::keyClick(confirm, Qt::Key_Return);
        QVERIFY2(editor.result() == QDialog::Accepted, qPrintable(ui::LastMessage()));
        QCOMPARE(QString::fromStdString(DecodeKeyText(job.encryptpwd)), c.password);
        // Stored and read back by the agent whole.
        int32_t id = 0;
        QVERIFY(SaveBackupJob(store.dm, job, &id, false));
        SQLJOB_PARAM loaded;
        QVERIFY(LoadJob(store.dm, loaded, job.jobname));
        QCOMPARE(QString::fromStdString(loaded.encryptpwd), c.password);
    }
}

// A backup set moved with "Location" and the editor left with Esc or Cancel: the run record keeps
// its directory. OK writes it.
void EditorsTest::restoreEditorCancelWritesNothing() {
    TempHome home;
    Store store;
    AddRuns(store.dm, "Sales", {{0, "s1.bk"}});
    auto destdir = [&] {
        auto rows = store.dm.OpenQuery("select destdir from job");
        return rows ? rows->AsText("destdir") : std::string("(no rows)");
    };
    for (const char* leave : {"Esc", "Cancel", "OK"}) {
        SQLJOB_PARAM job;
        InitRestoreJob(job);
        std::vector<FILESET_STEP> steps;
        Tfsqlrestore editor(store.dm, job, &steps);
        ShowActive(&editor);
        Choose(Child<QComboBox>(&editor, "cmbdbsource"), "Sales");
        Child<QTabWidget>(&editor, "pcrestore")->setCurrentIndex(1);
        auto* sets = Child<QTreeWidget>(&editor, "lvbkset");
        SelectRow(sets, 0);
        ui::PushInput(QString("/moved/") + leave);
        QTest::mouseClick(Child<QPushButton>(&editor, "btnlocation"), Qt::LeftButton);
        QCOMPARE(sets->topLevelItem(0)->text(3), QString("/moved/") + leave);
        QCOMPARE(destdir(), std::string("/sets/Sales"));
        if (QString(leave) == "Esc") {
            QTest::keyClick(sets, Qt::Key_Escape);
        } else if (QString(leave) == "Cancel") {
            QTest::mouseClick(Child<QPushButton>(&editor, "btnCancel"), Qt::LeftButton);
        } else {
            Child<QCheckBox>(&editor, "ckbautoselect")->click();
            QTest::mouseClick(Child<QPushButton>(&editor, "btnOK"), Qt::LeftButton);
        }
        QVERIFY(!editor.isVisible());
        QCOMPARE(editor.result(), int(QString(leave) == "OK" ? QDialog::Accepted : QDialog::Rejected));
    }
    QCOMPARE(destdir(), std::string("/moved/OK"));
}

// Under a new name the files are proposed as <dir>/<name>.mdf and <name>_log.ldf, follow the name
// as it is typed, and stay where the user put them; a file of another database is refused on OK.
void EditorsTest::restoreUnderNewNameProposesItsOwnFiles() {
    TempHome home;
    Store store;
    AddRuns(store.dm, "Sales", {{0, "s1.bk"}});
    AddRuns(store.dm, "Stock", {{0, "k1.bk"}});
    QCOMPARE(NewNameDestinations({"/d/a.mdf", "/d/b.ndf", "/l/c.LDF", "/l/d.ldf", "e"}, "N"),
             TextList({"/d/N.mdf", "/d/N_2.ndf", "/l/N_log.ldf", "/l/N_log2.ldf", "N_3.ndf"}));

    SQLJOB_PARAM job;
    InitRestoreJob(job);
    std::vector<FILESET_STEP> steps;
    Tfsqlrestore editor(store.dm, job, &steps);
    ShowActive(&editor);
    Choose(Child<QComboBox>(&editor, "cmbdbsource"), "Sales");
    Child<QTabWidget>(&editor, "pcrestore")->setCurrentIndex(1);
    Child<QCheckBox>(&editor, "ckbautoselect")->click();
    Child<QTabWidget>(&editor, "pcrestore")->setCurrentIndex(2);
    auto* files = Child<QTreeWidget>(&editor, "lvdbfiles");
    auto destinations = [files] {
        QStringList shown;
        for (int i = 0; i < files->topLevelItemCount(); ++i) shown << files->topLevelItem(i)->text(2);
        return shown;
    };
    QCOMPARE(destinations(), QStringList({"/data/Sales.mdf", "/data/Sales_log.ldf"}));
    auto editLocation = [&](int row, const QString& path) { EditLocation(&editor, row, path); };
    QTest::mouseClick(Child<QCheckBox>(&editor, "ckbnewname"), Qt::LeftButton);
    auto* newname = Child<QLineEdit>(&editor, "edtnewdbname");
    QTest::keyClicks(newname, "Copy");
    QCOMPARE(destinations(), QStringList({"/data/Copy.mdf", "/data/Copy_log.ldf"}));

    // An edited file stays; the other one follows the name.
    editLocation(0, "/fast/Copy.mdf");
    QTest::keyClicks(newname, "2");
    QCOMPARE(destinations(), QStringList({"/fast/Copy.mdf", "/data/Copy2_log.ldf"}));

    // Files of another database are refused, the source database's own included.
    for (const char* taken : {"/data/Stock_log.ldf", "/data/Sales_log.ldf"}) {
        editLocation(1, taken);
        ui::PushAnswer(ui::IdOk);
        QTest::mouseClick(Child<QPushButton>(&editor, "btnOK"), Qt::LeftButton);
        QString owner = QString(taken).contains("Stock") ? "Stock" : "Sales";
        QCOMPARE(ui::LastMessage(), "The destination file " + QString(taken) + " belongs to database " + owner +
                                        ". Please choose another destination file with \"Edit Location\".");
        QVERIFY(editor.isVisible());
    }
    editLocation(1, "/data/Copy2_log.ldf");
    QTest::mouseClick(Child<QPushButton>(&editor, "btnOK"), Qt::LeftButton);
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    QCOMPARE(job.destdbfilelist, TextList({"/fast/Copy.mdf", "/data/Copy2_log.ldf"}));
    QVERIFY2(QString::fromStdString(steps[0].detail).contains("move 'Sales_log' to '/data/Copy2_log.ldf'"),
             steps[0].detail.c_str());

    // A new job under a new name whose "Advance" page was never shown gets the proposals too.
    SQLJOB_PARAM quick;
    InitRestoreJob(quick);
    Tfsqlrestore second(store.dm, quick, &steps);
    Choose(Child<QComboBox>(&second, "cmbdbsource"), "Sales");
    Child<QCheckBox>(&second, "ckbautoselect")->click();
    Child<QCheckBox>(&second, "ckbnewname")->click();
    Child<QLineEdit>(&second, "edtnewdbname")->setText("Quick");
    Child<QPushButton>(&second, "btnOK")->click();
    QCOMPARE(second.result(), int(QDialog::Accepted));
    QCOMPARE(quick.destdbfilelist, TextList({"/data/Quick.mdf", "/data/Quick_log.ldf"}));
}

// The storage server's port is shown in "Server Setting", typed there, and kept by the job.
void EditorsTest::serverSettingShowsAndKeepsThePort() {
    TempHome home;
    Store store;
    AddRuns(store.dm, "Sales", {{0, "s1.bk"}});
    SQLJOB_PARAM job;
    InitRestoreJob(job);
    QCOMPARE(job.port, 8054);
    for (const char* typed : {"9123", ""}) {
        std::vector<FILESET_STEP> steps;
        Tfsqlrestore editor(store.dm, job, &steps);
        ShowActive(&editor);
        Choose(Child<QComboBox>(&editor, "cmbdbsource"), "Sales");
        Child<QCheckBox>(&editor, "ckbautoselect")->click();
        Child<QRadioButton>(&editor, "rbremote")->click();
        Child<QLineEdit>(&editor, "edtserver")->setText("127.0.0.1");
        int shown = 0;
        bool visible = false;
        OnNextModal([&](QWidget* setting) {
            auto* port = Child<QSpinBox>(setting, "edtport");
            if (!port) {
                Child<QPushButton>(setting, "btnCancel")->click();
                return;
            }
            visible = port->isVisible();
            shown = port->value();
            if (*typed) {
                port->setFocus();
                port->selectAll();
                QTest::keyClicks(port, typed);
            }
            QTest::keyClick(port, Qt::Key_Return);
        });
        QTest::mouseClick(Child<QPushButton>(&editor, "btnserversetting"), Qt::LeftButton);
        QVERIFY(visible);
        QCOMPARE(shown, *typed ? 8054 : 9123);
        QTest::mouseClick(Child<QPushButton>(&editor, "btnOK"), Qt::LeftButton);
        QCOMPARE(editor.result(), int(QDialog::Accepted));
        QCOMPARE(job.port, 9123);
    }
}

// A destination that SQL Server itself lists as another database's file is refused on OK, also
// when no backup of that database was ever recorded.
void EditorsTest::restoreOntoALiveDatabasesFileIsRefused() {
    TempHome home;
    Server server(home);
    QVERIFY(server.ok);
    sql::SqlConnection conn;
    QVERIFY(conn.Open(server.process.LocalConnection(), 10000).ok());
    sql::SqlResult files = conn.Execute("select * from \"Sales\"..sysfiles");
    QVERIFY2(files.ok && !files.rows.empty(), files.errorText.c_str());
    const QString salesData = QString::fromStdString(files.Text(0, "filename")).trimmed();
    conn.Close();
    Store store;
    AddRuns(store.dm, "Orders", {{0, "o1.bk"}});
    SQLJOB_PARAM job;
    InitRestoreJob(job);
    std::vector<FILESET_STEP> steps;
    Tfsqlrestore editor(store.dm, job, &steps);
    ShowActive(&editor);
    Choose(Child<QComboBox>(&editor, "cmbdbsource"), "Orders");
    Child<QCheckBox>(&editor, "ckbautoselect")->click();
    Child<QTabWidget>(&editor, "pcrestore")->setCurrentIndex(2);
    QTest::mouseClick(Child<QCheckBox>(&editor, "ckbnewname"), Qt::LeftButton);
    QTest::keyClicks(Child<QLineEdit>(&editor, "edtnewdbname"), "Copy");
    EditLocation(&editor, 0, salesData);
    ui::PushAnswer(ui::IdOk);
    QTest::mouseClick(Child<QPushButton>(&editor, "btnOK"), Qt::LeftButton);
    QCOMPARE(ui::LastMessage(), "The destination file " + salesData +
                                    " belongs to database Sales. Please choose another destination file with "
                                    "\"Edit Location\".");
    QVERIFY(editor.isVisible());
    EditLocation(&editor, 0, home.File("Copy.mdf"));
    QTest::mouseClick(Child<QPushButton>(&editor, "btnOK"), Qt::LeftButton);
    QCOMPARE(editor.result(), int(QDialog::Accepted));
}

// The point in time is planned from the headers of the sets where the chosen full set lies.
void EditorsTest::restoreToAPointInTime() {
    TempHome home;
    Store store;
    const std::string dir = home.File("sets").toStdString();
    QVERIFY(QDir().mkpath(home.File("sets")));
    struct Set {
        const char* file;
        char type;
        uint64_t first, last;
        const char* finish;
    };
    for (const Set& s : {Set{"a.bk", 'D', 100, 120, "10:01:00"}, Set{"b.bk", 'L', 100, 200, "10:10:00"},
                         Set{"c.bk", 'L', 200, 300, "10:30:00"}}) {
        SetHeaderFields fields;
        fields.name = std::string("[Sales]_[") + (s.type == 'D' ? "full" : "log") + "]_[x].bk";
        fields.created = "2026-12-14 00:00:00";
        SetBackupRecord record;
        record.type = s.type;
        record.firstLsn = Lsn::FromParts(0, s.first);
        record.lastLsn = Lsn::FromParts(0, s.last);
        record.checkpointLsn = record.firstLsn;
        record.backupStart = record.backupFinish = std::string("2026-12-14 ") + s.finish + ".000";
        fields.backupRecordRoom = true;
        fields.backup = record;
        uint8_t header[setformat::kHeaderSize] = {};
        BuildSetHeader(fields, header);
        QFile out(QString::fromStdString(dir + "/" + s.file));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(header), sizeof header);
    }
    SQLJOB_PARAM run;
    InitBackupJob(run);
    run.jobname = "Sales_Backup";
    run.databasename = "Sales";
    run.destdir = dir;
    run.backupset = dir + "/a.bk";
    run.status = kStatusSucceeded;
    run.logicalnamelist = {"Sales", "Sales_log"};
    run.souredbfilelist = {"/data/Sales.mdf", "/data/Sales_log.ldf"};
    QVERIFY(AddRunRecord(store.dm, run));

    SQLJOB_PARAM job;
    InitRestoreJob(job);
    std::vector<FILESET_STEP> steps;
    Tfsqlrestore editor(store.dm, job, &steps);
    Choose(Child<QComboBox>(&editor, "cmbdbsource"), "Sales");
    Child<QCheckBox>(&editor, "ckbautoselect")->click();
    auto* point = Child<QLineEdit>(&editor, "edtpointintime");
    QVERIFY(!point->isEnabled());
    Child<QCheckBox>(&editor, "ckbpointintime")->click();
    QVERIFY(point->isEnabled());
    auto* ok = Child<QPushButton>(&editor, "btnOK");
    for (const auto& [text, message] :
         {std::pair<QString, QString>{"14.12.2026 10:20", "The point in time must read yyyy-mm-dd hh:mm:ss!"},
          {"2026-12-14 10:40:00", "2026-12-14 10:40:00 lies after the last backup set of database Sales; "
                                  "the sets restore Sales to 2026-12-14 10:01:00 to 2026-12-14 10:29:59.999 "
                                  "(LSN 120 to 300)."}}) {
        point->setText(text);
        ui::PushAnswer(ui::IdOk);
        ok->click();
        QCOMPARE(ui::LastMessage(), message);
        QCOMPARE(editor.result(), 0);
    }
    point->setText("2026-12-14 10:20:00");
    ok->click();
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    QStringList got;
    for (const FILESET_STEP& step : steps)
        got << QString::fromStdString(step.extradata + " " + step.bkset + " " + step.detail);
    const QString sets = QString::fromStdString(dir);
    QCOMPARE(got, QStringList({"tail  the tail of the log of [Sales], WITH NORECOVERY",
                               "full " + sets + "/a.bk restore database [Sales] from pipe='\\\\.\\pipe\\full' "
                               "with norecovery, stopat='2026-12-14 10:20:00'",
                               "log " + sets + "/b.bk restore log [Sales] from pipe='\\\\.\\pipe\\log' "
                               "with norecovery, stopat='2026-12-14 10:20:00'",
                               "log " + sets + "/c.bk restore log [Sales] from pipe='\\\\.\\pipe\\log' "
                               "with recovery, stopat='2026-12-14 10:20:00'"}));
}

QTEST_MAIN(EditorsTest)
#include "EditorsTest.moc"
