#pragma once
// "Before Using Quendel": the three things to do before the first backup.
#include <QDialog>

class QCheckBox;
class QPushButton;

namespace quendel::manager {

class Tfbeforeusing : public QDialog {
    Q_OBJECT
public:
    explicit Tfbeforeusing(QWidget* parent = nullptr);

    // Every way of closing the dialog ends here; it stores whether the dialog comes again.
    void done(int result) override;

public slots:
    void btnconnectionClick();
    void btnprivilegeClick();
    void btnschedulerClick();

private:
    QPushButton* btnconnection;
    QPushButton* btnprivilege;
    QPushButton* btnscheduler;
    QCheckBox* ckbnoshow;
    QPushButton* btnclose;
};

// With always false the dialog is shown only while the setting asks for it.
void ShowBeforeUsing(bool always, QWidget* parent = nullptr);

}  // namespace quendel::manager
