#pragma once
// When a trigger fires. The one computation of run times: the task's next-run display and the
// runner both ask here, so what the user sees is what runs.
//
// Rules: a time trigger fires on its run days at wStartHour:wStartMinute, never before its begin
// date, and (with TASK_TRIGGER_FLAG_HAS_END_DATE) never after the end of its end date. Run days:
//   once         the begin date;
//   daily        every DaysInterval days counted from the begin date;
//   weekly       the chosen weekdays of every WeeksInterval-th week, weeks running Sunday to
//                Saturday and counted from the week of the begin date;
//   monthly date the chosen days of the chosen months (a month without the day is skipped);
//   monthly dow  the first..fourth (wWhichWeek 1..4) or last (5) chosen weekday of chosen months.
// With MinutesInterval > 0 and MinutesDuration > 0 a run day also fires every MinutesInterval
// minutes after the start while less than MinutesDuration minutes have passed (a window that may
// reach into the following days). Disabled triggers and event triggers never fire by time.
#include <optional>
#include <vector>

#include "standins/tasksched/SchedTime.h"
#include "standins/tasksched/TaskTypes.h"

namespace quendel {

// S_OK, or E_INVALIDARG for a trigger the scheduler does not accept (wrong size, no such date or
// hour, an interval of 0, no day/week/month chosen, an interval longer than the duration).
HRESULT ValidateTrigger(const TASK_TRIGGER& trigger);

// The first time the trigger fires strictly after `after`; none when it never fires again.
std::optional<SchedTime> NextTriggerRunAfter(const TASK_TRIGGER& trigger, SchedTime after);

// The first run of a task with these triggers strictly after `after`; none when a disabled task
// (TASK_FLAG_DISABLED) or no trigger fires again.
std::optional<SchedTime> NextRunAfter(const std::vector<TASK_TRIGGER>& triggers, uint32_t taskFlags,
                                      SchedTime after);

}  // namespace quendel
