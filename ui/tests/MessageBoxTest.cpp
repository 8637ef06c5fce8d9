#include <gtest/gtest.h>

#include <QApplication>

#include "ui/MessageBox.h"

using namespace quendel::ui;

TEST(MessageBox, ScriptedAnswersAreTakenInOrderAndRecorded) {
    int argc = 1;
    char name[] = "ui_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    SetScripted(true);
    ClearShown();

    PushAnswer(IdNo);
    EXPECT_EQ(MessageBox("Delete it?", "Confirm", Buttons::YesNo, Icon::Question), IdNo);
    EXPECT_EQ(MessageBox("Again?", "Confirm", Buttons::YesNo), IdYes);  // nothing queued: first button
    ShowMessage("Done");

    QString value = "old";
    PushInput("typed");
    EXPECT_TRUE(InputBox("Password", "Enter:", &value, true));
    EXPECT_EQ(value, "typed");
    PushInput(QString());
    EXPECT_FALSE(InputBox("Password", "Enter:", &value));
    EXPECT_EQ(value, "typed");

    PushFolder("/data/backups");
    EXPECT_EQ(PickFolder("Choose"), "/data/backups");
    EXPECT_TRUE(PickFolder("Choose").isEmpty());

    ASSERT_EQ(ShownMessages().size(), 7u);
    EXPECT_EQ(ShownMessages()[0].text, "Delete it?");
    EXPECT_EQ(ShownMessages()[0].caption, "Confirm");
    EXPECT_EQ(ShownMessages()[3].kind, "input");
    EXPECT_EQ(ShownMessages()[5].kind, "folder");
    EXPECT_EQ(LastMessage(), "");
    ClearShown();
    EXPECT_TRUE(ShownMessages().empty());
}
