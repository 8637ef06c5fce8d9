#include "taskplan/TimeEdit.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTime>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/MessageBox.h"

namespace quendel {
namespace {

QLineEdit* MakeBox(QWidget* parent, const char* name, int width, int maxLength) {
    auto* box = new QLineEdit(parent);
    box->setObjectName(name);
    box->setFrame(false);
    box->setFixedSize(width, 20);
    if (maxLength > 0) box->setMaxLength(maxLength);
    box->setAlignment(Qt::AlignCenter);
    return box;
}

QLabel* Separator(QWidget* parent) {
    auto* label = new QLabel(":", parent);
    label->setFixedWidth(5);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Reads a number box as its exit event does: a whole number goes to the setter; other text shows
// the conversion error and the stored value is shown again.
template <typename Set>
void CommitNumber(QLineEdit* box, int stored, Set set) {
    bool ok = false;
    const int value = box->text().trimmed().toInt(&ok);
    if (!ok) {
        ui::MessageBox(QString("'%1' is not a valid integer value").arg(box->text()), QString(),
                       ui::Buttons::Ok, ui::Icon::Error, box);
        box->setText(QString::number(stored));
        return;
    }
    set(value);
}

QFrame* InnerPanel(QWidget* parent, int width) {
    auto* inner = new QFrame(parent);
    inner->setObjectName("pnlinner");
    inner->setFixedSize(width, 20);
    inner->setAutoFillBackground(true);
    inner->setBackgroundRole(QPalette::Base);
    return inner;
}

void SetUpOuter(QFrame* outer) {
    outer->setFrameShape(QFrame::Box);
    outer->setFrameShadow(QFrame::Plain);
    outer->setAutoFillBackground(true);
    outer->setBackgroundRole(QPalette::Base);
}

}  // namespace

int WrapValue(int value, int maximum) {
    if (value > maximum) return 0;
    if (value < 0) return maximum;
    return value;
}

QString DayText(int day) {
    if (day == 0) return QString::fromUtf8("当天");
    if (day == 1) return QString::fromUtf8("次日");
    return QString::fromUtf8("第%1天").arg(day + 1);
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

TTimeEdit::TTimeEdit(QWidget* parent) : QFrame(parent) {
    SetUpOuter(this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    QFrame* inner = InnerPanel(this, 78);
    auto* innerLayout = new QHBoxLayout(inner);
    innerLayout->setContentsMargins(0, 0, 0, 0);
    innerLayout->setSpacing(0);
    edthour_ = MakeBox(inner, "edthour", 15, 2);
    edtminute_ = MakeBox(inner, "edtminute", 15, 2);
    edtsecond_ = MakeBox(inner, "edtsecond", 15, 2);
    innerLayout->addWidget(edthour_);
    innerLayout->addWidget(Separator(inner));
    innerLayout->addWidget(edtminute_);
    innerLayout->addWidget(Separator(inner));
    innerLayout->addWidget(edtsecond_);
    innerLayout->addStretch();
    udtime_ = new TUpDown(this);
    layout->addWidget(inner);
    layout->addWidget(udtime_);
    setFixedSize(udtime_->sizeHint().width() + 82, 24 + 4);
    for (QLineEdit* box : {edthour_, edtminute_, edtsecond_}) box->installEventFilter(this);
    connect(udtime_, &TUpDown::changing, this, &TTimeEdit::udtimeChanging);
    const QTime now = QTime::currentTime();
    sethour(now.hour());
    setminute(now.minute());
    setsecond(now.second());
}

void TTimeEdit::sethour(int value) {
    hour_ = WrapValue(value, 23);
    edthour_->setText(QString::number(hour_));
}

void TTimeEdit::setminute(int value) {
    minute_ = WrapValue(value, 59);
    edtminute_->setText(QString::number(minute_));
}

void TTimeEdit::setsecond(int value) {
    second_ = WrapValue(value, 59);
    edtsecond_->setText(QString::number(second_));
}

int TTimeEdit::getfocusedit() {
    if (edthour_->hasFocus()) return 0;
    if (edtminute_->hasFocus()) return 1;
    if (edtsecond_->hasFocus()) return 2;
    edthour_->setFocus();
    return 0;
}

void TTimeEdit::edthourExit() {
    CommitNumber(edthour_, hour_, [this](int v) { sethour(v); });
}
void TTimeEdit::edtminuteExit() {
    CommitNumber(edtminute_, minute_, [this](int v) { setminute(v); });
}
void TTimeEdit::edtsecondExit() {
    CommitNumber(edtsecond_, second_, [this](int v) { setsecond(v); });
}

void TTimeEdit::udtimeChanging(int step) {
    switch (getfocusedit()) {
        case 0:
            sethour(hour_ + step);
            break;
        case 1:
            setminute(minute_ + step);
            break;
        default:
            setsecond(second_ + step);
            break;
    }
}

bool TTimeEdit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut) {
        if (watched == edthour_)
            edthourExit();
        else if (watched == edtminute_)
            edtminuteExit();
        else if (watched == edtsecond_)
            edtsecondExit();
    }
    return QFrame::eventFilter(watched, event);
}

TEndTimeEdit::TEndTimeEdit(QWidget* parent) : QFrame(parent) {
    SetUpOuter(this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    QFrame* inner = InnerPanel(this, 110);
    auto* innerLayout = new QHBoxLayout(inner);
    innerLayout->setContentsMargins(3, 0, 0, 0);
    innerLayout->setSpacing(0);
    edtday_ = MakeBox(inner, "edtday", 37, 0);
    edthour_ = MakeBox(inner, "edthour", 15, 2);
    edtminute_ = MakeBox(inner, "edtminute", 15, 2);
    edtsecond_ = MakeBox(inner, "edtsecond", 15, 2);
    innerLayout->addWidget(edtday_);
    innerLayout->addWidget(Separator(inner));
    innerLayout->addWidget(edthour_);
    innerLayout->addWidget(Separator(inner));
    innerLayout->addWidget(edtminute_);
    innerLayout->addWidget(Separator(inner));
    innerLayout->addWidget(edtsecond_);
    innerLayout->addStretch();
    udtime_ = new TUpDown(this);
    layout->addWidget(inner);
    layout->addWidget(udtime_);
    setFixedSize(udtime_->sizeHint().width() + 114, 24 + 4);
    for (QLineEdit* box : {edtday_, edthour_, edtminute_, edtsecond_})
        box->installEventFilter(this);
    connect(udtime_, &TUpDown::changing, this, &TEndTimeEdit::udtimeChanging);
    const QTime now = QTime::currentTime();
    setday(0);
    sethour(now.hour());
    setminute(now.minute());
    setsecond(now.second());
}

void TEndTimeEdit::setday(int value) {
    day_ = WrapValue(value, 9);
    edtday_->setText(DayText(day_));
}

void TEndTimeEdit::sethour(int value) {
    hour_ = WrapValue(value, 23);
    edthour_->setText(QString::number(hour_));
}

void TEndTimeEdit::setminute(int value) {
    minute_ = WrapValue(value, 59);
    edtminute_->setText(QString::number(minute_));
}

void TEndTimeEdit::setsecond(int value) {
    second_ = WrapValue(value, 59);
    edtsecond_->setText(QString::number(second_));
}

QString TEndTimeEdit::GetDayString() const {
    return edtday_->text();
}

int TEndTimeEdit::getfocusedit() {
    if (edthour_->hasFocus()) return 0;
    if (edtminute_->hasFocus()) return 1;
    if (edtsecond_->hasFocus()) return 2;
    if (!edtday_->hasFocus()) edtday_->setFocus();
    return 3;
}

void TEndTimeEdit::edtdayExit() {
    edtday_->setText(DayText(day_));
}
void TEndTimeEdit::edthourExit() {
    CommitNumber(edthour_, hour_, [this](int v) { sethour(v); });
}
void TEndTimeEdit::edtminuteExit() {
    CommitNumber(edtminute_, minute_, [this](int v) { setminute(v); });
}
void TEndTimeEdit::edtsecondExit() {
    CommitNumber(edtsecond_, second_, [this](int v) { setsecond(v); });
}

void TEndTimeEdit::udtimeChanging(int step) {
    switch (getfocusedit()) {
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
            setday(day_ + step);
            break;
    }
}

bool TEndTimeEdit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut) {
        if (watched == edtday_)
            edtdayExit();
        else if (watched == edthour_)
            edthourExit();
        else if (watched == edtminute_)
            edtminuteExit();
        else if (watched == edtsecond_)
            edtsecondExit();
    }
    return QFrame::eventFilter(watched, event);
}

}  // namespace quendel
