#pragma once
// Remembered window sizes and positions, column widths and splitter positions, kept in a small
// INI file of the program's data directory (written through a temporary file, as all settings).
#include <QString>

class QHeaderView;
class QSplitter;
class QWidget;

namespace quendel::ui {

// The file that the state of this program's windows goes to; empty (the default) keeps nothing.
void SetWindowStateFile(const QString& path);

// Restores what SaveWindowState kept under key; false when nothing was kept (the caller then
// places the window itself).
bool RestoreWindowGeometry(QWidget* window, const QString& key);
void SaveWindowGeometry(QWidget* window, const QString& key);
void RestoreHeader(QHeaderView* header, const QString& key);
void SaveHeader(QHeaderView* header, const QString& key);
void RestoreSplitter(QSplitter* splitter, const QString& key);
void SaveSplitter(QSplitter* splitter, const QString& key);

}  // namespace quendel::ui
