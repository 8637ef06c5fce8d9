#pragma once
// "Options": how long run records and run logs are kept.
#include <QDialog>

class QCheckBox;
class QSpinBox;
class QPushButton;

namespace quendel::manager {

class Tfoption : public QDialog {
    Q_OBJECT
public:
    explicit Tfoption(QWidget* parent = nullptr);

public slots:
    void btnOKClick();

private:
    QCheckBox* ckbcleanjob;
    QSpinBox* udkeepjob;
    QCheckBox* ckbcleanlog;
    QSpinBox* udkeeplog;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};

void ShowOptionsDialog(QWidget* parent = nullptr);

}  // namespace quendel::manager
