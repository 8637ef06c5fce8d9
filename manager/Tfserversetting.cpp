#include "manager/Tfserversetting.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "ui/MessageBox.h"
#include "ui/Widgets.h"

namespace quendel::manager {

Tfserversetting::Tfserversetting(const QString& user, const QString& password, int port, QWidget* parent)
    : QDialog(parent) {
    setObjectName("fserversetting");
    setWindowTitle("Server Setting");
    edtuser = new QLineEdit(user);
    edtuser->setObjectName("edtuser");
    edtpassword = new QLineEdit(password);
    edtpassword->setObjectName("edtpassword");
    edtpassword->setEchoMode(QLineEdit::Password);
    edtconfirm = new QLineEdit(password);
    edtconfirm->setObjectName("edtconfirm");
    edtconfirm->setEchoMode(QLineEdit::Password);
    // The storage server may listen on any port: it is shown and can be changed.
    edtport = new QSpinBox;
    edtport->setObjectName("edtport");
    edtport->setRange(1, 65535);
    edtport->setValue(port >= 1 && port <= 65535 ? port : kDefaultDepotPort);

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel("User"), 0, 0);
    grid->addWidget(edtuser, 0, 1);
    grid->addWidget(new QLabel("Password"), 1, 0);
    grid->addWidget(edtpassword, 1, 1);
    grid->addWidget(new QLabel("Confirm"), 2, 0);
    grid->addWidget(edtconfirm, 2, 1);
    auto* lbport = new QLabel("Port");
    lbport->setBuddy(edtport);
    grid->addWidget(lbport, 3, 0);
    grid->addWidget(edtport, 3, 1, Qt::AlignLeft);

    btnOK = ui::Named(new QPushButton("OK"), "btnOK");
    btnCancel = ui::Named(new QPushButton("Cancel"), "btnCancel");

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addStretch();
    layout->addLayout(ui::OkCancelRow(btnOK, btnCancel));
    resize(300, 170);
    ui::SetDefaultButton(this, btnOK);
    ui::MakeFixedDialog(this);

    connect(btnOK, &QPushButton::clicked, this, &Tfserversetting::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString Tfserversetting::User() const { return edtuser->text(); }
QString Tfserversetting::Password() const { return edtpassword->text(); }
int Tfserversetting::Port() const { return edtport->value(); }

void Tfserversetting::btnOKClick() {
    if (edtpassword->text() != edtconfirm->text()) {
        ui::ShowMessage("The two passwords are not the same!", this);
        return;
    }
    accept();
}

bool EditServerSetting(QWidget* parent, std::string* user, std::string* password, int32_t* port) {
    Tfserversetting dialog(QString::fromStdString(*user), QString::fromStdString(*password), *port,
                           parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    *user = dialog.User().toStdString();
    *password = dialog.Password().toStdString();
    *port = dialog.Port();
    return true;
}

}  // namespace quendel::manager
