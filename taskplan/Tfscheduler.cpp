/*
 * Implements the scheduling wizard as a modal dialog with seven pages in a QStackedWidget: name
 * and kind, one schedule page per kind, account, and summary. pagestate_ holds the page number: 0
 * before the first page, 1 to 7 while shown, 8 once the task is made. Step moves between pages and
 * validates what it leaves, and SetButtons adapts the buttons. Values gathers all controls into a
 * WizardValues, which the validators, the summary and MakeTrigger read. The account name is loaded
 * from taskplan.ini on creation and saved on destruction.
 */
#include "taskplan/Tfscheduler.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/IniFile.h"
#include "core/System.h"
#include "jobplan/ScheduleList.h"
#include "jobplan/ScheduledTask.h"
#include "standins/tasksched/SchedTime.h"
#include "standins/tasksched/TaskStore.h"
#include "taskplan/Tfadsetting.h"
#include "taskplan/TimeEdit.h"
#include "ui/MessageBox.h"
#include "ui/Widgets.h"

namespace quendel {
namespace {

// Indexed by kind in the order of the schedule pages; kKindNames also forms the radio buttons'
// object names, e.g. rbdaily.
const char* const kKindCaptions[4] = {"One Time Only", "Daily", "Weekly", "Monthly"};
const char* const kKindNames[4] = {"once", "daily", "weekly", "monthly"};
// Monday comes first, matching the index order of ckbweekday_; the names form object names such as
// ckbmonday.
const char* const kWeekDayNames[7] = {"monday", "tuesday",  "wednesday", "thursday",
                                      "friday", "saturday", "sunday"};
// Index 4 stands for the last week of the month; the combo index is what Values stores as
// whichWeek.
const char* const kWhichWeekCaptions[5] = {"First", "Second", "Third", "Fourth", "Last"};

// The wizard's texts written in Chinese, shown through the translation of the desktop's language.
QString Tr(const char* text) {
    return QCoreApplication::translate("Tfscheduler", text);
}

std::string IniPath() {
    return DataDir() + "taskplan.ini";
}

// The wizard's clock: the scheduler's (QUENDEL_TASKS_NOW lets tests fix it).
QDateTime WizardNow() {
    // SYSTEMTIME fields go straight into QDate and QTime; the milliseconds are dropped.
    const SYSTEMTIME st = ToSystemTime(SchedulerNow());
    return QDateTime(QDate(st.wYear, st.wMonth, st.wDay), QTime(st.wHour, st.wMinute, st.wSecond));
}

// Sets the object name and returns the same widget with its own type, so creating, naming and
// storing fit in one expression.
template <typename W>
W* Named(W* widget, const QString& name) {
    widget->setObjectName(name);
    return widget;
}

QDateEdit* DatePicker(QWidget* parent, const QString& name) {
    auto* picker = Named(new QDateEdit(parent), name);
    picker->setCalendarPopup(true);
    // Dates are shown in the system locale's short format.
    picker->setDisplayFormat(QLocale::system().dateFormat(QLocale::ShortFormat));
    return picker;
}

QSpinBox* UpDownBox(QWidget* parent, const QString& name, int low, int high) {
    auto* box = Named(new QSpinBox(parent), name);
    box->setRange(low, high);
    return box;
}

// Draws the 140 by 300 side picture at run time: a vertical blue gradient, the name at the top,
// and a clock with hands at twelve and three.
QPixmap LeftPicture() {
    QPixmap picture(140, 300);
    QPainter painter(&picture);
    QLinearGradient gradient(0, 0, 0, 300);
    gradient.setColorAt(0, QColor(0x1f, 0x4e, 0x8c));
    gradient.setColorAt(1, QColor(0x8c, 0xb4, 0xe6));
    painter.fillRect(picture.rect(), gradient);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    font.setPointSize(12);
    painter.setFont(font);
    painter.drawText(QRect(0, 20, 140, 40), Qt::AlignCenter, "Quendel");
    // A clock face.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 3));
    painter.drawEllipse(QPoint(70, 150), 40, 40);
    painter.drawLine(70, 150, 70, 122);
    painter.drawLine(70, 150, 92, 150);
    return picture;
}

}  // namespace

Tfscheduler::Tfscheduler(QWidget* owner) : QDialog(owner) {
    setObjectName("fscheduler");
    setWindowTitle("Scheduled Job Wizard");
    setModal(true);
    // With no owner, the icon is left to the caller; OpenScheduler then sets the application icon.
    if (owner) setWindowIcon(owner->windowIcon());

    auto* outer = new QVBoxLayout(this);
    auto* body = new QHBoxLayout;
    auto* picture = Named(new QLabel(this), "imgleft");
    picture->setPixmap(LeftPicture());
    body->addWidget(picture);
    pcwizard_ = Named(new QStackedWidget(this), "pcwizard");
    // Pages go in order so that stack index equals page number minus 1, which ShowPage relies on.
    // Pages 2 to 5 must follow the kind order, since Step shows page 2 + kind.
    pcwizard_->addWidget(BuildStep1());
    pcwizard_->addWidget(BuildStep2());
    pcwizard_->addWidget(BuildStep3());
    pcwizard_->addWidget(BuildStep4());
    pcwizard_->addWidget(BuildStep5());
    pcwizard_->addWidget(BuildStep6());
    pcwizard_->addWidget(BuildStep7());
    body->addWidget(pcwizard_, 1);
    outer->addLayout(body);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    btnback_ = Named(new QPushButton("< Back(&B)", this), "btnback");
    btnnext_ = Named(new QPushButton("Next(&N) >", this), "btnnext");
    btncancel_ = Named(new QPushButton("Cancel(&C)", this), "btncancel");
    // Next is the default button, so Enter moves forward; CommitTypedValues covers that keyboard
    // path.
    btnnext_->setDefault(true);
    buttons->addWidget(btnback_);
    buttons->addWidget(btnnext_);
    buttons->addWidget(btncancel_);
    outer->addLayout(buttons);
    connect(btnback_, &QPushButton::clicked, this, &Tfscheduler::btnbackClick);
    connect(btnnext_, &QPushButton::clicked, this, &Tfscheduler::btnnextClick);
    connect(btncancel_, &QPushButton::clicked, this, &Tfscheduler::btncancelClick);
    // btnadvanced_ exists only after BuildStep6 has run, so this connect must stay after the pages
    // are built.
    connect(btnadvanced_, &QPushButton::clicked, this, &Tfscheduler::btnadvancedClick);

    // FormCreate needs the widgets of every page; it ends by showing page 1 through Step.
    FormCreate();
}

Tfscheduler::~Tfscheduler() {
    // Saving here means the account name is written whether the wizard was finished or cancelled.
    FormDestroy();
}

QWidget* Tfscheduler::BuildStep1() {
    auto* page = Named(new QWidget, "step1");
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(new QLabel("Type a name for this task : ", page));
    edtname_ = Named(new QLineEdit(page), "edtname");
    layout->addWidget(edtname_);
    auto* group = Named(new QGroupBox("Perform this task", page), "rgtype");
    auto* groupLayout = new QVBoxLayout(group);
    // The radio buttons share the group box as parent and are therefore mutually exclusive, so
    // SelectedKind finds at most one checked.
    for (int k = 0; k < 4; ++k) {
        rbkind_[k] =
            Named(new QRadioButton(kKindCaptions[k], group), QString("rb") + kKindNames[k]);
        groupLayout->addWidget(rbkind_[k]);
    }
    layout->addWidget(group);
    layout->addStretch();
    return page;
}

// Makes the end controls of one kind: a "no end" box, a label and a TEndTimeEdit, in rows row and
// row+1, named from suffix (e.g. ckbdailyend). They are hidden, but Values still reports the
// defaults FormCreate gives them.
void Tfscheduler::AddEndPart(QGridLayout* grid, int row, int kind, const QString& checkText,
                             const QString& labelText, const char* suffix) {
    // The grid must already be installed on its page, or parentWidget would be null.
    QWidget* page = grid->parentWidget();
    ckbnoend_[kind] = Named(new QCheckBox(checkText, page), QString("ckb%1end").arg(suffix));
    lbend_[kind] = Named(new QLabel(labelText, page), QString("lb%1end").arg(suffix));
    teend_[kind] = Named(new TEndTimeEdit(page), QString("te%1end").arg(suffix));
    grid->addWidget(ckbnoend_[kind], row, 0, 1, 2);
    grid->addWidget(lbend_[kind], row + 1, 0);
    grid->addWidget(teend_[kind], row + 1, 1, Qt::AlignLeft);
    // The end of a task cannot be set from the wizard's pages.
    ckbnoend_[kind]->hide();
    lbend_[kind]->hide();
    teend_[kind]->hide();
}

QWidget* Tfscheduler::BuildStep2() {
    auto* page = Named(new QWidget, "step2");
    auto* grid = new QGridLayout(page);
    grid->addWidget(new QLabel("Please select the date and time you want this task to start", page),
                    0, 0, 1, 2);
    grid->addWidget(new QLabel("Start Date :", page), 1, 0);
    dtponce_ = DatePicker(page, "dtponce");
    grid->addWidget(dtponce_, 1, 1, Qt::AlignLeft);
    grid->addWidget(new QLabel("Start Time :", page), 2, 0);
    testart_[kOnce] = Named(new TTimeEdit(page), "teonce");
    grid->addWidget(testart_[kOnce], 2, 1, Qt::AlignLeft);
    AddEndPart(grid, 3, kOnce, "No End Time", "End Time", "once");
    // Row 5 takes the spare height and keeps the controls at the top; the end part uses rows 3 and
    // 4.
    grid->setRowStretch(5, 1);
    return page;
}

QWidget* Tfscheduler::BuildStep3() {
    auto* page = Named(new QWidget, "step3");
    auto* grid = new QGridLayout(page);
    grid->addWidget(new QLabel("Please select the date time you want this task to start", page), 0,
                    0, 1, 3);
    grid->addWidget(new QLabel("From", page), 1, 0);
    dtpdailyfrom_ = DatePicker(page, "dtpdailyfrom");
    grid->addWidget(dtpdailyfrom_, 1, 1, Qt::AlignLeft);
    ckbdailyto_ = Named(new QCheckBox("To", page), "ckbdailyto");
    grid->addWidget(ckbdailyto_, 2, 0);
    dtpdailyto_ = DatePicker(page, "dtpdailyto");
    grid->addWidget(dtpdailyto_, 2, 1, Qt::AlignLeft);
    // The To date can be edited only while its box is ticked.
    connect(ckbdailyto_, &QCheckBox::toggled, dtpdailyto_, &QWidget::setEnabled);
    auto* every = new QHBoxLayout;
    every->addWidget(new QLabel("Perform this task", page));
    every->addWidget(new QLabel("Every", page));
    // Allows 1 to 366 days between runs.
    edtdailyevery_ = UpDownBox(page, "edtdailyevery", 1, 366);
    every->addWidget(edtdailyevery_);
    every->addWidget(new QLabel("days    ", page));
    every->addStretch();
    grid->addLayout(every, 3, 0, 1, 3);
    grid->addWidget(new QLabel("Start Time", page), 4, 0);
    testart_[kDaily] = Named(new TTimeEdit(page), "tedaily");
    grid->addWidget(testart_[kDaily], 4, 1, Qt::AlignLeft);
    AddEndPart(grid, 5, kDaily, Tr("不限制任务结束时间     "),
               Tr("结束时间 ： "), "daily");
    grid->setRowStretch(7, 1);
    return page;
}

QWidget* Tfscheduler::BuildStep4() {
    auto* page = Named(new QWidget, "step4");
    auto* grid = new QGridLayout(page);
    grid->addWidget(new QLabel("Please select the date time you want this task to start", page), 0,
                    0, 1, 3);
    grid->addWidget(new QLabel("From", page), 1, 0);
    dtpweeklyfrom_ = DatePicker(page, "dtpweeklyfrom");
    grid->addWidget(dtpweeklyfrom_, 1, 1, Qt::AlignLeft);
    ckbweeklyto_ = Named(new QCheckBox("To", page), "ckbweeklyto");
    grid->addWidget(ckbweeklyto_, 2, 0);
    dtpweeklyto_ = DatePicker(page, "dtpweeklyto");
    grid->addWidget(dtpweeklyto_, 2, 1, Qt::AlignLeft);
    connect(ckbweeklyto_, &QCheckBox::toggled, dtpweeklyto_, &QWidget::setEnabled);
    auto* every = new QHBoxLayout;
    every->addWidget(new QLabel("Every", page));
    // Allows 1 to 50 weeks between runs.
    edtweeklyevery_ = UpDownBox(page, "edtweeklyevery", 1, 50);
    every->addWidget(edtweeklyevery_);
    every->addWidget(new QLabel("Week(s)", page));
    every->addStretch();
    grid->addLayout(every, 3, 0, 1, 3);
    grid->addWidget(new QLabel("Please select the day(s) of the week below", page), 4, 0, 1, 3);
    auto* days = new QGridLayout;
    for (int i = 0; i < 7; ++i) {
        ckbweekday_[i] =
            Named(new QCheckBox(kWeekDayCaptions[i], page), QString("ckb") + kWeekDayNames[i]);
        // Four days per row: indices 0 to 3 go on row 0 and indices 4 to 6 on row 1.
        days->addWidget(ckbweekday_[i], i / 4, i % 4);
    }
    grid->addLayout(days, 5, 0, 1, 3);
    grid->addWidget(new QLabel("Start Time : ", page), 6, 0);
    testart_[kWeekly] = Named(new TTimeEdit(page), "teweekly");
    grid->addWidget(testart_[kWeekly], 6, 1, Qt::AlignLeft);
    AddEndPart(grid, 7, kWeekly, Tr("不限制结束时间"), Tr("结束时间："), "weekly");
    grid->setRowStretch(9, 1);
    return page;
}

QWidget* Tfscheduler::BuildStep5() {
    auto* page = Named(new QWidget, "step5");
    auto* grid = new QGridLayout(page);
    auto* yearRow = new QHBoxLayout;
    yearRow->addWidget(new QLabel("Year : ", page));
    // Allows years 2000 to 2099; FormCreate sets the current year.
    edtyear_ = UpDownBox(page, "edtyear", 2000, 2099);
    yearRow->addWidget(edtyear_);
    yearRow->addStretch();
    grid->addLayout(yearRow, 0, 0, 1, 3);
    grid->addWidget(new QLabel("Please select the  month(s)", page), 1, 0, 1, 3);
    auto* months = new QGridLayout;
    for (int i = 0; i < 12; ++i) {
        ckbmonth_[i] = Named(new QCheckBox(kMonthCaptions[i], page),
                             QString("ckb") + QString(kMonthCaptions[i]).toLower());
        // Six months per row, two rows.
        months->addWidget(ckbmonth_[i], i / 6, i % 6);
    }
    grid->addLayout(months, 2, 0, 1, 3);
    grid->addWidget(new QLabel("Perform this task ", page), 3, 0, 1, 3);
    // Groups Day and The so that checking one clears the other, though they sit in different rows.
    auto* choice = new QButtonGroup(page);
    rbday_ = Named(new QRadioButton("Day", page), "rbday");
    edtday_ = UpDownBox(page, "edtday", 1, 31);
    rbthe_ = Named(new QRadioButton("The", page), "rbthe");
    choice->addButton(rbday_);
    choice->addButton(rbthe_);
    cmbweek_ = Named(new QComboBox(page), "cmbweek");
    for (const char* w : kWhichWeekCaptions) cmbweek_->addItem(w);
    cmbweekday_ = Named(new QComboBox(page), "cmbweekday");
    for (const char* d : kWeekDayCaptions) cmbweekday_->addItem(d);
    auto* dayRow = new QHBoxLayout;
    dayRow->addWidget(rbday_);
    dayRow->addWidget(edtday_);
    dayRow->addStretch();
    grid->addLayout(dayRow, 4, 0, 1, 3);
    auto* theRow = new QHBoxLayout;
    theRow->addWidget(rbthe_);
    theRow->addWidget(cmbweek_);
    theRow->addWidget(cmbweekday_);
    theRow->addStretch();
    grid->addLayout(theRow, 5, 0, 1, 3);
    grid->addWidget(new QLabel("Start Time : ", page), 6, 0);
    testart_[kMonthly] = Named(new TTimeEdit(page), "temonthly");
    grid->addWidget(testart_[kMonthly], 6, 1, Qt::AlignLeft);
    AddEndPart(grid, 7, kMonthly, Tr("不限制结束时间"), Tr("结束时间："), "monthly");
    grid->setRowStretch(9, 1);
    return page;
}

QWidget* Tfscheduler::BuildStep6() {
    auto* page = Named(new QWidget, "step6");
    auto* grid = new QGridLayout(page);
    grid->addWidget(new QLabel("Enter the name and password of a user , The task will ", page), 0,
                    0, 1, 2);
    grid->addWidget(new QLabel("run as if it were started by that user.", page), 1, 0, 1, 2);
    grid->addWidget(new QLabel("User Name: ", page), 2, 0);
    edtuser_ = Named(new QLineEdit(page), "edtuser");
    grid->addWidget(edtuser_, 2, 1);
    grid->addWidget(new QLabel("Password", page), 3, 0);
    edtpassword_ = Named(new QLineEdit(page), "edtpassword");
    // Both password fields hide their text; Step compares them before it shows the summary page.
    edtpassword_->setEchoMode(QLineEdit::Password);
    grid->addWidget(edtpassword_, 3, 1);
    grid->addWidget(new QLabel("Confirm", page), 4, 0);
    edtconfirm_ = Named(new QLineEdit(page), "edtconfirm");
    edtconfirm_->setEchoMode(QLineEdit::Password);
    grid->addWidget(edtconfirm_, 4, 1);
    grid->addWidget(new QLabel("If password is not  correct , scheduled tasks will ", page), 5, 0,
                    1, 2);
    grid->addWidget(new QLabel("not run", page), 6, 0, 1, 2);
    // The click handler is connected in the constructor once this page exists.
    btnadvanced_ = Named(new QPushButton(Tr("高级设置"), page), "btnadvanced");
    grid->addWidget(btnadvanced_, 7, 1, Qt::AlignRight);
    grid->setRowStretch(8, 1);
    return page;
}

QWidget* Tfscheduler::BuildStep7() {
    auto* page = Named(new QWidget, "step7");
    auto* layout = new QVBoxLayout(page);
    mmsummary_ = Named(new QPlainTextEdit(page), "mmsummary");
    mmsummary_->setReadOnly(true);
    // Room for the summary of a weekly task beside the runner's line below it.
    mmsummary_->setMinimumHeight(mmsummary_->fontMetrics().lineSpacing() * 10);
    layout->addWidget(mmsummary_, 1);
    lbrunner_ = Named(new QLabel(page), "lbrunner");
    lbrunner_->setWordWrap(true);
    // The runner text can be selected and copied but not edited.
    lbrunner_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(lbrunner_);
    return page;
}

void Tfscheduler::FormCreate() {
    // Falls back to Administrator when the ini file has no saved user.
    edtuser_->setText(
        QString::fromStdString(IniFile(IniPath()).ReadString("Account", "user", "Administrator")));
    const QDateTime now = WizardNow();
    // Proposes a start five minutes ahead. For example, now at 23:58:10 gives 00:03:10 on the next
    // day, which is why firstDay is taken from start.
    const QDateTime start = now.addSecs(5 * 60);
    // The start date is that of the start time, so that a wizard opened before midnight does not
    // propose a moment already past.
    const QDate firstDay = start.date();
    // The default To date is one month after today's date, not after the start date.
    const QDate inAMonth = now.date().addMonths(1);
    for (QDateEdit* picker : {dtponce_, dtpdailyfrom_, dtpweeklyfrom_}) picker->setDate(firstDay);
    for (QDateEdit* picker : {dtpdailyto_, dtpweeklyto_}) picker->setDate(inAMonth);
    // Without a ticked "To" a task runs on; the date is kept only when ticked.
    for (QCheckBox* box : {ckbdailyto_, ckbweeklyto_}) box->setChecked(false);
    for (QDateEdit* picker : {dtpdailyto_, dtpweeklyto_}) picker->setEnabled(false);
    // All four start edits get the same proposed time, so changing the kind keeps it.
    for (TTimeEdit* edit : testart_) {
        edit->sethour(start.time().hour());
        edit->setminute(start.time().minute());
        edit->setsecond(start.time().second());
    }
    edtyear_->setValue(now.date().year());
    // Each end edit gets day offset 0 and is marked "no end". The monthly one ends at the start
    // time, the others at 23:59:59.
    for (int k = 0; k < 4; ++k) {
        teend_[k]->setday(0);
        if (k == kMonthly) {
            teend_[k]->sethour(start.time().hour());
            teend_[k]->setminute(start.time().minute());
            teend_[k]->setsecond(start.time().second());
        } else {
            teend_[k]->sethour(23);
            teend_[k]->setminute(59);
            teend_[k]->setsecond(59);
        }
        ckbnoend_[k]->setChecked(true);
    }
    // Defaults: a one-time task, every 1 day and 1 week, day 1 of the month, every weekday and
    // month ticked, and the first entry of both week combos.
    rbkind_[kOnce]->setChecked(true);
    edtdailyevery_->setValue(1);
    edtweeklyevery_->setValue(1);
    edtday_->setValue(1);
    for (QCheckBox* box : ckbweekday_) box->setChecked(true);
    for (QCheckBox* box : ckbmonth_) box->setChecked(true);
    rbday_->setChecked(true);
    cmbweek_->setCurrentIndex(0);
    cmbweekday_->setCurrentIndex(0);
    repeat_ = false;
    repeatDuration_ = 0;
    repeatInterval_ = 0;
    // pagestate_ 0 makes Step show page 1 whatever forward says.
    pagestate_ = 0;
    Step(true, SelectedKind());
}

void Tfscheduler::FormDestroy() {
    // Runs from the destructor body, before ~QObject deletes the child widgets, so edtuser_ is
    // still valid here.
    IniFile(IniPath()).WriteString("Account", "user", edtuser_->text().toStdString());
}

void Tfscheduler::SetTaskInfo(const QString& application, const QString& parameters,
                              const QString& workingDir, const QString& defaultName,
                              const QString& comment, bool deleteWhenDone, bool hidden) {
    // Stored for CreateScheduledTask; defaultName serves only to propose the text of the name
    // field.
    application_ = application;
    parameters_ = parameters;
    workingDir_ = workingDir;
    comment_ = comment;
    // The proposed name is never that of an existing task, which the wizard would replace.
    edtname_->setText(QString::fromStdString(UnusedTaskName(defaultName.toStdString())));
    deleteWhenDone_ = deleteWhenDone;
    hidden_ = hidden;
}

// Returns the index of the checked kind, or -1 when none is checked; after FormCreate one is
// always checked.
int Tfscheduler::SelectedKind() const {
    for (int k = 0; k < 4; ++k) {
        if (rbkind_[k]->isChecked()) return k;
    }
    return -1;
}

QString Tfscheduler::TaskName() const {
    return edtname_->text();
}

WizardValues Tfscheduler::Values() const {
    WizardValues v;
    v.name = edtname_->text();
    // Clamps -1 to 0 so rbkind_ is never indexed outside its four entries.
    v.kind = std::max(SelectedKind(), 0);
    v.kindText = rbkind_[v.kind]->text();
    v.onceDate = dtponce_->date();
    v.dailyFrom = dtpdailyfrom_->date();
    v.dailyTo = dtpdailyto_->date();
    v.dailyToOn = ckbdailyto_->isChecked();
    v.dailyEvery = edtdailyevery_->value();
    v.weeklyFrom = dtpweeklyfrom_->date();
    v.weeklyTo = dtpweeklyto_->date();
    v.weeklyToOn = ckbweeklyto_->isChecked();
    v.weeklyEvery = edtweeklyevery_->value();
    for (int i = 0; i < 7; ++i) v.weekDays[i] = ckbweekday_[i]->isChecked();
    v.year = edtyear_->value();
    for (int i = 0; i < 12; ++i) v.months[i] = ckbmonth_[i]->isChecked();
    v.byDay = rbday_->isChecked();
    v.day = edtday_->value();
    v.whichWeek = cmbweek_->currentIndex();
    v.weekday = cmbweekday_->currentIndex();
    // The displayed texts are kept beside the indices for the summary lines.
    v.whichWeekText = cmbweek_->currentText();
    v.weekdayText = cmbweekday_->currentText();
    for (int k = 0; k < 4; ++k) {
        // For each kind, records the start time and the end settings, with the end day both as a
        // number and as text.
        v.start[k] = {testart_[k]->gethour(), testart_[k]->getminute(), testart_[k]->getsecond()};
        v.end[k].noEnd = ckbnoend_[k]->isChecked();
        v.end[k].day = teend_[k]->getday();
        v.end[k].hour = teend_[k]->gethour();
        v.end[k].minute = teend_[k]->getminute();
        v.end[k].second = teend_[k]->getsecond();
        v.end[k].dayText = teend_[k]->GetDayString();
    }
    // Repetition comes from the last accepted advanced dialog, not from any widget on the pages.
    v.repeat = repeat_;
    v.repeatDuration = repeatDuration_;
    v.repeatInterval = repeatInterval_;
    return v;
}

// state must be 1 to 7; the stack index is state minus 1.
void Tfscheduler::ShowPage(int state) {
    pagestate_ = state;
    pcwizard_->setCurrentIndex(state - 1);
}

// For pagestate_ 0 or 8, nothing here changes.
void Tfscheduler::SetButtons() {
    if (pagestate_ == 1) {
        btnnext_->setText("Next(&N) >");
        btnback_->setEnabled(false);
        btnnext_->setEnabled(true);
    } else if (pagestate_ >= 2 && pagestate_ <= 6) {
        btnnext_->setText("Next(&N) >");
        btnback_->setEnabled(true);
        btnnext_->setEnabled(true);
    } else if (pagestate_ == 7) {
        btnnext_->setText("Finish(&F)");
        btnback_->setEnabled(true);
        btnnext_->setEnabled(true);
        // The summary and the runner status are rebuilt each time page 7 is reached, so they show
        // edits made on earlier pages.
        mmsummary_->setPlainText(SummaryLines(Values(), QLocale::system()).join("\n"));
        ShowRunnerStatus();
    }
}

// Moves one page from pagestate_, and kind picks the schedule page. For example, on page 1 with
// Weekly (kind 2) and an accepted name, forward shows page 4.
void Tfscheduler::Step(bool forward, int kind) {
    switch (pagestate_) {
        case 0:
            ShowPage(1);
            break;
        case 1:
            // Back on page 1 stays on page 1.
            if (!forward)
                ShowPage(1);
            else if (kind >= 0 && kind <= 3 && AcceptTaskName())
                ShowPage(2 + kind);
            break;
        case 2:
        case 3:
        case 4:
        case 5: {
            const WizardValues values = Values();
            // pagestate_-2 is the kind of the shown page. The page check runs both ways, so an
            // invalid page also blocks Back; the check against the current time runs only going
            // forward.
            QString problem = ValidateSchedulePage(values, pagestate_ - 2);
            if (problem.isEmpty() && forward)
                problem = ValidateScheduleForward(values, pagestate_ - 2, WizardNow());
            if (!problem.isEmpty()) {
                ui::ShowMessage(problem, this);
                break;
            }
            // Back from any schedule page returns to page 1, not to the previous kind.
            ShowPage(forward ? 6 : 1);
            break;
        }
        case 6:
            if (!forward) {
                // Back from page 6 returns to the schedule page of the checked kind.
                ShowPage(2 + std::max(kind, 0));
            } else if (edtpassword_->text() == edtconfirm_->text()) {
                ShowPage(7);
            } else {
                ui::ShowMessage(Tr("密码不一致!"), this);
            }
            break;
        case 7:
            if (forward) {
                CreateScheduledTask();
                // Returns without SetButtons, because the dialog has closed or CreateScheduledTask
                // has already set the page and buttons.
                return;
            }
            ShowPage(6);
            break;
        default:
            break;
    }
    SetButtons();
}

// Checks the typed name. If a task file of that name exists, it asks whether to replace it. A
// confirmed name is remembered, case-insensitively, so the same name is not asked about again.
// Returns false, with the name field focused, when refused.
bool Tfscheduler::AcceptTaskName() {
    const QString problem = TaskNameProblem(edtname_->text());
    if (!problem.isEmpty()) {
        ui::ShowMessage(problem, this);
        ui::FocusField(edtname_);
        return false;
    }
    const QString name = edtname_->text().trimmed();
    const std::string existing = FindTaskFile(TasksDir(), name.toStdString());
    // The lookup uses the trimmed name, the same one CreateScheduledTask gives the task.
    if (existing.empty() || name.compare(replaceConfirmed_, Qt::CaseInsensitive) == 0) return true;
    if (ui::MessageBox("A scheduled task named " + name +
                           " exists already. Do you want to replace it?",
                       windowTitle(), ui::Buttons::YesNo, ui::Icon::Question, this,
                       ui::IdNo) != ui::IdYes) {
        ui::FocusField(edtname_);
        return false;
    }
    replaceConfirmed_ = name;
    return true;
}

void Tfscheduler::ShowRunnerStatus() {
    const manager::RunnerStatus status =
        manager::TaskRunnerStatus(TasksDir(), SchedulerNow(), manager::TaskrunPath());
    lbrunner_->setText(QString::fromStdString(status.text));
    // An empty style sheet restores the default look; a runner that is not running shows its text
    // in bold red.
    lbrunner_->setStyleSheet(status.running
                                 ? QString()
                                 : QString("QLabel { color: #c01c28; font-weight: bold; }"));
}

void Tfscheduler::CreateScheduledTask() {
    // A task of that name may have come since the name page was left.
    if (!AcceptTaskName()) {
        // Goes back to page 1 so the name can be changed; SetButtons is called here because Step
        // returned without it on this path.
        ShowPage(1);
        SetButtons();
        return;
    }
    CScheduledTask task;
    // Each toStdString temporary lives until the end of its full expression, so the c_str pointer
    // stays valid during the call.
    task.SetApplication(application_.toStdString().c_str());
    task.SetParams(parameters_.toStdString().c_str());
    task.SetWorkDir(workingDir_.toStdString().c_str());
    task.SetAccount(edtuser_->text().toStdString().c_str());
    task.SetPassword(edtpassword_->text().toStdString().c_str());
    task.SetComment(comment_.toStdString().c_str());
    task.SetName(edtname_->text().trimmed().toStdString().c_str());
    task.SetDeleteWhenDone(deleteWhenDone_);
    task.SetHidden(hidden_);
    // The trigger is built from the widget values as they are at this moment.
    const HRESULT result = task.CreateTask(MakeTrigger(Values()));
    if (result != S_OK) {
        // The wizard stays open with everything entered, so the user can correct it.
        ui::MessageBox(CreateTaskFailure(result), windowTitle(), ui::Buttons::Ok, ui::Icon::Error,
                       this);
        return;
    }
    // Page 8 marks the task as created; Accepted is what OpenScheduler reads as finished.
    pagestate_ = 8;
    done(QDialog::Accepted);
}

void Tfscheduler::CommitTypedValues() {
    // A number typed into a time edit is taken when its box is left; a move made from the
    // keyboard (Enter on the default button) leaves no box, so leave it here.
    QWidget* focused = QApplication::focusWidget();
    // Only a widget inside this dialog loses focus; that makes a time edit take its typed number
    // before Values reads it.
    if (focused && isAncestorOf(focused)) focused->clearFocus();
}

void Tfscheduler::btnbackClick() {
    CommitTypedValues();
    // Commits first so that the Values inside Step sees numbers still being typed.
    Step(false, SelectedKind());
}

void Tfscheduler::btnnextClick() {
    CommitTypedValues();
    Step(true, SelectedKind());
}

void Tfscheduler::btncancelClick() {
    reject();
}

// The dialog opens with the last accepted values; cancelling it keeps them unchanged.
void Tfscheduler::btnadvancedClick() {
    Tfadsetting dialog(this);
    dialog.SetValues(repeat_, repeatDuration_, repeatInterval_);
    if (dialog.exec() != QDialog::Accepted) return;
    repeat_ = dialog.Repeat();
    repeatDuration_ = dialog.Duration();
    repeatInterval_ = dialog.Interval();
}

}  // namespace quendel
