/*
 * Builds a modal property sheet for one Task, fills its controls from the task record and that
 * record's first trigger, and writes them back when OK is chosen. The schedule controls and the
 * TASK_TRIGGER fields map both ways: LoadTrigger spreads a trigger over the controls, Trigger()
 * gathers them into a new one, and the schedule combo's item index doubles as the
 * TASK_TRIGGER_TYPE value. Every schedule control is wired to UpdateTriggerText so the summary
 * label follows each change. btnokClick checks the trigger with ValidateTrigger before anything
 * reaches the Task, and EditWorkItem runs the sheet and saves only after an accepted close.
 */
#include "standins/tasksched/TaskPropertyDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLocale>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "standins/tasksched/NextRun.h"
#include "standins/tasksched/TriggerText.h"
#include "ui/MessageBox.h"

namespace quendel {
namespace {

// Indexed as the trigger masks are: bit i of a day-of-week mask is kDays[i], so bit 0 is Sunday,
// and bit i of a month mask is kMonths[i]. The same strings give the check boxes their labels and
// object names ("ckbsun", "ckbjan").
const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Hands back the same widget it named, so a control can be created, named and stored in one
// expression.
template <typename W>
W* Named(W* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

// Values set outside [low, high] are clamped by the spin box, so a stored MinutesInterval of 2000
// shows as 1440 and is written back as 1440.
QSpinBox* Spin(QWidget* parent, const char* name, int low, int high) {
    auto* box = Named(new QSpinBox(parent), name);
    box->setRange(low, high);
    return box;
}

// A stored date that is no real calendar date, such as month 13 or day 0, becomes today's date
// from the system clock, so the date edit always holds a valid value.
QDate DateOf(uint16_t y, uint16_t m, uint16_t d) {
    QDate date(y, m, d);
    return date.isValid() ? date : QDate::currentDate();
}

}  // namespace

// Controls are built first, then filled by LoadTrigger, and only then connected, so loading fires
// none of the slots; ShowKind and UpdateTriggerText are afterwards called once by hand to bring
// the page and the label in line with the loaded trigger.
TaskPropertyDialog::TaskPropertyDialog(Task* task, QWidget* parent) : QDialog(parent), task_(task) {
    setObjectName("TaskPropertyDialog");
    setWindowTitle(QString::fromStdString(task->Name()));
    const TaskRecord& rec = task->Record();
    auto* layout = new QVBoxLayout(this);

    auto* taskBox = new QGroupBox("Task", this);
    auto* form = new QFormLayout(taskBox);
    edtprogram_ =
        Named(new QLineEdit(QString::fromStdString(rec.application), taskBox), "edtprogram");
    edtparameters_ =
        Named(new QLineEdit(QString::fromStdString(rec.parameters), taskBox), "edtparameters");
    edtworkdir_ =
        Named(new QLineEdit(QString::fromStdString(rec.workingDirectory), taskBox), "edtworkdir");
    edtcomment_ = Named(new QLineEdit(QString::fromStdString(rec.comment), taskBox), "edtcomment");
    ckbtaskdisabled_ = Named(new QCheckBox("Disabled", taskBox), "ckbtaskdisabled");
    ckbtaskdisabled_->setChecked(rec.flags & TASK_FLAG_DISABLED);
    form->addRow("Run:", edtprogram_);
    form->addRow("Parameters:", edtparameters_);
    form->addRow("Start in:", edtworkdir_);
    form->addRow("Comments:", edtcomment_);
    form->addRow("", ckbtaskdisabled_);
    layout->addWidget(taskBox);

    auto* scheduleBox = new QGroupBox("Schedule", this);
    auto* grid = new QGridLayout(scheduleBox);
    cmbschedule_ = Named(new QComboBox(scheduleBox), "cmbschedule");
    // The item order must follow the TASK_TRIGGER_TYPE numbering from ONCE to MONTHLYDOW, because
    // LoadTrigger selects an item by the type value and Trigger() casts the index straight back to
    // a type.
    cmbschedule_->addItems({"Once", "Daily", "Weekly", "Monthly (day)", "Monthly (weekday)"});
    dtpbegin_ = Named(new QDateEdit(scheduleBox), "dtpbegin");
    dtpbegin_->setCalendarPopup(true);
    // Dates as the wizard and the manager's lists show them.
    dtpbegin_->setDisplayFormat(QLocale::system().dateFormat(QLocale::ShortFormat));
    edtstart_ = Named(new QTimeEdit(scheduleBox), "edtstart");
    edtstart_->setDisplayFormat("H:mm");
    grid->addWidget(new QLabel("Schedule task:", scheduleBox), 0, 0);
    grid->addWidget(cmbschedule_, 0, 1);
    grid->addWidget(new QLabel("Start time:", scheduleBox), 1, 0);
    grid->addWidget(edtstart_, 1, 1);
    grid->addWidget(new QLabel("Start date:", scheduleBox), 2, 0);
    grid->addWidget(dtpbegin_, 2, 1);

    // Pages are added in the same order as the combo items, so page index equals kind index; page
    // 0 is empty because a one-time trigger needs only the start date and time.
    pcschedule_ = Named(new QStackedWidget(scheduleBox), "pcschedule");
    pcschedule_->addWidget(new QWidget);  // once: nothing more
    auto* daily = new QWidget;
    auto* dailyRow = new QHBoxLayout(daily);
    edtdays_ = Spin(daily, "edtdays", 1, 9999);
    dailyRow->addWidget(new QLabel("Every", daily));
    dailyRow->addWidget(edtdays_);
    dailyRow->addWidget(new QLabel("day(s)", daily));
    dailyRow->addStretch();
    pcschedule_->addWidget(daily);
    auto* weekly = new QWidget;
    auto* weeklyGrid = new QGridLayout(weekly);
    edtweeks_ = Spin(weekly, "edtweeks", 1, 52);
    weeklyGrid->addWidget(new QLabel("Every", weekly), 0, 0);
    weeklyGrid->addWidget(edtweeks_, 0, 1);
    weeklyGrid->addWidget(new QLabel("week(s) on:", weekly), 0, 2);
    // Seven boxes in two rows below the interval: Sun to Wed in grid row 1, Thu to Sat in row 2
    // (row 1 + i / 4, column i % 4).
    for (int i = 0; i < 7; ++i) {
        ckbweekday_[i] = new QCheckBox(kDays[i], weekly);
        ckbweekday_[i]->setObjectName(QString("ckb") + QString(kDays[i]).toLower());
        weeklyGrid->addWidget(ckbweekday_[i], 1 + i / 4, i % 4);
    }
    pcschedule_->addWidget(weekly);
    auto* monthlyDate = new QWidget;
    auto* dateRow = new QHBoxLayout(monthlyDate);
    edtday_ = Spin(monthlyDate, "edtday", 1, 31);
    dateRow->addWidget(new QLabel("Day", monthlyDate));
    dateRow->addWidget(edtday_);
    dateRow->addStretch();
    pcschedule_->addWidget(monthlyDate);
    auto* monthlyDow = new QWidget;
    auto* dowRow = new QHBoxLayout(monthlyDow);
    cmbwhichweek_ = Named(new QComboBox(monthlyDow), "cmbwhichweek");
    cmbwhichweek_->addItems({"first", "second", "third", "fourth", "last"});
    cmbweekday_ = Named(new QComboBox(monthlyDow), "cmbweekday");
    for (const char* d : kDays) cmbweekday_->addItem(d);
    dowRow->addWidget(new QLabel("The", monthlyDow));
    dowRow->addWidget(cmbwhichweek_);
    dowRow->addWidget(cmbweekday_);
    dowRow->addStretch();
    pcschedule_->addWidget(monthlyDow);
    grid->addWidget(pcschedule_, 3, 0, 1, 2);

    // The month boxes sit outside the stack because both monthly kinds share them; ShowKind hides
    // them for the other kinds.
    auto* months = new QGridLayout;
    for (int i = 0; i < 12; ++i) {
        ckbmonth_[i] = new QCheckBox(kMonths[i], scheduleBox);
        ckbmonth_[i]->setObjectName(QString("ckb") + QString(kMonths[i]).toLower());
        months->addWidget(ckbmonth_[i], i / 6, i % 6);
    }
    grid->addLayout(months, 4, 0, 1, 2);

    // The end date edit is always shown and filled; only the check box decides whether Trigger()
    // writes an end date.
    ckbenddate_ = Named(new QCheckBox("End date:", scheduleBox), "ckbenddate");
    dtpend_ = Named(new QDateEdit(scheduleBox), "dtpend");
    dtpend_->setCalendarPopup(true);
    dtpend_->setDisplayFormat(QLocale::system().dateFormat(QLocale::ShortFormat));
    grid->addWidget(ckbenddate_, 5, 0);
    grid->addWidget(dtpend_, 5, 1);
    auto* repeatRow = new QHBoxLayout;
    edtrepeatevery_ = Spin(scheduleBox, "edtrepeatevery", 0, 1440);
    edtrepeatfor_ = Spin(scheduleBox, "edtrepeatfor", 0, 100000);
    repeatRow->addWidget(new QLabel("Repeat every", scheduleBox));
    repeatRow->addWidget(edtrepeatevery_);
    repeatRow->addWidget(new QLabel("minute(s) for", scheduleBox));
    repeatRow->addWidget(edtrepeatfor_);
    repeatRow->addWidget(new QLabel("minute(s)", scheduleBox));
    repeatRow->addStretch();
    grid->addLayout(repeatRow, 6, 0, 1, 2);
    ckbtriggerdisabled_ =
        Named(new QCheckBox("Schedule disabled", scheduleBox), "ckbtriggerdisabled");
    grid->addWidget(ckbtriggerdisabled_, 7, 0, 1, 2);
    lbtrigger_ = Named(new QLabel(scheduleBox), "lbtrigger");
    lbtrigger_->setWordWrap(true);
    grid->addWidget(lbtrigger_, 8, 0, 1, 2);
    layout->addWidget(scheduleBox);

    // OK goes through btnokClick, which may keep the dialog open; Cancel closes it without
    // touching the task.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("btnok");
    buttons->button(QDialogButtonBox::Cancel)->setObjectName("btncancel");
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &TaskPropertyDialog::btnokClick);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // With no stored trigger the controls start from a zeroed trigger dated at the scheduler
    // clock's current minute; its zero type selects the first item, Once.
    TASK_TRIGGER first{};
    if (!rec.triggers.empty()) {
        first = rec.triggers[0];
    } else {
        const SYSTEMTIME now = ToSystemTime(SchedulerNow());
        first.cbTriggerSize = sizeof(TASK_TRIGGER);
        first.wBeginYear = now.wYear;
        first.wBeginMonth = now.wMonth;
        first.wBeginDay = now.wDay;
        first.wStartHour = now.wHour;
        first.wStartMinute = now.wMinute;
    }
    LoadTrigger(first);

