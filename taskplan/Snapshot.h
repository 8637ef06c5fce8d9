#pragma once
// The task list behind the snapshot exports: every scheduled task as seen at one moment, in the
// listing order (batches of five, each taken from last to first). One module-wide list; not
// thread-safe (callers use the exports from one thread).
#include <string>
#include <vector>

#include "standins/tasksched/TaskTypes.h"

namespace quendel {

struct scheduler_info {
    std::string name;  // as enumerated, with ".job"
    std::string application;
    std::string parameters;
    std::string workingDirectory;
    std::string comment;
    std::string creator;
    std::string triggers;  // each trigger's text followed by ";"
    SYSTEMTIME nextRun{};
    SYSTEMTIME lastRun{};
};

// Builds a new list (freeing the old one); the number of tasks, 0 on any failure (no list then).
int TakeSnapshot();
void FreeSnapshot();
// The record at this index, or null without a list or for an index outside it.
const scheduler_info* SnapshotAt(int index);

}  // namespace quendel
