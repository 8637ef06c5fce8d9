#pragma once
// What the scheduler wizard decides, apart from its window: page validation, the summary lines
// and the trigger made from the user's choices. The form copies its controls into WizardValues.
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include "jobplan/ScheduleTrigger.h"
#include "standins/tasksched/TaskTypes.h"

namespace quendel {

// The end part of a schedule page: the no-end box and the end-time edit.
struct EndChoice {
    bool noEnd = true;
    int day = 0;  // day offset of the end-time edit
    int hour = 23, minute = 59, second = 59;
    QString dayText;  // the end-time edit's day text
};

struct WizardValues {
    QString name;      // the name box, as typed
    int kind = kOnce;  // the selected "Perform this task" item
    QString kindText;  // its caption

    QDate onceDate;
    QDate dailyFrom, dailyTo;
    bool dailyToOn = false;  // the "To" date ends the task; without it the task runs on
    int dailyEvery = 1;
    QDate weeklyFrom, weeklyTo;
    bool weeklyToOn = false;
    int weeklyEvery = 1;
    bool weekDays[7] = {true, true, true, true, true, true, true};  // Monday .. Sunday
    int year = 2000;
    bool months[12] = {true, true, true, true, true, true, true, true, true, true, true, true};
    bool byDay = true;  // "Day" checked, else "The"
    int day = 1;
    int whichWeek = 0;  // index in "First" .. "Last"
    int weekday = 0;    // index in "Monday" .. "Sunday"
    QString whichWeekText, weekdayText;

    TimeOfDay start[4];  // start-time edit of each schedule page (by kind)
    EndChoice end[4];    // no-end box and end-time edit of each schedule page

    bool repeat = false;
    int repeatDuration = 0;
    int repeatInterval = 0;
};

extern const char* const kWeekDayCaptions[7];  // "Monday" .. "Sunday"
extern const char* const kMonthCaptions[12];   // "Jan" .. "Dec"

// The message that keeps a schedule page on screen ("End Date < Start Date!" or
// "End Time < Start Time!"), or an empty text when the page may be left.
QString ValidateSchedulePage(const WizardValues& v, int kind);

// The checks made when a schedule page is left forward, after ValidateSchedulePage: a one-time
// start that has passed (`now` is the wizard's clock), a weekly schedule without a day, a monthly
// one without a month. The message, or an empty text.
QString ValidateScheduleForward(const WizardValues& v, int kind, const QDateTime& now);

// Why the task name cannot be taken (empty, or not a valid file name); empty when it can.
QString TaskNameProblem(const QString& name);

// The reason a task could not be registered, for the result of CreateTask.
QString CreateTaskFailure(HRESULT result);

// The summary memo's lines; dates in the given locale's short format.
QStringList SummaryLines(const WizardValues& v, const QLocale& locale);

// The single trigger of the task.
TASK_TRIGGER MakeTrigger(const WizardValues& v);

}  // namespace quendel
