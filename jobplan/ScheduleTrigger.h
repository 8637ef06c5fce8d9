#pragma once
// The trigger of a scheduled task, made from a schedule choice: the scheduling wizard's pages and
// agentjob's schedule options both end here. Dates are plain calendar dates.
#include <string>

#include "standins/tasksched/TaskTypes.h"

namespace quendel {

enum ScheduleKind { kOnce = 0, kDaily = 1, kWeekly = 2, kMonthly = 3 };

struct TimeOfDay {
    int hour = 0, minute = 0, second = 0;
};

// A day of the proleptic Gregorian calendar without a year 0 (year -1 is the year before 1). The
// null date (all 0) stands for no date and stays null when days are added.
struct CalendarDate {
    int year = 0, month = 0, day = 0;
    bool IsNull() const { return year == 0 && month == 0 && day == 0; }
};

// The date, or the null date when there is no such day.
CalendarDate MakeDate(int year, int month, int day);
// The local date of today.
CalendarDate Today();
CalendarDate AddDays(const CalendarDate& date, int days);
// Reads "yyyy-mm-dd": four digits (after an optional minus), two, two, nothing else, and a day
// that exists. False otherwise.
bool ParseDate(const std::string& text, CalendarDate* date);
// "yyyy-mm-dd"; a year before 1 with a minus ("-0005-01-05").
std::string FormatDate(const CalendarDate& date);
// Whether the local time `date` `time` lies before now.
bool IsPast(const CalendarDate& date, const TimeOfDay& time);

// What decides the trigger: the kind, the dates and repetitions of its page, the start time and
// the end of that page, and the repetition of the task.
struct TriggerChoice {
    int kind = kOnce;

    CalendarDate onceDate;
    CalendarDate dailyFrom, dailyTo;
    int dailyEvery = 1;
    CalendarDate weeklyFrom, weeklyTo;
    int weeklyEvery = 1;
    bool weekDays[7] = {true, true, true, true, true, true, true};  // Monday .. Sunday
    int year = 2000;
    bool months[12] = {true, true, true, true, true, true, true, true, true, true, true, true};
    bool byDay = true;  // on day `day` of the month, else on weekday `weekday` of week `whichWeek`
    int day = 1;
    int whichWeek = 0;  // index in "First" .. "Last"
    int weekday = 0;    // index in "Monday" .. "Sunday"

    TimeOfDay start;
    bool noEnd = true;
    int endDay = 0;  // with an end: days from the page's last date (or the once date) to the end

    bool repeat = false;
    int repeatDuration = 0;
    int repeatInterval = 0;
};

// The single trigger of the task.
TASK_TRIGGER MakeTrigger(const TriggerChoice& c);

}  // namespace quendel
