// agentjob schedule: scheduled tasks that run a job, made through the scheduling library's own
// trigger rules and task creation, so the manager's "Scheduled Task" page shows them as its own.
#include <cstdio>
#include <optional>
#include <string>

#include "agent/jobcli/CliValues.h"
#include "agent/run/RunState.h"
#include "agent/jobcli/Commands.h"
#include "agent/jobcli/JobStoreAccess.h"
#include "core/DateTime.h"
#include "core/Text.h"
#include "jobplan/ScheduleList.h"
#include "jobplan/ScheduleRequest.h"
#include "jobplan/ScheduledRuns.h"
#include "jobplan/ScheduleTrigger.h"
#include "jobplan/ScheduledTask.h"
#include "standins/tasksched/TaskScheduler.h"

namespace quendel::jobcli {

namespace {

Status ParseTime(const std::string& option, const std::string& text, TimeOfDay* time) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return Status::Error(option + " must be a time HH:MM, not \"" + text + "\"");
    long hour = 0, minute = 0;
    Status status = ParseNumber("the hour of " + option, text.substr(0, colon), 0, 23, &hour);
    if (status.ok())
        status = ParseNumber("the minute of " + option, text.substr(colon + 1), 0, 59, &minute);
    if (!status.ok()) return status;
    time->hour = static_cast<int>(hour);
    time->minute = static_cast<int>(minute);
    return Status::Ok();
}

// A span of minutes: "15m" or "2h" (at most a week). False for a plain number, which --every
// takes as days or weeks.
bool IsMinuteSpan(const std::string& text) {
    return text.size() > 1 && (text.back() == 'm' || text.back() == 'h');
}

Status ParseMinuteSpan(const std::string& option, const std::string& text, long* minutes) {
    constexpr long kWeekMinutes = 7 * 24 * 60;
    const bool hours = !text.empty() && text.back() == 'h';
    if (!IsMinuteSpan(text))
        return Status::Error(option + " must be minutes (15m) or hours (2h), not \"" + text + "\"");
    const long most = hours ? kWeekMinutes / 60 : kWeekMinutes;
    long value = 0;
    if (Status status = ParseNumber(option, text.substr(0, text.size() - 1), 1, most, &value);
        !status.ok())
        return Status::Error(option + " must be minutes (15m) or hours (2h), at most a week, not \"" +
                             text + "\"");
    *minutes = hours ? value * 60 : value;
    return Status::Ok();
}

Status ParseWeekDays(const std::string& text, TriggerChoice* v) {
    static const char* const kDays[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    for (bool& day : v->weekDays) day = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string day = text.substr(start, comma - start);
        size_t index = 0;
        Status status = ParseChoice(
            "a day of --weekly", day,
            {kDays[0], kDays[1], kDays[2], kDays[3], kDays[4], kDays[5], kDays[6]}, &index);
        if (!status.ok()) return status;
        v->weekDays[index] = true;
        start = comma + 1;
    }
    return Status::Ok();
}

int AddSchedule(const Args& argv) {
    if (argv.empty()) return Refuse("schedule add needs JOB (agentjob --help)");
    TriggerChoice v;
    v.kind = -1;
    const CalendarDate today = Today();
    v.onceDate = v.dailyFrom = v.weeklyFrom = today;
    v.year = today.year;
    TimeOfDay at;
    bool haveTime = false;
    long every = 1;
    long repeatEvery = 0, repeatFor = 0;  // minutes; 0: no repetition
    bool haveFrom = false;
    std::string taskName, value, error;
    ArgCursor args(Args(argv.begin() + 1, argv.end()));
    while (!args.AtEnd()) {
        const std::string option = args.Take();
        if (option == "--daily") {
            v.kind = kDaily;
        } else if (option == "--once" || option == "--weekly" || option == "--monthly" ||
                   option == "--at" || option == "--every" || option == "--name" ||
                   option == "--from" || option == "--for") {
            if (Status status = args.TakeValue(option, &value); !status.ok())
                return Refuse(status.message());
            if (option == "--once") {
                v.kind = kOnce;
                if (!ParseDate(value, &v.onceDate)) {
                    return Refuse("--once must be a date yyyy-mm-dd, not \"" + value + "\"");
                }
            } else if (option == "--weekly") {
                v.kind = kWeekly;
                if (Status status = ParseWeekDays(value, &v); !status.ok())
                    return Refuse(status.message());
            } else if (option == "--monthly") {
                long day = 0;
                v.kind = kMonthly;
                Status status = ParseNumber("--monthly (the day of the month)", value, 1, 31, &day);
                if (!status.ok()) return Refuse(status.message());
                v.byDay = true;
                v.day = static_cast<int>(day);
            } else if (option == "--at" || option == "--from") {
                if (haveTime) return Refuse("give the start once, with --at or --from");
                if (Status status = ParseTime(option, value, &at); !status.ok())
                    return Refuse(status.message());
                haveTime = true;
                haveFrom = option == "--from";
            } else if (option == "--every" && IsMinuteSpan(value)) {
                // A repetition within the run days: every so many minutes, --for long.
                if (Status status = ParseMinuteSpan("--every", value, &repeatEvery); !status.ok())
                    return Refuse(status.message());
            } else if (option == "--for") {
                if (Status status = ParseMinuteSpan("--for", value, &repeatFor); !status.ok())
                    return Refuse(status.message());
            } else if (option == "--every") {
                if (Status status = ParseNumber("--every", value, 1, 365, &every); !status.ok())
                    return Refuse(status.message());
            } else {
                if (Status status = CheckText("--name", value, 100, false); !status.ok())
                    return Refuse(status.message());
                if (value.find_first_of("/\\") != std::string::npos) {
                    return Refuse("--name must not hold / or \\");
                }
                taskName = value;
            }
        } else {
            return Refuse("unknown option " + option + " (agentjob --help)");
        }
    }
    if (repeatFor > 0 && repeatEvery == 0)
        return Refuse("--for needs --every MINUTES (15m) or HOURS (2h)");
    if (haveFrom && repeatEvery == 0) return Refuse("--from needs --every MINUTES or HOURS");
    if (repeatEvery > 0) {
        // Repeating every day unless other run days are chosen, from midnight, all day long.
        if (v.kind < 0) v.kind = kDaily;
        if (!haveTime) haveTime = true;  // 00:00
        if (repeatFor == 0) repeatFor = 24 * 60;
        if (repeatFor < repeatEvery)
            return Refuse("--for must be at least as long as --every");
        v.repeat = true;
        v.repeatInterval = static_cast<int>(repeatEvery);
        v.repeatDuration = static_cast<int>(repeatFor);
    }
    if (v.kind < 0) return Refuse("schedule add needs one of --once, --daily, --weekly, --monthly");
    if (!haveTime) return Refuse("schedule add needs --at HH:MM");
    if (v.kind == kOnce && IsPast(v.onceDate, at)) {
        return Refuse("--once " + FormatDate(v.onceDate) + " --at " +
                      std::to_string(at.hour) + ":" + std::to_string(at.minute) +
                      " lies in the past");
    }
    v.dailyEvery = v.weeklyEvery = static_cast<int>(every);
    v.start = at;

    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    SQLJOB_PARAM job;
    if (Status found = FindJob(dm, argv[0], &job); !found.ok()) return Refuse(found.message());
    const std::string now = FormatDateTime(Now());
    const manager::ScheduleRequest request = manager::JobScheduleRequest(job, now);
    if (taskName.empty()) taskName = request.defaultName;
    std::unique_ptr<Task> existing;
    if (TaskScheduler().Activate(taskName, &existing) == S_OK) {
        return Refuse("a task named \"" + taskName +
                      "\" exists already; choose another with --name or delete it first");
    }
    CScheduledTask task;
    task.SetName(taskName.c_str());
    task.SetApplication(request.application.c_str());
    task.SetParams(request.parameters.c_str());
    task.SetWorkDir(request.workingDir.c_str());
    task.SetComment(request.comment.c_str());
    task.SetDeleteWhenDone(false);
    task.SetHidden(false);
    const HRESULT hr = task.CreateTask(MakeTrigger(v));
    if (hr != S_OK) {
        char code[16];
        std::snprintf(code, sizeof code, "x%X", static_cast<unsigned>(hr));
        return Fail("cannot create task \"" + taskName + "\" in " + TaskScheduler().Directory() +
                    ": " + code);
    }
    std::printf("Task \"%s\" runs %s\n", taskName.c_str(), request.parameters.c_str());
    return kExitOk;
}

std::string TimeText(const std::optional<SchedTime>& time) {
    if (!time) return "-";
    return FormatSchedTime(*time).substr(0, 16);
}

// The result of the job's last run, as the job store and the agent's run state have it; "no such
// job" for a task whose job was deleted (each of its runs fails).
std::string JobResult(Tdm* dm, const manager::ScheduledRun& run) {
    if (dm == nullptr) return "?";
    SQLJOB_PARAM job;
    if (!FindJob(*dm, run.job, &job).ok()) return "no such job";
    return agent::LastResultText(job.status, job.lastruntime, agent::ReadRunFacts(job.id));
}

int ListSchedules() {
    const manager::ScheduledRunListing listing =
        manager::ListScheduledRuns(TaskScheduler(), manager::AgentPath(), SchedulerNow());
    Tdm dm;
    const bool store = OpenJobStore(dm);
    std::printf("%-24s %-8s %-20s %-16s %-16s %-7s %-16s %-16s %s\n", "TASK", "TYPE", "JOB",
                "NEXT RUN", "LAST RUN", "EXIT", "LAST RESULT", "MISSED", "SCHEDULE");
    for (const manager::ScheduledRun& run : listing.runs) {
        const std::string exit = run.running              ? "running"
                                 : !run.startError.empty() ? "nostart"
                                 : run.exitCode            ? std::to_string(*run.exitCode)
                                                           : "-";
        std::printf("%-24s %-8s %-20s %-16s %-16s %-7s %-16s %-16s %s\n", run.task.c_str(),
                    run.type.c_str(), run.job.c_str(), TimeText(run.nextRun).c_str(),
                    TimeText(run.lastRun).c_str(), exit.c_str(),
                    JobResult(store ? &dm : nullptr, run).c_str(), TimeText(run.missed).c_str(),
                    run.information.c_str());
        if (!run.startError.empty())
            std::printf("  %s: the last start failed: %s\n", run.task.c_str(),
                        run.startError.c_str());
    }
    if (!listing.error.empty()) return Fail(listing.error);
    return kExitOk;
}

int DeleteSchedule(const Args& argv) {
    if (argv.size() != 1) return Refuse("schedule delete needs TASK");
    const HRESULT hr = DeleteTask(argv[0].c_str());
    if (hr == HRESULT_FILE_NOT_FOUND) {
        return Refuse("there is no task named \"" + argv[0] + "\" (agentjob schedule list)");
    }
    if (hr != S_OK) return Fail("cannot delete task \"" + argv[0] + "\"");
    std::printf("Task \"%s\" deleted\n", argv[0].c_str());
    return kExitOk;
}

}  // namespace

int ScheduleCommand(const Args& argv) {
    if (argv.empty()) return Refuse("schedule needs add, list or delete");
    const Args rest(argv.begin() + 1, argv.end());
    if (argv[0] == "add") return AddSchedule(rest);
    if (argv[0] == "list" && rest.empty()) return ListSchedules();
    if (argv[0] == "delete") return DeleteSchedule(rest);
    return Refuse("schedule needs add JOB ..., list or delete TASK");
}

}  // namespace quendel::jobcli
