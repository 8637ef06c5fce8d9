// The whole user path: a backup job made in the editor and run by the agent, then a restore job
// made from that run and run by the agent, restoring the database under a new name elsewhere.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "GuiTestSupport.h"
#include "jobstore/IniFile.h"
#include "jobstore/JobStore.h"
#include "manager/AgentLauncher.h"
#include "manager/Tfmain.h"
#include "platform/sqlserver/SqlClient.h"
#include "platform/sqlserver/StandinProcess.h"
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

void SelectRow(QTreeWidget* list, int row) {
    list->clearSelection();
    list->topLevelItem(row)->setSelected(true);
    list->setCurrentItem(list->topLevelItem(row));
}

int JobStatus(Tdm& dm, const std::string& name) {
    auto query = dm.OpenQuery("select status from jobres where jobname='" + name + "'");
    return query && !query->Eof() ? query->AsInt("status") : -100;
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void backupThenRestoreUnderNewName();
};

void EndToEndTest::backupThenRestoreUnderNewName() {
    QString agent = QString(QUENDEL_TEST_BIN_DIR) + "/Agent";
    if (!QFile::exists(agent)) QSKIP("the agent is not built");
    TempHome home;
    qputenv("QUENDEL_PIPE_DIR", home.File("pipe").toLocal8Bit());
    sql::StandinProcess server;
    QVERIFY2(server.Start(QUENDEL_TEST_BIN_DIR, home.Path().toStdString()), server.error().c_str());
    sql::SqlConnection conn;
    std::string error;
    QVERIFY2(conn.Open(server.LocalConnection(), 10000, &error), error.c_str());
    QVERIFY(conn.Execute("create database [Sales]").ok);
    sql::SqlConnection sales;
    QVERIFY2(sales.Open(server.LocalConnection("Sales"), 10000, &error), error.c_str());
    QVERIFY(sales.Execute("create table t(id integer primary key, name text)").ok);
    QVERIFY(sales.Execute("insert into t values (1, 'one'), (2, 'two'), (3, 'three')").ok);
    sales.Close();
    {
        IniFile ini(home.File("agentsetting.ini").toStdString(), 0600);
        ini.WriteString("sqlserver", "dbconn", server.LocalConnection());
        ini.WriteInteger("sqlserver", "edition", 3);
        ini.WriteBool("setting", "showbeforedialog", false);
    }
    QDir().mkpath(home.File("sets"));
    QDir().mkpath(home.File("restored"));
    SetAgentProgramForTests(agent);

    Tdm dm;
    dm.SetErrorSink([](const std::string& text) { ui::ShowMessage(QString::fromStdString(text)); });
    dm.DataModuleCreate();
    Tfmain window(dm, false);

    QString sets = home.File("sets");
    OnNextModal([sets](QWidget* editor) {
        Choose(Child<QComboBox>(editor, "cmbdbsource"), "Sales");
        Child<QRadioButton>(editor, "rblocal")->click();
        Child<QLineEdit>(editor, "edtlocaldir")->setText(sets);
        Child<QPushButton>(editor, "btnOK")->click();
    });
    Child<QPushButton>(&window, "btnsqlbackup")->click();
    auto* lvjob = Child<QTreeWidget>(&window, "lvjob");
    QCOMPARE(lvjob->topLevelItemCount(), 1);
    SelectRow(lvjob, 0);
    ui::PushAnswer(ui::IdYes);
    Child<QPushButton>(&window, "btnrunnow")->click();
    QTRY_COMPARE_WITH_TIMEOUT(JobStatus(dm, "Sales_Backup"), int(kStatusSucceeded), 60000);

    QString dataFile = home.File("restored/SalesCopy.mdf");
    QString logFile = home.File("restored/SalesCopy_log.ldf");
    QStringList problems;
    OnNextModal([&](QWidget* editor) {
        Choose(Child<QComboBox>(editor, "cmbdbsource"), "Sales");
        Child<QRadioButton>(editor, "rblocal")->click();
        Child<QCheckBox>(editor, "ckbautoselect")->click();
        Child<QTabWidget>(editor, "pcrestore")->setCurrentIndex(2);
        Child<QCheckBox>(editor, "ckbnewname")->click();
        Child<QLineEdit>(editor, "edtnewdbname")->setText("SalesCopy");
        auto* files = Child<QTreeWidget>(editor, "lvdbfiles");
        if (files->topLevelItemCount() != 2) problems << "files";
        for (int row = 0; row < 2 && row < files->topLevelItemCount(); ++row) {
            SelectRow(files, row);
            QString target = row == 0 ? dataFile : logFile;
            OnNextModal([target](QWidget* change) {
                Child<QLineEdit>(change, "edtdest")->setText(target);
                Child<QPushButton>(change, "btnOK")->click();
            });
            Child<QPushButton>(editor, "btneditlocation")->click();
        }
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
    QVERIFY2(copy.Open(server.LocalConnection("SalesCopy"), 10000, &error), error.c_str());
    sql::SqlResult rows = copy.Execute("select name from t order by id");
    QVERIFY2(rows.ok, rows.errorText.c_str());
    QCOMPARE(int(rows.rows.size()), 3);
    QCOMPARE(rows.Text(2, "name"), std::string("three"));
    QVERIFY(QFile::exists(dataFile));
    QVERIFY(QFile::exists(logFile));
    SetAgentProgramForTests(QString());
    server.Stop();
    qunsetenv("QUENDEL_PIPE_DIR");
}

QTEST_MAIN(EndToEndTest)
#include "EndToEndTest.moc"
