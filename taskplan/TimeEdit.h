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

class TTimeEdit : public QFrame {
    Q_OBJECT
public:
    explicit TTimeEdit(QWidget* parent = nullptr);

    int gethour() const { return hour_; }
    int getminute() const { return minute_; }
    int getsecond() const { return second_; }
    void sethour(int value);
    void setminute(int value);
    void setsecond(int value);
    // 0 hour, 1 minute, 2 second; with no part focused the hour box gets the focus (0).
    int getfocusedit();

public slots:
    void edthourExit();
    void edtminuteExit();
    void edtsecondExit();
    void udtimeChanging(int step);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* edthour_;
    QLineEdit* edtminute_;
    QLineEdit* edtsecond_;
    TUpDown* udtime_;
    int hour_ = 0, minute_ = 0, second_ = 0;
};

class TEndTimeEdit : public QFrame {
    Q_OBJECT
    Q_PROPERTY(int Day READ getday WRITE setday)
    Q_PROPERTY(int Hour READ gethour WRITE sethour)
    Q_PROPERTY(int Minute READ getminute WRITE setminute)
    Q_PROPERTY(int Second READ getsecond WRITE setsecond)
public:
    explicit TEndTimeEdit(QWidget* parent = nullptr);

    int getday() const { return day_; }
    int gethour() const { return hour_; }
    int getminute() const { return minute_; }
    int getsecond() const { return second_; }
    void setday(int value);
    void sethour(int value);
    void setminute(int value);
    void setsecond(int value);
    // The day box's current text.
    QString GetDayString() const;
    // 0 hour, 1 minute, 2 second, otherwise the day (3; the day box gets the focus).
    int getfocusedit();

public slots:
    void edtdayExit();
    void edthourExit();
    void edtminuteExit();
    void edtsecondExit();
    void udtimeChanging(int step);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* edtday_;
    QLineEdit* edthour_;
    QLineEdit* edtminute_;
    QLineEdit* edtsecond_;
    TUpDown* udtime_;
    int day_ = 0, hour_ = 0, minute_ = 0, second_ = 0;
};

// Wraps a value into 0..maximum: above the maximum gives 0, below 0 gives the maximum.
int WrapValue(int value, int maximum);
// "当天", "次日", "第%d天" with day + 1.
QString DayText(int day);

}  // namespace quendel
