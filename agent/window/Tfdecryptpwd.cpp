#include "agent/window/Tfdecryptpwd.h"
#include "ui/Widgets.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quendel::agent {

Tfdecryptpwd::Tfdecryptpwd(QWidget* parent, const QString& jobName, const QString& setPath)
    : QDialog(parent) {
    setObjectName("fdecryptpwd");
    setWindowTitle("Password Needed");
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Please input your password to restore database.", this));
    // Which set of which job: a restore of several sets may ask more than once.
    lbset = ui::Named(new QLabel(this), "lbset");
    lbset->setTextFormat(Qt::PlainText);
    lbset->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lbset->setText("Job : " + jobName + "\nBackup set : " + QFileInfo(setPath).fileName() +
                   "\nIn : " + QFileInfo(setPath).path());
    layout->addWidget(lbset);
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

bool AskBackupSetPassword(QWidget* parent, const QString& jobName, const QString& setPath,
                          QString* password) {
    Tfdecryptpwd dialog(parent, jobName, setPath);
    if (dialog.exec() != QDialog::Accepted) return false;
    *password = dialog.edtpwd->text();
    return true;
}

}  // namespace quendel::agent
