// The agent's window: the no-job message and the auto-close countdown, the memo's line limit,
// and the "Cancel Job" question.
#include <QCheckBox>
#include <QLabel>
#include <QRegularExpression>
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

    // Closing the window while the job runs asks; No keeps it, Yes cancels the job and the window
    // says so until the job has stopped, then closes.
    void closingDuringAJobAsksAndCancels() {
        Tffileclient window({"backup", "Some job"});
        window.show();
        quendel::ui::PushAnswer(quendel::ui::IdNo);
        window.close();
        QCOMPARE(quendel::ui::LastMessage(),
                 QString("The job is still running. Do you want to cancel it and close the window?"));
        QVERIFY(window.isVisible());
        QVERIFY(!window.CancelRequested());
        quendel::ui::PushAnswer(quendel::ui::IdYes);
        window.close();
        QVERIFY(window.CancelRequested());
        QVERIFY(window.JobThread()->Cancelled());
        QCOMPARE(window.Button1->text(), QString::fromUtf8("Cancelling\u2026"));
        QCOMPARE(window.progressText->text(),
                 QString("Cancelling the job: the window closes once it has stopped."));
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 60000);
        QVERIFY(window.mmlog->toPlainText().contains("++++++++++ Job End"));
    }

    // A failed job stands out with its reason; the auto-close counts down on its check box, and
    // unticking it (a click) stops the countdown.
    void failureStandsOutAndTheCountdownCanBeStopped() {
        // Waits long enough (2 s of the designed 20 s) that the test acts before the window goes.
        const QByteArray scale = qgetenv("QUENDEL_TIME_SCALE");
        qputenv("QUENDEL_TIME_SCALE", "0.1");
        Tffileclient window({"backup", "No such job"});
        qputenv("QUENDEL_TIME_SCALE", scale);
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(window.lbresult->isVisible(), 60000);
        QVERIFY2(window.lbresult->text().startsWith("The job failed: "),
                 qPrintable(window.lbresult->text()));
        QVERIFY2(window.lbresult->text().contains("There is no job named \"No such job\""),
                 qPrintable(window.lbresult->text()));
        QVERIFY(window.lbresult->styleSheet().contains("#c01c28"));
        const QRegularExpression counting(
            "^Auto close program after job finish\\. \\(closing in (\\d+) s, untick to keep the "
            "window\\)$");
        const QRegularExpressionMatch shown = counting.match(window.ckbautoclose->text());
        QVERIFY2(shown.hasMatch(), qPrintable(window.ckbautoclose->text()));
        QVERIFY(shown.captured(1).toInt() >= 15);
        QVERIFY(window.countdown->isActive());
        QTest::mouseClick(window.ckbautoclose, Qt::LeftButton, {},
                          QPoint(8, window.ckbautoclose->height() / 2));
        QVERIFY(!window.ckbautoclose->isChecked());
        QVERIFY(!window.countdown->isActive());
        QVERIFY(!window.closetimer->isActive());
        QCOMPARE(window.ckbautoclose->text(), QString("Auto close program after job finish."));
        // Ticked again: the countdown starts from the full time and the window goes.
        QTest::mouseClick(window.ckbautoclose, Qt::LeftButton, {},
                          QPoint(8, window.ckbautoclose->height() / 2));
        QVERIFY(window.ckbautoclose->text().contains("(closing in 20 s"));
        QTRY_VERIFY_WITH_TIMEOUT(window.ckbautoclose->text().contains("(closing in 19 s"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 20000);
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
        // An estimate that has been passed is not shown as a share of it.
        std::thread([&] { window.ShowProgress(402 * MiB, 319 * MiB, 40); }).join();
        QTRY_COMPARE(window.progressText->text(), QString("402.0 MiB, 10.1 MiB/s"));
        QCOMPARE(window.progress->maximum(), 0);
        // Once the job has ended no time is left to wait for.
        window.JobFinishedMessage();
        QCOMPARE(window.progressText->text(), QString("Stopped at 402.0 MiB."));
    }

    void passwordDialogAnswersTheJobThread() {
        Tffileclient window({"restore"});
        // The job thread asks; the window thread shows the dialog.
        for (bool ok : {true, false}) {
            std::string typed;
            bool answered = !ok;
            std::atomic<bool> done{false};
            std::thread asker([&] {
                std::string note;
                answered = window.AskPassword("/sets/sales/sales_[full]_[2026_12_14].bk", &typed,
                                              &note);
                done = true;
            });
            // The dialog runs its own loop: it is answered from a timer inside that loop.
            QString title, setLine;
            bool masked = false;
            QTimer answerer;
            QObject::connect(&answerer, &QTimer::timeout, [&] {
                auto* dialog =
                    qobject_cast<quendel::agent::Tfdecryptpwd*>(QApplication::activeModalWidget());
                if (!dialog) return;
                answerer.stop();
                title = dialog->windowTitle();
                setLine = dialog->lbset->text();
                masked = dialog->edtpwd->echoMode() == QLineEdit::Password;
                dialog->edtpwd->setText("typed secret");
                dialog->findChild<QPushButton*>(ok ? "btnok" : "btncancel")->click();
            });
            answerer.start(20);
            QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
            asker.join();
            QCOMPARE(title, QString("Password Needed"));
            // The dialog names the set (and the job, when the window runs one).
            QCOMPARE(setLine, QString("Job : \nBackup set : sales_[full]_[2026_12_14].bk\nIn : "
                                      "/sets/sales"));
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
