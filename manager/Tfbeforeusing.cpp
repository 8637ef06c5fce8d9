#include "manager/Tfbeforeusing.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "manager/Help.h"
#include "manager/Settings.h"
#include "manager/Tfsqlconn.h"
#include "ui/Widgets.h"

namespace quendel::manager {
namespace {

QPushButton* LinkButton(const char* name, const QString& caption) {
    auto* button = new QPushButton(caption);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet("QPushButton { text-align: left; text-decoration: underline; color: #0645ad; "
                          "border: none; padding: 2px; }");
    return button;
}

}  // namespace

Tfbeforeusing::Tfbeforeusing(QWidget* parent) : QDialog(parent) {
    setObjectName("fbeforeusing");
    setWindowTitle("Before Using Quendel");

    auto* heading = new QLabel("Before using this utility , there are three things you  have to  do : ");
    btnconnection = LinkButton("btnconnection",
                               "1 .Specify how Quendel connect to your Microsoft SQL Server.");
    btnprivilege = LinkButton("btnprivilege",
                              "2 . Confirm the backup account have the backup / restore privilege ");
    btnscheduler = LinkButton("btnscheduler",
                              "3 . Please confirm the \"Task Scheduler\" service is started.");
    ckbnoshow = new QCheckBox("Don't show this dialog again .");
    ckbnoshow->setObjectName("ckbnoshow");
    btnclose = new QPushButton("Close");
    btnclose->setObjectName("btnclose");

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(ckbnoshow);
    bottom->addStretch();
    bottom->addWidget(btnclose);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addSpacing(6);
    for (QPushButton* link : {btnconnection, btnprivilege, btnscheduler}) {
        auto* row = new QHBoxLayout;
        row->addSpacing(16);
        row->addWidget(link);
        row->addStretch();
        layout->addLayout(row);
    }
    layout->addStretch();
    layout->addLayout(bottom);
    resize(470, 220);
    ui::MakeFixedDialog(this);

    connect(btnconnection, &QPushButton::clicked, this, &Tfbeforeusing::btnconnectionClick);
    connect(btnprivilege, &QPushButton::clicked, this, &Tfbeforeusing::btnprivilegeClick);
    connect(btnscheduler, &QPushButton::clicked, this, &Tfbeforeusing::btnschedulerClick);
    connect(btnclose, &QPushButton::clicked, this, &QDialog::accept);
}

void Tfbeforeusing::btnconnectionClick() { ShowConnectionDialog(this); }
void Tfbeforeusing::btnprivilegeClick() { OpenHelpTopic("faqs_add_backup_privilege"); }
void Tfbeforeusing::btnschedulerClick() { OpenHelpTopic("faqs_task_scheduler"); }

void Tfbeforeusing::done(int result) {
    if (!WriteShowBeforeDialog(!ckbnoshow->isChecked())) ReportSettingsWriteFailure(this);
    QDialog::done(result);
}

void ShowBeforeUsing(bool always, QWidget* parent) {
    if (!always && !ReadShowBeforeDialog()) return;
    Tfbeforeusing dialog(parent);
    dialog.exec();
}

}  // namespace quendel::manager
