#pragma once
// The one-line description of a trigger that the scheduler gives for display, for example
// "At 9:05 every day, starting 12/12/2026".
#include <string>

#include "standins/tasksched/TaskTypes.h"

namespace quendel {

std::string TriggerString(const TASK_TRIGGER& trigger);

}  // namespace quendel
