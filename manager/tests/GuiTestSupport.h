#pragma once
// Helpers of the manager's GUI tests: a fresh data directory per test, finding controls by name,
// acting on a modal dialog once it is open, and screenshots for visual checks.
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

class QTreeWidget;

namespace quendel::manager::test {

// Points QUENDEL_HOME at a new temporary directory for its lifetime and switches on scripted
// message boxes with an empty record. At its end the script must have gone as written: a message
// box nobody scripted, an answer nobody took or an OnNextModal action that never ran fails the
// Qt test (in a GoogleTest the faults stay for the fixture's ui::FinishScript check).
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString Path() const { return dir_.path(); }
    QString File(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    QByteArray oldHome_;
    bool hadHome_ = false;
};

// The child control of that objectName; null when there is none.
template <typename T>
T* Child(QWidget* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

// Runs action on the next modal dialog that opens (polling from the event loop), once. When no
// dialog opens within timeoutMs, or by the end of the TempHome, that is a fault of the script.
// The splash window and the window that waits for a server ("fbusy") are passed over.
void OnNextModal(std::function<void(QWidget*)> action, int timeoutMs = 10000);
// The same for the next modal window of that objectName (such as "fbusy").
void OnNextModalNamed(const QString& name, std::function<void(QWidget*)> action, int timeoutMs = 10000);

// Shows the window and waits until it is the active one.
void ShowActive(QWidget* window);

// The calls the fake agent (manager_fake_agent) recorded in the test's data directory: one list
// of arguments per call, "cwd=..." first.
QList<QStringList> AgentCalls(const TempHome& home);

// Makes that row of a list the only selected one and the current one, as a click would.
void SelectRow(QTreeWidget* list, int row);

// In an open restore job editor: restore under newName with the data and log files moved to the
// given paths through the change-location dialog. What does not look as expected is added to
// *problems.
void RestoreUnderNewName(QWidget* editor, const QString& newName, const QString& dataFile,
                         const QString& logFile, QStringList* problems);

// Saves a picture of the widget as <dir>/<name>.png when QUENDEL_SCREENSHOT_DIR names a directory.
void Screenshot(QWidget* widget, const QString& name);


// A TCP port on 127.0.0.1 that takes connections into its queue and never answers them (port 0
// when it could not be set up). Its end resets the queued connections, so a call still waiting
// on one ends then.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int Port() const { return port_; }
    // A connection string that logs in to it over TCP.
    std::string Connection() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// A value of agentsetting.ini in the current data directory; the default when it is missing.
QString SettingValue(const QString& section, const QString& key, const QString& defaultValue = QString());

}  // namespace quendel::manager::test
