#include "taskplan/WizardLogic.h"

#include <QLocale>

namespace quendel {

const char* const kWeekDayCaptions[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                         "Friday", "Saturday", "Sunday"};
const char* const kMonthCaptions[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// Weekday bits of the trigger, in the captions' order Monday .. Sunday.
const uint16_t kWeekDayBits[7] = {TASK_MONDAY, TASK_TUESDAY,  TASK_WEDNESDAY, TASK_THURSDAY,
                                  TASK_FRIDAY, TASK_SATURDAY, TASK_SUNDAY};

QString Clock(const TimeOfDay& t) {
    return QString("%1:%2:%3").arg(t.hour).arg(t.minute).arg(t.second);
}

uint16_t MonthBits(const WizardValues& v) {
    uint16_t bits = 0;
    for (int i = 0; i < 12; ++i) {
        if (v.months[i]) bits |= static_cast<uint16_t>(1u << i);
    }
    return bits;
}

void SetDate(const QDate& date, uint16_t* year, uint16_t* month, uint16_t* day) {
    *year = static_cast<uint16_t>(date.year());
    *month = static_cast<uint16_t>(date.month());
    *day = static_cast<uint16_t>(date.day());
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
    TASK_TRIGGER t{};
    t.cbTriggerSize = sizeof(TASK_TRIGGER);
    if (v.repeat) {
        t.MinutesDuration = static_cast<uint32_t>(v.repeatDuration);
        t.MinutesInterval = static_cast<uint32_t>(v.repeatInterval);
    }
    QDate begin, endBase;
    switch (v.kind) {
        case kOnce:
            t.TriggerType = TASK_TIME_TRIGGER_ONCE;
            begin = endBase = v.onceDate;
            break;
        case kDaily:
            t.TriggerType = TASK_TIME_TRIGGER_DAILY;
            begin = v.dailyFrom;
            endBase = v.dailyTo;
            t.Type.Daily.DaysInterval = static_cast<uint16_t>(v.dailyEvery);
            break;
        case kWeekly:
            t.TriggerType = TASK_TIME_TRIGGER_WEEKLY;
            begin = v.weeklyFrom;
            endBase = v.weeklyTo;
            t.Type.Weekly.WeeksInterval = static_cast<uint16_t>(v.weeklyEvery);
            for (int i = 0; i < 7; ++i) {
                if (v.weekDays[i]) t.Type.Weekly.rgfDaysOfTheWeek |= kWeekDayBits[i];
            }
            break;
        default:
            begin = QDate(v.year, 1, 1);
            endBase = QDate(v.year, 12, 31);
            if (v.byDay) {
                t.TriggerType = TASK_TIME_TRIGGER_MONTHLYDATE;
                t.Type.MonthlyDate.rgfDays = 1u << (v.day - 1);
                t.Type.MonthlyDate.rgfMonths = MonthBits(v);
            } else {
                t.TriggerType = TASK_TIME_TRIGGER_MONTHLYDOW;
                t.Type.MonthlyDOW.wWhichWeek = static_cast<uint16_t>(v.whichWeek + 1);
                t.Type.MonthlyDOW.rgfDaysOfTheWeek = kWeekDayBits[v.weekday];
                t.Type.MonthlyDOW.rgfMonths = MonthBits(v);
            }
            break;
    }
    SetDate(begin, &t.wBeginYear, &t.wBeginMonth, &t.wBeginDay);
    const TimeOfDay& start = v.start[v.kind];
    t.wStartHour = static_cast<uint16_t>(start.hour);
    t.wStartMinute = static_cast<uint16_t>(start.minute);
    const EndChoice& end = v.end[v.kind];
    if (!end.noEnd) {
        t.rgFlags = TASK_TRIGGER_FLAG_HAS_END_DATE;
        SetDate(endBase.addDays(end.day), &t.wEndYear, &t.wEndMonth, &t.wEndDay);
    }
    return t;
}

}  // namespace quendel
