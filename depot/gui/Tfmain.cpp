#include "depot/gui/Tfmain.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QUrl>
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
    if (!isVisible()) {
        // The first time it opens in the middle of the screen, later where the user left it.
        if (!placed_) {
            if (QScreen* screen = QGuiApplication::primaryScreen()) {
                move(screen->availableGeometry().center() - rect().center());
            }
            placed_ = true;
        }
        show();
    }
    raise();
    activateWindow();
}

void Tfmain::N3Click() {
    QApplication::processEvents();
    QProcess::startDetached(QString::fromStdString(ProgramDir() + "Roster"), {});
}

Tfabout::Tfabout(QWidget* owner) : QDialog(owner) {
    setObjectName("fabout");
    setWindowTitle("About Remote Storage Server");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowStaysOnTopHint);
    auto* caption = new QLabel("Remote Storage Server ------ Quendel");
    QFont big = caption->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.2);
    caption->setFont(big);
    auto* notice = new QLabel("Keeps the backup sets of Quendel agents and the standby copies of their "
                              "databases.\nLogins are checked against the accounts of the User Manager.");
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    lbmemory = new QLabel("Memory Available to Windows: " +
                          QString::number(static_cast<qlonglong>(pages) * pageSize / 1024) + " K");
    lbmemory->setObjectName("lbmemory");
    auto* home = new QPushButton("Home Page");
    home->setObjectName("btnhome");
    auto* faq = new QPushButton("Online Help");
    faq->setObjectName("btnfaq");
    auto* close = new QPushButton("Close");
    close->setObjectName("btnclose");
    close->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(home);
    buttons->addWidget(faq);
    buttons->addStretch();
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(caption);
    layout->addWidget(notice);
    layout->addSpacing(8);
    layout->addWidget(lbmemory);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    const auto openPage = [](const char* topic) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(
            QString::fromStdString(HelpDir()) + QString::fromLatin1(topic) + ".html"));
    };
    connect(home, &QPushButton::clicked, this, [openPage] { openPage("index"); });
    connect(faq, &QPushButton::clicked, this, [openPage] { openPage("faq"); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

void Tfabout::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Centred on the main window, or on the screen while that is hidden.
    QWidget* owner = parentWidget();
    QRect area = owner && owner->isVisible() ? owner->frameGeometry()
                 : QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                    : QRect();
    if (area.isValid()) move(area.center() - rect().center());
}

void Tfmain::N2Click() {
    Tfabout about(this);
    about.exec();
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
