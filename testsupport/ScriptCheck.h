#pragma once
// Scripted dialogs in the Qt tests (header only; Qt Widgets).
//
// WhenModalShows runs a test's action on the first modal dialog of a type that opens; the wait
// is remembered, so one that never saw its dialog fails the test instead of passing silently.
// The end-of-test check (ui/MessageBox.h scripting): a message box nobody scripted, an answer
// nobody took or such a wait fails the test. QUENDEL_VERIFY_SCRIPT() goes into a Qt test's
// cleanup(), QUENDEL_EXPECT_SCRIPT() into a GoogleTest fixture's TearDown().
#include <QApplication>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <functional>

#include "ui/MessageBox.h"

namespace quendel::test {

// The waits of WhenModalShows not yet ended.
inline QList<QPointer<QTimer>>& ModalWaits() {
    static QList<QPointer<QTimer>> waits;
    return waits;
}

// Runs drive once, on the first modal dialog of type T that opens (polled from the event loop).
template <typename T = QWidget>
void WhenModalShows(std::function<void(T*)> drive) {
    auto* timer = new QTimer;
    ModalWaits() << timer;
    QObject::connect(timer, &QTimer::timeout, [timer, drive] {
        if (auto* modal = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            drive(modal);
        }
    });
    timer->start(10);
}

// Ends every wait; each one still waiting is a fault of the script.
inline void EndModalWaits() {
    for (const QPointer<QTimer>& timer : ModalWaits()) {
        if (timer && timer->isActive()) {
            ui::AddScriptFault("a dialog the test waited for never opened");
        }
        delete timer.data();
    }
    ModalWaits().clear();
}

}  // namespace quendel::test

#define QUENDEL_VERIFY_SCRIPT()                                                              \
    do {                                                                                     \
        quendel::test::EndModalWaits();                                                      \
        const QStringList quendelFaults = quendel::ui::FinishScript();                       \
        QVERIFY2(quendelFaults.isEmpty(),                                                    \
                 qPrintable("Scripted dialogs went wrong:\n" + quendelFaults.join("\n"))); \
    } while (0)

#define QUENDEL_EXPECT_SCRIPT()                                                              \
    do {                                                                                     \
        quendel::test::EndModalWaits();                                                      \
        const QStringList quendelFaults = quendel::ui::FinishScript();                       \
        EXPECT_TRUE(quendelFaults.isEmpty())                                                 \
            << "Scripted dialogs went wrong:\n" << quendelFaults.join("\n").toStdString();   \
    } while (0)
