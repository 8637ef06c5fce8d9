#include "manager/Tfchangedbfile.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/MessageBox.h"
#include "ui/Widgets.h"

namespace quendel::manager {

Tfchangedbfile::Tfchangedbfile(const QString& source, const QString& destination, QWidget* parent)
    : QDialog(parent) {
    setObjectName("fchangedbfile");
    setWindowTitle("Change Data File Location");
    edtsource = new QLineEdit(source);
    edtsource->setObjectName("edtsource");
    edtsource->setReadOnly(true);
    edtdest = new QLineEdit(destination);
    edtdest->setObjectName("edtdest");

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel("Source Data File "), 0, 0);
    grid->addWidget(edtsource, 0, 1);
    grid->addWidget(new QLabel("Destination Data File "), 1, 0);
    grid->addWidget(edtdest, 1, 1);
    btnbrowse = new QPushButton("Browse...");
    btnbrowse->setObjectName("btnbrowse");
    btnbrowse->setToolTip("Choose the directory of the destination file");
    grid->addWidget(btnbrowse, 1, 2);

    auto* advice = new QLabel(
        "The name rules for database file recommended by Microsoft are\n"
        "[ Directory ]+[ Logical Name ] + \".mdb\"  for data file  and  \n"
        "[ Directory ]+[ Logical Name ] + \"_log.ldf\"  for log file");

    btnOK = ui::Named(new QPushButton("OK"), "btnOK");
    btnCancel = ui::Named(new QPushButton("Cancel"), "btnCancel");

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addSpacing(6);
    layout->addWidget(advice);
    layout->addStretch();
    layout->addLayout(ui::OkCancelRow(btnOK, btnCancel));
    resize(560, 190);
    ui::SetDefaultButton(this, btnOK);
    ui::MakeFixedDialog(this);

    // Browse: another directory for the same file name.
    connect(btnbrowse, &QPushButton::clicked, this, [this] {
        const QFileInfo current(edtdest->text().trimmed());
        const QString dir = ui::PickFolder("Destination Data File ", current.path(), this);
        if (dir.isEmpty()) return;
        edtdest->setText(QDir(dir).filePath(current.fileName()));
    });
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString Tfchangedbfile::Destination() const { return edtdest->text(); }

bool ChangeDbFileLocation(QWidget* parent, const QString& source, QString* destination) {
    Tfchangedbfile dialog(source, *destination, parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    *destination = dialog.Destination();
    return true;
}

}  // namespace quendel::manager
