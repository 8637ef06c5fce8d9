#pragma once
// The English desktop's view of the texts the programs keep in Chinese (the wizard's end-time and
// advanced-settings texts, Roster's checks): Qt's translation file quendel_en.qm, built from
// ui/quendel_en.ts into translations/ beside the programs of a build tree, and installed into
// share/quendel/translations. Other languages see the texts as written.
#include <QLocale>
#include <QString>

namespace quendel::ui {

// translations/ in the shared files' directory (SharedFilesDir(): the program's directory in a
// build tree, share/quendel/ in an installed one).
QString TranslationsDir();

// For an English locale (and the C locale of a desktop without one) installs the English
// translation once per application; for any other language removes it again. True when the
// translation is in place afterwards.
bool InstallTranslations(const QLocale& locale = QLocale(), const QString& directory = TranslationsDir());

}  // namespace quendel::ui
