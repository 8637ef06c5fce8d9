// The way back after the inner database is lost: sets made by the real agent are imported into a
// fresh installation, a restore job is made from the imported records in the restore job editor,
// and the agent restores the database from them under a new name.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>

#include "../../tests/GuiTestSupport.h"
#include "agent/tests/AgentFixture.h"
#include "jobstore/RunRecords.h"
#include "jobstore/Tdm.h"
#include "manager/Tfmain.h"
#include "manager/import/Tfimport.h"
#include "testsupport/ScriptCheck.h"
#include "ui/MessageBox.h"

using namespace quendel;
using namespace quendel::agent::testing;
using quendel::manager::test::Child;
using quendel::manager::test::OnNextModal;
using quendel::manager::test::RestoreUnderNewName;
using quendel::manager::test::SelectRow;

// Font configuration keeps a few allocations until the process ends; they are not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

const char* const kPassword = "Import-Restore-9!";

void EnsureApp() {
    if (QApplication::instance()) return;
    static int argc = 1;
    static char name[] = "manager_import_restore_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives until the process ends
}

class ImportRestoreTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        EnsureApp();
        ui::SetScripted(true);
        ui::ClearShown();
    }
    void TearDown() override {
        ui::SetScripted(false);
        QUENDEL_EXPECT_SCRIPT();
        AgentFixture::TearDown();
    }

    // Runs a saved backup job with the agent; the set it wrote.
    std::string Backup(const std::string& jobName, const std::string& kind) {
        AgentRun run = RunAgent({"backup", jobName});
        EXPECT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
        std::string found;
        for (const std::string& name : StoredSets(sets_))
            if (name.find(kind) != std::string::npos) found = sets_ + name;
        EXPECT_FALSE(found.empty()) << kind;
        return found;
    }

    std::string sets_;
};

}  // namespace

