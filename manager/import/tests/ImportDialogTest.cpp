// The import dialog: listing a directory, checking files, importing into the inner database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <fstream>
#include <functional>

#include "ImportFixture.h"
#include "jobstore/Settings.h"
#include "manager/Tfmain.h"
#include "manager/tests/GuiTestSupport.h"
#include "manager/import/Tfimport.h"
#include "testsupport/ScriptCheck.h"
#include "ui/MessageBox.h"

using namespace quendel;
using namespace quendel::manager;
using namespace quendel::manager::test;

// Font configuration keeps a few allocations until the process ends; they are not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

void EnsureApp() {
    if (QApplication::instance()) return;
    static int argc = 1;
    static char name[] = "manager_import_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives until the process ends
}

// Acts on the next modal dialog once it is open; closes it when it is not the expected one.
void OnNextModal(const char* objectName, std::function<void(QWidget*)> action) {
    auto* timer = new QTimer;
    auto remaining = std::make_shared<int>(1000);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, objectName, action, remaining]() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            if (modal->objectName() == objectName) {
                action(modal);
            } else {
                ADD_FAILURE() << "unexpected dialog " << modal->objectName().toStdString();
                modal->close();
            }
        } else if (--*remaining <= 0) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no dialog " << objectName;
        }
    });
    timer->start();
}

class ImportDialogTest : public ImportFixture {
protected:
    void SetUp() override {
        ImportFixture::SetUp();
        EnsureApp();
        ui::SetScripted(true);
        ui::ClearShown();
    }
    void TearDown() override {
        ui::SetScripted(false);
        QUENDEL_EXPECT_SCRIPT();
    }

    template <typename T>
    static T* Child(QWidget* root, const char* name) {
        T* child = root->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(child) << name;
        return child;
    }
};

}  // namespace

TEST_F(ImportDialogTest, BrowseListsCheckedSetsAndImportsTheCheckedOnes) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    MustExec("create database [Sales]");
    ASSERT_TRUE(AgentSettings().SetDbConn(server_.LocalConnection()));
    const std::string full = sets_ + "[Sales]_[full]_[2005_01_26_03_38_46].bk";
    const std::string diff = sets_ + "[Sales]_[diff]_[2005_01_27_03_38_46].BK";
    const std::string raw = sets_ + "[Sales]_[full]_[2005_01_28_03_38_46].bk";
    WriteSet(full, {"Sales_Data", "Sales_Log"});
    WriteSet(diff, {});
    MustExec("backup database [Sales] to disk='" + SqlText(raw) + "'");
    ASSERT_EQ(0, mkdir((sets_ + "x.bk").c_str(), 0700));

    Tfimport dialog(dm_);
    dialog.show();
    EXPECT_EQ("Import Job Record From Backup Set", dialog.windowTitle());
    auto* edtdir = Child<QLineEdit>(&dialog, "edtdir");
    auto* filelist = Child<QListWidget>(&dialog, "filelist");
    auto* browse = Child<QPushButton>(&dialog, "btnbrowse");
    auto* import = Child<QPushButton>(&dialog, "btnimport");
    ASSERT_TRUE(edtdir && filelist && browse && import);
    EXPECT_EQ("Import", import->text());
    EXPECT_EQ("Please confirm sql server is running now .",
              Child<QLabel>(&dialog, "lbconfirm")->text());

    // Cancelled folder choice: nothing happens.
    ui::PushFolder(QString());  // the picker cancelled
    browse->click();
    EXPECT_EQ(0, filelist->count());
    EXPECT_EQ("folder", ui::ShownMessages().back().kind);
    EXPECT_EQ("Please select the backup set directory", ui::ShownMessages().back().caption);

    ui::PushFolder(QString::fromStdString(sets_.substr(0, sets_.size() - 1)));
    browse->click();
    EXPECT_EQ(QString::fromStdString(sets_), edtdir->text());
    ASSERT_EQ(3, filelist->count());
    for (int i = 0; i < filelist->count(); ++i)
        EXPECT_EQ(Qt::Checked, filelist->item(i)->checkState()) << i;
    // The listing is in name order: "[diff]" before "[full]".
    EXPECT_EQ(QString::fromStdString(diff), filelist->item(0)->text());
    EXPECT_EQ(QString::fromStdString(full), filelist->item(1)->text());
    EXPECT_EQ(QString::fromStdString(raw), filelist->item(2)->text());
    filelist->item(0)->setCheckState(Qt::Unchecked);

    ui::PushAnswer(ui::IdOk);
    import->click();
    EXPECT_EQ("Done: 2 of 2 backup sets imported.", ui::LastMessage());
    EXPECT_EQ(QDialog::Accepted, dialog.result());
    EXPECT_EQ(2, RecordCount());
    EXPECT_EQ(0, RecordsOf(diff)->RecordCount());
    EXPECT_EQ("Sales_Data\r\nSales_Log\r\n", RecordsOf(full)->AsText("logicalnamelist"));
    EXPECT_EQ("Sales\r\nSales_log\r\n", RecordsOf(raw)->AsText("logicalnamelist"));

    // A second Browse appends to the list and checks every item again.
    ui::PushFolder(QString::fromStdString(sets_));
    browse->click();
    ASSERT_EQ(6, filelist->count());
    EXPECT_EQ(Qt::Checked, filelist->item(0)->checkState());
}

