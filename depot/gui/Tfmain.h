#pragma once
// The storage server's window: the log memo, the tray icon and its menu. Used when the desktop
// has a tray; otherwise Depot runs headless.
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

namespace quendel {

class DepotServer;

// The about window: product caption, notice, the machine's memory, "Close" and the web pages.
class Tfabout : public QDialog {
    Q_OBJECT
public:
    explicit Tfabout(QWidget* owner);
    QLabel* lbmemory;

protected:
    void showEvent(QShowEvent* event) override;
};

class Tfmain : public QWidget {
    Q_OBJECT
public:
    explicit Tfmain(DepotServer* server);
    // Adds a line to the memo (the log view's echo).
    void AddLine(const QString& line);
    void ClearLines();
    // Shows the tray icon and starts pumping the server's events.
    void FormCreate();

public slots:
    void mmopenClick();
    void N3Click();
    void N2Click();
    void miCloseClick();
    void N4Click();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void TrayActivated(QSystemTrayIcon::ActivationReason reason);
    void Pump();

    DepotServer* server_;
    QPlainTextEdit* mmlog_;
    QMenu* pmlog_;
    QMenu* PopupMenu_;
    QSystemTrayIcon* tray_ = nullptr;
    QTimer pump_;
    bool closing_ = false;
    bool placed_ = false;
};

// Runs Depot with its window and tray icon; returns the exit code, or -1 when no tray is
// available (the caller then runs headless).
int RunWithTray(DepotServer* server, int argc, char** argv);

}  // namespace quendel