TEST_F(ImportRestoreTest, AgentSetsImportedIntoAFreshInstallationRestoreUnderANewName) {
    // The old installation: a full and a differential set of [Sales], compressed and encrypted.
    ASSERT_NO_FATAL_FAILURE(StartStandIn());
    CreateSampleDatabase("Sales", 300);
    ASSERT_NO_FATAL_FAILURE(WriteSettings(2));
    sets_ = work_ + "sets/";
    ASSERT_EQ(0, mkdir(sets_.c_str(), 0700));
    for (int level : {kFullBackup, kDifferentialBackup}) {
        SQLJOB_PARAM job =
            BackupJob(level == kFullBackup ? "Sales full" : "Sales diff", "Sales", sets_);
        job.backuplevel = level;
        job.compress = true;
        job.encrypt = true;
        job.encryptbits = 3;
        job.encryptpwd = kPassword;
        ASSERT_NO_FATAL_FAILURE(SaveJob(job));
    }
    const std::string fullSet = Backup("Sales full", "_[full]_");
    Sql("update t set name = 'changed' where id % 7 = 0", "Sales");
    Sql("delete from t where id between 100 and 149", "Sales");
    Sql("insert into t values (1001, 'added', randomblob(64))", "Sales");
    const std::vector<std::string> diffRows = Rows("Sales");
    // The import orders the sets by their files' times, kept in whole seconds.
    quendel::test::WaitForTheNextSecond();
    const std::string diffSet = Backup("Sales diff", "_[diff]_");
    ASSERT_FALSE(HasFailure());
    // Later changes are in no set.
    Sql("delete from t where id < 50", "Sales");
    const std::vector<std::string> finalRows = Rows("Sales");
    ASSERT_NE(diffRows, finalRows);

    // A fresh installation on the same SQL Server: new data directory, new inner database.
    home_ = work_ + "fresh/";
    ASSERT_EQ(0, mkdir(home_.c_str(), 0700));
    ASSERT_EQ(0, mkdir((home_ + "Log").c_str(), 0700));
    setenv("QUENDEL_HOME", home_.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(WriteSettings(2));
    Tdm dm;
    dm.SetErrorSink([](const std::string& text) { ADD_FAILURE() << text; });
    ASSERT_TRUE(dm.DataModuleCreate());
    ASSERT_TRUE(dm.Created());

    {
        manager::Tfimport import(dm);
        import.show();
        ui::PushFolder(QString::fromStdString(sets_));
        Child<QPushButton>(&import, "btnbrowse")->click();
        auto* files = Child<QListWidget>(&import, "filelist");
        ASSERT_EQ(2, files->count());
        ui::PushAnswer(ui::IdOk);
        Child<QPushButton>(&import, "btnimport")->click();
        EXPECT_EQ("Done: 2 of 2 backup sets imported.", ui::LastMessage().toStdString());
    }
    std::vector<std::string> databases;
    ASSERT_TRUE(ListBackedUpDatabases(dm, &databases));
    EXPECT_EQ(std::vector<std::string>{"Sales"}, databases);
    for (const std::string& set : {fullSet, diffSet}) {
        auto q = dm.OpenQuery("select * from job where backupset='" + set + "'");
        ASSERT_TRUE(q);
        ASSERT_EQ(1, q->RecordCount()) << set;
        EXPECT_EQ(set == fullSet ? kFullBackup : kDifferentialBackup, q->AsInt("backuplevel"));
        // The names come from the encrypted set's header; only the full set's are used.
        if (set == fullSet) {
            EXPECT_EQ("Sales\r\nSales_log\r\n", q->AsText("logicalnamelist"));
        }
    }

    // The restore job editor offers the imported sets; ticking the differential set takes the full
    // set before it as well.
    const QString dataFile = QString::fromStdString(work_ + "restored/SalesCopy.mdf");
    const QString logFile = QString::fromStdString(work_ + "restored/SalesCopy_log.ldf");
    ASSERT_EQ(0, mkdir((work_ + "restored").c_str(), 0700));
    manager::Tfmain window(dm, false);
    QStringList problems;
    OnNextModal([&](QWidget* editor) {
        auto* database = Child<QComboBox>(editor, "cmbdbsource");
        int index = database->findText("Sales");
        database->setCurrentIndex(index);
        emit database->activated(index);
        Child<QRadioButton>(editor, "rblocal")->click();
        auto* sets = Child<QTreeWidget>(editor, "lvbkset");
        if (sets->topLevelItemCount() != 2) {
            problems << QString("%1 sets offered").arg(sets->topLevelItemCount());
        } else {
            if (sets->topLevelItem(0)->text(0).toStdString() != fullSet.substr(sets_.size()) ||
                sets->topLevelItem(1)->text(0).toStdString() != diffSet.substr(sets_.size()))
                problems << "sets in the wrong order";
            sets->topLevelItem(1)->setCheckState(0, Qt::Checked);
            for (int row = 0; row < 2; ++row)
                if (sets->topLevelItem(row)->checkState(0) != Qt::Checked)
                    problems << QString("set %1 not chosen").arg(row);
        }
        RestoreUnderNewName(editor, "SalesCopy", dataFile, logFile, &problems);
        Child<QPushButton>(editor, "btnOK")->click();
    });
    Child<QPushButton>(&window, "SpeedButton5")->click();
    EXPECT_EQ(QStringList(), problems);
    ASSERT_EQ(1, Child<QTreeWidget>(&window, "lvrestore")->topLevelItemCount());

    const std::string passwordFile = work_ + "pw.txt";
    WriteFile(passwordFile, std::string(kPassword) + "\n", 0600);
    AgentRun run = RunAgent({"restore", "Sales_Restore"}, "",
                            {{"QUENDEL_RESTORE_PASSWORD_FILE", passwordFile}});
    ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;

    EXPECT_EQ(diffRows, Rows("SalesCopy"));
    EXPECT_EQ(finalRows, Rows("Sales"));
    EXPECT_TRUE(QFile::exists(dataFile));
    EXPECT_TRUE(QFile::exists(logFile));
}