    // Connected after LoadTrigger, so the explicit call below is what applies the page sizes and
    // month visibility for the loaded kind.
    connect(cmbschedule_, &QComboBox::currentIndexChanged, this, &TaskPropertyDialog::ShowKind);
    ShowKind(cmbschedule_->currentIndex());
    // findChildren searches recursively, so this reaches the controls on the stacked pages and the
    // month boxes too. QDateEdit and QTimeEdit both derive from QDateTimeEdit, so the last branch
    // covers the begin, end and start edits; cmbschedule_ thus drives UpdateTriggerText as well as
    // ShowKind.
    for (QObject* control : scheduleBox->findChildren<QWidget*>()) {
        if (auto* box = qobject_cast<QCheckBox*>(control))
            connect(box, &QCheckBox::toggled, this, &TaskPropertyDialog::UpdateTriggerText);
        else if (auto* spin = qobject_cast<QSpinBox*>(control))
            connect(spin, &QSpinBox::valueChanged, this, &TaskPropertyDialog::UpdateTriggerText);
        else if (auto* combo = qobject_cast<QComboBox*>(control))
            connect(combo, &QComboBox::currentIndexChanged, this,
                    &TaskPropertyDialog::UpdateTriggerText);
        else if (auto* edit = qobject_cast<QDateTimeEdit*>(control))
            connect(edit, &QDateTimeEdit::dateTimeChanged, this,
                    &TaskPropertyDialog::UpdateTriggerText);
    }
    UpdateTriggerText();
}

void TaskPropertyDialog::ShowKind(int kind) {
    pcschedule_->setCurrentIndex(kind);
    // Only the kind's own page takes room (no gap sized for the largest page), and the month
    // boxes only for the monthly kinds.
    for (int i = 0; i < pcschedule_->count(); ++i) {
        // Ignored lets the hidden pages report no size, so the stack is sized by the shown page
        // alone.
        pcschedule_->widget(i)->setSizePolicy(i == kind ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                                              i == kind ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    }
    // Indices 3 and 4 are the two monthly kinds in the combo's order, hence kind >= 3.
    for (QCheckBox* month : ckbmonth_) month->setVisible(kind >= 3);
    // Resizing the stack and then the dialog lets the sheet shrink when a smaller page is chosen.
    pcschedule_->adjustSize();
    adjustSize();
}

// Fills every control, including those of the pages of other kinds, which get neutral defaults:
// interval 1, day 1, first Sunday, all months checked. A TriggerType outside ONCE..MONTHLYDOW is
// shown as Once.
void TaskPropertyDialog::LoadTrigger(const TASK_TRIGGER& t) {
    const int kind =
        t.TriggerType >= TASK_TIME_TRIGGER_ONCE && t.TriggerType <= TASK_TIME_TRIGGER_MONTHLYDOW
            ? t.TriggerType
            : 0;
    cmbschedule_->setCurrentIndex(kind);
    pcschedule_->setCurrentIndex(kind);
    dtpbegin_->setDate(DateOf(t.wBeginYear, t.wBeginMonth, t.wBeginDay));
    // The modulo keeps the QTime valid for out-of-range stored values: hour 25 shows as 1:00.
    edtstart_->setTime(QTime(t.wStartHour % 24, t.wStartMinute % 60));
    // A stored interval of 0 appears as 1, the spin box minimum, and would be saved as 1.
    edtdays_->setValue(kind == TASK_TIME_TRIGGER_DAILY ? t.Type.Daily.DaysInterval : 1);
    edtweeks_->setValue(kind == TASK_TIME_TRIGGER_WEEKLY ? t.Type.Weekly.WeeksInterval : 1);
    // For a monthly-weekday trigger the Weekly page's boxes are also checked from its mask, so
    // switching to Weekly keeps those days.
    uint16_t days = kind == TASK_TIME_TRIGGER_WEEKLY       ? t.Type.Weekly.rgfDaysOfTheWeek
                    : kind == TASK_TIME_TRIGGER_MONTHLYDOW ? t.Type.MonthlyDOW.rgfDaysOfTheWeek
                                                           : 0;
    for (int i = 0; i < 7; ++i) ckbweekday_[i]->setChecked(days & (1u << i));
    // The page holds a single day, so only the lowest set bit of rgfDays is shown: a mask of 0x14
    // (bits 2 and 4) shows day 3, and saving keeps only day 3.
    int dayOfMonth = 1;
    if (kind == TASK_TIME_TRIGGER_MONTHLYDATE) {
        for (int i = 0; i < 31; ++i) {
            if (t.Type.MonthlyDate.rgfDays & (1u << i)) {
                dayOfMonth = i + 1;
                break;
            }
        }
    }
    edtday_->setValue(dayOfMonth);
    // wWhichWeek 1..5 maps to items first..last after clamping, so 0 shows "first" and 9 shows
    // "last".
    cmbwhichweek_->setCurrentIndex(kind == TASK_TIME_TRIGGER_MONTHLYDOW
                                       ? std::clamp<int>(t.Type.MonthlyDOW.wWhichWeek, 1, 5) - 1
                                       : 0);
    // Only the lowest set weekday bit reaches the combo: a mask of 0x22 (Monday and Friday)
    // selects Mon, and an empty mask leaves Sun.
    int weekday = 0;
    for (int i = 0; i < 7; ++i) {
        if (days & (1u << i)) {
            weekday = i;
            break;
        }
    }
    cmbweekday_->setCurrentIndex(weekday);
    // Other kinds carry no month mask, so all twelve boxes (0xFFF) start checked and switching to
    // a monthly kind begins with every month.
    const uint16_t months = kind == TASK_TIME_TRIGGER_MONTHLYDATE  ? t.Type.MonthlyDate.rgfMonths
                            : kind == TASK_TIME_TRIGGER_MONTHLYDOW ? t.Type.MonthlyDOW.rgfMonths
                                                                   : 0xFFF;
    for (int i = 0; i < 12; ++i) ckbmonth_[i]->setChecked(months & (1u << i));
    const bool hasEnd = t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE;
    ckbenddate_->setChecked(hasEnd);
    // Without a stored end the edit shows the begin date as a starting point.
    dtpend_->setDate(hasEnd ? DateOf(t.wEndYear, t.wEndMonth, t.wEndDay) : dtpbegin_->date());
    edtrepeatevery_->setValue(static_cast<int>(t.MinutesInterval));
    edtrepeatfor_->setValue(static_cast<int>(t.MinutesDuration));
    ckbtriggerdisabled_->setChecked(t.rgFlags & TASK_TRIGGER_FLAG_DISABLED);
}

// Starts from a copy of the stored first trigger, so any field the controls do not set keeps its
// stored value.
TASK_TRIGGER TaskPropertyDialog::Trigger() const {
    TASK_TRIGGER t{};
    if (!task_->Record().triggers.empty()) t = task_->Record().triggers[0];
    t.cbTriggerSize = sizeof(TASK_TRIGGER);
    t.TriggerType = static_cast<TASK_TRIGGER_TYPE>(cmbschedule_->currentIndex());
    const QDate begin = dtpbegin_->date();
    t.wBeginYear = static_cast<uint16_t>(begin.year());
    t.wBeginMonth = static_cast<uint16_t>(begin.month());
    t.wBeginDay = static_cast<uint16_t>(begin.day());
    t.wStartHour = static_cast<uint16_t>(edtstart_->time().hour());
    t.wStartMinute = static_cast<uint16_t>(edtstart_->time().minute());
    t.MinutesInterval = static_cast<uint32_t>(edtrepeatevery_->value());
    t.MinutesDuration = static_cast<uint32_t>(edtrepeatfor_->value());
    // Only the end-date and disabled flags are rebuilt from the controls; any other stored trigger
    // flag is dropped here.
    t.rgFlags = 0;
    // End fields are zero unless the end box is checked, so a stale stored end date never survives
    // an unchecked box.
    t.wEndYear = t.wEndMonth = t.wEndDay = 0;
    if (ckbenddate_->isChecked()) {
        t.rgFlags |= TASK_TRIGGER_FLAG_HAS_END_DATE;
        const QDate end = dtpend_->date();
        t.wEndYear = static_cast<uint16_t>(end.year());
        t.wEndMonth = static_cast<uint16_t>(end.month());
        t.wEndDay = static_cast<uint16_t>(end.day());
    }
    if (ckbtriggerdisabled_->isChecked()) t.rgFlags |= TASK_TRIGGER_FLAG_DISABLED;
    // Masks are gathered from all boxes even when their page is hidden; only the case for the
    // current kind uses them.
    uint16_t days = 0, months = 0;
    for (int i = 0; i < 7; ++i) {
        if (ckbweekday_[i]->isChecked()) days |= static_cast<uint16_t>(1u << i);
    }
    for (int i = 0; i < 12; ++i) {
        if (ckbmonth_[i]->isChecked()) months |= static_cast<uint16_t>(1u << i);
    }
    // Zeroing the union first keeps bits of another kind's members, stored in the same memory, out
    // of the new trigger.
    t.Type = TRIGGER_TYPE_UNION{};
    switch (t.TriggerType) {
        case TASK_TIME_TRIGGER_DAILY:
            t.Type.Daily.DaysInterval = static_cast<uint16_t>(edtdays_->value());
            break;
        case TASK_TIME_TRIGGER_WEEKLY:
            t.Type.Weekly.WeeksInterval = static_cast<uint16_t>(edtweeks_->value());
            t.Type.Weekly.rgfDaysOfTheWeek = days;
            break;
        case TASK_TIME_TRIGGER_MONTHLYDATE:
            // Day n becomes bit n - 1: day 1 is 0x1, day 31 is 0x40000000.
            t.Type.MonthlyDate.rgfDays = 1u << (edtday_->value() - 1);
            t.Type.MonthlyDate.rgfMonths = months;
            break;
        case TASK_TIME_TRIGGER_MONTHLYDOW:
            // Combo index 0..4 becomes wWhichWeek 1..5, the inverse of LoadTrigger's mapping; the
            // weekday combo gives exactly one bit, e.g. index 3 (Wed) gives 0x8.
            t.Type.MonthlyDOW.wWhichWeek = static_cast<uint16_t>(cmbwhichweek_->currentIndex() + 1);
            t.Type.MonthlyDOW.rgfDaysOfTheWeek =
                static_cast<uint16_t>(1u << cmbweekday_->currentIndex());
            t.Type.MonthlyDOW.rgfMonths = months;
            break;
        // Once uses no union member, so the zeroed union stays as it is.
        default:
            break;
    }
    return t;
}

// Rebuilds the trigger from the controls on each change, so the label always describes what OK
// would store, or says the schedule is not complete when ValidateTrigger refuses it.
void TaskPropertyDialog::UpdateTriggerText() {
    const TASK_TRIGGER t = Trigger();
    lbtrigger_->setText(ValidateTrigger(t) == S_OK ? QString::fromStdString(TriggerString(t))
                                                   : QString("The schedule is not complete."));
}

void TaskPropertyDialog::btnokClick() {
    const TASK_TRIGGER t = Trigger();
    // Checking first leaves the task untouched and the dialog open when the schedule is refused.
    if (ValidateTrigger(t) != S_OK) {
        ui::MessageBox("The schedule is not valid: check its days, months, dates and repetition.",
                       windowTitle(), ui::Buttons::Ok, ui::Icon::Warning, this);
        return;
    }
    task_->SetApplicationName(edtprogram_->text().toStdString());
    task_->SetParameters(edtparameters_->text().toStdString());
    task_->SetWorkingDirectory(edtworkdir_->text().toStdString());
    task_->SetComment(edtcomment_->text().toStdString());
    uint32_t flags = 0;
    // The stored flags are read back so every bit except TASK_FLAG_DISABLED keeps its value.
    task_->GetFlags(&flags);
    flags =
        ckbtaskdisabled_->isChecked() ? flags | TASK_FLAG_DISABLED : flags & ~TASK_FLAG_DISABLED;
    task_->SetFlags(flags);
    uint16_t count = 0;
    task_->GetTriggerCount(&count);
    uint16_t index = 0;
    // A task without triggers gets one appended first so index 0 exists for SetTrigger; otherwise
    // the first trigger is replaced and any later ones stay as they are.
    if (count == 0) task_->CreateTrigger(&index);
    task_->SetTrigger(0, t);
    // Only the in-memory Task has changed here; writing it out is left to the caller, as
    // EditWorkItem does.
    accept();
}

// A null task gives E_INVALIDARG. The dialog lives on the stack for its modal run, and Save runs
// only after btnokClick has copied the controls into the task and accepted.
HRESULT EditWorkItem(Task* task, QWidget* parent) {
    if (!task) return E_INVALIDARG;
    TaskPropertyDialog dialog(task, parent);
    if (dialog.exec() != QDialog::Accepted) return S_OK;
    return task->Save();
}

}  // namespace quendel
