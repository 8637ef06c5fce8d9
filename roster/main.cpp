/*
 * Starts the desktop user editor. It prints usage and exits on a help request; otherwise it opens
 * the user list window centred on the primary screen's available area and runs the event loop.
 */
#include <QApplication>
#include <QScreen>
#include <QStyle>
#include <cstdio>

#include "core/System.h"

#include "roster/Tfmain.h"
#include "ui/Translations.h"

int main(int argc, char** argv) {
    // This check comes before QApplication exists, so help works without a display.
    if (quendel::AskedForHelp(argc, argv)) {
        std::printf(
            "usage: Roster\n"
            "  Edits the storage server's users ([users] of server.conf in the data directory,\n"
            "  $QUENDEL_HOME or the program directory). It needs a display; \"agentjob user\"\n"
            "  does the same from the command line.\n");
        return 0;
    }
    QApplication app(argc, argv);
    quendel::ui::InstallTranslations();
    QApplication::setApplicationName("User Manager");
    // Uses the default conf path from ServerConfPath.
    quendel::roster::Tfmain window;
    window.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window.size(),
                                           app.primaryScreen()->availableGeometry()));
    window.show();
    return app.exec();
}
