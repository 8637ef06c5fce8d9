/*
 * Tests the message box module in scripted mode, where pushed answers, input texts and folders are
 * consumed in order and every box shown is recorded. FinishScript reports boxes that had no
 * scripted answer and answers left unused, then resets, so a second call returns an empty list.
 * The second test also shows a real box and presses Return on it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include "ui/MessageBox.h"

using namespace quendel::ui;

TEST(MessageBox, ScriptedAnswersAreTakenInOrderAndRecorded) {
    int argc = 1;
    char name[] = "ui_test";
    char* argv[] = {name, nullptr};
    // Widgets need a QApplication, even when no box is actually shown.
    QApplication app(argc, argv);
    SetScripted(true);
    ClearShown();

    PushAnswer(IdNo);
    EXPECT_EQ(MessageBox("Delete it?", "Confirm", Buttons::YesNo, Icon::Question), IdNo);
    PushAnswer(IdYes);
    EXPECT_EQ(MessageBox("Again?", "Confirm", Buttons::YesNo), IdYes);
    PushAnswer(IdOk);
    ShowMessage("Done");

    QString value = "old";
    PushInput("typed");
    EXPECT_TRUE(InputBox("Password", "Enter:", &value, true));
    EXPECT_EQ(value, "typed");
    // A null input acts as a cancel: InputBox returns false and leaves value as it was.
    PushInput(QString());
    EXPECT_FALSE(InputBox("Password", "Enter:", &value));
    EXPECT_EQ(value, "typed");

    PushFolder("/data/backups");
    EXPECT_EQ(PickFolder("Choose"), "/data/backups");
    PushFolder("");
    EXPECT_TRUE(PickFolder("Choose").isEmpty());

    // Seven records: two questions, ShowMessage, two input boxes and two folder pickers, so index
    // 3 is the first input box and index 5 the first picker.
    ASSERT_EQ(ShownMessages().size(), 7u);
    EXPECT_EQ(ShownMessages()[0].text, "Delete it?");
    EXPECT_EQ(ShownMessages()[0].caption, "Confirm");
    EXPECT_EQ(ShownMessages()[3].kind, "input");
    EXPECT_EQ(ShownMessages()[5].kind, "folder");
    EXPECT_EQ(LastMessage(), "");
    ClearShown();
    EXPECT_TRUE(ShownMessages().empty());
    EXPECT_EQ(FinishScript(), QStringList());

    // A box nobody scripted still gets its default answer, and the script is at fault.
    EXPECT_EQ(MessageBox("Overwrite?", "Confirm", Buttons::YesNo), IdYes);
    // An unscripted input box returns false, and an unscripted picker returns an empty path.
    EXPECT_FALSE(InputBox("Password", "Enter:", &value));
    EXPECT_TRUE(PickFolder("Choose").isEmpty());
    // Answers nobody took are faults too, also when the record is cleared before the end.
    PushAnswer(IdNo);
    PushInput("never typed");
    // Clearing the record does not drop pending answers, so FinishScript still reports all three.
    ClearShown();
    PushFolder("/nowhere");
    // Unscripted boxes come first in the order they were shown, followed by unused answers.
    EXPECT_EQ(FinishScript(),
              QStringList({"unscripted message box \"Confirm\": Overwrite?",
                           "unscripted input box \"Password\": Enter:",
                           "unscripted folder picker \"Choose\"",
                           "message box answer 7 left unused",
                           "input box text \"never typed\" left unused",
                           "folder \"/nowhere\" left unused"}));
    EXPECT_TRUE(ShownMessages().empty());
    EXPECT_EQ(FinishScript(), QStringList());
}

// Enter on a question answers its default button: the first one unless the caller names another.
TEST(MessageBox, EnterAnswersTheDefaultButton) {
    int argc = 1;
    char name[] = "ui_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    SetScripted(true);
    ClearShown();
    PushAnswer(IdDefault);
    // IdDefault picks the button the caller named, No here; without one, the first button, Yes, is
    // chosen.
    EXPECT_EQ(MessageBox("Delete it?", "Confirm", Buttons::YesNo, Icon::Question, nullptr, IdNo), IdNo);
    PushAnswer(IdDefault);
    EXPECT_EQ(MessageBox("Run it?", "Confirm", Buttons::YesNo), IdYes);
    EXPECT_EQ(FinishScript(), QStringList());

    // The real box, with the key sent to it.
    SetScripted(false);
    // The timer polls every 10 ms until the modal box is up, presses Return, and then deletes
    // itself.
    QTimer::singleShot(0, [] {
        QTimer* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [poll] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                QTest::keyClick(box, Qt::Key_Return);
                poll->deleteLater();
            }
        });
        poll->start(10);
    });
    EXPECT_EQ(MessageBox("Replace it?", "Confirm", Buttons::YesNoCancel, Icon::Information, nullptr, IdNo), IdNo);
    // Scripted mode comes back on before FinishScript checks that no fault was recorded.
    SetScripted(true);
    EXPECT_EQ(FinishScript(), QStringList());
}
