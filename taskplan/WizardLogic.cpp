#include "taskplan/WizardLogic.h"

#include <QLocale>
#include <algorithm>
#include <iterator>

namespace quendel {

const char* const kWeekDayCaptions[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                         "Friday", "Saturday", "Sunday"};
const char* const kMonthCaptions[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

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
    c.noEnd = v.end[v.kind].noEnd;
    c.endDay = v.end[v.kind].day;
    c.repeat = v.repeat;
    c.repeatDuration = v.repeatDuration;
    c.repeatInterval = v.repeatInterval;
    return c;
}

}  // namespace

QString ValidateSchedulePage(const WizardValues& v, int kind) {
    if (kind == kDaily && v.dailyFrom > v.dailyTo) return "End Date < Start Date!";
    if (kind == kWeekly && v.weeklyFrom > v.weeklyTo) return "End Date < Start Date!";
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

QStringList SummaryLines(const WizardValues& v, const QLocale& locale) {
    QStringList lines;
    auto date = [&](const QDate& d) { return locale.toString(d, QLocale::ShortFormat); };
    lines << "Scheduled Task Information :"
          << "" << QString("Task Name : %1").arg(v.name.trimmed())
          << QString::fromUtf8("Type ：%1").arg(v.kindText) << "";
    const QString startTime = "Start Time : " + Clock(v.start[v.kind]);
    switch (v.kind) {
        case kOnce:
            lines << "Start Date : " + date(v.onceDate) << startTime;
            break;
        case kDaily:
            lines << "Start Date : " + date(v.dailyFrom) << "End Date : " + date(v.dailyTo) << ""
                  << QString("Frequence : Every %1 day(s)").arg(v.dailyEvery) << startTime;
            break;
        case kWeekly:
            lines << "Start Date : " + date(v.weeklyFrom) << "End Date : " + date(v.weeklyTo) << ""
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
            lines << QString::fromUtf8("Run Time ：");
            if (v.byDay)
                lines << "\t" + QString::fromUtf8(
                                    "In selected month(s)， Perform this task on %1 day.")
                                    .arg(v.day);
            else
                lines << "\t" + QString::fromUtf8(
                                    "In selected month(s)， Perform this task on %1 %2 .")
                                    .arg(v.whichWeekText, v.weekdayText);
            lines << startTime;
            break;
    }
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
