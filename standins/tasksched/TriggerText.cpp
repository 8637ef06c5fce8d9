/*
 * Turns one TASK_TRIGGER into an English sentence for display. Event triggers get fixed phrases.
 * Time triggers get a time phrase, then a schedule read from the union member that matches
 * TriggerType, then an optional end date and a disabled note. The helpers render bitmasks as
 * comma-separated names and dates as month/day/year.
 */
#include "standins/tasksched/TriggerText.h"

#include <cstdio>

namespace quendel {
namespace {

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWhichWeek[] = {"first", "second", "third", "fourth", "last"};

std::string Date(unsigned year, unsigned month, unsigned day) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u/%u/%u", month, day, year);
    return buf;
}

std::string Clock(unsigned hour, unsigned minute) {
    char buf[16];
    // Minutes get two digits: 9 and 5 give "9:05".
    std::snprintf(buf, sizeof buf, "%u:%02u", hour, minute);
    return buf;
}

std::string Count(unsigned n, const char* singular, const char* plural) {
    // A count of 1 gives the word alone; 3 gives "3 days".
    return n == 1 ? std::string(singular) : std::to_string(n) + " " + plural;
}

std::string Weekdays(unsigned bits) {
    // Monday first, Sunday last, as a week is read.
    std::string text;
    // i % 7 maps 1..7 to bits 1..6 and then 0, so Monday comes first and Sunday last: 0x41 gives
    // "Sat, Sun".
    for (int i = 1; i <= 7; ++i) {
        if (bits & (1u << (i % 7))) {
            if (!text.empty()) text += ", ";
            text += kWeekdays[i % 7];
        }
    }
    return text;
}

std::string Months(unsigned bits) {
    // All twelve month bits give "every month"; bits above December are ignored.
    if ((bits & 0xFFF) == 0xFFF) return "every month";
    std::string text;
    for (int i = 0; i < 12; ++i) {
        if (bits & (1u << i)) {
            if (!text.empty()) text += ", ";
            text += kMonths[i];
        }
    }
    return text;
}

std::string Days(uint32_t bits) {
    std::string text;
    // Bit i stands for day i + 1, so only bits 0..30 are shown.
    for (int i = 0; i < 31; ++i) {
        if (bits & (1u << i)) {
            if (!text.empty()) text += ", ";
            text += std::to_string(i + 1);
        }
    }
    return text;
}

std::string Duration(unsigned minutes) {
    // Whole hours are shown as hours: 120 gives "2 hour(s)", while 90 gives "90 minute(s)".
    if (minutes % 60 == 0) return std::to_string(minutes / 60) + " hour(s)";
    return std::to_string(minutes) + " minute(s)";
}

}  // namespace

std::string TriggerString(const TASK_TRIGGER& t) {
    switch (t.TriggerType) {
        case TASK_EVENT_TRIGGER_ON_IDLE:
            return "When the computer is idle";
        case TASK_EVENT_TRIGGER_AT_SYSTEMSTART:
            return "At system startup";
        case TASK_EVENT_TRIGGER_AT_LOGON:
            return "At logon";
        default:
            break;
    }
    std::string text;
    const std::string start = Clock(t.wStartHour, t.wStartMinute);
    // The repeat phrase needs both values: interval 15 and duration 120 from 9:00 give "Every 15
    // minute(s) from 9:00 for 2 hour(s)".
    if (t.MinutesInterval > 0 && t.MinutesDuration > 0)
        text = "Every " + std::to_string(t.MinutesInterval) + " minute(s) from " + start + " for " +
               Duration(t.MinutesDuration);
    else
        text = "At " + start;
    const std::string begin = Date(t.wBeginYear, t.wBeginMonth, t.wBeginDay);
    switch (t.TriggerType) {
        case TASK_TIME_TRIGGER_ONCE:
            text += " on " + begin;
            break;
        case TASK_TIME_TRIGGER_DAILY:
            text +=
                " every " + Count(t.Type.Daily.DaysInterval, "day", "days") + ", starting " + begin;
            break;
        case TASK_TIME_TRIGGER_WEEKLY:
            text += " every " + Weekdays(t.Type.Weekly.rgfDaysOfTheWeek) + " of every " +
                    Count(t.Type.Weekly.WeeksInterval, "week", "weeks") + ", starting " + begin;
            break;
        case TASK_TIME_TRIGGER_MONTHLYDATE:
            text += " on day " + Days(t.Type.MonthlyDate.rgfDays) + " of " +
                    Months(t.Type.MonthlyDate.rgfMonths) + ", starting " + begin;
            break;
        case TASK_TIME_TRIGGER_MONTHLYDOW: {
            const unsigned which = t.Type.MonthlyDOW.wWhichWeek;
            // wWhichWeek 1..5 maps to first..last; any other value prints "?".
            text += std::string(" on the ") +
                    (which >= 1 && which <= 5 ? kWhichWeek[which - 1] : "?") + " " +
                    Weekdays(t.Type.MonthlyDOW.rgfDaysOfTheWeek) + " of " +
                    Months(t.Type.MonthlyDOW.rgfMonths) + ", starting " + begin;
            break;
        }
        default:
            // An unknown type discards the time text built so far.
            return "Unknown trigger";
    }
    // An end date appears only with the has-end-date flag, and never for a one-time trigger.
    if ((t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE) && t.TriggerType != TASK_TIME_TRIGGER_ONCE)
        text += ", ending " + Date(t.wEndYear, t.wEndMonth, t.wEndDay);
    if (t.rgFlags & TASK_TRIGGER_FLAG_DISABLED) text += " (disabled)";
    return text;
}

}  // namespace quendel