// A set that can be read neither by its header nor by SQL Server is passed over and named with
// the reason; the sets around it are imported, and the count says so.
TEST_F(ImportDialogTest, AnUnreadableSetIsNamedAndTheOthersImported) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(AgentSettings().SetDbConn(server_.LocalConnection()));
    const std::string first = sets_ + "[Sales]_[full]_[2005_01_26_03_38_46].bk";
    const std::string broken = sets_ + "[Sales]_[full]_[2005_01_27_03_38_46].bk";
    const std::string last = sets_ + "[Sales]_[full]_[2005_01_28_03_38_46].bk";
    WriteSet(first, {"Sales_Data"});
    std::ofstream(broken) << "not a backup set";
    WriteSet(last, {"Sales_Data"});

    Tfimport dialog(dm_);
    dialog.show();
    ui::PushFolder(QString::fromStdString(sets_));
    Child<QPushButton>(&dialog, "btnbrowse")->click();
    ASSERT_EQ(3, Child<QListWidget>(&dialog, "filelist")->count());
    ui::PushAnswer(ui::IdOk);
    Child<QPushButton>(&dialog, "btnimport")->click();
    const QString report = ui::LastMessage();
    EXPECT_TRUE(report.startsWith("Done: 2 of 3 backup sets imported.\n\nNot imported:\n" +
                                  QString::fromStdString(broken) + ": "))
        << report.toStdString();
    EXPECT_EQ(1, report.count('\n' + QString::fromStdString(sets_)));
    EXPECT_EQ(1, RecordsOf(first)->RecordCount());
    EXPECT_EQ(0, RecordsOf(broken)->RecordCount());
    EXPECT_EQ(1, RecordsOf(last)->RecordCount());
}

