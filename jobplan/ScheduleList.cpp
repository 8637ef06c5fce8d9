#include "jobplan/ScheduleList.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "core/System.h"
#include "jobstore/JobParam.h"
#include "standins/tasksched/NextRun.h"

namespace quendel::manager {

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

static std::string& AgentOverride() {
    static std::string path;
    return path;
}

std::string AgentPath() { return AgentOverride().empty() ? ProgramDir() + "Agent" : AgentOverride(); }

void SetAgentPathForTests(const std::string& path) { AgentOverride() = path; }

std::string StripExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool SplitParameters(const std::string& parameters, std::string* type, std::string* job) {
    type->clear();
    job->clear();
    size_t pos = 0;
    const size_t n = parameters.size();
    while (pos < n && IsBlank(parameters[pos])) ++pos;
    const size_t typeStart = pos;
    while (pos < n && !IsBlank(parameters[pos])) ++pos;
    if (pos == typeStart) return false;
    std::string first = parameters.substr(typeStart, pos - typeStart);
    while (pos < n && IsBlank(parameters[pos])) ++pos;
    if (pos == n) return false;
    const size_t jobStart = pos;
    if (parameters[pos] == '"') {
        // A quoted job name runs to its closing quote, blanks included.
        const size_t close = parameters.find('"', pos + 1);
        pos = close == std::string::npos ? n : close + 1;
    }
    while (pos < n && !IsBlank(parameters[pos])) ++pos;
    std::string second = parameters.substr(jobStart, pos - jobStart);
    std::replace(second.begin(), second.end(), '"', ' ');
    *type = std::move(first);
    *job = std::move(second);
    return true;
}

std::string FormatRunTime(const SYSTEMTIME& time) {
    if (time.wYear == 0) return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%u-%u-%u %u:%02u", unsigned(time.wYear), unsigned(time.wMonth),
                  unsigned(time.wDay), unsigned(time.wHour), unsigned(time.wMinute));
    return text;
}

std::string TaskStatusText(HRESULT status) {
    switch (status) {
        case SCHED_S_TASK_READY:
            return "Ready";
        case SCHED_S_TASK_RUNNING:
            return "Running";
        case SCHED_S_TASK_NOT_SCHEDULED:
            return "One or more of the properties that are needed to run this work item on a "
                   "schedule have not been set.";
        default:
            return std::string();
    }
}

std::string RunProblemText(const TaskRecord& record, SchedTime now) {
    if (IsRunAlive(record.run)) return std::string();
    // The runner looks once a minute: a run is missed when it has not been taken a minute on.
    constexpr SchedTime kRunnerSlack = 120;
    if (!record.application.empty() && !(record.flags & TASK_FLAG_DISABLED)) {
        const SchedTime seen = record.run.checked ? *record.run.checked
                                                  : record.created.value_or(now);
        const std::optional<SchedTime> due = NextRunAfter(record.triggers, record.flags, seen);
        if (due && *due + kRunnerSlack < now) {
            const SYSTEMTIME at = ToSystemTime(*due);
            return "Missed run of " + FormatRunTime(at);
        }
    }
    if (!record.run.startError.empty()) return "Could not start: " + record.run.startError;
    if (record.run.exitCode && *record.run.exitCode != 0)
        return "Last run failed (exit code " + std::to_string(*record.run.exitCode) + ")";
    return std::string();
}

std::string TaskrunPath() { return ProgramDir() + "taskrun"; }

RunnerStatus TaskRunnerStatus(const std::string& tasksDir, SchedTime now,
                              const std::string& taskrunPath) {
    RunnerStatus status;
    const std::optional<RunnerPass> pass = ReadRunnerPass(tasksDir);
    const std::string advice = " Start it with the cron line \"* * * * * " + taskrunPath +
                               "\" or run \"" + taskrunPath + " --daemon\" (its systemd service).";
    if (!pass) {
        status.text = "Scheduled tasks do not run: the task runner (taskrun) has never looked at "
                      "them." + advice;
        return status;
    }
    const SchedTime stale = std::max<SchedTime>(180, 2 * SchedTime{pass->intervalSeconds});
    const std::string when = FormatSchedTime(pass->time);
    if (now - pass->time <= stale) {
        status.running = true;
        status.text = "The task runner (taskrun) is running: last pass " + when + ".";
    } else {
        status.text = "Scheduled tasks do not run: the task runner (taskrun) has not run since " +
                      when + "." + advice;
    }
    return status;
}

