#include "agent/window/Tfdecryptpwd.h"
#include "ui/Widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendel::agent {

Tfdecryptpwd::Tfdecryptpwd(QWidget* parent) : QDialog(parent) {
    setObjectName("fdecryptpwd");
    setWindowTitle("Password Needed");
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Please input your password to restore database.", this));
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel("Password", this));
    edtpwd = new QLineEdit(this);
    edtpwd->setObjectName("edtpwd");
    edtpwd->setEchoMode(QLineEdit::Password);
    row->addWidget(edtpwd);
    layout->addLayout(row);
    auto* ok = ui::Named(new QPushButton("OK", this), "btnok");
    auto* cancel = ui::Named(new QPushButton("Cancel", this), "btncancel");
    layout->addLayout(ui::OkCancelRow(ok, cancel));
    ui::SetDefaultButton(this, ok);
    ui::MakeFixedDialog(this);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool AskBackupSetPassword(QWidget* parent, QString* password) {
    Tfdecryptpwd dialog(parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    *password = dialog.edtpwd->text();
    return true;
}

}  // namespace quendel::agent
