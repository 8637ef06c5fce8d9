#pragma once
// "任务高级设置": the repetition of the task (switch, duration and interval in minutes).
#include <QDialog>

class QCheckBox;
class QPushButton;
class QSpinBox;

namespace quendel {

class Tfadsetting : public QDialog {
    Q_OBJECT
public:
    explicit Tfadsetting(QWidget* parent = nullptr);

    void SetValues(bool repeat, int duration, int interval);
    bool Repeat() const;
    int Duration() const;
    int Interval() const;

public slots:
    void btnokClick();
    void btncancelClick();

private:
    QCheckBox* ckbrepeat_;
    QSpinBox* edtduration_;
    QSpinBox* edtinterval_;
    QPushButton* btnok_;
    QPushButton* btncancel_;
};

}  // namespace quendel
