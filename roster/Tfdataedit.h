#pragma once
#include <QDialog>

#include "jobplan/UserList.h"

class QLineEdit;
class QPushButton;

namespace quendel::roster {

// "User Information": name, password and its confirmation of one user.
class Tfdataedit : public QDialog {
    Q_OBJECT
public:
    // Add mode when record is empty; edit mode fills the fields (confirm = password).
    Tfdataedit(UserRecord* record, bool editMode, QWidget* parent = nullptr);

    QLineEdit* edtname;
    QLineEdit* edtpassword;
    QLineEdit* edtconfirm;
    QPushButton* btnok;
    QPushButton* btncancel;

public slots:
    void btnokClick();
    void btncancelClick();

private:
    UserRecord* record_;
};

}  // namespace quendel::roster
