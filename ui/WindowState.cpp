/*
 * Saves and restores window geometry, header state and splitter state as byte arrays in an INI
 * file whose path is set through SetWindowStateFile. Each read or write opens its own QSettings on
 * that path, and entries sit under the caller's key with a /geometry, /header or /splitter suffix.
 * While the path is empty, saves do nothing and restores leave widgets untouched.
 */
#include "ui/WindowState.h"

#include <QHeaderView>
#include <QSettings>
#include <QSplitter>
#include <QWidget>
#include <memory>

namespace quendel::ui {
namespace {

QString& StateFile() {
    static QString file;
    return file;
}

std::unique_ptr<QSettings> Open() {
    // No file set means no settings object, so Read yields an empty array and Write is skipped.
    if (StateFile().isEmpty()) return nullptr;
    return std::make_unique<QSettings>(StateFile(), QSettings::IniFormat);
}

QByteArray Read(const QString& key) {
    auto settings = Open();
    return settings ? settings->value(key).toByteArray() : QByteArray();
}

void Write(const QString& key, const QByteArray& value) {
    if (auto settings = Open()) settings->setValue(key, value);
}

}  // namespace

void SetWindowStateFile(const QString& path) { StateFile() = path; }

bool RestoreWindowGeometry(QWidget* window, const QString& key) {
    const QByteArray state = Read(key + "/geometry");
    // False both when nothing was stored and when Qt rejects the stored bytes.
    return !state.isEmpty() && window->restoreGeometry(state);
}

void SaveWindowGeometry(QWidget* window, const QString& key) { Write(key + "/geometry", window->saveGeometry()); }

void RestoreHeader(QHeaderView* header, const QString& key) {
    const QByteArray state = Read(key + "/header");
    if (!state.isEmpty()) header->restoreState(state);
}

void SaveHeader(QHeaderView* header, const QString& key) { Write(key + "/header", header->saveState()); }

void RestoreSplitter(QSplitter* splitter, const QString& key) {
    const QByteArray state = Read(key + "/splitter");
    if (!state.isEmpty()) splitter->restoreState(state);
}

void SaveSplitter(QSplitter* splitter, const QString& key) { Write(key + "/splitter", splitter->saveState()); }

}  // namespace quendel::ui
