#pragma once
// The English desktop's view of the texts the programs keep in Chinese (the wizard's end-time and
// advanced-settings texts, Roster's checks): Qt's translation file quendel_en.qm, built from
// ui/quendel_en.ts and installed beside the programs in translations/. Other languages see the
// texts as written.
#include <QLocale>
#include <QString>

namespace quendel::ui {

// translations/ in the directory of the running program.
QString TranslationsDir();

// For an English locale (and the C locale of a desktop without one) installs the English
// translation once per application; for any other language removes it again. True when the
// translation is in place afterwards.
bool InstallTranslations(const QLocale& locale = QLocale(), const QString& directory = TranslationsDir());

}  // namespace quendel::ui
