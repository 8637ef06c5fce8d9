#include "manager/Tfoption.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "manager/Settings.h"
#include "ui/Widgets.h"

namespace quendel::manager {
namespace {

QSpinBox* DayBox(const char* name, int value) {
    auto* box = new QSpinBox;
    box->setObjectName(name);
    box->setRange(0, 3650);
    box->setValue(value);
    return box;
}

}  // namespace

Tfoption::Tfoption(QWidget* parent) : QDialog(parent) {
    setObjectName("foption");
    setWindowTitle("Options");
    RetentionOptions options = ReadRetentionOptions();

    auto* intro = new QLabel(
        "All job setting data are recorded to a inner database , and\n"
        "job's running status are recorded to log files . These data will  \n"
        "take some disk spaces , you  can specify whether keep them \n"
        "or not  here .");
    ckbcleanjob = new QCheckBox("Delete jobs older than ");
    ckbcleanjob->setObjectName("ckbcleanjob");
    ckbcleanjob->setChecked(options.cleanjob);
    udkeepjob = DayBox("udkeepjob", options.keepjob);
    ckbcleanlog = new QCheckBox("Delete log files older than");
    ckbcleanlog->setObjectName("ckbcleanlog");
    ckbcleanlog->setChecked(options.cleanlog);
    udkeeplog = DayBox("udkeeplog", options.keeplog);

    auto* grid = new QGridLayout;
    grid->addWidget(ckbcleanjob, 0, 0);
    grid->addWidget(udkeepjob, 0, 1);
    grid->addWidget(new QLabel("day(s) automatically."), 0, 2);
    grid->addWidget(ckbcleanlog, 1, 0);
    grid->addWidget(udkeeplog, 1, 1);
    grid->addWidget(new QLabel("day(s) automatically ."), 1, 2);
    grid->setColumnStretch(3, 1);

    btnOK = ui::Named(new QPushButton("OK"), "btnOK");
    btnCancel = ui::Named(new QPushButton("Cancel"), "btnCancel");

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addSpacing(8);
    layout->addLayout(grid);
    layout->addStretch();
    layout->addLayout(ui::OkCancelRow(btnOK, btnCancel));
    resize(440, 230);
    ui::SetDefaultButton(this, btnOK);
    ui::MakeFixedDialog(this);

    connect(btnOK, &QPushButton::clicked, this, &Tfoption::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void Tfoption::btnOKClick() {
    RetentionOptions options;
    options.cleanjob = ckbcleanjob->isChecked();
    options.keepjob = udkeepjob->value();
    options.cleanlog = ckbcleanlog->isChecked();
    options.keeplog = udkeeplog->value();
    if (!WriteRetentionOptions(options)) {
        ReportSettingsWriteFailure(this);
        return;
    }
    accept();
}

void ShowOptionsDialog(QWidget* parent) {
    Tfoption dialog(parent);
    dialog.exec();
}

}  // namespace quendel::manager
