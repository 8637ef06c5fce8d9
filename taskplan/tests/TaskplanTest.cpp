#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QLocale>
#include <cstring>
#include <filesystem>

#include "core/FileUtil.h"
#include "jobplan/ScheduledTask.h"
#include "standins/tasksched/TaskScheduler.h"
#include "taskplan/Exports.h"
#include "taskplan/WizardLogic.h"
#include "testsupport/TempDir.h"

namespace quendel {
namespace {

class TempTasksDir {
public:
    TempTasksDir() : root_("taskplan") {
        tasks_ = root_.Sub("tasks");
        setenv("QUENDEL_TASKS_DIR", tasks_.c_str(), 1);
        setenv("QUENDEL_TASKS_NOW", "2026-01-30 12:00:00", 1);
    }
    ~TempTasksDir() {
        unsetenv("QUENDEL_TASKS_DIR");
        unsetenv("QUENDEL_TASKS_NOW");
    }
    const std::string& Tasks() const { return tasks_; }

private:
    test::TempDir root_;
    std::string tasks_;
};

WizardValues BaseValues(int kind) {
    WizardValues v;
    v.name = "  Sales_full_backup ";
    v.kind = kind;
    const char* captions[] = {"One Time Only", "Daily", "Weekly", "Monthly"};
    v.kindText = captions[kind];
    v.onceDate = v.dailyFrom = v.weeklyFrom = QDate(2026, 12, 12);
    v.dailyTo = v.weeklyTo = QDate(2027, 1, 12);
    v.dailyToOn = v.weeklyToOn = true;
    v.year = 2026;
    for (TimeOfDay& t : v.start) t = {9, 5, 0};
    for (EndChoice& e : v.end) e = {true, 0, 23, 59, 59, QString::fromUtf8("当天")};
    return v;
}

// ---- Trigger, validation and summary of the wizard --------------------------------------------

TEST(WizardLogic, TriggerOfEachKind) {
    WizardValues once = BaseValues(kOnce);
    TASK_TRIGGER t = MakeTrigger(once);
    EXPECT_EQ(t.cbTriggerSize, 48);
    EXPECT_EQ(t.TriggerType, TASK_TIME_TRIGGER_ONCE);
    EXPECT_EQ(t.wBeginYear, 2026);
    EXPECT_EQ(t.wBeginMonth, 12);
    EXPECT_EQ(t.wBeginDay, 12);
    EXPECT_EQ(t.wStartHour, 9);
    EXPECT_EQ(t.wStartMinute, 5);
    EXPECT_EQ(t.rgFlags, 0u);
    EXPECT_EQ(t.wEndYear, 0);
    EXPECT_EQ(t.MinutesDuration, 0u);

    WizardValues daily = BaseValues(kDaily);
    daily.dailyEvery = 3;
    daily.dailyFrom = QDate(2026, 1, 24);
    t = MakeTrigger(daily);
    EXPECT_EQ(t.TriggerType, TASK_TIME_TRIGGER_DAILY);
    EXPECT_EQ(t.Type.Daily.DaysInterval, 3);
    EXPECT_EQ(t.wBeginDay, 24);
    EXPECT_EQ(t.wBeginMonth, 1);
    // The "To" date, when ticked, ends the task on that day; without it the task runs on.
    EXPECT_EQ(t.rgFlags, TASK_TRIGGER_FLAG_HAS_END_DATE);
    EXPECT_EQ(t.wEndYear, 2027);
    EXPECT_EQ(t.wEndMonth, 1);
    EXPECT_EQ(t.wEndDay, 12);
    daily.dailyToOn = false;
    EXPECT_EQ(MakeTrigger(daily).rgFlags, 0u);
    EXPECT_EQ(MakeTrigger(daily).wEndYear, 0);

    WizardValues weekly = BaseValues(kWeekly);
    weekly.weeklyEvery = 2;
    for (bool& d : weekly.weekDays) d = false;
    weekly.weekDays[0] = weekly.weekDays[4] = weekly.weekDays[6] = true;  // Mon, Fri, Sun
    t = MakeTrigger(weekly);
    EXPECT_EQ(t.TriggerType, TASK_TIME_TRIGGER_WEEKLY);
    EXPECT_EQ(t.Type.Weekly.WeeksInterval, 2);
    EXPECT_EQ(t.Type.Weekly.rgfDaysOfTheWeek, 0x2 | 0x20 | 0x1);

    WizardValues day31 = BaseValues(kMonthly);
    day31.day = 31;
    for (bool& m : day31.months) m = false;
    day31.months[11] = true;
    t = MakeTrigger(day31);
    EXPECT_EQ(t.TriggerType, TASK_TIME_TRIGGER_MONTHLYDATE);
    EXPECT_EQ(t.Type.MonthlyDate.rgfDays, 0x40000000u);
    EXPECT_EQ(t.Type.MonthlyDate.rgfMonths, 0x800);
    EXPECT_EQ(t.wBeginYear, 2026);
    EXPECT_EQ(t.wBeginMonth, 1);
    EXPECT_EQ(t.wBeginDay, 1);
    day31.day = 1;
    EXPECT_EQ(MakeTrigger(day31).Type.MonthlyDate.rgfDays, 0x1u);

    WizardValues lastSunday = BaseValues(kMonthly);
    lastSunday.byDay = false;
    lastSunday.whichWeek = 4;  // "Last"
    lastSunday.weekday = 6;    // "Sunday"
    t = MakeTrigger(lastSunday);
    EXPECT_EQ(t.TriggerType, TASK_TIME_TRIGGER_MONTHLYDOW);
    EXPECT_EQ(t.Type.MonthlyDOW.wWhichWeek, 5);
    EXPECT_EQ(t.Type.MonthlyDOW.rgfDaysOfTheWeek, 0x1);
    EXPECT_EQ(t.Type.MonthlyDOW.rgfMonths, 0xFFF);
}

TEST(WizardLogic, EndDateAndRepetition) {
    WizardValues daily = BaseValues(kDaily);
    daily.end[kDaily] = {false, 2, 23, 59, 59, QString::fromUtf8("第3天")};
    daily.repeat = true;
    daily.repeatDuration = 120;
    daily.repeatInterval = 15;
    TASK_TRIGGER t = MakeTrigger(daily);
    EXPECT_EQ(t.rgFlags, TASK_TRIGGER_FLAG_HAS_END_DATE);
    EXPECT_EQ(t.wEndYear, 2027);  // "To" 2027-01-12 plus two days
    EXPECT_EQ(t.wEndMonth, 1);
    EXPECT_EQ(t.wEndDay, 14);
    EXPECT_EQ(t.MinutesDuration, 120u);
    EXPECT_EQ(t.MinutesInterval, 15u);

    WizardValues monthly = BaseValues(kMonthly);
    monthly.end[kMonthly].noEnd = false;
    monthly.end[kMonthly].day = 1;
    t = MakeTrigger(monthly);
    EXPECT_EQ(t.wEndYear, 2027);  // 31 December of the year box plus one day
    EXPECT_EQ(t.wEndMonth, 1);
    EXPECT_EQ(t.wEndDay, 1);
}

TEST(WizardLogic, PageValidation) {
    struct Case {
        const char* name;
        int kind;
        std::function<void(WizardValues&)> change;
        const char* message;
    } cases[] = {
        {"defaults pass", kDaily, [](WizardValues&) {}, ""},
        {"daily From after To", kDaily, [](WizardValues& v) { v.dailyFrom = QDate(2027, 2, 1); },
         "End Date < Start Date!"},
        {"weekly From after To", kWeekly, [](WizardValues& v) { v.weeklyTo = QDate(2026, 12, 11); },
         "End Date < Start Date!"},
        {"no To date, nothing to compare", kWeekly,
         [](WizardValues& v) {
             v.weeklyTo = QDate(2026, 12, 11);
             v.weeklyToOn = false;
         },
         ""},
        {"once dates are not compared", kOnce,
         [](WizardValues& v) { v.dailyFrom = QDate(2027, 2, 1); }, ""},
        {"end time not later", kOnce,
         [](WizardValues& v) { v.end[kOnce] = {false, 0, 9, 5, 0, ""}; }, "End Time < Start Time!"},
        {"end time earlier by the hour", kMonthly,
         [](WizardValues& v) { v.end[kMonthly] = {false, 0, 8, 59, 59, ""}; },
         "End Time < Start Time!"},
        {"end time a second later", kOnce,
         [](WizardValues& v) { v.end[kOnce] = {false, 0, 9, 5, 1, ""}; }, ""},
        {"end on a later day", kWeekly,
         [](WizardValues& v) { v.end[kWeekly] = {false, 1, 0, 0, 0, ""}; }, ""},
        {"no-end box checked", kOnce,
         [](WizardValues& v) { v.end[kOnce] = {true, 0, 0, 0, 0, ""}; }, ""},
    };
    for (const Case& c : cases) {
        WizardValues v = BaseValues(c.kind);
        c.change(v);
        EXPECT_EQ(ValidateSchedulePage(v, c.kind).toStdString(), c.message) << c.name;
    }
}

TEST(WizardLogic, ForwardChecks) {
    const QDateTime now(QDate(2026, 12, 12), QTime(9, 5, 40));
    struct Case {
        const char* name;
        int kind;
        std::function<void(WizardValues&)> change;
        const char* message;
    } cases[] = {
        {"once at the current minute", kOnce, [](WizardValues&) {}, ""},
        {"once a minute ago", kOnce, [](WizardValues& v) { v.start[kOnce].minute = 4; },
         "The start time has passed: please choose a later date or time."},
        {"once yesterday", kOnce, [](WizardValues& v) { v.onceDate = QDate(2026, 12, 11); },
         "The start time has passed: please choose a later date or time."},
        {"daily from the past is fine", kDaily,
         [](WizardValues& v) { v.dailyFrom = QDate(2020, 1, 1); }, ""},
        {"weekly without a day", kWeekly,
         [](WizardValues& v) {
             for (bool& d : v.weekDays) d = false;
         },
         "Please select at least one day of the week."},
        {"monthly without a month", kMonthly,
         [](WizardValues& v) {
             for (bool& m : v.months) m = false;
         },
         "Please select at least one month."},
    };
    for (const Case& c : cases) {
        WizardValues v = BaseValues(c.kind);
        c.change(v);
        EXPECT_EQ(ValidateScheduleForward(v, c.kind, now).toStdString(), c.message) << c.name;
    }
    EXPECT_EQ(TaskNameProblem("  ").toStdString(), "Please type a name for this task.");
    EXPECT_EQ(TaskNameProblem(" Sales ").toStdString(), "");
    EXPECT_NE(TaskNameProblem("a/b").toStdString().find("cannot be used"), std::string::npos);
    EXPECT_EQ(CreateTaskFailure(E_ACCESSDENIED).toStdString(),
              "Failed to create scheduled task: access to the task folder was denied.");
    EXPECT_EQ(CreateTaskFailure(MakeHresult(0x80070070u)).toStdString(),
              "Failed to create scheduled task: error 0x80070070.");
}

// Compares the summary with the expected lines, shown one per line on failure.
void ExpectLines(const QStringList& actual, const QStringList& expected) {
    EXPECT_EQ(actual.join("\n").toStdString(), expected.join("\n").toStdString());
}

TEST(WizardLogic, SummaryLines) {
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    const QString d1 = locale.toString(QDate(2026, 12, 12), QLocale::ShortFormat);
    const QString d2 = locale.toString(QDate(2027, 1, 12), QLocale::ShortFormat);
    const QStringList head = {"Scheduled Task Information :", "", "Task Name : Sales_full_backup"};

    WizardValues once = BaseValues(kOnce);
    QStringList expected = head;
    expected << QString::fromUtf8("Type ：One Time Only") << ""
             << "Start Date : " + d1 << "Start Time : 9:5:0"
             << "";
    ExpectLines(SummaryLines(once, locale), expected);

    WizardValues daily = BaseValues(kDaily);
    daily.dailyEvery = 3;
    expected = head;
    expected << QString::fromUtf8("Type ：Daily") << ""
             << "Start Date : " + d1 << "End Date : " + d2 << ""
             << "Frequence : Every 3 day(s)"
             << "Start Time : 9:5:0"
             << "";
    ExpectLines(SummaryLines(daily, locale), expected);
    daily.dailyToOn = false;
    daily.repeat = true;
    daily.repeatInterval = 15;
    daily.repeatDuration = 120;
    expected = head;
    expected << QString::fromUtf8("Type ：Daily") << ""
             << "Start Date : " + d1 << "End Date : none" << ""
             << "Frequence : Every 3 day(s)"
             << "Start Time : 9:5:0"
             << "Repeat : every 15 minute(s) for 120 minute(s)"
             << "";
    ExpectLines(SummaryLines(daily, locale), expected);

    WizardValues weekly = BaseValues(kWeekly);
    weekly.weeklyEvery = 2;
    for (bool& d : weekly.weekDays) d = false;
    weekly.weekDays[0] = weekly.weekDays[6] = true;
    weekly.end[kWeekly] = {false, 9, 23, 59, 59, QString::fromUtf8("第10天")};
    expected = head;
    expected << QString::fromUtf8("Type ：Weekly") << ""
             << "Start Date : " + d1 << "End Date : " + d2 << ""
             << "Frequence : Every 2 week(s)"
             << "Selection : "
             << "\tMonday"
             << "\tSunday"
             << "Start Time : 9:5:0" << QString::fromUtf8("End Time : 第10天:23:59:59");
    ExpectLines(SummaryLines(weekly, locale), expected);

    WizardValues monthly = BaseValues(kMonthly);
    for (bool& m : monthly.months) m = false;
    monthly.months[0] = monthly.months[11] = true;
    monthly.day = 31;
    QStringList monthlyHead = head;
    monthlyHead << QString::fromUtf8("Type ：Monthly") << ""
                << "Selection : "
                << "\tJan"
                << "\tDec" << QString::fromUtf8("Run Time ：");
    expected = monthlyHead;
    expected << QString::fromUtf8("\tIn selected month(s)， Perform this task on 31 day.")
             << "Start Time : 9:5:0"
             << "";
    ExpectLines(SummaryLines(monthly, locale), expected);
    monthly.byDay = false;
    monthly.whichWeekText = "Last";
    monthly.weekdayText = "Sunday";
    expected = monthlyHead;
    expected << QString::fromUtf8("\tIn selected month(s)， Perform this task on Last Sunday .")
             << "Start Time : 9:5:0"
             << "";
    ExpectLines(SummaryLines(monthly, locale), expected);
}

// ---- CScheduledTask --------------------------------------------------------------------------

TASK_TRIGGER DailyAtNine() {
    WizardValues v = BaseValues(kDaily);
    v.dailyToOn = false;
    return MakeTrigger(v);
}

CScheduledTask Filled(const char* name, bool onNt = true) {
    CScheduledTask task(onNt);
    task.SetApplication("/opt/quendel/Agent");
    task.SetParams("backup \"Sales\"");
    task.SetWorkDir("/opt/quendel/");
    task.SetComment("Backup Job :Sales , Creation Time : 2026-01-30 12:00:00");
    task.SetAccount("Administrator");
    task.SetPassword("pw");
    task.SetName(name);
    task.SetDeleteWhenDone(false);
    task.SetHidden(false);
    return task;
}

TaskRecord Stored(const TempTasksDir& dir, const std::string& name) {
    TaskRecord rec;
    EXPECT_TRUE(LoadTaskFile(dir.Tasks() + "/" + name + ".job", &rec)) << name;
    return rec;
}

TEST(CScheduledTask, EmptyNameOrApplicationFailsWithoutTouchingTheStore) {
    TempTasksDir dir;
    CScheduledTask noName = Filled("");
    EXPECT_EQ(noName.CreateTask(DailyAtNine()), E_FAIL);
    CScheduledTask noApp = Filled("x");
    noApp.SetApplication("");
    EXPECT_EQ(noApp.CreateTask(DailyAtNine()), E_FAIL);
    EXPECT_FALSE(DirectoryExists(dir.Tasks()));
    EXPECT_EQ(DeleteTask(""), E_FAIL);
    EXPECT_EQ(DeleteTask(nullptr), E_FAIL);
    EXPECT_EQ(DeleteTask("missing"), HRESULT_FILE_NOT_FOUND);
}

TEST(CScheduledTask, FlagsAndAccountOnBothPaths) {
    TempTasksDir dir;
    ASSERT_EQ(Filled("nt").CreateTask(DailyAtNine()), S_OK);
    TaskRecord nt = Stored(dir, "nt");
    EXPECT_EQ(nt.flags, TASK_FLAG_INTERACTIVE);
    EXPECT_EQ(nt.accountName, "Administrator");
    EXPECT_EQ(nt.application, "/opt/quendel/Agent");
    EXPECT_EQ(nt.parameters, "backup \"Sales\"");
    EXPECT_EQ(nt.workingDirectory, "/opt/quendel/");
    ASSERT_EQ(nt.triggers.size(), 1u);
    EXPECT_EQ(nt.triggers[0].Type.Daily.DaysInterval, 1);

    CScheduledTask emptyAccount = Filled("anyone");
    emptyAccount.SetAccount("");
    emptyAccount.SetDeleteWhenDone(true);
    emptyAccount.SetHidden(true);
    ASSERT_EQ(emptyAccount.CreateTask(DailyAtNine()), S_OK);
    TaskRecord anyone = Stored(dir, "anyone");
    EXPECT_EQ(anyone.flags, TASK_FLAG_INTERACTIVE | TASK_FLAG_DELETE_WHEN_DONE | TASK_FLAG_HIDDEN);
    EXPECT_EQ(anyone.accountName, "");

    ASSERT_EQ(Filled("old", false).CreateTask(DailyAtNine()), S_OK);
    TaskRecord old = Stored(dir, "old");
    EXPECT_EQ(old.flags, 0u);
    EXPECT_EQ(old.accountName, "");

    // Defaults: hidden and delete-when-done are on until set.
    CScheduledTask defaults;
    defaults.SetApplication("/bin/true");
    defaults.SetName("defaults");
    ASSERT_EQ(defaults.CreateTask(DailyAtNine()), S_OK);
    EXPECT_EQ(Stored(dir, "defaults").flags,
              TASK_FLAG_INTERACTIVE | TASK_FLAG_DELETE_WHEN_DONE | TASK_FLAG_HIDDEN);
    // Empty parameters, directory and comment are left unset.
    EXPECT_EQ(Stored(dir, "defaults").parameters, "");
}

TEST(CScheduledTask, SameNameReplacesTheTask) {
    TempTasksDir dir;
    TaskScheduler scheduler;
    std::unique_ptr<Task> task;
    ASSERT_EQ(scheduler.NewWorkItem("Nightly", &task), S_OK);
    task->SetApplicationName("/bin/old");
    task->SetComment("old comment");
    uint16_t index;
    for (int i = 0; i < 2; ++i) {
        task->CreateTrigger(&index);
        task->SetTrigger(index, DailyAtNine());
    }
    ASSERT_EQ(task->Save(), S_OK);

    CScheduledTask replacement = Filled("nightly");
    replacement.SetComment("");
    ASSERT_EQ(replacement.CreateTask(DailyAtNine()), S_OK);
    std::vector<std::string> names;
    CollectTaskNames(scheduler, &names);
    ASSERT_EQ(names, std::vector<std::string>{"nightly.job"});
    TaskRecord rec = Stored(dir, "nightly");
    EXPECT_EQ(rec.application, "/opt/quendel/Agent");
    EXPECT_EQ(rec.comment, "");
    EXPECT_EQ(rec.triggers.size(), 1u);

    CScheduledTask invalid = Filled("bad/name");
    EXPECT_EQ(invalid.CreateTask(DailyAtNine()), HRESULT_INVALID_NAME);
    TASK_TRIGGER noDays = DailyAtNine();
    noDays.TriggerType = TASK_TIME_TRIGGER_WEEKLY;
    noDays.Type.Weekly = {1, 0};
    EXPECT_EQ(Filled("nodays").CreateTask(noDays), E_INVALIDARG);
}

// ---- The exports, through dlopen as the manager uses them
// -----------------------------------------

class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("QUENDEL_BIN");
        const std::string path =
            std::string(bin && *bin ? bin : QUENDEL_TEST_BIN_DIR) + "/libtaskplan.so";
        lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (lib_) dlclose(lib_);
    }
    template <typename Fn>
    Fn Get(const char* name) {
        void* symbol = dlsym(lib_, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<Fn>(symbol);
    }
    void* lib_ = nullptr;
};

TEST_F(ExportsTest, OnlyTheDesignedEntryPointsAreExported) {
    for (const char* name :
         {"GetSchedulerInfo", "FreeSchedulerInfo", "GetSchedulerName", "GetSchedulerAppName",
          "GetSchedulerParam", "GetSchedulerWorkDir", "GetSchedulerComment", "GetSchedulerCreator",
          "GetSchedulerTrigerString", "GetSchedulerNextRun", "GetSchedulerLastRun",
          "DeleteScheduler", "DeleteTask", "openscheduler"})
        EXPECT_NE(dlsym(lib_, name), nullptr) << name;
    EXPECT_EQ(dlsym(lib_, "_ZN7quendel12TakeSnapshotEv"), nullptr);
    EXPECT_EQ(dlsym(lib_, "_ZN7quendel8TasksDirB5cxx11Ev"), nullptr);
}

TEST_F(ExportsTest, SnapshotOrderFieldsAndDelete) {
    TempTasksDir dir;
    TaskScheduler scheduler;
    for (char c = 'A'; c <= 'L'; ++c) {
        std::unique_ptr<Task> task;
        ASSERT_EQ(scheduler.NewWorkItem(std::string(1, c), &task), S_OK);
        task->SetApplicationName(std::string("/app/") + c);
        task->SetParameters("backup \"" + std::string(1, c) + "\"");
        task->SetWorkingDirectory("/app/");
        task->SetComment("comment");
        uint16_t index;
        const int triggers = c == 'A' ? 2 : c == 'B' ? 0 : 1;
        for (int i = 0; i < triggers; ++i) {
            task->CreateTrigger(&index);
            task->SetTrigger(index, DailyAtNine());
        }
        ASSERT_EQ(task->Save(), S_OK);
    }
    auto info = Get<GetSchedulerInfoFn>("GetSchedulerInfo");
    auto name = Get<GetSchedulerTextFn>("GetSchedulerName");
    auto app = Get<GetSchedulerTextFn>("GetSchedulerAppName");
    auto param = Get<GetSchedulerTextFn>("GetSchedulerParam");
    auto creator = Get<GetSchedulerTextFn>("GetSchedulerCreator");
    auto triggers = Get<GetSchedulerTrigerStringFn>("GetSchedulerTrigerString");
    auto nextRun = Get<GetSchedulerTimeFn>("GetSchedulerNextRun");
    auto lastRun = Get<GetSchedulerTimeFn>("GetSchedulerLastRun");
    auto free = Get<FreeSchedulerInfoFn>("FreeSchedulerInfo");
    auto del = Get<DeleteSchedulerFn>("DeleteScheduler");

    ASSERT_EQ(info(), 12);
    std::string order;
    char buffer[1024];
    for (int i = 0; i < 12; ++i) {
        name(i, buffer);
        order += std::string(buffer) + " ";
    }
    EXPECT_EQ(order, "E.job D.job C.job B.job A.job J.job I.job H.job G.job F.job L.job K.job ");
    app(4, buffer);
    EXPECT_STREQ(buffer, "/app/A");
    param(4, buffer);
    EXPECT_STREQ(buffer, "backup \"A\"");
    creator(4, buffer);
    EXPECT_GT(std::strlen(buffer), 0u);
    EXPECT_STREQ(triggers(4, buffer),
                 "At 9:05 every day, starting 12/12/2026;At 9:05 every day, starting 12/12/2026;");
    EXPECT_STREQ(triggers(3, buffer), "");  // B has none
    SYSTEMTIME st;
    nextRun(4, &st);
    EXPECT_EQ(st.wYear, 2026);
    EXPECT_EQ(st.wMonth, 12);
    EXPECT_EQ(st.wDay, 12);
    EXPECT_EQ(st.wHour, 9);
    lastRun(4, &st);
    EXPECT_EQ(st.wYear, 0);
    // Outside the snapshot: empty values.
    name(12, buffer);
    EXPECT_STREQ(buffer, "");

    del("A");
    EXPECT_FALSE(FileExists(dir.Tasks() + "/A.job"));
    name(4, buffer);
    EXPECT_STREQ(buffer, "A.job");  // a snapshot does not follow later changes
    EXPECT_EQ(info(), 11);
    free();
    name(0, buffer);
    EXPECT_STREQ(buffer, "");
}

TEST_F(ExportsTest, EmptyStoreGivesNoTasks) {
    TempTasksDir dir;
    EXPECT_EQ(Get<GetSchedulerInfoFn>("GetSchedulerInfo")(), 0);
    EXPECT_EQ(Get<DeleteTaskFn>("DeleteTask")(""), E_FAIL);
}

}  // namespace
}  // namespace quendel
