#include "jobplan/ScheduledRuns.h"

#include <strings.h>

#include <algorithm>
#include <memory>

#include "core/Text.h"
#include "jobplan/ScheduleList.h"
#include "standins/tasksched/NextRun.h"

namespace quendel::manager {

namespace {

// The first run after the last start (or, before any, after the task was made) that has not
// started in time.
std::optional<SchedTime> MissedRun(const TaskRecord& record, SchedTime now) {
    if (record.application.empty() || IsRunAlive(record.run)) return std::nullopt;
    std::optional<SchedTime> since = record.run.mostRecentRun;
    if (!since) since = record.created;
    if (!since) return std::nullopt;
    const std::optional<SchedTime> due = NextRunAfter(record.triggers, record.flags, *since);
    if (due && *due + kMissedAfterSeconds <= now) return due;
    return std::nullopt;
}

}  // namespace

ScheduledRunListing ListScheduledRuns(const TaskScheduler& scheduler, const std::string& agentPath,
                                      SchedTime now) {
    ScheduledRunListing listing;
    std::vector<std::string> names;
    if (Failed(CollectTaskNames(scheduler, &names))) {
        listing.error = "cannot list the tasks in " + scheduler.Directory();
        return listing;
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    for (const std::string& name : names) {
        std::unique_ptr<Task> task;
        if (Failed(scheduler.Activate(name, &task))) continue;  // deleted meanwhile
        const TaskRecord& record = task->Record();
        if (strcasecmp(record.application.c_str(), agentPath.c_str()) != 0) continue;
        ScheduledRun run;
        run.task = task->Name();
        SplitParameters(record.parameters, &run.type, &run.job);
        run.job = TrimWhitespace(run.job);
        for (uint16_t i = 0; i < record.triggers.size(); ++i) {
            std::string text;
            if (Succeeded(task->GetTriggerString(i, &text))) {
                run.information += (run.information.empty() ? "" : "; ") + text;
            }
        }
        run.triggers = record.triggers;
        run.disabled = (record.flags & TASK_FLAG_DISABLED) != 0;
        run.created = record.created;
        run.nextRun = NextRunAfter(record.triggers, record.flags, now);
        run.lastRun = record.run.mostRecentRun;
        run.exitCode = record.run.exitCode;
        run.running = IsRunAlive(record.run);
        run.startError = record.run.startError;
        run.missed = MissedRun(record, now);
        listing.runs.push_back(std::move(run));
    }
    return listing;
}

TDateTime DateTimeOfSchedTime(SchedTime time) {
    int year = 0, month = 0, day = 0;
    CivilFromDayNumber(DayOf(time), &year, &month, &day);
    const SchedTime seconds = time - DayOf(time) * kSecondsPerDay;
    return EncodeDateTime({year, month, day, static_cast<int>(seconds / 3600),
                           static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60), 0});
}

SchedTime SchedTimeOfDateTime(TDateTime value) {
    const DateTimeFields f = DecodeDateTime(value);
    return MakeSchedTime(f.year, f.month, f.day, f.hour, f.minute, f.second);
}

std::vector<SchedTime> DueTimesBetween(const std::vector<TASK_TRIGGER>& triggers, uint32_t flags,
                                       SchedTime after, SchedTime before, size_t limit) {
    std::vector<SchedTime> times;
    SchedTime at = after;
    while (times.size() < limit) {
        const std::optional<SchedTime> next = NextRunAfter(triggers, flags, at);
        if (!next || *next > before) break;
        times.push_back(*next);
        at = *next;
    }
    return times;
}

}  // namespace quendel::manager
