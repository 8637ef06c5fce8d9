#pragma once
// "Server Setting": the storage server login of a job (user, password) and the server's port.
#include <QDialog>
#include <cstdint>
#include <string>

class QLineEdit;
class QPushButton;
class QSpinBox;

namespace quendel::manager {

// The port a storage server listens on unless told otherwise.
constexpr int kDefaultDepotPort = 8054;

class Tfserversetting : public QDialog {
    Q_OBJECT
public:
    Tfserversetting(const QString& user, const QString& password, int port, QWidget* parent = nullptr);
    QString User() const;
    QString Password() const;
    int Port() const;

public slots:
    void btnOKClick();

private:
    QLineEdit* edtuser;
    QLineEdit* edtpassword;
    QLineEdit* edtconfirm;
    QSpinBox* edtport;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};

// True on OK, with the three values replaced.
bool EditServerSetting(QWidget* parent, std::string* user, std::string* password, int32_t* port);

}  // namespace quendel::manager
