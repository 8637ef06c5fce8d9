// Schedule triggers without Qt: the dates agentjob reads and the trigger made from a choice.
#include <gtest/gtest.h>

#include <string>

#include "jobplan/ScheduleTrigger.h"

namespace quendel {
namespace {

TEST(ScheduleTriggerTest, DatesAreReadOnlyInTheirOneForm) {
    struct Case {
        const char* text;
        bool valid;
        CalendarDate date;
    };
    const Case cases[] = {
        {"2026-01-05", true, {2026, 1, 5}},
        {"2024-02-29", true, {2024, 2, 29}},
        {"2000-02-29", true, {2000, 2, 29}},
        {"0226-01-05", true, {226, 1, 5}},
        {"0001-01-01", true, {1, 1, 1}},
        {"9999-12-31", true, {9999, 12, 31}},
        {"-2026-01-05", true, {-2026, 1, 5}},
        {"-0001-02-29", true, {-1, 2, 29}},  // the year before 1 is a leap year
        {"-0002-02-29", false, {}},
        {"-0000-01-01", false, {}},
        {"0000-01-01", false, {}},
        {"2026-02-29", false, {}},
        {"1900-02-29", false, {}},
        {"2026-02-30", false, {}},
        {"2026-04-31", false, {}},
        {"2026-13-01", false, {}},
        {"2026-00-10", false, {}},
        {"2026-01-00", false, {}},
        {"2026-01-32", false, {}},
        {"2026-1-5", false, {}},
        {"2026-01-5", false, {}},
        {"226-01-05", false, {}},
        {"02026-01-05", false, {}},
        {"+2026-01-05", false, {}},
        {"--2026-01-01", false, {}},
        {" 2026-01-05", false, {}},
        {"2026-01-05 ", false, {}},
        {"2026-01-05x", false, {}},
        {"2026-0a-01", false, {}},
        {"2026- 1-05", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CalendarDate date{7, 7, 7};
        EXPECT_EQ(ParseDate(c.text, &date), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(date.year, c.date.year);
        EXPECT_EQ(date.month, c.date.month);
        EXPECT_EQ(date.day, c.date.day);
        EXPECT_EQ(FormatDate(date), c.text);
    }
}

TEST(ScheduleTriggerTest, DaysAddUpAcrossMonthsYearsAndTheYearBeforeOne) {
    struct Case {
        CalendarDate from;
        int days;
        CalendarDate to;
    };
    const Case cases[] = {
        {{2026, 12, 31}, 1, {2027, 1, 1}},
        {{2024, 2, 28}, 1, {2024, 2, 29}},
        {{2026, 3, 1}, -1, {2026, 2, 28}},
        {{2026, 1, 12}, 0, {2026, 1, 12}},
        {{1899, 12, 29}, 2, {1899, 12, 31}},
        {{1, 1, 1}, -1, {-1, 12, 31}},
        {{}, 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FormatDate(c.from) + " + " + std::to_string(c.days));
        const CalendarDate to = AddDays(c.from, c.days);
        EXPECT_EQ(to.year, c.to.year);
        EXPECT_EQ(to.month, c.to.month);
        EXPECT_EQ(to.day, c.to.day);
    }
}

TEST(ScheduleTriggerTest, PastIsBeforeNow) {
    const CalendarDate today = Today();
    EXPECT_TRUE(IsPast(AddDays(today, -1), {23, 59, 0}));
    EXPECT_TRUE(IsPast({-2026, 1, 5}, {4, 0, 0}));
    EXPECT_FALSE(IsPast(AddDays(today, 1), {0, 0, 0}));
    EXPECT_FALSE(IsPast({2099, 1, 1}, {4, 0, 0}));
}

TEST(ScheduleTriggerTest, MonthlyRunsThroughTheChosenYear) {
    TriggerChoice c;
    c.kind = kMonthly;
    c.year = 2026;
    c.day = 15;
    c.start = {3, 0, 0};
    c.noEnd = false;
    c.endDay = 1;
    TASK_TRIGGER t = MakeTrigger(c);
    EXPECT_EQ(t.TriggerType, TASK_TIME_TRIGGER_MONTHLYDATE);
    EXPECT_EQ(t.Type.MonthlyDate.rgfDays, 1u << 14);
    EXPECT_EQ(t.Type.MonthlyDate.rgfMonths, 0xFFFu);
    EXPECT_EQ(t.wBeginYear, 2026);
    EXPECT_EQ(t.wBeginMonth, 1);
    EXPECT_EQ(t.wBeginDay, 1);
    EXPECT_EQ(t.rgFlags, TASK_TRIGGER_FLAG_HAS_END_DATE);
    EXPECT_EQ(t.wEndYear, 2027);
    EXPECT_EQ(t.wEndMonth, 1);
    EXPECT_EQ(t.wEndDay, 1);
    EXPECT_EQ(t.wStartHour, 3);

    // A choice without an end sets no end date, whatever its day offset.
    c.noEnd = true;
    t = MakeTrigger(c);
    EXPECT_EQ(t.rgFlags, 0u);
    EXPECT_EQ(t.wEndYear, 0);
}

}  // namespace
}  // namespace quendel
