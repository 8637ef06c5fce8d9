#include "jobplan/ScheduleTrigger.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/DateTime.h"

namespace quendel {

namespace {

// Weekday bits of the trigger, in the captions' order Monday .. Sunday.
const uint16_t kWeekDayBits[7] = {TASK_MONDAY, TASK_TUESDAY,  TASK_WEDNESDAY, TASK_THURSDAY,
                                  TASK_FRIDAY, TASK_SATURDAY, TASK_SUNDAY};

uint16_t MonthBits(const TriggerChoice& c) {
    uint16_t bits = 0;
    for (int i = 0; i < 12; ++i) {
        if (c.months[i]) bits |= static_cast<uint16_t>(1u << i);
    }
    return bits;
}

void SetDate(const CalendarDate& date, uint16_t* year, uint16_t* month, uint16_t* day) {
    *year = static_cast<uint16_t>(date.year);
    *month = static_cast<uint16_t>(date.month);
    *day = static_cast<uint16_t>(date.day);
}

// The calendar has no year 0: year -1 is a leap year like 4 BC is not.
bool IsLeapYear(int year) {
    if (year < 1) ++year;
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The date-time value's days count astronomical years, where year 0 is the year before 1.
DateTimeFields Fields(const CalendarDate& date) {
    DateTimeFields f;
    f.year = date.year < 0 ? date.year + 1 : date.year;
    f.month = date.month;
    f.day = date.day;
    return f;
}

CalendarDate FromFields(const DateTimeFields& f) {
    return {f.year < 1 ? f.year - 1 : f.year, f.month, f.day};
}

bool Digits(const std::string& text, size_t at, size_t count, int* value) {
    if (at + count > text.size()) return false;
    *value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        *value = *value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

CalendarDate MakeDate(int year, int month, int day) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year == 0 || month < 1 || month > 12 || day < 1) return {};
    const int last = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    if (day > last) return {};
    return {year, month, day};
}

CalendarDate Today() {
    return FromFields(DecodeDateTime(std::floor(Now())));
}

CalendarDate AddDays(const CalendarDate& date, int days) {
    if (date.IsNull()) return date;
    return FromFields(DecodeDateTime(EncodeDateTime(Fields(date)) + days));
}

bool ParseDate(const std::string& text, CalendarDate* date) {
    const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
    int year = 0, month = 0, day = 0;
    if (text.size() != sign + 10 || !Digits(text, sign, 4, &year) || text[sign + 4] != '-' ||
        !Digits(text, sign + 5, 2, &month) || text[sign + 7] != '-' ||
        !Digits(text, sign + 8, 2, &day)) {
        return false;
    }
    const CalendarDate parsed = MakeDate(sign ? -year : year, month, day);
    if (parsed.IsNull()) return false;
    *date = parsed;
    return true;
}

std::string FormatDate(const CalendarDate& date) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%04d-%02d-%02d", date.year < 0 ? "-" : "",
                  std::abs(date.year), date.month, date.day);
    return text;
}

bool IsPast(const CalendarDate& date, const TimeOfDay& time) {
    DateTimeFields f = Fields(date);
    f.hour = time.hour;
    f.minute = time.minute;
    f.second = time.second;
    return EncodeDateTime(f) < Now();
}

TASK_TRIGGER MakeTrigger(const TriggerChoice& c) {
    TASK_TRIGGER t{};
    t.cbTriggerSize = sizeof(TASK_TRIGGER);
    if (c.repeat) {
        t.MinutesDuration = static_cast<uint32_t>(c.repeatDuration);
        t.MinutesInterval = static_cast<uint32_t>(c.repeatInterval);
    }
    CalendarDate begin, endBase;
    switch (c.kind) {
        case kOnce:
            t.TriggerType = TASK_TIME_TRIGGER_ONCE;
            begin = endBase = c.onceDate;
            break;
        case kDaily:
            t.TriggerType = TASK_TIME_TRIGGER_DAILY;
            begin = c.dailyFrom;
            endBase = c.dailyTo;
            t.Type.Daily.DaysInterval = static_cast<uint16_t>(c.dailyEvery);
            break;
        case kWeekly:
            t.TriggerType = TASK_TIME_TRIGGER_WEEKLY;
            begin = c.weeklyFrom;
            endBase = c.weeklyTo;
            t.Type.Weekly.WeeksInterval = static_cast<uint16_t>(c.weeklyEvery);
            for (int i = 0; i < 7; ++i) {
                if (c.weekDays[i]) t.Type.Weekly.rgfDaysOfTheWeek |= kWeekDayBits[i];
            }
            break;
        default:
            begin = MakeDate(c.year, 1, 1);
            endBase = MakeDate(c.year, 12, 31);
            if (c.byDay) {
                t.TriggerType = TASK_TIME_TRIGGER_MONTHLYDATE;
                t.Type.MonthlyDate.rgfDays = 1u << (c.day - 1);
                t.Type.MonthlyDate.rgfMonths = MonthBits(c);
            } else {
                t.TriggerType = TASK_TIME_TRIGGER_MONTHLYDOW;
                t.Type.MonthlyDOW.wWhichWeek = static_cast<uint16_t>(c.whichWeek + 1);
                t.Type.MonthlyDOW.rgfDaysOfTheWeek = kWeekDayBits[c.weekday];
                t.Type.MonthlyDOW.rgfMonths = MonthBits(c);
            }
            break;
    }
    SetDate(begin, &t.wBeginYear, &t.wBeginMonth, &t.wBeginDay);
    t.wStartHour = static_cast<uint16_t>(c.start.hour);
    t.wStartMinute = static_cast<uint16_t>(c.start.minute);
    if (!c.noEnd) {
        t.rgFlags = TASK_TRIGGER_FLAG_HAS_END_DATE;
        SetDate(AddDays(endBase, c.endDay), &t.wEndYear, &t.wEndMonth, &t.wEndDay);
    }
    return t;
}

}  // namespace quendel
