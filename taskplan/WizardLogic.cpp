#include "taskplan/WizardLogic.h"

#include <QCoreApplication>
#include <QLocale>
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "standins/tasksched/TaskStore.h"

namespace quendel {

const char* const kWeekDayCaptions[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                         "Friday", "Saturday", "Sunday"};
const char* const kMonthCaptions[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// The summary's texts with Chinese punctuation, shown through the desktop's translation.
QString Tr(const char* text) {
    return QCoreApplication::translate("Tfscheduler", text);
}

QString Clock(const TimeOfDay& t) {
    return QString("%1:%2:%3").arg(t.hour).arg(t.minute).arg(t.second);
}

CalendarDate ToCalendarDate(const QDate& date) {
    return date.isValid() ? CalendarDate{date.year(), date.month(), date.day()} : CalendarDate{};
}

// The choice the trigger is made from: the selected page's values.
TriggerChoice ChosenTrigger(const WizardValues& v) {
    TriggerChoice c;
    c.kind = v.kind;
    c.onceDate = ToCalendarDate(v.onceDate);
    c.dailyFrom = ToCalendarDate(v.dailyFrom);
    c.dailyTo = ToCalendarDate(v.dailyTo);
    c.dailyEvery = v.dailyEvery;
    c.weeklyFrom = ToCalendarDate(v.weeklyFrom);
    c.weeklyTo = ToCalendarDate(v.weeklyTo);
    c.weeklyEvery = v.weeklyEvery;
    std::copy(std::begin(v.weekDays), std::end(v.weekDays), c.weekDays);
    c.year = v.year;
    std::copy(std::begin(v.months), std::end(v.months), c.months);
    c.byDay = v.byDay;
    c.day = v.day;
    c.whichWeek = v.whichWeek;
    c.weekday = v.weekday;
    c.start = v.start[v.kind];
    // A "To" date ends the daily and weekly task on that day.
    const bool toOn = (v.kind == kDaily && v.dailyToOn) || (v.kind == kWeekly && v.weeklyToOn);
    c.noEnd = v.end[v.kind].noEnd && !toOn;
    c.endDay = v.end[v.kind].noEnd ? 0 : v.end[v.kind].day;
    c.repeat = v.repeat;
    c.repeatDuration = v.repeatDuration;
    c.repeatInterval = v.repeatInterval;
    return c;
}

}  // namespace

QString ValidateSchedulePage(const WizardValues& v, int kind) {
    if (kind == kDaily && v.dailyToOn && v.dailyFrom > v.dailyTo) return "End Date < Start Date!";
    if (kind == kWeekly && v.weeklyToOn && v.weeklyFrom > v.weeklyTo)
        return "End Date < Start Date!";
    const EndChoice& end = v.end[kind];
    const TimeOfDay& start = v.start[kind];
    if (!end.noEnd && end.day == 0) {
        bool later = end.hour != start.hour       ? end.hour > start.hour
                     : end.minute != start.minute ? end.minute > start.minute
                                                  : end.second > start.second;
        if (!later) return "End Time < Start Time!";
    }
    return QString();
}

QString ValidateScheduleForward(const WizardValues& v, int kind, const QDateTime& now) {
    if (kind == kOnce) {
        const TimeOfDay& t = v.start[kOnce];
        // Seconds are dropped from the trigger: the task starts at the minute.
        const QDateTime start(v.onceDate, QTime(t.hour, t.minute));
        if (start < now.addSecs(-now.time().second()))
            return "The start time has passed: please choose a later date or time.";
    }
    if (kind == kWeekly && std::none_of(std::begin(v.weekDays), std::end(v.weekDays),
                                        [](bool on) { return on; }))
        return "Please select at least one day of the week.";
    if (kind == kMonthly &&
        std::none_of(std::begin(v.months), std::end(v.months), [](bool on) { return on; }))
        return "Please select at least one month.";
    return QString();
}

QString TaskNameProblem(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return "Please type a name for this task.";
    if (!IsValidTaskName(trimmed.toStdString()))
        return "The task name \"" + trimmed +
               "\" cannot be used: a task name may not contain / \\ < > : \" | ? * or end in "
               "a dot.";
    return QString();
}

QString CreateTaskFailure(HRESULT result) {
    switch (result) {
        case E_FAIL:
            return "Failed to create scheduled task: the task name or the program is empty.";
        case E_INVALIDARG:
            return "Failed to create scheduled task: the schedule is not valid.";
        case E_ACCESSDENIED:
            return "Failed to create scheduled task: access to the task folder was denied.";
        case HRESULT_INVALID_NAME:
            return "Failed to create scheduled task: the task name is not valid.";
        case HRESULT_WRITE_FAULT:
            return "Failed to create scheduled task: the task file could not be written.";
        default: {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
            return QString("Failed to create scheduled task: error %1.").arg(code);
        }
    }
}

QStringList SummaryLines(const WizardValues& v, const QLocale& locale) {
    QStringList lines;
    auto date = [&](const QDate& d) { return locale.toString(d, QLocale::ShortFormat); };
    lines << "Scheduled Task Information :"
          << "" << QString("Task Name : %1").arg(v.name.trimmed())
          << Tr("Type ：%1").arg(v.kindText) << "";
    const QString startTime = "Start Time : " + Clock(v.start[v.kind]);
    switch (v.kind) {
        case kOnce:
            lines << "Start Date : " + date(v.onceDate) << startTime;
            break;
        case kDaily:
            lines << "Start Date : " + date(v.dailyFrom)
                  << "End Date : " + (v.dailyToOn ? date(v.dailyTo) : QString("none")) << ""
                  << QString("Frequence : Every %1 day(s)").arg(v.dailyEvery) << startTime;
            break;
        case kWeekly:
            lines << "Start Date : " + date(v.weeklyFrom)
                  << "End Date : " + (v.weeklyToOn ? date(v.weeklyTo) : QString("none")) << ""
                  << QString("Frequence : Every %1 week(s)").arg(v.weeklyEvery) << "Selection : ";
            for (int i = 0; i < 7; ++i) {
                if (v.weekDays[i]) lines << QString("\t") + kWeekDayCaptions[i];
            }
            lines << startTime;
            break;
        default:
            lines << "Selection : ";
            for (int i = 0; i < 12; ++i) {
                if (v.months[i]) lines << QString("\t") + kMonthCaptions[i];
            }
            lines << Tr("Run Time ：");
            if (v.byDay)
                lines << "\t" + Tr("In selected month(s)， Perform this task on %1 day.")
                                    .arg(v.day);
            else
                lines << "\t" + Tr("In selected month(s)， Perform this task on %1 %2 .")
                                    .arg(v.whichWeekText, v.weekdayText);
            lines << startTime;
            break;
    }
    if (v.repeat)
        lines << QString("Repeat : every %1 minute(s) for %2 minute(s)")
                     .arg(v.repeatInterval)
                     .arg(v.repeatDuration);
    const EndChoice& end = v.end[v.kind];
    if (end.noEnd)
        lines << "";
    else
        lines << QString("End Time : %1:%2:%3:%4")
                     .arg(end.dayText)
                     .arg(end.hour)
                     .arg(end.minute)
                     .arg(end.second);
    return lines;
}

TASK_TRIGGER MakeTrigger(const WizardValues& v) {
    return MakeTrigger(ChosenTrigger(v));
}

}  // namespace quendel
