#pragma once
// The end-of-test check of scripted dialogs (ui/MessageBox.h): a box nobody scripted, an answer
// nobody took or a dialog action that never ran fails the test. QUENDEL_VERIFY_SCRIPT() goes into
// a Qt test's cleanup(), QUENDEL_EXPECT_SCRIPT() into a GoogleTest fixture's TearDown().
#include <QStringList>

#include "ui/MessageBox.h"

#define QUENDEL_VERIFY_SCRIPT()                                                              \
    do {                                                                                     \
        const QStringList quendelFaults = quendel::ui::FinishScript();                       \
        QVERIFY2(quendelFaults.isEmpty(),                                                    \
                 qPrintable("Scripted dialogs went wrong:\n" + quendelFaults.join("\n"))); \
    } while (0)

#define QUENDEL_EXPECT_SCRIPT()                                                              \
    do {                                                                                     \
        const QStringList quendelFaults = quendel::ui::FinishScript();                       \
        EXPECT_TRUE(quendelFaults.isEmpty())                                                 \
            << "Scripted dialogs went wrong:\n" << quendelFaults.join("\n").toStdString();   \
    } while (0)
