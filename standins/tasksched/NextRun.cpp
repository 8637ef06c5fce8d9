/*
 * Turns a trigger's fields into concrete run times by scanning day numbers. A trigger is first
 * checked against the accepted ranges. Each candidate day, from shortly before `after` up to a
 * horizon ahead, is then tested with the run-day rule for its type. The start time, plus
 * repetition steps for a repeating trigger, gives that day's candidate run. A task's answer is the
 * earliest of its triggers' answers.
 */
#include "standins/tasksched/NextRun.h"

#include <algorithm>

namespace quendel {
namespace {

bool IsTimeTrigger(const TASK_TRIGGER& t) {
    // Relies on the once, daily, weekly and both monthly types being consecutive values. Later
    // types, up to TASK_EVENT_TRIGGER_AT_LOGON, are not time triggers.
    return t.TriggerType >= TASK_TIME_TRIGGER_ONCE && t.TriggerType <= TASK_TIME_TRIGGER_MONTHLYDOW;
}

int64_t BeginDay(const TASK_TRIGGER& t) {
    return DayNumber(t.wBeginYear, t.wBeginMonth, t.wBeginDay);
}

// Whether the trigger's base run falls on this day (begin and end dates aside).
bool IsRunDay(const TASK_TRIGGER& t, int64_t day) {
    const int64_t begin = BeginDay(t);
    if (day < begin) return false;
    // Bit 0 is Sunday, matching rgfDaysOfTheWeek and the Sunday-based weeks below.
    const int weekdayBit = 1 << WeekdayOfDayNumber(day);
    int y, m, d;
    CivilFromDayNumber(day, &y, &m, &d);
    switch (t.TriggerType) {
        case TASK_TIME_TRIGGER_ONCE:
            return day == begin;
        case TASK_TIME_TRIGGER_DAILY:
            // day is never before begin here, so the remainder is not negative. With an interval
            // of 3, the run days are begin, begin+3, begin+6 and so on.
            return (day - begin) % t.Type.Daily.DaysInterval == 0;
        case TASK_TIME_TRIGGER_WEEKLY: {
            // Weeks count from the Sunday on or before the begin date. With begin on a Wednesday
            // and WeeksInterval 2, the next Sunday starts week 1, which has no runs, and the
            // Sunday after that starts week 2.
            const int64_t firstSunday = begin - WeekdayOfDayNumber(begin);
            const int64_t week = (day - firstSunday) / 7;
            return week % t.Type.Weekly.WeeksInterval == 0 &&
                   (t.Type.Weekly.rgfDaysOfTheWeek & weekdayBit) != 0;
        }
        case TASK_TIME_TRIGGER_MONTHLYDATE:
            // Bit d-1 of rgfDays is day d, so a day-31 bit never matches a 30-day month, and that
            // month is skipped.
            return (t.Type.MonthlyDate.rgfMonths & (1u << (m - 1))) != 0 &&
                   (t.Type.MonthlyDate.rgfDays & (1u << (d - 1))) != 0;
        case TASK_TIME_TRIGGER_MONTHLYDOW: {
            const MONTHLYDOW& dow = t.Type.MonthlyDOW;
            if ((dow.rgfMonths & (1u << (m - 1))) == 0 || (dow.rgfDaysOfTheWeek & weekdayBit) == 0)
                return false;
            // The last such weekday is one in the month's final seven days, for example days 24 to
            // 30 of a 30-day month. Otherwise days 1-7 are week 1, days 8-14 week 2, and so on.
            if (dow.wWhichWeek == TASK_LAST_WEEK) return d + 7 > DaysInMonth(y, m);
            return (d - 1) / 7 + 1 == dow.wWhichWeek;
        }
        default:
            return false;
    }
}

// How many days a search must reach back and forward to be sure to meet the next run.
int64_t SearchHorizonDays(const TASK_TRIGGER& t) {
    int64_t cycle = 31;
    // Once and monthly triggers use a month-long cycle. A weekly cycle adds one week to cover the
    // partial week of the begin date.
    if (t.TriggerType == TASK_TIME_TRIGGER_DAILY) cycle = t.Type.Daily.DaysInterval;
    if (t.TriggerType == TASK_TIME_TRIGGER_WEEKLY)
        cycle = 7 * int64_t{t.Type.Weekly.WeeksInterval} + 7;
    // A chosen day or weekday may come round only in leap years, and 2100 is no leap year.
    return cycle + 8 * 366 + 31;
}

}  // namespace

HRESULT ValidateTrigger(const TASK_TRIGGER& t) {
    if (t.cbTriggerSize != sizeof(TASK_TRIGGER)) return E_INVALIDARG;
    if (t.TriggerType < TASK_TIME_TRIGGER_ONCE || t.TriggerType > TASK_EVENT_TRIGGER_AT_LOGON)
        return E_INVALIDARG;
    if (!IsValidDate(t.wBeginYear, t.wBeginMonth, t.wBeginDay)) return E_INVALIDARG;
    if ((t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE) &&
        (!IsValidDate(t.wEndYear, t.wEndMonth, t.wEndDay) ||
         DayNumber(t.wEndYear, t.wEndMonth, t.wEndDay) < BeginDay(t)))
        return E_INVALIDARG;
    if (t.wStartHour > 23 || t.wStartMinute > 59) return E_INVALIDARG;
    // A zero interval or duration means no repetition, so the length comparison applies only when
    // both are set.
    if (t.MinutesInterval > 0 && t.MinutesDuration > 0 && t.MinutesDuration < t.MinutesInterval)
        return E_INVALIDARG;
    switch (t.TriggerType) {
        case TASK_TIME_TRIGGER_DAILY:
            if (t.Type.Daily.DaysInterval == 0) return E_INVALIDARG;
            break;
        case TASK_TIME_TRIGGER_WEEKLY:
            // 0x7F holds the seven weekday bits and 0xFFF the twelve month bits. At least one must
            // be chosen, and nothing outside them.
            if (t.Type.Weekly.WeeksInterval == 0 || (t.Type.Weekly.rgfDaysOfTheWeek & 0x7F) == 0 ||
                (t.Type.Weekly.rgfDaysOfTheWeek & ~0x7F))
                return E_INVALIDARG;
            break;
        case TASK_TIME_TRIGGER_MONTHLYDATE:
            if (t.Type.MonthlyDate.rgfDays == 0 || (t.Type.MonthlyDate.rgfDays & 0x80000000u) ||
                (t.Type.MonthlyDate.rgfMonths & 0xFFF) == 0 ||
                (t.Type.MonthlyDate.rgfMonths & ~0xFFF))
                return E_INVALIDARG;
            break;
        case TASK_TIME_TRIGGER_MONTHLYDOW:
            if (t.Type.MonthlyDOW.wWhichWeek < TASK_FIRST_WEEK ||
                t.Type.MonthlyDOW.wWhichWeek > TASK_LAST_WEEK ||
                (t.Type.MonthlyDOW.rgfDaysOfTheWeek & 0x7F) == 0 ||
                (t.Type.MonthlyDOW.rgfDaysOfTheWeek & ~0x7F) ||
                (t.Type.MonthlyDOW.rgfMonths & 0xFFF) == 0 ||
                (t.Type.MonthlyDOW.rgfMonths & ~0xFFF))
                return E_INVALIDARG;
            break;
        default:
            break;
    }
    return S_OK;
}

std::optional<SchedTime> NextTriggerRunAfter(const TASK_TRIGGER& t, SchedTime after) {
    if (!IsTimeTrigger(t) || (t.rgFlags & TASK_TRIGGER_FLAG_DISABLED) || ValidateTrigger(t) != S_OK)
        return std::nullopt;
    // Repetition needs both values; if either is zero, a run day gives a single run.
    const bool repeats = t.MinutesInterval > 0 && t.MinutesDuration > 0;
    const int64_t step = int64_t{t.MinutesInterval} * 60;
    const int64_t window = int64_t{t.MinutesDuration} * 60;  // runs at offsets < window
    const int64_t startOfDay = int64_t{t.wStartHour} * 3600 + int64_t{t.wStartMinute} * 60;

    SchedTime endExclusive = INT64_MAX;
    if (t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE)
        endExclusive = (DayNumber(t.wEndYear, t.wEndMonth, t.wEndDay) + 1) * kSecondsPerDay;

    // A window that began on an earlier day may still have runs after `after`. For example, a
    // 1500-minute window is 90000 seconds, so lookBack is 2 days.
    const int64_t lookBack = repeats ? window / kSecondsPerDay + 1 : 0;
    const int64_t firstDay = std::max(BeginDay(t), DayOf(after) - lookBack);
    const int64_t lastDay = DayOf(after) + SearchHorizonDays(t);

    std::optional<SchedTime> best;
    for (int64_t day = firstDay; day <= lastDay; ++day) {
        const SchedTime base = day * kSecondsPerDay + startOfDay;
        // Days ascend, so once a day's start reaches the end bound, no later day can run.
        if (base >= endExclusive) break;
        if (!IsRunDay(t, day)) continue;
        SchedTime run = base;
        if (run <= after) {
            if (!repeats) continue;
            // k gives the first step past `after`. With base 9:00, after 9:25 and a 10-minute
            // step, k = 1500/600 + 1 = 3, so the run is at 9:30. It is kept only while 3*600 is
            // under the window.
            const int64_t k = (after - base) / step + 1;
            if (k * step >= window) continue;
            run = base + k * step;
        }
        // A repeat from an earlier day can pass the end bound even when its base did not.
        if (run < endExclusive && (!best || run < *best)) best = run;
        // Every later day starts after this base, so nothing later can come first.
        if (base > after) break;
    }
    return best;
}

std::optional<SchedTime> NextRunAfter(const std::vector<TASK_TRIGGER>& triggers, uint32_t taskFlags,
                                      SchedTime after) {
    if (taskFlags & TASK_FLAG_DISABLED) return std::nullopt;
    std::optional<SchedTime> best;
    for (const TASK_TRIGGER& t : triggers) {
        std::optional<SchedTime> run = NextTriggerRunAfter(t, after);
        if (run && (!best || *run < *best)) best = run;
    }
    return best;
}

}  // namespace quendel
