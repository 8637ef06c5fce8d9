#include "depot/gui/Tfmain.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QMessageBox>
#include <QProcess>
#include <QStyle>
#include <QVBoxLayout>

#include "core/System.h"
#include "depot/server/DepotServer.h"

namespace quendel {

Tfmain::Tfmain(DepotServer* server) : server_(server) {
    setObjectName("fmain");
    setWindowTitle("Remote Storage Server");
    resize(760, 460);
    mmlog_ = new QPlainTextEdit(this);
    mmlog_->setObjectName("mmlog");
    mmlog_->setReadOnly(true);
    mmlog_->setLineWrapMode(QPlainTextEdit::NoWrap);
    mmlog_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmlog_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmlog_->setStyleSheet("QPlainTextEdit { background: black; color: white; }");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mmlog_);

    pmlog_ = new QMenu(this);
    pmlog_->setObjectName("pmlog");
    connect(pmlog_->addAction("Save Log File"), &QAction::triggered, this, &Tfmain::N4Click);
    mmlog_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(mmlog_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pmlog_->popup(mmlog_->mapToGlobal(at)); });

    PopupMenu_ = new QMenu(this);
    PopupMenu_->setObjectName("PopupMenu");
    QAction* open = PopupMenu_->addAction("Open...");
    PopupMenu_->setDefaultAction(open);
    connect(open, &QAction::triggered, this, &Tfmain::mmopenClick);
    connect(PopupMenu_->addAction("User Manager"), &QAction::triggered, this, &Tfmain::N3Click);
    connect(PopupMenu_->addAction("About..."), &QAction::triggered, this, &Tfmain::N2Click);
    PopupMenu_->addSeparator();
    connect(PopupMenu_->addAction("Exit"), &QAction::triggered, this, &Tfmain::miCloseClick);

    connect(&pump_, &QTimer::timeout, this, &Tfmain::Pump);
}

void Tfmain::AddLine(const QString& line) { mmlog_->appendPlainText(line); }

void Tfmain::ClearLines() { mmlog_->clear(); }

void Tfmain::FormCreate() {
    tray_ = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_DriveNetIcon), this);
    tray_->setToolTip(windowTitle());
    connect(tray_, &QSystemTrayIcon::activated, this, &Tfmain::TrayActivated);
    tray_->show();
    pump_.start(50);
}

void Tfmain::TrayActivated(QSystemTrayIcon::ActivationReason reason) {
    if (closing_) return;
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context) return;
    if (isVisible()) {
        showNormal();
        raise();
        activateWindow();
    } else {
        PopupMenu_->popup(QCursor::pos());
    }
}

void Tfmain::Pump() {
    if (server_->PumpEvents() && !closing_) {
        // SIGINT/SIGTERM: the exit path without the question.
        closing_ = true;
        close();
    }
}

void Tfmain::mmopenClick() {
    if (!isVisible()) show();
    raise();
    activateWindow();
}

void Tfmain::N3Click() {
    QApplication::processEvents();
    QProcess::startDetached(QString::fromStdString(ProgramDir() + "Roster"), {});
}

void Tfmain::N2Click() {
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    QString memory = QString::number(static_cast<qlonglong>(pages) * pageSize / 1024) + " K";
    QMessageBox::about(this, "About Remote Storage Server",
                       "Remote Storage Server ------ Quendel\n"
                       "Keeps the backup sets of Quendel agents.\n\n"
                       "Memory Available to Windows: " + memory);
}

void Tfmain::miCloseClick() {
    if (server_->SessionCount() > 0 &&
        QMessageBox::question(this, "Warnning",
                              "Some job are still running , Do you really want to quit program now？",
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    closing_ = true;
    close();
}

void Tfmain::N4Click() {
    std::string name = server_->View().Save();
    QMessageBox::information(this, windowTitle(),
                             "Log has been saved to " + QString::fromStdString(name));
}

void Tfmain::closeEvent(QCloseEvent* event) {
    if (!closing_) {
        // The window only hides; the server keeps running in the tray.
        hide();
        event->ignore();
        return;
    }
    pump_.stop();
    if (tray_) tray_->hide();
    server_->Shutdown();
    event->accept();
    QApplication::quit();
}

int RunWithTray(DepotServer* server, int argc, char** argv) {
    QApplication app(argc, argv);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return -1;
    app.setQuitOnLastWindowClosed(false);
    Tfmain window(server);
    app.setApplicationDisplayName(window.windowTitle());
    server->View().SetEcho([&window](const std::string& line) {
        window.AddLine(QString::fromStdString(line));
    });
    server->View().SetOnClear([&window] { window.ClearLines(); });
    server->SetBeep([] { QApplication::beep(); });
    // Lines shown before the window existed.
    for (const std::string& line : server->View().Lines()) window.AddLine(QString::fromStdString(line));
    window.FormCreate();
    return app.exec();
}

}  // namespace quendel
