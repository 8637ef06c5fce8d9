/*
 * Tests the user editor without modal loops. SetUp replaces Tfmain's DialogRunner with a function
 * that takes the next queued Typing, fills the dialog's fields and presses OK or Cancel by calling
 * its slots. In ui's scripted mode, message boxes are answered from PushAnswer and their texts are
 * recorded. Each test works on a server.conf in its own temporary directory, and TearDown checks
 * that every queued Typing was used. The last test logs in to a running storage server after an
 * add.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "roster/Tfdataedit.h"
#include "roster/Tfmain.h"
#include "testsupport/ScriptCheck.h"
#include "ui/MessageBox.h"
#include "ui/Translations.h"

using namespace quendel;
using namespace quendel::roster;

namespace {

// The application lives from the first test that needs it until the tests end, and goes before
// the program's static objects do: Qt's input devices, made by the tests' key clicks, cannot be
// torn down after the rest of Qt at exit.
QApplication* application = nullptr;

// Registered globally, so its TearDown runs once after the last test.
class ApplicationEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete application;
        application = nullptr;
    }
};
// Keeping the result in a constant makes the registration happen during static initialisation,
// before main.
[[maybe_unused]] ::testing::Environment* const kApplicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

QApplication& App() {
    // Static because QApplication keeps referring to argc and argv, which must outlive it.
    static int argc = 1;
    static char name[] = "roster_test";
    static char* argv[] = {name, nullptr};
    if (!application) application = new QApplication(argc, argv);
    return *application;
}

// What the user types into the dialog, and whether OK or Cancel is pressed.
struct Typing {
    QString name, password, confirm;
    // Most scripted dialogs press OK; set this to false to press Cancel.
    bool ok = true;
};

class RosterTest : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        // Message boxes are answered from PushAnswer's queue in scripted mode, and ClearShown
        // drops texts recorded by the previous test.
        ui::SetScripted(true);
        ui::ClearShown();
        // The process id and the test name keep apart the directories of concurrent runs and of
        // different tests.
        dir_ = std::filesystem::temp_directory_path() / ("roster-" + std::to_string(getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        conf_ = (dir_ / "server.conf").string();
        Tfmain::DialogRunner() = [this](Tfdataedit& dialog) {
            // A dialog nobody queued fails the test and is cancelled, so the method under test
            // sees a rejection.
            if (typing_.empty()) {
                ADD_FAILURE() << "an account dialog nobody scripted: " << dialog.edtname->text().toStdString();
                dialog.btncancelClick();
                return dialog.result();
            }
            Typing t = typing_.front();
            typing_.erase(typing_.begin());
            // Records the name the dialog opened with, so edits can be checked for prefilling.
            dialogNames_.push_back(dialog.edtname->text());
            dialog.edtname->setText(t.name);
            dialog.edtpassword->setText(t.password);
            dialog.edtconfirm->setText(t.confirm);
            // No exec runs here. result() is Accepted only if btnokClick passed its checks and
            // called accept; a refused input leaves it rejected, so nothing is stored.
            if (t.ok) dialog.btnokClick(); else dialog.btncancelClick();
            return dialog.result();
        };
    }
    void TearDown() override {
        EXPECT_TRUE(typing_.empty()) << typing_.size() << " scripted account dialog(s) never shown";
        std::filesystem::remove_all(dir_);
        QUENDEL_EXPECT_SCRIPT();
    }

    // setCurrentItem also selects the row, which SelectedIndex requires.
    void Select(Tfmain& window, int row) {
        window.lvdata->setCurrentItem(window.lvdata->topLevelItem(row));
    }
    std::vector<std::string> Names(Tfmain& window) {
        std::vector<std::string> names;
        for (int i = 0; i < window.lvdata->topLevelItemCount(); ++i) {
            names.push_back(window.lvdata->topLevelItem(i)->text(0).toStdString());
            // Checks the password mask on every row while collecting the names.
            EXPECT_EQ(window.lvdata->topLevelItem(i)->text(1), "********");
        }
        return names;
    }

    std::filesystem::path dir_;
    std::string conf_;
    std::vector<Typing> typing_;
    std::vector<QString> dialogNames_;
};

TEST_F(RosterTest, LoadsLikeTheServerAndRenumbersOnSave) {
    std::ofstream(conf_) << "[server]\nport=8054\n[users]\nuser0=alice\nprivate0=pa\nuser2=carol\nprivate2=pc\n";
    Tfmain window(conf_);
    // Four keys: entries 0 and 1 only; 1 has no name, so carol is not seen.
    EXPECT_EQ(Names(window), (std::vector<std::string>{"alice"}));

    typing_.push_back({"Alice", "secret", "secret"});  // differs only in letter case: allowed
    window.btnaddClick();
    EXPECT_EQ(Names(window), (std::vector<std::string>{"alice", "Alice"}));
    IniFile ini(conf_);
    // The save rewrites [users] from the loaded list: the unseen carol is gone, and the two users
    // are numbered 0 and 1 in order.
    EXPECT_EQ(ini.Keys("users"), (std::vector<std::string>{"user0", "private0", "user1", "private1"}));
    EXPECT_EQ(ini.ReadString("users", "user1", ""), "Alice");
    EXPECT_EQ(ini.ReadString("users", "private1", ""), "secret");
    EXPECT_EQ(ini.ReadString("server", "port", ""), "8054");

    Select(window, 0);
    ui::PushAnswer(ui::IdYes);
    // Deleting row 0 moves Alice to user0 and drops the user1 and private1 keys.
    window.btndeleteClick();
    EXPECT_EQ(ui::LastMessage(), "Do you really want to delete the user : alice ?");
    EXPECT_EQ(ini.Keys("users"), (std::vector<std::string>{"user0", "private0"}));
    EXPECT_EQ(ini.ReadString("users", "user0", ""), "Alice");
}

// The file Roster starts keeps the storage server's accounts apart; a file that exists keeps its
// setting (without the key, the accounts' sets stay in the shared root where clients find them).
TEST_F(RosterTest, AFirstSaveKeepsAccountsApartAnExistingFileKeepsItsSetting) {
    struct Case {
        const char* before;  // nullptr: no file yet
        const char* key;     // [server] peruserdirs afterwards, nullptr: none
    } cases[] = {
        {nullptr, "1"},
        {"[server]\nport=8054\n[users]\n", nullptr},
        {"[server]\nperuserdirs=0\n", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "no file");
        // Each case starts from its own file, or from none.
        std::filesystem::remove(conf_);
        if (c.before) std::ofstream(conf_) << c.before;
        {
            // The window is destroyed at the end of this block, before the file is read back.
            Tfmain window(conf_);
            typing_.push_back({"alice", "pa", "pa"});
            window.btnaddClick();
        }
        IniFile ini(conf_);
        EXPECT_EQ(ini.ReadString("users", "user0", ""), "alice");
        EXPECT_EQ(ini.HasKey("server", "peruserdirs"), c.key != nullptr);
        if (c.key) {
            EXPECT_EQ(ini.ReadString("server", "peruserdirs", ""), c.key);
        }
        struct stat st{};
        ASSERT_EQ(stat(conf_.c_str(), &st), 0);
        // Only a file created by the save is expected to be readable and writable by its owner
        // alone; an existing file's mode is not checked.
        if (!c.before) {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

TEST_F(RosterTest, DialogChecksStayOpenUntilInputIsValid) {
    // The last case has 19 characters, four more than the 15 its message allows.
    struct Case { Typing typing; const char* message; } cases[] = {
        {{"", "a", "a"}, "请输入认证名!"},
        {{"bob", "", "a"}, "密码不能为空!"},
        {{"bob", "a", ""}, "密码不能为空!"},
        {{"bob", "a", "b"}, "两次输入的密码不一致,请重新输入!"},
        {{"bob", "0123456789abcdefXYZ", "0123456789abcdefXYZ"}, "The password can hold at most 15 characters!"},
    };
    Tfmain window(conf_);
    for (const auto& c : cases) {
        ui::ClearShown();
        typing_.push_back(c.typing);
        // Answers the OK of the message box that the refused input shows; the dialog then stays
        // open and the runner returns a rejection.
        ui::PushAnswer(ui::IdOk);
        window.btnaddClick();
        EXPECT_EQ(ui::LastMessage().toStdString(), c.message);
        EXPECT_TRUE(window.Users().empty());
    }
    EXPECT_FALSE(FileExists(conf_));  // nothing saved

    typing_.push_back({"bob", "pw", "pw", false});  // Cancel discards
    window.btnaddClick();
    EXPECT_TRUE(window.Users().empty());

    // A name of blanks is accepted as it is, and a password of 15 characters.
    typing_.push_back({"   ", "0123456789abcde", "0123456789abcde"});
    window.btnaddClick();
    ASSERT_EQ(window.Users().size(), 1u);
    EXPECT_EQ(window.Users()[0].name, "   ");
    EXPECT_EQ(window.Users()[0].password, "0123456789abcde");
    struct stat st{};
    ASSERT_EQ(stat(conf_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A typed password is never cut: one longer than 15 characters is refused with the reason and the
// dialog stays open for a shorter one.
TEST_F(RosterTest, ALongPasswordIsRefusedNotCut) {
    Tfmain window(conf_);
    QString typed;
    bool refusedStaysOpen = false;
    Tfmain::DialogRunner() = [&](Tfdataedit& dialog) {
        dialog.show();
        QTest::keyClicks(dialog.edtname, "carol");
        QTest::keyClicks(dialog.edtpassword, "0123456789abcdefXYZ");
        QTest::keyClicks(dialog.edtconfirm, "0123456789abcdefXYZ");
        // Read back to show that the field kept all 19 typed characters.
        typed = dialog.edtpassword->text();
        ui::PushAnswer(ui::IdOk);
        // Return in the confirm field presses the default OK, which refuses the 19-character
        // password.
        QTest::keyClick(dialog.edtconfirm, Qt::Key_Return);
        // A refusal neither hides the dialog nor accepts it.
        refusedStaysOpen = dialog.isVisible() && dialog.result() != QDialog::Accepted;
        // selectAll makes the 15 typed characters replace the old text instead of being appended
        // to it.
        for (QLineEdit* edit : {dialog.edtpassword, dialog.edtconfirm}) {
            edit->selectAll();
            QTest::keyClicks(edit, "0123456789abcde");
        }
        // This Return passes the checks and accepts, and the lambda hands the result to
        // btnaddClick.
        QTest::keyClick(dialog.edtconfirm, Qt::Key_Return);
        return dialog.result();
    };
    window.btnaddClick();
    EXPECT_EQ(typed.toStdString(), "0123456789abcdefXYZ");
    EXPECT_EQ(ui::LastMessage().toStdString(), "The password can hold at most 15 characters!");
    EXPECT_TRUE(refusedStaysOpen);
    ASSERT_EQ(window.Users().size(), 1u);
    EXPECT_EQ(window.Users()[0].password, "0123456789abcde");
}

// Del in the list deletes the selected user after a question; No keeps the user.
TEST_F(RosterTest, DeleteKeyAsksFirst) {
    std::ofstream(conf_) << "[users]\nuser0=alice\nprivate0=pa\nuser1=bob\nprivate1=pb\n";
    Tfmain window(conf_);
    // The window must be active and the list focused, because the Delete shortcut fires only with
    // focus inside the list.
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.lvdata->setFocus();
    Select(window, 1);
    // No keeps bob both in the list and in the file.
    ui::PushAnswer(ui::IdNo);
    QTest::keyClick(window.lvdata, Qt::Key_Delete);
    EXPECT_EQ(ui::LastMessage(), "Do you really want to delete the user : bob ?");
    EXPECT_EQ(Names(window), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(IniFile(conf_).ReadString("users", "user1", ""), "bob");

    ui::PushAnswer(ui::IdYes);
    QTest::keyClick(window.lvdata, Qt::Key_Delete);
    EXPECT_EQ(Names(window), (std::vector<std::string>{"alice"}));
    EXPECT_FALSE(IniFile(conf_).HasKey("users", "user1"));
}

// The checks' Chinese texts are shown in English on an English desktop, as written elsewhere.
TEST_F(RosterTest, CheckMessagesFollowTheDesktopLanguage) {
    const QString translations = QString(QUENDEL_TEST_BIN_DIR) + "/translations";
    struct Case {
        QLocale locale;
        const char* message;
    } cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "Please enter a login name!"},
        {QLocale(QLocale::C), "Please enter a login name!"},
        {QLocale(QLocale::Chinese, QLocale::China), "请输入认证名!"},
        {QLocale(QLocale::German, QLocale::Germany), "请输入认证名!"},
    };
    Tfmain window(conf_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        // InstallTranslations reports a loaded translation only for English and the C locale;
        // German falls back to the checks' own Chinese text.
        EXPECT_EQ(ui::InstallTranslations(c.locale, translations),
                  c.locale.language() == QLocale::English || c.locale.language() == QLocale::C);
        ui::ClearShown();
        typing_.push_back({"", "a", "a"});
        ui::PushAnswer(ui::IdOk);
        window.btnaddClick();
        EXPECT_EQ(ui::LastMessage().toStdString(), c.message);
    }
    // Switches back to a Chinese locale, the language in which the other tests' expected check
    // texts are written.
    ui::InstallTranslations(QLocale(QLocale::Chinese), translations);
}

TEST_F(RosterTest, DuplicateNamesAreRefused) {
    std::ofstream(conf_) << "[users]\nuser0=alice\nprivate0=pa\nuser1=bob\nprivate1=pb\n";
    Tfmain window(conf_);

    // Answers the duplicate-name message box.
    ui::PushAnswer(ui::IdOk);
    typing_.push_back({"bob", "x", "x"});
    window.btnaddClick();
    EXPECT_EQ(ui::LastMessage(), "Cann't add an existing name!");
    EXPECT_EQ(window.Users().size(), 2u);

    // Edits bob and types the existing name alice.
    Select(window, 1);
    ui::PushAnswer(ui::IdOk);
    typing_.push_back({"alice", "new", "new"});
    window.btneditClick();
    EXPECT_EQ(dialogNames_.back(), "bob");  // opened on the record
    EXPECT_EQ(ui::LastMessage(), "Cann't change to an existing name!!");
    EXPECT_EQ(window.Users()[1].name, "bob");
    EXPECT_EQ(window.Users()[1].password, "pb");
    EXPECT_EQ(IniFile(conf_).ReadString("users", "private1", ""), "pb");

    // Clears the recorded messages so the next check can show that none was shown.
    ui::ClearShown();
    Select(window, 1);
    typing_.push_back({"bob", "changed", "changed"});  // same name: accepted
    window.btneditClick();
    EXPECT_TRUE(ui::ShownMessages().empty());
    EXPECT_EQ(IniFile(conf_).ReadString("users", "private1", ""), "changed");

    // With no current item, SelectedIndex returns -1; any dialog opened here would fail through
    // the runner's check for unscripted dialogs.
    window.lvdata->clearSelection();
    window.lvdata->setCurrentItem(nullptr);
    window.btneditClick();  // nothing selected: no dialog, no question
    window.btndeleteClick();
    EXPECT_EQ(window.Users().size(), 2u);
}

}  // namespace

// A user added in the editor can log in to a running storage server at once.
#include <dlfcn.h>

#include "depot/client/DepotLink.h"
#include "depot/tests/DepotFixture.h"

namespace {

// Starts a real storage server whose conf holds only alice, and logs in through the client library
// loaded at run time.
TEST_F(RosterTest, AddedUserLogsInToRunningDepotWithoutRestart) {
    depottest::DepotProcess depot(depottest::MakeTempDir("roster"));
    depot.WriteConf({{"alice", "pa"}});
    ASSERT_TRUE(depot.Start()) << depot.Output();

    // RTLD_NOW resolves all symbols at load, so a missing one fails here rather than at the first
    // call.
    void* lib = dlopen((depottest::BinDir() + "libdepotlink.so").c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto begin = reinterpret_cast<remote_begin_session_fn>(dlsym(lib, "remote_begin_session"));
    auto end = reinterpret_cast<remote_end_session_fn>(dlsym(lib, "remote_end_session"));
    ASSERT_TRUE(begin && end);
    // bob is refused before the editor adds him.
    EXPECT_EQ(begin("127.0.0.1", depot.Port(), "bob", "secret"), nullptr);

    // The editor works on the running server's own conf file.
    Tfmain window(depot.Dir() + "server.conf");
    typing_.push_back({"bob", "secret", "secret"});
    window.btnaddClick();

    // The same login now succeeds without restarting the server.
    DepotSession session = begin("127.0.0.1", depot.Port(), "bob", "secret");
    EXPECT_NE(session, nullptr);
    if (session) end(session);
    // The server's own settings survive the editor's save.
    EXPECT_EQ(IniFile(depot.Dir() + "server.conf").ReadString("server", "port", ""), "0");
    dlclose(lib);
    depot.Stop();
    std::filesystem::remove_all(depot.Dir());
}

}  // namespace
