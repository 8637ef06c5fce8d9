#include "ui/Translations.h"

#include <QCoreApplication>
#include <QTranslator>

#include "core/System.h"

namespace quendel::ui {
namespace {

// One translator per application, whichever program or library installed it first.
constexpr char kTranslatorName[] = "quendel_en_translator";

QTranslator* Installed() {
    QCoreApplication* app = QCoreApplication::instance();
    return app ? app->findChild<QTranslator*>(kTranslatorName, Qt::FindDirectChildrenOnly) : nullptr;
}

}  // namespace

QString TranslationsDir() { return QString::fromStdString(SharedFilesDir()) + "translations"; }

bool InstallTranslations(const QLocale& locale, const QString& directory) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    const bool english = locale.language() == QLocale::English || locale.language() == QLocale::C;
    QTranslator* translator = Installed();
    if (!english) {
        if (translator) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
        return false;
    }
    if (translator) return true;
    auto* loaded = new QTranslator(app);
    loaded->setObjectName(kTranslatorName);
    if (!loaded->load("quendel_en", directory) || !QCoreApplication::installTranslator(loaded)) {
        delete loaded;
        return false;
    }
    return true;
}

}  // namespace quendel::ui
