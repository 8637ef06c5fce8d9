#pragma once
// The values and records of the Task Scheduler 1.0 interface that Quendel's programs use, with the
// published layouts: result codes, task and trigger flags, the 48-byte TASK_TRIGGER and the 16-byte
// SYSTEMTIME.
#include <cstddef>
#include <cstdint>

namespace quendel {

using HRESULT = int32_t;

constexpr HRESULT MakeHresult(uint32_t value) {
    return static_cast<HRESULT>(value);
}
constexpr bool Succeeded(HRESULT hr) {
    return hr >= 0;
}
constexpr bool Failed(HRESULT hr) {
    return hr < 0;
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = MakeHresult(0x80004005u);
constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000Eu);
constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005u);
// HRESULT_FROM_WIN32 of ERROR_FILE_NOT_FOUND, ERROR_FILE_EXISTS, ERROR_INVALID_NAME,
// ERROR_WRITE_FAULT.
constexpr HRESULT HRESULT_FILE_NOT_FOUND = MakeHresult(0x80070002u);
constexpr HRESULT HRESULT_FILE_EXISTS = MakeHresult(0x80070050u);
constexpr HRESULT HRESULT_INVALID_NAME = MakeHresult(0x8007007Bu);
constexpr HRESULT HRESULT_WRITE_FAULT = MakeHresult(0x8007001Du);

// Task status values (ITask::GetStatus) and the informational results of the run-time getters.
constexpr HRESULT SCHED_S_TASK_READY = 0x00041300;
constexpr HRESULT SCHED_S_TASK_RUNNING = 0x00041301;
constexpr HRESULT SCHED_S_TASK_DISABLED = 0x00041302;
constexpr HRESULT SCHED_S_TASK_HAS_NOT_RUN = 0x00041303;
constexpr HRESULT SCHED_S_TASK_NO_MORE_RUNS = 0x00041304;
constexpr HRESULT SCHED_S_TASK_NOT_SCHEDULED = 0x00041305;
constexpr HRESULT SCHED_S_TASK_NO_VALID_TRIGGERS = 0x00041307;
constexpr HRESULT SCHED_E_TRIGGER_NOT_FOUND = MakeHresult(0x80041309u);

// Task flags (ITask::SetFlags).
constexpr uint32_t TASK_FLAG_INTERACTIVE = 0x1;
constexpr uint32_t TASK_FLAG_DELETE_WHEN_DONE = 0x2;
constexpr uint32_t TASK_FLAG_DISABLED = 0x4;
constexpr uint32_t TASK_FLAG_HIDDEN = 0x200;

// Trigger flags (TASK_TRIGGER::rgFlags).
constexpr uint32_t TASK_TRIGGER_FLAG_HAS_END_DATE = 0x1;
constexpr uint32_t TASK_TRIGGER_FLAG_KILL_AT_DURATION_END = 0x2;
constexpr uint32_t TASK_TRIGGER_FLAG_DISABLED = 0x4;

enum TASK_TRIGGER_TYPE : int32_t {
    TASK_TIME_TRIGGER_ONCE = 0,
    TASK_TIME_TRIGGER_DAILY = 1,
    TASK_TIME_TRIGGER_WEEKLY = 2,
    TASK_TIME_TRIGGER_MONTHLYDATE = 3,
    TASK_TIME_TRIGGER_MONTHLYDOW = 4,
    TASK_EVENT_TRIGGER_ON_IDLE = 5,
    TASK_EVENT_TRIGGER_AT_SYSTEMSTART = 6,
    TASK_EVENT_TRIGGER_AT_LOGON = 7,
};

// Weekday bits: Sunday 0x1 .. Saturday 0x40. Month bits: January 0x1 .. December 0x800.
constexpr uint16_t TASK_SUNDAY = 0x1;
constexpr uint16_t TASK_MONDAY = 0x2;
constexpr uint16_t TASK_TUESDAY = 0x4;
constexpr uint16_t TASK_WEDNESDAY = 0x8;
constexpr uint16_t TASK_THURSDAY = 0x10;
constexpr uint16_t TASK_FRIDAY = 0x20;
constexpr uint16_t TASK_SATURDAY = 0x40;
// wWhichWeek of a monthly-by-weekday trigger.
constexpr uint16_t TASK_FIRST_WEEK = 1;
constexpr uint16_t TASK_LAST_WEEK = 5;

struct DAILY {
    uint16_t DaysInterval;
};
struct WEEKLY {
    uint16_t WeeksInterval;
    uint16_t rgfDaysOfTheWeek;
};
struct MONTHLYDATE {
    uint32_t rgfDays;  // day n sets bit n-1
    uint16_t rgfMonths;
};
struct MONTHLYDOW {
    uint16_t wWhichWeek;
    uint16_t rgfDaysOfTheWeek;
    uint16_t rgfMonths;
};
union TRIGGER_TYPE_UNION {
    DAILY Daily;
    WEEKLY Weekly;
    MONTHLYDATE MonthlyDate;
    MONTHLYDOW MonthlyDOW;
};

// Offsets: 0 cbTriggerSize, 2 Reserved1, 4..14 begin and end date, 16 wStartHour, 18 wStartMinute,
// 20 MinutesDuration, 24 MinutesInterval, 28 rgFlags, 32 TriggerType, 36 Type (8 bytes),
// 44 Reserved2, 46 wRandomMinutesInterval.
struct TASK_TRIGGER {
    uint16_t cbTriggerSize;
    uint16_t Reserved1;
    uint16_t wBeginYear;
    uint16_t wBeginMonth;
    uint16_t wBeginDay;
    uint16_t wEndYear;
    uint16_t wEndMonth;
    uint16_t wEndDay;
    uint16_t wStartHour;
    uint16_t wStartMinute;
    uint32_t MinutesDuration;
    uint32_t MinutesInterval;
    uint32_t rgFlags;
    TASK_TRIGGER_TYPE TriggerType;
    TRIGGER_TYPE_UNION Type;
    uint16_t Reserved2;
    uint16_t wRandomMinutesInterval;
};
static_assert(sizeof(TASK_TRIGGER) == 48, "TASK_TRIGGER is 48 bytes");
static_assert(offsetof(TASK_TRIGGER, TriggerType) == 32 && offsetof(TASK_TRIGGER, Type) == 36 &&
              offsetof(TASK_TRIGGER, Reserved2) == 44);

struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;  // 0 = Sunday
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME is 16 bytes");

}  // namespace quendel
