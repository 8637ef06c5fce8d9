/*
 * Builds TASK_TRIGGER values for tests in a few calls. Trigger fills the size, type, begin date
 * and start time of a zeroed struct. The kind builders call it and then set the fields of their
 * own member of the Type union. EndingOn, Repeating and Disabled take a trigger by value and
 * return an altered copy, so calls nest, e.g. Disabled(EndingOn(Daily(...), ...)).
 */
#pragma once
// Short builders of TASK_TRIGGER values for the tests.
#include "standins/tasksched/TaskTypes.h"

namespace quendel::test {

inline TASK_TRIGGER Trigger(TASK_TRIGGER_TYPE type, int y, int m, int d, int hour, int minute) {
    // The struct is value-initialised, so every field not set below (flags, end date, repetition
    // and the Type union) starts at zero.
    TASK_TRIGGER t{};
    t.cbTriggerSize = sizeof(TASK_TRIGGER);
    t.TriggerType = type;
    // These are narrowing casts: a negative int or one above 65535 wraps instead of being refused.
    t.wBeginYear = static_cast<uint16_t>(y);
    t.wBeginMonth = static_cast<uint16_t>(m);
    t.wBeginDay = static_cast<uint16_t>(d);
    t.wStartHour = static_cast<uint16_t>(hour);
    t.wStartMinute = static_cast<uint16_t>(minute);
    return t;
}

inline TASK_TRIGGER Once(int y, int m, int d, int hour, int minute) {
    return Trigger(TASK_TIME_TRIGGER_ONCE, y, m, d, hour, minute);
}

inline TASK_TRIGGER Daily(int every, int y, int m, int d, int hour, int minute) {
    TASK_TRIGGER t = Trigger(TASK_TIME_TRIGGER_DAILY, y, m, d, hour, minute);
    // Only the Daily member of the union is written; the trigger type set above tells readers
    // which member holds meaning.
    t.Type.Daily.DaysInterval = static_cast<uint16_t>(every);
    return t;
}

inline TASK_TRIGGER Weekly(int every, uint16_t days, int y, int m, int d, int hour, int minute) {
    TASK_TRIGGER t = Trigger(TASK_TIME_TRIGGER_WEEKLY, y, m, d, hour, minute);
    t.Type.Weekly.WeeksInterval = static_cast<uint16_t>(every);
    t.Type.Weekly.rgfDaysOfTheWeek = days;
    return t;
}

inline TASK_TRIGGER MonthlyDate(uint32_t days, uint16_t months, int y, int m, int d, int hour,
                                int minute) {
    TASK_TRIGGER t = Trigger(TASK_TIME_TRIGGER_MONTHLYDATE, y, m, d, hour, minute);
    t.Type.MonthlyDate.rgfDays = days;
    t.Type.MonthlyDate.rgfMonths = months;
    return t;
}

inline TASK_TRIGGER MonthlyDow(uint16_t which, uint16_t days, uint16_t months, int y, int m, int d,
                               int hour, int minute) {
    TASK_TRIGGER t = Trigger(TASK_TIME_TRIGGER_MONTHLYDOW, y, m, d, hour, minute);
    t.Type.MonthlyDOW.wWhichWeek = which;
    t.Type.MonthlyDOW.rgfDaysOfTheWeek = days;
    t.Type.MonthlyDOW.rgfMonths = months;
    return t;
}

inline TASK_TRIGGER EndingOn(TASK_TRIGGER t, int y, int m, int d) {
    // The end date counts only with this flag; OR keeps flags set earlier, such as the disabled
    // one.
    t.rgFlags |= TASK_TRIGGER_FLAG_HAS_END_DATE;
    t.wEndYear = static_cast<uint16_t>(y);
    t.wEndMonth = static_cast<uint16_t>(m);
    t.wEndDay = static_cast<uint16_t>(d);
    return t;
}

inline TASK_TRIGGER Repeating(TASK_TRIGGER t, uint32_t interval, uint32_t duration) {
    // Both values are minutes and are stored as given, without any check of one against the other.
    t.MinutesInterval = interval;
    t.MinutesDuration = duration;
    return t;
}

inline TASK_TRIGGER Disabled(TASK_TRIGGER t) {
    t.rgFlags |= TASK_TRIGGER_FLAG_DISABLED;
    return t;
}

}  // namespace quendel::test
