// The connection, options and first-use dialogs: what they compose and what they write.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QListWidget>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <sys/stat.h>

#include "GuiTestSupport.h"
#include "core/IniFile.h"
#include "core/System.h"
#include "manager/ConnString.h"
#include "manager/Help.h"
#include "manager/Tfbeforeusing.h"
#include "manager/Tfoption.h"
#include "manager/Tfsqlconn.h"
#include "manager/import/Tfimport.h"
#include "jobstore/Tdm.h"
#include "testsupport/StandinProcess.h"
#include "ui/MessageBox.h"

using namespace quendel;
using namespace quendel::manager;
using namespace quendel::manager::test;

namespace {

// A job store in the test's data directory.
struct Store {
    Tdm dm;
    Store() { dm.DataModuleCreate(); }
};

}  // namespace

class DialogsTest : public QObject {
    Q_OBJECT
private slots:
    void connectionStrings_data();
    void connectionStrings();
    void connectionDialogStartsFromDefaultsAndStoresOnOk();
    void connectionDialogCancelWritesNothing();
    void connectionDialogTestReportsFailure();
    void connectionDialogTestAgainstStandin();
    void connectionDialogTestOfASilentServerCanBeCancelled();
    void optionsDialogReadsDefaultsAndWritesFourKeys();
    void firstUseDialogWritesShowSettingOnEveryClose();
    void firstUseCheckHonoursSetting();
    void firstUseLinksOpenShippedHelpPages();
    void importListsATypedDirectoryOnEnter();
};

void DialogsTest::connectionStrings_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("sqlAccount");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    QTest::newRow("windows account") << "SRV1" << false << "sa" << "secret"
        << "Provider=SQLOLEDB.1;Data Source=SRV1;Integrated Security=SSPI;Persist Security Info=False";
    QTest::newRow("sql account, password") << " SRV1 " << true << " sa " << " pw1 "
        << "Provider=SQLOLEDB.1;Data Source=SRV1;Persist Security Info=True;User ID=sa;Password=pw1";
    QTest::newRow("sql account, no password") << "SRV1" << true << "sa" << "   "
        << "Provider=SQLOLEDB.1;Data Source=SRV1;Persist Security Info=True;User ID=sa";
    QTest::newRow("sql account, no user") << "SRV1" << true << "" << ""
        << "Provider=SQLOLEDB.1;Data Source=SRV1;Persist Security Info=True";
    QTest::newRow("empty server") << "  " << false << "sa" << ""
        << "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False";
}

void DialogsTest::connectionStrings() {
    QFETCH(QString, server);
    QFETCH(bool, sqlAccount);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    ConnectionChoice choice{server.toStdString(), sqlAccount, user.toStdString(), password.toStdString()};
    QCOMPARE(QString::fromStdString(ComposeConnectionString(choice)), expected);

    // The same through the dialog's boxes.
    TempHome home;
    Tfsqlconn dialog;
    Child<QLineEdit>(&dialog, "edtserver")->setText(server);
    Child<QRadioButton>(&dialog, sqlAccount ? "rbsqlserver" : "rbnt")->click();
    Child<QLineEdit>(&dialog, "edtuser")->setText(user);
    Child<QLineEdit>(&dialog, "edtpassword")->setText(password);
    QCOMPARE(QString::fromStdString(dialog.ComposedConnection()), expected);
}

