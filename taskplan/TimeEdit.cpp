#include "taskplan/TimeEdit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTime>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/MessageBox.h"

namespace quendel {
namespace {

QLineEdit* MakeBox(QWidget* parent, const char* name, int maxLength) {
    auto* box = new QLineEdit(parent);
    box->setObjectName(name);
    box->setFrame(false);
    box->setTextMargins(0, 0, 0, 0);
    if (maxLength > 0) box->setMaxLength(maxLength);
    box->setAlignment(Qt::AlignCenter);
    return box;
}

QLabel* Separator(QWidget* parent) {
    auto* label = new QLabel(":", parent);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Widths from the font in use, never below the designed pixel sizes.
int NumberWidth(const QFontMetrics& metrics) { return std::max(15, metrics.horizontalAdvance("00") + 6); }
int DayWidth(const QFontMetrics& metrics) {
    int widest = 0;
    for (int day = 0; day <= 9; ++day) widest = std::max(widest, metrics.horizontalAdvance(DayText(day)));
    return std::max(37, widest + 6);
}
int BoxHeight(const QFontMetrics& metrics) { return std::max(20, metrics.height() + 4); }

// Reads a number box as its exit event does: a whole number in its range goes to the setter;
// other text, or a number out of range (typed, never wrapped: minute 99 is not :00), shows why and
// the stored value is shown again.
template <typename Set>
void CommitNumber(QLineEdit* box, int stored, const char* part, int maximum, Set set) {
    bool ok = false;
    const int value = box->text().trimmed().toInt(&ok);
    QString problem;
    if (!ok)
        problem = QString("'%1' is not a valid integer value").arg(box->text());
    else if (value < 0 || value > maximum)
        problem = QString("'%1' is not a valid %2: it must lie between 0 and %3")
                      .arg(box->text())
                      .arg(part)
                      .arg(maximum);
    if (!problem.isEmpty()) {
        ui::MessageBox(problem, QString(), ui::Buttons::Ok, ui::Icon::Error, box);
        box->setText(QString::number(stored));
        return;
    }
    set(value);
}

}  // namespace

int WrapValue(int value, int maximum) {
    if (value > maximum) return 0;
    if (value < 0) return maximum;
    return value;
}

QString DayText(int day) {
    if (day == 0) return QCoreApplication::translate("TEndTimeEdit", "当天");
    if (day == 1) return QCoreApplication::translate("TEndTimeEdit", "次日");
    return QCoreApplication::translate("TEndTimeEdit", "第%1天").arg(day + 1);
}

TUpDown::TUpDown(QWidget* parent) : QFrame(parent) {
    setObjectName("udtime");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    up_ = new QToolButton(this);
    up_->setObjectName("btnup");
    up_->setArrowType(Qt::UpArrow);
    down_ = new QToolButton(this);
    down_->setObjectName("btndown");
    down_->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {up_, down_}) {
        b->setFocusPolicy(Qt::NoFocus);
        b->setFixedSize(16, 12);
        b->setAutoRepeat(true);
        layout->addWidget(b);
    }
    connect(up_, &QToolButton::clicked, this, [this] { emit changing(1); });
    connect(down_, &QToolButton::clicked, this, [this] { emit changing(-1); });
}

TTimeParts::TTimeParts(bool withDay, QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::Box);
    setFrameShadow(QFrame::Plain);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* inner = new QFrame(this);
    inner->setObjectName("pnlinner");
    inner->setAutoFillBackground(true);
    inner->setBackgroundRole(QPalette::Base);
    auto* innerLayout = new QHBoxLayout(inner);
    innerLayout->setContentsMargins(withDay ? 3 : 0, 0, 2, 0);
    innerLayout->setSpacing(1);
    QList<QLineEdit*> boxes;
    if (withDay) {
        edtday_ = MakeBox(inner, "edtday", 0);
        boxes << edtday_;
    }
    edthour_ = MakeBox(inner, "edthour", 2);
    edtminute_ = MakeBox(inner, "edtminute", 2);
    edtsecond_ = MakeBox(inner, "edtsecond", 2);
    boxes << edthour_ << edtminute_ << edtsecond_;
    SizeBoxes();
    for (int i = 0; i < boxes.size(); ++i) {
        if (i > 0) innerLayout->addWidget(Separator(inner));
        innerLayout->addWidget(boxes[i]);
        boxes[i]->installEventFilter(this);
    }
    udtime_ = new TUpDown(this);
    layout->addWidget(inner);
    layout->addWidget(udtime_);
    connect(udtime_, &TUpDown::changing, this, &TTimeParts::udtimeChanging);
    const QTime now = QTime::currentTime();
    sethour(now.hour());
    setminute(now.minute());
    setsecond(now.second());
}

