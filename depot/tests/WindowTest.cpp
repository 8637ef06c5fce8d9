// The server window: its controls, the tray menu, hiding on close and the exit path.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <filesystem>

#include "DepotFixture.h"
#include "depot/server/DepotServer.h"
#include "depot/gui/Tfmain.h"

using namespace quendel;

TEST(Tfmain, ShowsTheLogAndExitsWithoutSessionsAtOnce) {
    int argc = 1;
    char name[] = "window_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    std::string dir = depottest::MakeTempDir("depot-window");
    AtomicWriteFile(dir + "server.conf", "[server]\nport=0\naddress=127.0.0.1\n", 0600);
    DepotOptions options;
    options.dataDir = dir;
    options.echoToStdout = false;
    DepotServer server(options);
    ASSERT_TRUE(server.Start());
    Tfmain window(&server);
    // The echo copies each view line into the window's log memo; without it mmlog would stay
    // empty.
    server.View().SetEcho([&](const std::string& line) { window.AddLine(QString::fromStdString(line)); });
    EXPECT_EQ(window.windowTitle(), "Remote Storage Server");

    auto* mmlog = window.findChild<QPlainTextEdit*>("mmlog");
    ASSERT_NE(mmlog, nullptr);
    EXPECT_TRUE(mmlog->isReadOnly());
    auto* popup = window.findChild<QMenu*>("PopupMenu");
    ASSERT_NE(popup, nullptr);
    QStringList items;
    for (QAction* a : popup->actions()) items << (a->isSeparator() ? "-" : a->text());
    // The tray menu's entries in order, with a separator shown as "-".
    EXPECT_EQ(items, (QStringList{"Open...", "User Manager", "About...", "-", "Exit"}));
    EXPECT_EQ(popup->defaultAction()->text(), "Open...");
    auto* pmlog = window.findChild<QMenu*>("pmlog");
    ASSERT_NE(pmlog, nullptr);
    EXPECT_EQ(pmlog->actions().at(0)->text(), "Save Log File");

    LogMessage("%s", "shown in the memo");
    // The logged line reaches the view, and so the memo, only once PumpEvents handles the queued
    // event.
    server.PumpEvents();
    EXPECT_TRUE(mmlog->toPlainText().contains("> shown in the memo "));

    window.mmopenClick();
    EXPECT_TRUE(window.isVisible());
    window.close();  // the title-bar close only hides
    EXPECT_FALSE(window.isVisible());

    window.miCloseClick();  // no session: no question, the server shuts down
    std::string saved;
    // Shutting down saved the view's lines, so the first log file holds the memo line ending in CR
    // LF.
    EXPECT_TRUE(ReadWholeFile(dir + "serverlogs/0.log", &saved));
    EXPECT_NE(saved.find("> shown in the memo \r\n"), std::string::npos);
    std::filesystem::remove_all(dir);
}