void DialogsTest::connectionDialogStartsFromDefaultsAndStoresOnOk() {
    TempHome home;
    IniFile(home.File("agentsetting.ini").toStdString()).WriteInteger("sqlserver", "edition", 3);
    {
        Tfsqlconn dialog;
        QCOMPARE(dialog.windowTitle(), QString("Microsoft SQL Server Account Information"));
        QCOMPARE(Child<QLineEdit>(&dialog, "edtserver")->text(), QString::fromStdString(ComputerName()));
        QVERIFY(Child<QRadioButton>(&dialog, "rbnt")->isChecked());
        QCOMPARE(Child<QLineEdit>(&dialog, "edtuser")->text(), QString("sa"));
        QCOMPARE(Child<QComboBox>(&dialog, "cmbdbedition")->currentIndex(), 3);
        QCOMPARE(Child<QComboBox>(&dialog, "cmbdbedition")->count(), 5);
        QVERIFY(!Child<QLineEdit>(&dialog, "edtuser")->isEnabled());
        QVERIFY(!Child<QLineEdit>(&dialog, "edtpassword")->isEnabled());
        QCOMPARE(Child<QLineEdit>(&dialog, "edtpassword")->echoMode(), QLineEdit::Password);

        Child<QRadioButton>(&dialog, "rbsqlserver")->click();
        QVERIFY(Child<QLineEdit>(&dialog, "edtuser")->isEnabled());
        QVERIFY(Child<QLineEdit>(&dialog, "edtpassword")->isEnabled());
        Child<QLineEdit>(&dialog, "edtserver")->setText("SRV1");
        Child<QLineEdit>(&dialog, "edtpassword")->setText("pw");
        Child<QComboBox>(&dialog, "cmbdbedition")->setCurrentIndex(1);
        Child<QPushButton>(&dialog, "btnOK")->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
    QCOMPARE(SettingValue("sqlserver", "dbconn"),
             QString("Provider=SQLOLEDB.1;Data Source=SRV1;Persist Security Info=True;User ID=sa;Password=pw"));
    QCOMPARE(SettingValue("sqlserver", "edition"), QString("1"));

    // Reopening starts from the defaults again; only the edition comes back.
    Tfsqlconn again;
    QCOMPARE(Child<QLineEdit>(&again, "edtserver")->text(), QString::fromStdString(ComputerName()));
    QVERIFY(Child<QRadioButton>(&again, "rbnt")->isChecked());
    QCOMPARE(Child<QLineEdit>(&again, "edtpassword")->text(), QString());
    QCOMPARE(Child<QComboBox>(&again, "cmbdbedition")->currentIndex(), 1);
    QVERIFY(!Child<QLineEdit>(&again, "edtstagingserver")->isEnabled());

    // The staging-directory edition needs the directory as the server sees it.
    auto* edition = Child<QComboBox>(&again, "cmbdbedition");
    edition->setCurrentIndex(4);
    QCOMPARE(edition->currentText(), QString("SQL Server 2008 or later (staging directory)"));
    QVERIFY(Child<QLineEdit>(&again, "edtstagingserver")->isEnabled());
    ui::PushAnswer(ui::IdOk);
    Child<QPushButton>(&again, "btnOK")->click();
    QCOMPARE(ui::LastMessage(), QString("Please give the staging directory that SQL Server backs up to."));
    QCOMPARE(SettingValue("sqlserver", "edition"), QString("1"));
    Child<QLineEdit>(&again, "edtstagingserver")->setText("/var/opt/mssql/staging");
    Child<QLineEdit>(&again, "edtstagingagent")->setText("/mnt/sqlstaging");
    Child<QPushButton>(&again, "btnOK")->click();
    QCOMPARE(SettingValue("sqlserver", "edition"), QString("4"));
    QCOMPARE(SettingValue("sqlserver", "stagingdir"), QString("/var/opt/mssql/staging"));
    QCOMPARE(SettingValue("sqlserver", "stagingdiragent"), QString("/mnt/sqlstaging"));
}

void DialogsTest::connectionDialogCancelWritesNothing() {
    TempHome home;
    Tfsqlconn dialog;
    Child<QPushButton>(&dialog, "btnCancel")->click();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!QFile::exists(home.File("agentsetting.ini")));
}

