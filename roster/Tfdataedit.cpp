/*
 * Dialog that collects a name, a password and its confirmation for one UserRecord owned by the
 * caller. The constructor lays out the fields and, in edit mode, prefills them from the record. OK
 * runs CheckUserInput on the three texts: it either shows the returned message and stays open, or
 * copies name and password into the record and accepts. Cancel rejects without touching the
 * record, so the caller may pass its live record.
 */
#include "roster/Tfdataedit.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/MessageBox.h"
#include "ui/Widgets.h"

namespace quendel::roster {

// Only a title hint is set on top of CustomizeWindowHint, so the title bar carries no default
// window buttons.
Tfdataedit::Tfdataedit(UserRecord* record, bool editMode, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), record_(record) {
    setObjectName("fdataedit");
    setWindowTitle("User Information");

    edtname = new QLineEdit(this);
    edtname->setObjectName("edtname");
    // Only the name is capped by the widget; passwords are not, so an over-long one reaches
    // CheckUserInput and is refused rather than cut.
    edtname->setMaxLength(kMaxNameLength);
    edtpassword = new QLineEdit(this);
    edtpassword->setObjectName("edtpassword");
    edtpassword->setEchoMode(QLineEdit::Password);
    edtconfirm = new QLineEdit(this);
    edtconfirm->setObjectName("edtconfirm");
    edtconfirm->setEchoMode(QLineEdit::Password);
    btnok = ui::Named(new QPushButton("OK", this), "btnok");
    btncancel = ui::Named(new QPushButton("Cancel", this), "btncancel");

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel("Name", this), 0, 0);
    grid->addWidget(edtname, 0, 1);
    grid->addWidget(new QLabel("Password", this), 1, 0);
    grid->addWidget(edtpassword, 1, 1);
    grid->addWidget(new QLabel("Confirm", this), 2, 0);
    grid->addWidget(edtconfirm, 2, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(ui::OkCancelRow(btnok, btncancel));
    // Return in a field then presses OK, which the long-password test relies on.
    ui::SetDefaultButton(this, btnok);
    // The width is at least 300 and the height comes from the layout; the dialog cannot be
    // resized.
    setFixedSize(sizeHint().expandedTo(QSize(300, 0)));

    if (editMode) {
        edtname->setText(QString::fromStdString(record->name));
        edtpassword->setText(QString::fromStdString(record->password));
        edtconfirm->setText(QString::fromStdString(record->password));
    }
    connect(btnok, &QPushButton::clicked, this, &Tfdataedit::btnokClick);
    connect(btncancel, &QPushButton::clicked, this, &Tfdataedit::btncancelClick);
}

void Tfdataedit::btnokClick() {
    std::string name = edtname->text().toStdString();
    std::string password = edtpassword->text().toStdString();
    // CheckUserInput sets field: 0 moves focus back to the name after the message, and any other
    // value moves it to the password.
    int field = 0;
    std::string message = CheckUserInput(name, password, edtconfirm->text().toStdString(), &field);
    if (!message.empty()) {
        // The checks answer in Chinese; the desktop's translation shows them.
        ui::ShowMessage(QCoreApplication::translate("Tfdataedit", message.c_str()), this);
        (field == 0 ? edtname : edtpassword)->setFocus();
        return;
    }
    // The record is written only after every check passes, so a refused or cancelled dialog leaves
    // it as it was.
    record_->name = name;
    record_->password = password;
    accept();
}

void Tfdataedit::btncancelClick() { reject(); }

}  // namespace quendel::roster