// Cancelling a wait for SQL Server ends the import as any import ends: the report counts what
// was imported and names each set left out, so the user knows what to import again.
TEST_F(ImportDialogTest, ACancelledWaitNamesTheSetsLeftOut) {
    const std::string full = sets_ + "[Sales]_[full]_[2005_01_26_03_38_46].bk";
    const std::string held = sets_ + "[Sales]_[full]_[2005_01_27_03_38_46].bk";
    const std::string after = sets_ + "[Sales]_[full]_[2005_01_28_03_38_46].bk";
    WriteSet(full, {"Sales_Data"});
    WriteSet(after, {"Sales_Data"});
    // A set SQL Server never finishes reading: a pipe that gives a header that does not check
    // and then nothing more while the test holds it open.
    ASSERT_EQ(0, mkfifo(held.c_str(), 0600));
    const int fifo = open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_LE(0, fifo);
    struct Cancelled {
        const char* name;
        bool silentServer;           // the wait for the connection is cancelled, else a read
        std::vector<std::string> checked;
        QString busy;                // what the busy window said
        int imported;
        std::vector<std::string> leftOut;
    };
    const Cancelled cases[] = {
        {"connecting", true, {full, after}, "Connecting to SQL Server ...", 0, {full, after}},
        {"reading", false, {full, held, after},
         "Reading the files of " + QString::fromStdString(held) + " from SQL Server ...", 1, {held, after}},
    };
    SilentServer silent;
    ASSERT_LT(0, silent.Port());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    for (const Cancelled& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(AgentSettings().SetDbConn(c.silentServer ? silent.Connection() : server_.LocalConnection()));
        if (!c.silentServer) {
            const std::string junk(2048, 'x');
            ASSERT_EQ(ssize_t(junk.size()), write(fifo, junk.data(), junk.size()));
        }
        Tfimport dialog(dm_);
        dialog.show();
        ui::PushFolder(QString::fromStdString(sets_));
        Child<QPushButton>(&dialog, "btnbrowse")->click();
        auto* filelist = Child<QListWidget>(&dialog, "filelist");
        ASSERT_EQ(3, filelist->count());
        for (int i = 0; i < filelist->count(); ++i) {
            const std::string file = filelist->item(i)->text().toStdString();
            const bool checked = std::find(c.checked.begin(), c.checked.end(), file) != c.checked.end();
            filelist->item(i)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        }
        QString busy;
        OnNextModal("fbusy", [&busy](QWidget* window) {
            busy = window->findChild<QLabel*>("lbbusy")->text();
            window->findChild<QPushButton*>("btnCancel")->click();
        });
        ui::PushAnswer(ui::IdOk);
        Child<QPushButton>(&dialog, "btnimport")->click();
        EXPECT_EQ(c.busy.toStdString(), busy.toStdString());
        QString report = QString("Done: %1 of %2 backup sets imported.\n\nNot imported:")
                             .arg(c.imported)
                             .arg(c.checked.size());
        for (const std::string& file : c.leftOut)
            report += "\n" + QString::fromStdString(file) + ": the import was cancelled";
        EXPECT_EQ(report.toStdString(), ui::LastMessage().toStdString());
        EXPECT_EQ(QDialog::Accepted, dialog.result());
        EXPECT_EQ(c.imported, RecordCount());
    }
    EXPECT_EQ(1, RecordsOf(full)->RecordCount());
    close(fifo);  // SQL Server's read ends
}

// The paths show without a horizontal scroll bar at 100% and 125% font size: the dialog opens
// wide enough for a typical path, grows for longer ones within the screen, and elides in the
// middle what even that cannot show (the item's tooltip holds the whole path).
TEST_F(ImportDialogTest, PathsShowWithoutScrollingAtLargerFonts) {
    const std::string typical = "/var/lib/quendel/backups/Sales/[Sales]_[full]_[2026_12_10_01_00_00].bk";
    std::string dir = sets_ + "var/lib/quendel/backups/CustomerOrders/";
    for (int i = 0; i < 3; ++i) dir += std::string(60, 'a' + i) + "/";
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
    const std::string longest = dir + "[CustomerOrders]_[full]_[2026_12_10_01_00_00].bk";
    WriteSet(longest, {"Orders"});
    WriteSet(dir + "[CustomerOrders]_[log]_[2026_12_10_13_00_00].bk", {});
    const QFont normal = QApplication::font();
    ASSERT_LT(0, normal.pointSizeF());
    for (const double scale : {1.0, 1.25}) {
        SCOPED_TRACE(scale);
        QFont font = normal;
        font.setPointSizeF(normal.pointSizeF() * scale);
        QApplication::setFont(font);
        Tfimport dialog(dm_);
        dialog.show();
        auto* filelist = Child<QListWidget>(&dialog, "filelist");
        const int indicator = filelist->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, filelist);
        EXPECT_LE(filelist->fontMetrics().horizontalAdvance(QString::fromStdString(typical)) + indicator,
                  filelist->viewport()->width());
        const int opened = dialog.width();

        ui::PushFolder(QString::fromStdString(dir));
        Child<QPushButton>(&dialog, "btnbrowse")->click();
        ASSERT_EQ(2, filelist->count());
        QApplication::processEvents();
        EXPECT_GT(dialog.width(), opened) << "grown for the longer paths";
        const QRect available = dialog.screen()->availableGeometry();
        EXPECT_LE(dialog.frameGeometry().width(), available.width());
        EXPECT_EQ(0, filelist->horizontalScrollBar()->maximum()) << "nothing to scroll to";
        EXPECT_EQ(longest, filelist->item(0)->text().toStdString());
        EXPECT_EQ(longest, filelist->item(0)->toolTip().toStdString());
    }
    QApplication::setFont(normal);
}