void DialogsTest::connectionDialogTestReportsFailure() {
    TempHome home;
    qputenv("QUENDEL_PIPE_DIR", home.File("pipes").toLocal8Bit());
    Tfsqlconn dialog;
    Child<QLineEdit>(&dialog, "edtserver")->setText("127.0.0.1,1");
    ui::PushAnswer(ui::IdOk);
    Child<QPushButton>(&dialog, "btnTest")->click();
    QCOMPARE(ui::ShownMessages().size(), size_t(1));
    QVERIFY(ui::LastMessage() != "OK");
    QVERIFY(!ui::LastMessage().isEmpty());
    QVERIFY(!dialog.TestConnectionOpen());
    qunsetenv("QUENDEL_PIPE_DIR");
}

// A server that accepts and never answers: the test waits with Cancel at hand, and Esc gives up
// without a message and with the dialog alive.
void DialogsTest::connectionDialogTestOfASilentServerCanBeCancelled() {
    TempHome home;
    SilentServer silent;
    QVERIFY(silent.Port() > 0);
    Tfsqlconn dialog;
    dialog.show();
    Child<QLineEdit>(&dialog, "edtserver")->setText(QString("127.0.0.1,%1").arg(silent.Port()));
    Child<QRadioButton>(&dialog, "rbsqlserver")->click();
    QString waitedFor;
    OnNextModalNamed("fbusy", [&](QWidget* busy) {
        waitedFor = Child<QLabel>(busy, "lbbusy")->text();
        QTest::keyClick(busy, Qt::Key_Escape);
    });
    QTest::mouseClick(Child<QPushButton>(&dialog, "btnTest"), Qt::LeftButton);
    QCOMPARE(waitedFor, QString("Connecting to SQL Server ..."));
    QVERIFY(ui::ShownMessages().empty());
    QVERIFY(!dialog.TestConnectionOpen());
    QVERIFY(dialog.isVisible());
    Child<QPushButton>(&dialog, "btnCancel")->click();
}

void DialogsTest::connectionDialogTestAgainstStandin() {
    TempHome home;
    qputenv("QUENDEL_PIPE_DIR", home.File("pipe").toLocal8Bit());
    quendel::test::StandinProcess server;
    QVERIFY2(server.Start(QUENDEL_TEST_BIN_DIR, home.Path().toStdString()), server.error().c_str());
    Tfsqlconn dialog;
    // This computer's name and the Windows account reach the local instance.
    ui::PushAnswer(ui::IdOk);
    Child<QPushButton>(&dialog, "btnTest")->click();
    QCOMPARE(ui::LastMessage(), QString("OK"));
    QVERIFY(dialog.TestConnectionOpen());
    // A wrong SQL Server login is refused with the server's own text.
    Child<QLineEdit>(&dialog, "edtserver")->setText(QString("127.0.0.1,%1").arg(server.port()));
    Child<QRadioButton>(&dialog, "rbsqlserver")->click();
    Child<QLineEdit>(&dialog, "edtuser")->setText("nobody");
    ui::PushAnswer(ui::IdOk);
    Child<QPushButton>(&dialog, "btnTest")->click();
    QCOMPARE(ui::LastMessage(), QString("Login failed for user 'nobody'."));
    // A SQL login over TCP, as a real SQL Server across the network is reached.
    QVERIFY(server.AddLogin("tester", "Tcp-Pw1"));
    Child<QLineEdit>(&dialog, "edtuser")->setText("tester");
    Child<QLineEdit>(&dialog, "edtpassword")->setText("Tcp-Pw1");
    ui::PushAnswer(ui::IdOk);
    Child<QPushButton>(&dialog, "btnTest")->click();
    QCOMPARE(ui::LastMessage(), QString("OK"));
    QVERIFY(dialog.TestConnectionOpen());
    // A stopped server: the client's error.
    server.Stop();
    Child<QLineEdit>(&dialog, "edtserver")->setText(".");
    Child<QRadioButton>(&dialog, "rbnt")->click();
    ui::PushAnswer(ui::IdOk);
    Child<QPushButton>(&dialog, "btnTest")->click();
    QVERIFY(ui::LastMessage() != "OK");
    QVERIFY(!ui::LastMessage().isEmpty());
    QVERIFY(!dialog.TestConnectionOpen());
    qunsetenv("QUENDEL_PIPE_DIR");
}

