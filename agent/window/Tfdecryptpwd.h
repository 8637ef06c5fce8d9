#pragma once
// The password dialog of an encrypted backup set.
#include <QDialog>
#include <QLineEdit>

namespace quendel::agent {

class Tfdecryptpwd : public QDialog {
    Q_OBJECT
public:
    explicit Tfdecryptpwd(QWidget* parent = nullptr);
    QLineEdit* edtpwd;
};

// Shows the dialog; true with the typed text when closed with OK.
bool AskBackupSetPassword(QWidget* parent, QString* password);

}  // namespace quendel::agent
