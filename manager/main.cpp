// Quendel, the manager: opens the inner database, then the main window.
#include <QApplication>

#include "jobstore/Tdm.h"
#include "manager/Tfmain.h"
#include "ui/MessageBox.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    quendel::Tdm dm;
    dm.SetErrorSink([](const std::string& text) { quendel::ui::ShowMessage(QString::fromStdString(text)); });
    dm.DataModuleCreate();
    quendel::manager::Tfmain window(dm);
    window.show();
    return app.exec();
}