void DialogsTest::optionsDialogReadsDefaultsAndWritesFourKeys() {
    TempHome home;
    {
        Tfoption dialog;
        QCOMPARE(dialog.windowTitle(), QString("Options"));
        auto* cleanjob = Child<QCheckBox>(&dialog, "ckbcleanjob");
        auto* keepjob = Child<QSpinBox>(&dialog, "udkeepjob");
        QVERIFY(cleanjob->isChecked());
        QCOMPARE(keepjob->value(), 60);
        QVERIFY(Child<QCheckBox>(&dialog, "ckbcleanlog")->isChecked());
        QCOMPARE(Child<QSpinBox>(&dialog, "udkeeplog")->value(), 60);
        QCOMPARE(keepjob->maximum(), 3650);

        // Cancel writes nothing.
        Tfoption cancelled;
        Child<QPushButton>(&cancelled, "btnCancel")->click();
        QVERIFY(!QFile::exists(home.File("agentsetting.ini")));

        cleanjob->setChecked(false);
        keepjob->setValue(15);
        Child<QSpinBox>(&dialog, "udkeeplog")->setValue(3650);
        Child<QPushButton>(&dialog, "btnOK")->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
    QCOMPARE(SettingValue("options", "cleanjob"), QString("0"));
    QCOMPARE(SettingValue("options", "keepjob"), QString("15"));
    QCOMPARE(SettingValue("options", "cleanlog"), QString("1"));
    QCOMPARE(SettingValue("options", "keeplog"), QString("3650"));
    // A settings file made by the manager can later hold a password: its owner alone may read it.
    struct stat st {};
    QCOMPARE(stat(home.File("agentsetting.ini").toLocal8Bit().constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);

    Tfoption reopened;
    QVERIFY(!Child<QCheckBox>(&reopened, "ckbcleanjob")->isChecked());
    QCOMPARE(Child<QSpinBox>(&reopened, "udkeepjob")->value(), 15);
}

void DialogsTest::firstUseDialogWritesShowSettingOnEveryClose() {
    TempHome home;
    {
        Tfbeforeusing dialog;
        Child<QPushButton>(&dialog, "btnclose")->click();
    }
    QCOMPARE(SettingValue("setting", "showbeforedialog"), QString("1"));
    {
        Tfbeforeusing dialog;
        dialog.show();
        Child<QCheckBox>(&dialog, "ckbnoshow")->setChecked(true);
        dialog.close();  // the window's own close button
    }
    QCOMPARE(SettingValue("setting", "showbeforedialog"), QString("0"));
    {
        Tfbeforeusing dialog;
        dialog.show();
        QTest::keyClick(&dialog, Qt::Key_Escape);
    }
    QCOMPARE(SettingValue("setting", "showbeforedialog"), QString("1"));
}

void DialogsTest::firstUseCheckHonoursSetting() {
    TempHome home;
    IniFile(home.File("agentsetting.ini").toStdString()).WriteBool("setting", "showbeforedialog", false);
    ShowBeforeUsing(false);  // must return without showing anything
    QCOMPARE(SettingValue("setting", "showbeforedialog"), QString("0"));

    bool shown = false;
    OnNextModal([&](QWidget* modal) {
        shown = qobject_cast<Tfbeforeusing*>(modal) != nullptr;
        Child<QPushButton>(modal, "btnclose")->click();
    });
    ShowBeforeUsing(true);
    QVERIFY(shown);
    QCOMPARE(SettingValue("setting", "showbeforedialog"), QString("1"));
}

void DialogsTest::firstUseLinksOpenShippedHelpPages() {
    TempHome home;
    QList<QUrl> opened;
    SetUrlOpenerForTests([&](const QUrl& url) { opened << url; });
    Tfbeforeusing dialog;
    Child<QPushButton>(&dialog, "btnprivilege")->click();
    Child<QPushButton>(&dialog, "btnscheduler")->click();
    SetUrlOpenerForTests(nullptr);
    QCOMPARE(opened.size(), 2);
    QCOMPARE(opened[0].fileName(), QString("faqs_add_backup_privilege.html"));
    QCOMPARE(opened[1].fileName(), QString("faqs_task_scheduler.html"));
    // The pages are shipped in the source tree and copied beside the programs by the build.
    for (const QUrl& url : opened) {
        QVERIFY(QFile::exists(QString(QUENDEL_TEST_SOURCE_DIR "/help/") + url.fileName()));
        QVERIFY(QFile::exists(QString(QUENDEL_TEST_BIN_DIR "/help/") + url.fileName()));
    }

    // The first link opens the connection dialog.
    bool connectionShown = false;
    OnNextModal([&](QWidget* modal) {
        connectionShown = qobject_cast<Tfsqlconn*>(modal) != nullptr;
        Child<QPushButton>(modal, "btnCancel")->click();
    });
    Child<QPushButton>(&dialog, "btnconnection")->click();
    QVERIFY(connectionShown);
}

void DialogsTest::importListsATypedDirectoryOnEnter() {
    TempHome home;
    Store store;
    QDir(home.Path()).mkpath("sets/empty");
    for (const char* name : {"sets/[Sales]_[full]_[2026_12_01_10_00_00].bk", "sets/notes.txt"}) {
        QFile file(home.File(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    Tfimport dialog(store.dm);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto* edtdir = Child<QLineEdit>(&dialog, "edtdir");
    auto* filelist = Child<QListWidget>(&dialog, "filelist");

    // Enter after typing a directory lists its sets: nothing is imported, nothing is "Done".
    edtdir->setFocus();
    QTest::keyClicks(edtdir, home.File("sets"));
    QTest::keyClick(edtdir, Qt::Key_Return);
    QCOMPARE(filelist->count(), 1);
    QVERIFY(filelist->item(0)->text().endsWith("[Sales]_[full]_[2026_12_01_10_00_00].bk"));
    QCOMPARE(filelist->item(0)->checkState(), Qt::Checked);
    QCOMPARE(edtdir->text(), home.File("sets") + "/");
    QVERIFY(dialog.isVisible());
    QVERIFY(!ui::LastMessage().startsWith("Done"));

    // With every set unchecked, Enter says what is missing instead of importing nothing.
    filelist->item(0)->setCheckState(Qt::Unchecked);
    ui::PushAnswer(ui::IdOk);
    QTest::keyClick(edtdir, Qt::Key_Return);
    QCOMPARE(ui::LastMessage(), QString("Please select the backup sets you want to import."));
    QVERIFY(dialog.isVisible());

    // A directory without sets lists nothing and imports nothing either.
    Tfimport empty(store.dm);
    empty.show();
    QApplication::setActiveWindow(&empty);
    QVERIFY(QTest::qWaitForWindowActive(&empty));
    auto* emptyDir = Child<QLineEdit>(&empty, "edtdir");
    emptyDir->setFocus();
    QTest::keyClicks(emptyDir, home.File("sets/empty"));
    QTest::keyClick(emptyDir, Qt::Key_Enter);
    QCOMPARE(Child<QListWidget>(&empty, "filelist")->count(), 0);
    ui::PushAnswer(ui::IdOk);
    QTest::keyClick(emptyDir, Qt::Key_Enter);
    QCOMPARE(ui::LastMessage(), QString("Please select the backup sets you want to import."));
    for (const ui::Shown& shown : ui::ShownMessages()) QVERIFY(!shown.text.startsWith("Done"));
    QVERIFY(empty.isVisible());
}

QTEST_MAIN(DialogsTest)
#include "DialogsTest.moc"