void TTimeParts::SizeBoxes() {
    if (!edthour_) return;  // not built yet
    const QFontMetrics metrics = fontMetrics();
    if (edtday_) edtday_->setFixedSize(DayWidth(metrics), BoxHeight(metrics));
    for (QLineEdit* box : {edthour_, edtminute_, edtsecond_})
        box->setFixedSize(NumberWidth(metrics), BoxHeight(metrics));
}

void TTimeParts::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    // A font that changes while the edit is open (the desktop's font size) sizes the boxes anew.
    if (event->type() == QEvent::FontChange) SizeBoxes();
}

void TTimeParts::sethour(int value) {
    hour_ = WrapValue(value, 23);
    edthour_->setText(QString::number(hour_));
}

void TTimeParts::setminute(int value) {
    minute_ = WrapValue(value, 59);
    edtminute_->setText(QString::number(minute_));
}

void TTimeParts::setsecond(int value) {
    second_ = WrapValue(value, 59);
    edtsecond_->setText(QString::number(second_));
}

void TTimeParts::edthourExit() {
    CommitNumber(edthour_, hour_, "hour", 23, [this](int v) { sethour(v); });
}
void TTimeParts::edtminuteExit() {
    CommitNumber(edtminute_, minute_, "minute", 59, [this](int v) { setminute(v); });
}
void TTimeParts::edtsecondExit() {
    CommitNumber(edtsecond_, second_, "second", 59, [this](int v) { setsecond(v); });
}

int TTimeParts::FocusedNumber() const {
    if (edthour_->hasFocus()) return 0;
    if (edtminute_->hasFocus()) return 1;
    if (edtsecond_->hasFocus()) return 2;
    return -1;
}

void TTimeParts::udtimeChanging(int step) {
    switch (FocusedPart()) {
        case 0:
            sethour(hour_ + step);
            break;
        case 1:
            setminute(minute_ + step);
            break;
        case 2:
            setsecond(second_ + step);
            break;
        default:
            StepOther(step);
            break;
    }
}

bool TTimeParts::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut) {
        if (watched == edthour_)
            edthourExit();
        else if (watched == edtminute_)
            edtminuteExit();
        else if (watched == edtsecond_)
            edtsecondExit();
        else if (edtday_ && watched == edtday_)
            LeaveOther();
    }
    return QFrame::eventFilter(watched, event);
}

TTimeEdit::TTimeEdit(QWidget* parent) : TTimeParts(false, parent) {}

int TTimeEdit::getfocusedit() {
    const int part = FocusedNumber();
    if (part >= 0) return part;
    edthour_->setFocus();
    return 0;
}

TEndTimeEdit::TEndTimeEdit(QWidget* parent) : TTimeParts(true, parent) { setday(0); }

void TEndTimeEdit::setday(int value) {
    day_ = WrapValue(value, 9);
    edtday_->setText(DayText(day_));
}

QString TEndTimeEdit::GetDayString() const { return edtday_->text(); }

int TEndTimeEdit::getfocusedit() {
    const int part = FocusedNumber();
    if (part >= 0) return part;
    if (!edtday_->hasFocus()) edtday_->setFocus();
    return 3;
}

void TEndTimeEdit::edtdayExit() { edtday_->setText(DayText(day_)); }

}  // namespace quendel
