#pragma once
// Times of the task scheduler: local wall-clock time as seconds since 1970-01-01 00:00:00 of the
// local calendar (no time zone arithmetic: schedules are kept in wall-clock time, as the user set
// them). Day numbers count days since 1970-01-01.
#include <cstdint>
#include <string>

#include "standins/tasksched/TaskTypes.h"

namespace quendel {

using SchedTime = int64_t;

constexpr int64_t kSecondsPerDay = 86400;

int64_t DayNumber(int year, int month, int day);
void CivilFromDayNumber(int64_t dayNumber, int* year, int* month, int* day);
// 0 = Sunday .. 6 = Saturday.
int WeekdayOfDayNumber(int64_t dayNumber);
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool IsValidDate(int year, int month, int day);

SchedTime MakeSchedTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
inline int64_t DayOf(SchedTime t) {
    return t >= 0 ? t / kSecondsPerDay : -((-t + kSecondsPerDay - 1) / kSecondsPerDay);
}

SYSTEMTIME ToSystemTime(SchedTime t);
// A SYSTEMTIME with wYear 0 (the "never" value) gives false.
bool FromSystemTime(const SYSTEMTIME& st, SchedTime* t);

// "yyyy-mm-dd hh:mm:ss"
std::string FormatSchedTime(SchedTime t);
// Reads "yyyy-mm-dd hh:mm[:ss]" or "yyyy-mm-dd"; false when the text is not a valid date.
bool ParseSchedTime(const std::string& text, SchedTime* t);

// The scheduler's clock: the wall-clock time now, or the time in QUENDEL_TASKS_NOW
// ("yyyy-mm-dd hh:mm:ss") when that is set, so tests can put the scheduler at a fixed moment.
SchedTime SchedulerNow();
// The real wall-clock time, ignoring QUENDEL_TASKS_NOW.
SchedTime RealNow();

}  // namespace quendel
