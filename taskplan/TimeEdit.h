#pragma once
// Time-of-day controls of the scheduler wizard: TTimeEdit (hour, minute, second) and TEndTimeEdit
// (a day offset in front: the same day, the next day, day n). Values wrap at both ends; the
// up-down changes the part that has the focus.
#include <QFrame>
#include <QString>

class QLineEdit;
class QToolButton;

namespace quendel {

// The small up-down button pair; it never takes the focus, so the edited part keeps it.
class TUpDown : public QFrame {
    Q_OBJECT
public:
    explicit TUpDown(QWidget* parent = nullptr);
    QToolButton* UpButton() const { return up_; }
    QToolButton* DownButton() const { return down_; }
signals:
    // +1 for up, -1 for down.
    void changing(int step);

private:
    QToolButton* up_;
    QToolButton* down_;
};

// What both time edits are: an optional day box, hour, minute and second boxes with ":" between
// them, and the up-down. The boxes are as wide as their widest text in the current font.
class TTimeParts : public QFrame {
    Q_OBJECT
public:
    int gethour() const { return hour_; }
    int getminute() const { return minute_; }
    int getsecond() const { return second_; }
    void sethour(int value);
    void setminute(int value);
    void setsecond(int value);

public slots:
    void edthourExit();
    void edtminuteExit();
    void edtsecondExit();
    void udtimeChanging(int step);

protected:
    TTimeParts(bool withDay, QWidget* parent);
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The focused number box: 0 hour, 1 minute, 2 second; -1 when none has the focus.
    int FocusedNumber() const;
    // Which part the up-down changes (the edit's getfocusedit).
    virtual int FocusedPart() = 0;
    // The up-down step of a part that is not a number (the day).
    virtual void StepOther(int step) { (void)step; }
    virtual void LeaveOther() {}

    // Sizes the boxes to their widest text in the current font.
    void SizeBoxes();

    QLineEdit* edtday_ = nullptr;
    QLineEdit* edthour_ = nullptr;
    QLineEdit* edtminute_ = nullptr;
    QLineEdit* edtsecond_ = nullptr;
    TUpDown* udtime_ = nullptr;
    int hour_ = 0, minute_ = 0, second_ = 0;
};

class TTimeEdit : public TTimeParts {
    Q_OBJECT
public:
    explicit TTimeEdit(QWidget* parent = nullptr);
    // 0 hour, 1 minute, 2 second; with no part focused the hour box gets the focus (0).
    int getfocusedit();

protected:
    int FocusedPart() override { return getfocusedit(); }
};

class TEndTimeEdit : public TTimeParts {
    Q_OBJECT
    Q_PROPERTY(int Day READ getday WRITE setday)
    Q_PROPERTY(int Hour READ gethour WRITE sethour)
    Q_PROPERTY(int Minute READ getminute WRITE setminute)
    Q_PROPERTY(int Second READ getsecond WRITE setsecond)
public:
    explicit TEndTimeEdit(QWidget* parent = nullptr);

    int getday() const { return day_; }
    void setday(int value);
    // The day box's current text.
    QString GetDayString() const;
    // 0 hour, 1 minute, 2 second, otherwise the day (3; the day box gets the focus).
    int getfocusedit();

public slots:
    void edtdayExit();

protected:
    int FocusedPart() override { return getfocusedit(); }
    void StepOther(int step) override { setday(day_ + step); }
    void LeaveOther() override { edtdayExit(); }

private:
    int day_ = 0;
};

// Wraps a value into 0..maximum: above the maximum gives 0, below 0 gives the maximum.
int WrapValue(int value, int maximum);
// "当天", "次日", "第%d天" with day + 1.
QString DayText(int day);

}  // namespace quendel
