// Quendel, the manager: opens the inner database, then the main window.
#include <QApplication>
#include <cstdio>

#include "core/System.h"

#include "jobstore/Tdm.h"
#include "manager/Tfmain.h"
#include "ui/MessageBox.h"
#include "ui/Translations.h"

int main(int argc, char** argv) {
    if (quendel::AskedForHelp(argc, argv)) {
        std::printf(
            "usage: Quendel\n"
            "  The manager: backup and restore jobs, schedules, logs and settings of the\n"
            "  installation in the data directory ($QUENDEL_HOME, else the program directory).\n"
            "  It needs a display; agentjob does the same from the command line.\n");
        return 0;
    }
    QApplication app(argc, argv);
    quendel::ui::InstallTranslations();
    quendel::Tdm dm;
    dm.SetErrorSink([](const std::string& text) { quendel::ui::ShowMessage(QString::fromStdString(text)); });
    dm.DataModuleCreate();
    quendel::manager::Tfmain window(dm);
    // Asked before the window takes any input: nothing pops up later over what is being typed.
    window.RunStartChecks();
    window.show();
    return app.exec();
}