TEST_F(ImportDialogTest, FailedConnectionImportsNothing) {
    ASSERT_TRUE(
        AgentSettings().SetDbConn("Provider=SQLOLEDB.1;Data Source=127.0.0.1,1;Persist Security "
                                  "Info=True;User ID=sa;Password=x"));
    const std::string full = sets_ + "[Sales]_[full]_[2005_01_26_03_38_46].bk";
    WriteSet(full, {"Sales_Data"});

    Tfimport dialog(dm_);
    dialog.show();
    ui::PushFolder(QString::fromStdString(sets_));
    Child<QPushButton>(&dialog, "btnbrowse")->click();
    ASSERT_EQ(1, Child<QListWidget>(&dialog, "filelist")->count());
    ui::PushAnswer(ui::IdOk);
    Child<QPushButton>(&dialog, "btnimport")->click();
    EXPECT_EQ("Failed to connect SQL Server!", ui::LastMessage());
    EXPECT_EQ(0, RecordCount());
    EXPECT_TRUE(dialog.isVisible());

    Child<QPushButton>(&dialog, "btncancel")->click();
    EXPECT_EQ(QDialog::Rejected, dialog.result());
    EXPECT_EQ(0, RecordCount());
}

TEST_F(ImportDialogTest, WithoutStoredConnectionTheConnectionDialogIsAsked) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const std::string full = sets_ + "[Sales]_[full]_[2005_01_26_03_38_46].bk";
    WriteSet(full, {"Sales_Data"});

    Tfimport dialog(dm_);
    dialog.show();
    ui::PushFolder(QString::fromStdString(sets_));
    Child<QPushButton>(&dialog, "btnbrowse")->click();

    // Cancelled: nothing is imported and nothing is said.
    OnNextModal("fsqlconn", [](QWidget* conn) { conn->close(); });
    Child<QPushButton>(&dialog, "btnimport")->click();
    EXPECT_EQ(0, RecordCount());
    EXPECT_EQ("folder", ui::ShownMessages().back().kind);
    EXPECT_EQ("", AgentSettings().ManagerDbConn());

    // Confirmed: the connection is stored and used.
    OnNextModal("fsqlconn", [](QWidget* conn) {
        conn->findChild<QLineEdit*>("edtserver")->setText(".");
        conn->findChild<QPushButton*>("btnOK")->click();
    });
    ui::PushAnswer(ui::IdOk);
    Child<QPushButton>(&dialog, "btnimport")->click();
    EXPECT_EQ("Done: 1 of 1 backup sets imported.", ui::LastMessage());
    EXPECT_EQ(1, RecordsOf(full)->RecordCount());
    EXPECT_NE("", AgentSettings().ManagerDbConn());
}

TEST_F(ImportDialogTest, MainMenuOpensTheDialog) {
    Tfmain window(dm_, false);
    auto* item = window.findChild<QAction*>("mnuimport");
    ASSERT_TRUE(item);
    EXPECT_EQ("Import Job Record From Backup Set", item->text().remove(QChar('&')));
    EXPECT_TRUE(item->isEnabled());
    bool opened = false;
    OnNextModal("fimport", [&opened](QWidget* dialog) {
        opened = dialog->windowTitle() == "Import Job Record From Backup Set";
        dialog->findChild<QPushButton*>("btncancel")->click();
    });
    item->trigger();
    EXPECT_TRUE(opened);
}
