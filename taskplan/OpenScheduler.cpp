/*
 * Runs the scheduling wizard for a C caller. It makes sure a QApplication exists and turns the C
 * strings into QStrings, null becoming empty. It then fills a Tfscheduler and runs it modally. On
 * success it copies the typed task name back.
 */
#include "taskplan/OpenScheduler.h"

#include <QApplication>
#include <cstring>
#include <memory>

#include "taskplan/Tfscheduler.h"
#include "ui/Translations.h"

namespace quendel {
namespace {

QString Text(const char* value) {
    return QString::fromUtf8(value ? value : "");
}

}  // namespace

int OpenScheduler(void* owner, char* nameOut, const char* application, const char* parameters,
                  const char* workingDir, const char* defaultName, const char* comment,
                  char deleteWhenDone, char hidden) {
    std::unique_ptr<QApplication> ownApp;
    // These are static because QApplication keeps references to argc and argv for its whole life;
    // ownApp destroys the instance made here when the call returns.
    static int argc = 1;
    static char name[] = "taskplan";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) ownApp = std::make_unique<QApplication>(argc, argv);
    // The host program may not have loaded the translation of the wizard's Chinese texts.
    ui::InstallTranslations();

    QObject* ownerObject = static_cast<QObject*>(owner);
    // qobject_cast gives null for a null owner or a non-widget owner, so the form then has no
    // parent.
    QWidget* parent = qobject_cast<QWidget*>(ownerObject);
    auto form = std::make_unique<Tfscheduler>(parent);
    if (!parent && qobject_cast<QApplication*>(ownerObject))
        form->setWindowIcon(QApplication::windowIcon());
    form->SetTaskInfo(Text(application), Text(parameters), Text(workingDir), Text(defaultName),
                      Text(comment), deleteWhenDone != 0, hidden != 0);
    const bool finished = form->exec() == QDialog::Accepted;
    if (finished && nameOut) {
        const QByteArray typed = form->TaskName().toUtf8();
        // Copies the UTF-8 bytes plus the terminating zero that QByteArray keeps after its data.
        std::memcpy(nameOut, typed.constData(), static_cast<size_t>(typed.size()) + 1);
    }
    form.reset();  // writes the account name to taskplan.ini
    return finished ? 1 : 0;
}

}  // namespace quendel
