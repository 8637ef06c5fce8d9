// The agent's window: the no-job message and the auto-close countdown, the memo's line limit,
// and the "Cancel Job" question.
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <cstdlib>
#include <atomic>
#include <thread>

#include "agent/run/JobThread.h"
#include "agent/window/Tfdecryptpwd.h"
#include "agent/window/Tffileclient.h"
#include "agent/tests/AgentFixture.h"
#include "testsupport/ScriptCheck.h"
#include "ui/MessageBox.h"

using quendel::agent::Tffileclient;

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        home_ = quendel::agent::testing::MakeTempDir("agentwin");
        qputenv("QUENDEL_HOME", home_.c_str());
        qputenv("QUENDEL_PIPE_DIR", (home_ + "pipes").c_str());
        quendel::ui::SetScripted(true);
        quendel::ui::ClearShown();
    }
    void cleanup() {
        quendel::agent::testing::RemoveTree(home_);
        QUENDEL_VERIFY_SCRIPT();
    }

    void noJobNameShowsTheMessageAndClosesItself() {
        auto* window = new Tffileclient({"backup"});
        window->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<Tffileclient> alive(window);
        window->show();
        QCOMPARE(window->mmlog->toPlainText(),
                 QString("No job is specifed to run, Program will exit in 20 seconds."));
        QVERIFY(window->closetimer->isActive());
        QCOMPARE(window->JobThread(), nullptr);
        QVERIFY(!window->Button1->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 5000);
    }

    void uncheckedAutoCloseKeepsTheWindowUntilCheckedAgain() {
        Tffileclient window({"backup"});
        window.show();
        window.ckbautoclose->setChecked(false);
        QTest::qWait(3 * window.closetimer->interval());
        QVERIFY(window.isVisible());
        window.ckbautoclose->setChecked(true);
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 5000);
    }

    void memoIsEmptiedBeyondAThousandLines() {
        Tffileclient window({"backup"});
        for (int i = 0; i < 1000; ++i) window.Log("line %d", i);
        QCOMPARE(window.mmlog->blockCount(), 1001);
        window.Log("next");
        QCOMPARE(window.mmlog->toPlainText(), QString("next"));
        window.Log("%s", "");  // an empty text adds nothing
        QCOMPARE(window.mmlog->blockCount(), 1);
    }

    void cancelJobAsksAndOnlyYesCancels() {
        // No settings file: the job fails fast (no SQL Server), but the thread exists.
        Tffileclient window({"backup", "Some job"});
        QCOMPARE(window.windowTitle(), QString("Some job"));
        QVERIFY(window.JobThread() != nullptr);
        quendel::ui::PushAnswer(quendel::ui::IdNo);
        window.Button1->click();
        QCOMPARE(quendel::ui::LastMessage(), QString("Do you really want to cannel the job??"));
        QVERIFY(!window.CancelRequested());
        QVERIFY(!window.JobThread()->Cancelled());
        quendel::ui::PushAnswer(quendel::ui::IdYes);
        window.Button1->click();
        QVERIFY(window.CancelRequested());
        QVERIFY(window.JobThread()->Cancelled());
        // Until the job has ended the button says that it is being cancelled.
        QCOMPARE(window.Button1->text(), QString::fromUtf8("Cancelling\u2026"));
        QVERIFY(!window.Button1->isEnabled());
        // Asked once only.
        quendel::ui::ClearShown();
        window.Button1->click();
        QVERIFY(quendel::ui::ShownMessages().empty());
        QTRY_VERIFY_WITH_TIMEOUT(window.closetimer->isActive(), 60000);
        QVERIFY(window.mmlog->toPlainText().contains("++++++++++ Job End"));
        QCOMPARE(window.Button1->text(), QString("Cancel Job"));
        QVERIFY(!window.Button1->isEnabled());
    }

    void cancelIsOffOnceTheJobHasEnded() {
        Tffileclient window({"backup", "Some job"});
        QVERIFY(window.Button1->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(window.closetimer->isActive(), 60000);
        QVERIFY(!window.Button1->isEnabled());
        quendel::ui::ClearShown();
        window.Button1->click();
        QVERIFY(quendel::ui::ShownMessages().empty());
        QVERIFY(!window.CancelRequested());
    }

    void progressGoesToTheBarNotTheMemo() {
        Tffileclient window({"backup"});
        const int lines = window.mmlog->blockCount();
        constexpr uint64_t MiB = 1024 * 1024;
        // Reported from the progress watch's thread.
        std::thread([&] { window.ShowProgress(90 * MiB, 200 * MiB, 9); }).join();
        QTRY_COMPARE(window.progress->value(), 45);
        QCOMPARE(window.progressText->text(),
                 QString("90.0 of 200.0 MiB, 10.0 MiB/s, about 0:11 left"));
        // Without an expected size the bar only shows that data flows.
        std::thread([&] { window.ShowProgress(30 * MiB, 0, 3); }).join();
        QTRY_COMPARE(window.progress->maximum(), 0);
        QCOMPARE(window.progressText->text(), QString("30.0 MiB, 10.0 MiB/s"));
        QCOMPARE(window.mmlog->blockCount(), lines);
        QVERIFY(!window.mmlog->toPlainText().contains("MiB"));
        // Once the job has ended no time is left to wait for.
        window.JobFinishedMessage();
        QCOMPARE(window.progressText->text(), QString("Stopped at 30.0 MiB."));
    }

    void passwordDialogAnswersTheJobThread() {
        Tffileclient window({"backup"});
        // The job thread asks; the window thread shows the dialog.
        for (bool ok : {true, false}) {
            std::string typed;
            bool answered = !ok;
            std::atomic<bool> done{false};
            std::thread asker([&] {
                std::string note;
                answered = window.AskPassword(&typed, &note);
                done = true;
            });
            // The dialog runs its own loop: it is answered from a timer inside that loop.
            QString title;
            bool masked = false;
            QTimer answerer;
            QObject::connect(&answerer, &QTimer::timeout, [&] {
                auto* dialog =
                    qobject_cast<quendel::agent::Tfdecryptpwd*>(QApplication::activeModalWidget());
                if (!dialog) return;
                answerer.stop();
                title = dialog->windowTitle();
                masked = dialog->edtpwd->echoMode() == QLineEdit::Password;
                dialog->edtpwd->setText("typed secret");
                dialog->findChild<QPushButton*>(ok ? "btnok" : "btncancel")->click();
            });
            answerer.start(20);
            QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
            asker.join();
            QCOMPARE(title, QString("Password Needed"));
            QVERIFY(masked);
            QCOMPARE(answered, ok);
            QCOMPARE(typed, ok ? std::string("typed secret") : std::string());
        }
    }

private:
    std::string home_;
};

QTEST_MAIN(WindowTest)
#include "WindowTest.moc"
