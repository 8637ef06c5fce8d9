#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "GuiTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QTest>
#include <cstdlib>

#include "core/IniFile.h"
#include "ui/MessageBox.h"

namespace quendel::manager::test {

namespace {

// Waits still pending; a test's waits end with its data directory.
QList<QPointer<QTimer>>& PendingWaits() {
    static QList<QPointer<QTimer>> waits;
    return waits;
}

}  // namespace

TempHome::TempHome() {
    hadHome_ = qEnvironmentVariableIsSet("QUENDEL_HOME");
    oldHome_ = qgetenv("QUENDEL_HOME");
    qputenv("QUENDEL_HOME", dir_.path().toLocal8Bit());
    ui::SetScripted(true);
    ui::ClearShown();
}

TempHome::~TempHome() {
    for (const QPointer<QTimer>& timer : PendingWaits()) {
        if (timer && timer->isActive()) {
            ui::AddScriptFault("OnNextModal: the dialog the test waited for never opened");
        }
        delete timer.data();
    }
    PendingWaits().clear();
    if (hadHome_) {
        qputenv("QUENDEL_HOME", oldHome_);
    } else {
        qunsetenv("QUENDEL_HOME");
    }
    // In a Qt test the faults fail the running test function; elsewhere they stay recorded.
    if (QTest::currentTestFunction() != nullptr) {
        const QStringList faults = ui::FinishScript();
        if (!faults.isEmpty() && !QTest::currentTestFailed()) {
            const QByteArray text = ("Scripted dialogs went wrong:\n" + faults.join("\n")).toLocal8Bit();
            QTest::qFail(text.constData(), __FILE__, __LINE__);
        }
    } else {
        ui::ClearShown();
    }
}

void ShowActive(QWidget* window) {
    window->show();
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
}

QList<QStringList> AgentCalls(const TempHome& home) {
    QFile file(home.File("agent-calls.txt"));
    QList<QStringList> calls;
    if (!file.open(QIODevice::ReadOnly)) return calls;
    QStringList current;
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
        if (line == "--") {
            calls << current;
            current.clear();
        } else if (!line.isEmpty()) {
            current << line;
        }
    }
    return calls;
}

void OnNextModal(std::function<void(QWidget*)> action, int timeoutMs) { OnNextModalNamed(QString(), action, timeoutMs); }

void OnNextModalNamed(const QString& name, std::function<void(QWidget*)> action, int timeoutMs) {
    auto* timer = new QTimer;
    PendingWaits() << timer;
    auto remaining = std::make_shared<int>(timeoutMs / 10);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, action, remaining, timeoutMs, name]() {
        QWidget* modal = QApplication::activeModalWidget();
        // The splash window closes itself and the busy window goes with its call; neither is a
        // dialog to act on unless asked for by name.
        const bool wanted = modal && modal->isVisible() &&
                            (name.isEmpty() ? modal->objectName() != "fsplash" && modal->objectName() != "fbusy"
                                            : modal->objectName() == name);
        if (wanted) {
            timer->stop();
            timer->deleteLater();
            action(modal);
        } else if (--*remaining <= 0) {
            timer->stop();
            timer->deleteLater();
            ui::AddScriptFault(QString("OnNextModal: no dialog opened within %1 ms").arg(timeoutMs));
            // A dialog nobody acts on would block the test forever: close it, the test then fails.
            if (QWidget* stuck = QApplication::activeModalWidget()) {
                qWarning("OnNextModal: closing %s that nobody acted on", stuck->metaObject()->className());
                stuck->close();
            }
        }
    });
    timer->start();
}

void SelectRow(QTreeWidget* list, int row) {
    list->clearSelection();
    list->topLevelItem(row)->setSelected(true);
    list->setCurrentItem(list->topLevelItem(row));
}

void RestoreUnderNewName(QWidget* editor, const QString& newName, const QString& dataFile,
                         const QString& logFile, QStringList* problems) {
    Child<QTabWidget>(editor, "pcrestore")->setCurrentIndex(2);
    Child<QCheckBox>(editor, "ckbnewname")->click();
    Child<QLineEdit>(editor, "edtnewdbname")->setText(newName);
    auto* files = Child<QTreeWidget>(editor, "lvdbfiles");
    if (files->topLevelItemCount() != 2) *problems << "database files";
    for (int row = 0; row < 2 && row < files->topLevelItemCount(); ++row) {
        SelectRow(files, row);
        QString target = row == 0 ? dataFile : logFile;
        OnNextModal([target](QWidget* change) {
            Child<QLineEdit>(change, "edtdest")->setText(target);
            Child<QPushButton>(change, "btnOK")->click();
        });
        Child<QPushButton>(editor, "btneditlocation")->click();
    }
}

void Screenshot(QWidget* widget, const QString& name) {
    QString dir = qEnvironmentVariable("QUENDEL_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    widget->grab().save(QDir(dir).filePath(name + ".png"));
}

QString SettingValue(const QString& section, const QString& key, const QString& defaultValue) {
    IniFile ini(qEnvironmentVariable("QUENDEL_HOME").toStdString() + "/agentsetting.ini");
    return QString::fromStdString(
        ini.ReadString(section.toStdString(), key.toStdString(), defaultValue.toStdString()));
}

}  // namespace quendel::manager::test

namespace quendel::manager::test {

SilentServer::SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
}

SilentServer::~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
}

std::string SilentServer::Connection() const {
    return "Provider=SQLOLEDB.1;Data Source=127.0.0.1," + std::to_string(port_) +
           ";Persist Security Info=True;User ID=tester;Password=pw1";
}

}  // namespace quendel::manager::test