TaskListing ListAgentTasks(const TaskScheduler& scheduler, const std::string& agentPath) {
    TaskListing listing;
    std::vector<std::string> names;
    if (Failed(CollectTaskNames(scheduler, &names))) return listing;
    const std::string agent = Lower(agentPath);
    for (const std::string& enumerated : names) {
        const std::string name = StripExtension(enumerated);
        std::unique_ptr<Task> task;
        if (Failed(scheduler.Activate(name, &task))) {
            listing.error =
                "Failed calling ITaskScheduler::Activate , the 'Task Scheduler' service may not "
                "started !";
            break;
        }
        std::string application;
        if (Failed(task->GetApplicationName(&application))) {
            listing.error =
                "Failed calling ITask::GetApplicationName  , the 'Task Scheduler' service may not "
                "started !";
            break;
        }
        if (Lower(application) != agent) continue;
        TaskRow row;
        row.name = name;
        std::string parameters;
        if (Failed(task->GetParameters(&parameters))) {
            listing.error =
                "Failed calling ITask::GetParameters ,  the 'Task Scheduler' service may not "
                "started !";
            break;
        }
        SplitParameters(parameters, &row.type, &row.job);
        uint16_t count = 0;
        if (Failed(task->GetTriggerCount(&count))) {
            listing.error = "Failed calling ITask::GetTriggerCount";
            break;
        }
        for (uint16_t i = 0; i < count; ++i) {
            std::string text;
            // A trigger whose text cannot be read adds nothing.
            if (Succeeded(task->GetTriggerString(i, &text))) row.information += text + " ";
        }
        SYSTEMTIME time{};
        if (Failed(task->GetNextRunTime(&time))) {
            listing.error = "Failed calling ITask::GetNextRunTime";
            break;
        }
        row.nextRun = FormatRunTime(time);
        time = SYSTEMTIME{};
        if (Failed(task->GetMostRecentRunTime(&time))) {
            listing.error = "Failed calling ITask::GetMostRecentRunTime";
            break;
        }
        row.lastRun = FormatRunTime(time);
        if (Failed(task->GetCreator(&row.creator))) {
            listing.error = "Failed calling ITask::GetCreator";
            break;
        }
        HRESULT status = 0;
        if (Failed(task->GetStatus(&status))) {
            listing.error = "Failed calling ITask::GetStatus";
            break;
        }
        row.status = TaskStatusText(status);
        if (status == SCHED_S_TASK_READY || status == SCHED_S_TASK_NO_MORE_RUNS) {
            const std::string problem = RunProblemText(task->Record(), SchedulerNow());
            if (!problem.empty()) {
                row.status = problem;
                row.problem = true;
            }
        }
        listing.rows.push_back(std::move(row));
    }
    listing.enumerated = true;
    return listing;
}

int FindJobIndex(const std::vector<std::string>& jobNames, const std::string& jobText) {
    size_t begin = 0, end = jobText.size();
    while (begin < end && IsBlank(jobText[begin])) ++begin;
    while (end > begin && IsBlank(jobText[end - 1])) --end;
    const std::string wanted = Lower(jobText.substr(begin, end - begin));
    for (size_t i = 0; i < jobNames.size(); ++i) {
        if (Lower(jobNames[i]) == wanted) return static_cast<int>(i);
    }
    return -1;
}

std::vector<std::string> JobTaskNames(const TaskScheduler& scheduler, const std::string& agentPath,
                                      int32_t jobtype, const std::string& jobName) {
    std::vector<std::string> found;
    std::vector<std::string> names;
    if (Failed(CollectTaskNames(scheduler, &names))) return found;
    const std::string agent = Lower(agentPath);
    for (const std::string& enumerated : names) {
        const std::string name = StripExtension(enumerated);
        std::unique_ptr<Task> task;
        std::string application, parameters, type, job;
        if (Failed(scheduler.Activate(name, &task)) ||
            Failed(task->GetApplicationName(&application)) || Lower(application) != agent ||
            Failed(task->GetParameters(&parameters)) ||
            !SplitParameters(parameters, &type, &job) || TaskJobType(type) != jobtype) {
            continue;
        }
        if (FindJobIndex({jobName}, job) == 0) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

int32_t TaskJobType(const std::string& type) {
    const std::string word = Lower(type);
    for (int32_t jobtype : {kBackupJob, kRestoreJob, kDrillJob}) {
        if (word == JobTypeWord(jobtype)) return jobtype;
    }
    return -1;
}

bool IsBackupType(const std::string& type) { return TaskJobType(type) == kBackupJob; }

}  // namespace quendel::manager
