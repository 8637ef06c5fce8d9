/*
 * Converts between calendar dates and a signed day count, and builds SchedTime on it: seconds from
 * the start of day 0, in local wall-clock time with no time zone. Conversions to and from
 * SYSTEMTIME and a Y-M-D H:M:S text form all go through the day number. SchedulerNow lets the
 * QUENDEL_TASKS_NOW variable replace the local clock.
 */
#include "standins/tasksched/SchedTime.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace quendel {

int64_t DayNumber(int year, int month, int day) {
    // Years are counted from March, so the leap day ends the year and January and February belong
    // to the year before.
    int64_t y = year - (month <= 2 ? 1 : 0);
    // Eras of 400 years, or 146097 days, repeat exactly. Negative years round down to the earlier
    // era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Gives the day of the March-based year. (153*m' + 2)/5 is the number of days before month m';
    // for example, m' = 1 (April) gives 31.
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The final offset places day 0 where CivilFromDayNumber expects it, making the two functions
    // inverses.
    return era * 146097 + doe - 719468;
}

void CivilFromDayNumber(int64_t z, int* year, int* month, int* day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March, inverting the 153/5 rule used in DayNumber.
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    *month = m;
    *day = d;
}

int WeekdayOfDayNumber(int64_t dayNumber) {
    // 1970-01-01 was a Thursday.
    int64_t w = (dayNumber + 4) % 7;
    return static_cast<int>(w < 0 ? w + 7 : w);
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Returns 0 for a bad month, so IsValidDate fails for any day in it.
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidDate(int year, int month, int day) {
    return year >= 1601 && year <= 30827 && month >= 1 && month <= 12 && day >= 1 &&
           day <= DaysInMonth(year, month);
}

SchedTime MakeSchedTime(int year, int month, int day, int hour, int minute, int second) {
    return DayNumber(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

SYSTEMTIME ToSystemTime(SchedTime t) {
    SYSTEMTIME st{};
    const int64_t dayNumber = DayOf(t);
    const int64_t secs = t - dayNumber * kSecondsPerDay;
    int y, m, d;
    CivilFromDayNumber(dayNumber, &y, &m, &d);
    st.wYear = static_cast<uint16_t>(y);
    st.wMonth = static_cast<uint16_t>(m);
    st.wDay = static_cast<uint16_t>(d);
    st.wDayOfWeek = static_cast<uint16_t>(WeekdayOfDayNumber(dayNumber));
    st.wHour = static_cast<uint16_t>(secs / 3600);
    st.wMinute = static_cast<uint16_t>(secs / 60 % 60);
    st.wSecond = static_cast<uint16_t>(secs % 60);
    return st;
}

bool FromSystemTime(const SYSTEMTIME& st, SchedTime* t) {
    if (st.wYear == 0 || !IsValidDate(st.wYear, st.wMonth, st.wDay)) return false;
    *t = MakeSchedTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    return true;
}

std::string FormatSchedTime(SchedTime t) {
    SYSTEMTIME st = ToSystemTime(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return buf;
}

bool ParseSchedTime(const std::string& text, SchedTime* t) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    // %n records the characters consumed but is not counted in the return value, so used ends at
    // the last field parsed. A date alone gives 3 fields, with hours and minutes 5, and with
    // seconds 6.
    const int fields = std::sscanf(text.c_str(), "%d-%d-%d%n %d:%d%n:%d%n", &y, &mo, &d, &used, &h,
                                   &mi, &used, &s, &used);
    if (fields != 3 && fields != 5 && fields != 6) return false;
    // Trailing characters after the last parsed field make the parse fail.
    if (static_cast<size_t>(used) != text.size()) return false;
    if (!IsValidDate(y, mo, d) || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
        return false;
    *t = MakeSchedTime(y, mo, d, h, mi, s);
    return true;
}

SchedTime RealNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return MakeSchedTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
}

SchedTime SchedulerNow() {
    const char* fixed = std::getenv("QUENDEL_TASKS_NOW");
    SchedTime t;
    // An unset, empty or unparsable value falls back to the local clock.
    if (fixed && *fixed && ParseSchedTime(fixed, &t)) return t;
    return RealNow();
}

}  // namespace quendel
