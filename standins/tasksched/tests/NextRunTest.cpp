/*
 * Table-driven checks of the scheduling core against a fixed "now" of Friday 2026-01-30 12:00:00.
 * Triggers are built with the TriggerBuilders helpers, validated with ValidateTrigger, then asked
 * for their next run strictly after now, and the result is compared as FormatSchedTime text. The
 * other tests cover the rules by which ValidateTrigger refuses a trigger, the earliest-trigger
 * rule of NextRunAfter, the display text from TriggerString, and parsing and conversion of
 * SchedTime.
 */
#include <gtest/gtest.h>

#include "TriggerBuilders.h"
#include "standins/tasksched/NextRun.h"
#include "standins/tasksched/TriggerText.h"

namespace quendel {
namespace {

using namespace quendel::test;

// Twelve low bits, one per month: bit 0 is January, 0x4 is March and 0x800 is December, as the
// cases and the trigger text below show.
constexpr uint16_t kAllMonths = 0xFFF;

// One row of the table; name labels failures through SCOPED_TRACE, and expected is compared with
// the formatted result.
struct NextRunCase {
    const char* name;
    TASK_TRIGGER trigger;
    const char* expected;  // "" when the trigger never fires again
};

// "Now" is Friday 2026-01-30 12:00:00.
const NextRunCase kCases[] = {
    {"once in the future", Once(2026, 2, 2, 9, 5), "2026-02-02 09:05:00"},
    {"once later today", Once(2026, 1, 30, 12, 30), "2026-01-30 12:30:00"},
    {"once in the past", Once(2026, 1, 30, 9, 0), ""},
    {"once exactly now has passed", Once(2026, 1, 30, 12, 0), ""},
    {"every 3 days across the month end", Daily(3, 2026, 1, 24, 8, 0), "2026-02-02 08:00:00"},
    {"every day, begin date ahead", Daily(1, 2026, 3, 1, 6, 45), "2026-03-01 06:45:00"},
    {"every 2 weeks on Mon and Fri, off week",
     Weekly(2, TASK_MONDAY | TASK_FRIDAY, 2026, 1, 19, 9, 0), "2026-02-02 09:00:00"},
    {"every 2 weeks on Mon and Fri, on week",
     Weekly(2, TASK_MONDAY | TASK_FRIDAY, 2026, 1, 26, 13, 0), "2026-01-30 13:00:00"},
    {"day 31 skips months without one",
     MonthlyDate(0x40000000, 0x2 | 0x8 | 0x20 | 0x100 | 0x400 | 0x800, 2026, 1, 1, 10, 0),
     "2026-12-31 10:00:00"},
    {"day 31 of January", MonthlyDate(0x40000000, 0x1, 2026, 1, 1, 10, 0), "2026-01-31 10:00:00"},
    {"day 29 of February waits for a leap year", MonthlyDate(1u << 28, 0x2, 2026, 1, 1, 0, 0),
     "2028-02-29 00:00:00"},
    {"last Sunday", MonthlyDow(TASK_LAST_WEEK, TASK_SUNDAY, kAllMonths, 2026, 1, 1, 23, 0),
     "2026-02-22 23:00:00"},
    {"fourth Monday", MonthlyDow(4, TASK_MONDAY, kAllMonths, 2026, 1, 1, 7, 30),
     "2026-02-23 07:30:00"},
    {"first Sunday of March", MonthlyDow(1, TASK_SUNDAY, 0x4, 2026, 1, 1, 7, 30),
     "2026-03-01 07:30:00"},
    {"end date reached", EndingOn(Daily(1, 2026, 1, 1, 8, 0), 2026, 1, 29), ""},
    {"end date today, start still to come", EndingOn(Daily(1, 2026, 1, 1, 18, 0), 2026, 1, 30),
     "2026-01-30 18:00:00"},
    {"end date today, start passed", EndingOn(Daily(1, 2026, 1, 1, 8, 0), 2026, 1, 30), ""},
    {"every 15 minutes for 2 hours, inside the window",
     Repeating(Daily(1, 2026, 1, 1, 11, 0), 15, 120), "2026-01-30 12:15:00"},
    {"every 15 minutes for 2 hours, after the window",
     Repeating(Daily(1, 2026, 1, 1, 9, 0), 15, 120), "2026-01-31 09:00:00"},
    {"every 15 minutes for 2 hours, last run inside",
     Repeating(Daily(1, 2026, 1, 1, 10, 30), 15, 120), "2026-01-30 12:15:00"},
    {"repetition from yesterday into today", Repeating(Once(2026, 1, 29, 23, 0), 60, 1440),
     "2026-01-30 13:00:00"},
    {"repetition cut at the end date",
     EndingOn(Repeating(Daily(1, 2026, 1, 29, 23, 0), 60, 1440), 2026, 1, 29), ""},
    // agentjob's --every 15m and --every 7m: every day from midnight, all day long.
    {"every 15 minutes all day", Repeating(Daily(1, 2026, 1, 1, 0, 0), 15, 1440),
     "2026-01-30 12:15:00"},
    {"every 7 minutes all day, off the hour", Repeating(Daily(1, 2026, 1, 1, 0, 0), 7, 1440),
     "2026-01-30 12:01:00"},
    {"every 2 hours from 22:00 for 8 hours: the window of last night is over",
     Repeating(Daily(1, 2026, 1, 1, 22, 0), 120, 480), "2026-01-30 22:00:00"},
    {"Thursday's window reaching into Friday morning is over",
     Repeating(Weekly(1, TASK_THURSDAY, 2026, 1, 1, 8, 0), 60, 1440), "2026-02-05 08:00:00"},
    {"Thursday's window reaching into Friday afternoon",
     Repeating(Weekly(1, TASK_THURSDAY, 2026, 1, 1, 13, 0), 45, 1440), "2026-01-30 12:15:00"},
    {"disabled trigger", Disabled(Daily(1, 2026, 1, 1, 18, 0)), ""},
};

// ASSERT_EQ inside the loop ends the whole test at the first trigger that fails validation, so
// later rows are then not checked.
TEST(NextRun, TableAgainstFixedNow) {
    const SchedTime now = MakeSchedTime(2026, 1, 30, 12, 0, 0);
    for (const NextRunCase& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ValidateTrigger(c.trigger), S_OK);
        // Example: "every 3 days" from 2026-01-24 08:00 fires on the 24th, 27th and 30th; the 30th
        // at 08:00 is before noon, so the answer is 2026-02-02 08:00. For "every 7 minutes" from
        // midnight, noon is minute 720, and the first multiple of 7 after it is 721, which gives
        // 12:01.
        std::optional<SchedTime> next = NextTriggerRunAfter(c.trigger, now);
        // An empty optional becomes "", the table's mark for a trigger that never fires again.
        EXPECT_EQ(next ? FormatSchedTime(*next) : std::string(), c.expected);
    }
}

// The task result is the earliest next run over all its triggers: 14:00 from the Once beats 18:00
// from the Daily, and the Once in the past adds nothing. The disabled task flag and an empty
// trigger list both give no run.
TEST(NextRun, TaskTakesTheEarliestTriggerAndHonoursDisabledTask) {
    const SchedTime now = MakeSchedTime(2026, 1, 30, 12, 0, 0);
    std::vector<TASK_TRIGGER> triggers = {Daily(1, 2026, 1, 1, 18, 0), Once(2026, 1, 30, 14, 0),
                                          Once(2026, 1, 1, 0, 0)};
    EXPECT_EQ(FormatSchedTime(*NextRunAfter(triggers, 0, now)), "2026-01-30 14:00:00");
    EXPECT_FALSE(NextRunAfter(triggers, TASK_FLAG_DISABLED, now));
    EXPECT_FALSE(NextRunAfter({}, 0, now));
}

// Refused in order: an interval of zero days, a weekly trigger with no weekday, a monthly trigger
// with no month, one with no day, week 6, 30 February, hour 24, an end date before the begin date,
// and a 30-minute repeat inside a 10-minute duration.
TEST(NextRun, ValidationRefusesTriggersThatCannotFire) {
    TASK_TRIGGER bad[] = {
        Daily(0, 2026, 1, 1, 8, 0),
        Weekly(1, 0, 2026, 1, 1, 8, 0),
        MonthlyDate(0x1, 0, 2026, 1, 1, 8, 0),
        MonthlyDate(0, 0x1, 2026, 1, 1, 8, 0),
        MonthlyDow(6, TASK_SUNDAY, 0x1, 2026, 1, 1, 8, 0),
        Once(2026, 2, 30, 8, 0),
        Once(2026, 2, 1, 24, 0),
        EndingOn(Daily(1, 2026, 3, 1, 8, 0), 2026, 2, 1),
        Repeating(Daily(1, 2026, 1, 1, 8, 0), 30, 10),
    };
    for (const TASK_TRIGGER& t : bad) EXPECT_EQ(ValidateTrigger(t), E_INVALIDARG);
    TASK_TRIGGER wrongSize = Once(2026, 2, 1, 8, 0);
    // A size field that differs from the expected structure size is refused, whatever the other
    // fields hold.
    wrongSize.cbTriggerSize = 40;
    EXPECT_EQ(ValidateTrigger(wrongSize), E_INVALIDARG);
    // An interval equal to the duration is accepted, so only an interval longer than the duration
    // is refused.
    EXPECT_EQ(ValidateTrigger(Repeating(Daily(1, 2026, 1, 1, 8, 0), 30, 30)), S_OK);
}

// The hour has no leading zero, dates are month/day/year, a repetition gives its duration in hours
// (120 minutes gives "2 hour(s)"), and a disabled trigger gets " (disabled)" appended.
TEST(TriggerText, EachKind) {
    EXPECT_EQ(TriggerString(Daily(1, 2026, 12, 12, 9, 5)),
              "At 9:05 every day, starting 12/12/2026");
    EXPECT_EQ(TriggerString(Daily(3, 2026, 1, 2, 23, 0)),
              "At 23:00 every 3 days, starting 1/2/2026");
    EXPECT_EQ(TriggerString(Once(2026, 2, 1, 0, 2)), "At 0:02 on 2/1/2026");
    EXPECT_EQ(TriggerString(Weekly(2, TASK_MONDAY | TASK_FRIDAY | TASK_SUNDAY, 2026, 1, 5, 8, 0)),
              "At 8:00 every Mon, Fri, Sun of every 2 weeks, starting 1/5/2026");
    EXPECT_EQ(
        TriggerString(EndingOn(MonthlyDate(0x40000000, 0x800, 2026, 1, 1, 22, 30), 2026, 12, 31)),
        "At 22:30 on day 31 of Dec, starting 1/1/2026, ending 12/31/2026");
    EXPECT_EQ(TriggerString(MonthlyDow(TASK_LAST_WEEK, TASK_SUNDAY, kAllMonths, 2026, 1, 1, 7, 0)),
              "At 7:00 on the last Sun of every month, starting 1/1/2026");
    EXPECT_EQ(TriggerString(Repeating(Daily(1, 2026, 1, 1, 9, 0), 15, 120)),
              "Every 15 minute(s) from 9:00 for 2 hour(s) every day, starting 1/1/2026");
    EXPECT_EQ(TriggerString(Disabled(Once(2026, 2, 1, 0, 2))), "At 0:02 on 2/1/2026 (disabled)");
}

TEST(SchedTime, ParseFormatAndSystemTime) {
    SchedTime t;
    ASSERT_TRUE(ParseSchedTime("2026-02-28 23:59:59", &t));
    // Adding 1 to a SchedTime moves it by one second; 2026 is not a leap year, so it rolls from 28
    // February into 1 March.
    EXPECT_EQ(FormatSchedTime(t + 1), "2026-03-01 00:00:00");
    ASSERT_TRUE(ParseSchedTime("2028-02-29", &t));
    // 29 February is refused in 2026 but accepted in 2028, and text left after the time also fails
    // parsing.
    EXPECT_FALSE(ParseSchedTime("2026-02-29 10:00", &t));
    EXPECT_FALSE(ParseSchedTime("2026-01-01 10:00 junk", &t));
    SYSTEMTIME st = ToSystemTime(MakeSchedTime(2026, 1, 30, 12, 34, 56));
    // wDayOfWeek counts from Sunday as 0, so Friday is 5.
    EXPECT_EQ(st.wDayOfWeek, 5);  // Friday
    SchedTime back;
    ASSERT_TRUE(FromSystemTime(st, &back));
    EXPECT_EQ(FormatSchedTime(back), "2026-01-30 12:34:56");
    // A value-initialised SYSTEMTIME has month and day zero, and the conversion refuses it.
    EXPECT_FALSE(FromSystemTime(SYSTEMTIME{}, &back));
}

}  // namespace
}  // namespace quendel
