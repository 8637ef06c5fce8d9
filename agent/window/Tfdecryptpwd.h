#pragma once
// The password dialog of an encrypted backup set.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>

namespace quendel::agent {

class Tfdecryptpwd : public QDialog {
    Q_OBJECT
public:
    // jobName and setPath: what the password is for, named in the dialog.
    explicit Tfdecryptpwd(QWidget* parent = nullptr, const QString& jobName = QString(),
                          const QString& setPath = QString());
    QLineEdit* edtpwd;
    QLabel* lbset;
};

// Shows the dialog; true with the typed text when closed with OK.
bool AskBackupSetPassword(QWidget* parent, const QString& jobName, const QString& setPath,
                          QString* password);

}  // namespace quendel::agent
