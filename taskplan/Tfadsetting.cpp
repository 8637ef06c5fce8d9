/*
 * Dialog for the repetition of a task. SetValues loads the switch, duration and interval, and the
 * user edits them. btnokClick checks them before accepting. After exec returns Accepted, the
 * caller reads them back through Repeat, Duration and Interval.
 */
#include "taskplan/Tfadsetting.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "ui/MessageBox.h"
#include "ui/Widgets.h"

namespace quendel {
namespace {

// The dialog's texts are written in Chinese; the desktop's translation shows them.
QString Tr(const char* text) {
    return QCoreApplication::translate("Tfadsetting", text);
}

}  // namespace

Tfadsetting::Tfadsetting(QWidget* parent) : QDialog(parent) {
    setObjectName("fadsetting");
    setWindowTitle(Tr("任务高级设置"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    ckbrepeat_ = new QCheckBox(Tr("任务重复"), this);
    ckbrepeat_->setObjectName("ckbrepeat");
    layout->addWidget(ckbrepeat_);

    auto* durationRow = new QHBoxLayout;
    durationRow->addWidget(new QLabel(Tr("在任务启动后的"), this));
    edtduration_ = new QSpinBox(this);
    edtduration_->setObjectName("edtduration");
    // Duration spans 0 to 1440 minutes, one day; the interval spans 0 to 100.
    edtduration_->setRange(0, 1440);
    durationRow->addWidget(edtduration_);
    durationRow->addWidget(new QLabel(Tr("分钟内，"), this));
    durationRow->addStretch();
    layout->addLayout(durationRow);

    auto* intervalRow = new QHBoxLayout;
    intervalRow->addWidget(new QLabel(Tr("每隔"), this));
    edtinterval_ = new QSpinBox(this);
    edtinterval_->setObjectName("edtinterval");
    edtinterval_->setRange(0, 100);
    intervalRow->addWidget(edtinterval_);
    intervalRow->addWidget(new QLabel(Tr("分钟执行一次。"), this));
    intervalRow->addStretch();
    layout->addLayout(intervalRow);

    btnok_ = ui::Named(new QPushButton("OK", this), "btnok");
    btncancel_ = ui::Named(new QPushButton("Cancel", this), "btncancel");
    layout->addLayout(ui::OkCancelRow(btnok_, btncancel_));
    ui::SetDefaultButton(this, btnok_);
    connect(btnok_, &QPushButton::clicked, this, &Tfadsetting::btnokClick);
    connect(btncancel_, &QPushButton::clicked, this, &Tfadsetting::btncancelClick);
}

void Tfadsetting::SetValues(bool repeat, int duration, int interval) {
    ckbrepeat_->setChecked(repeat);
    edtduration_->setValue(duration);
    edtinterval_->setValue(interval);
}

bool Tfadsetting::Repeat() const {
    return ckbrepeat_->isChecked();
}
int Tfadsetting::Duration() const {
    return edtduration_->value();
}
int Tfadsetting::Interval() const {
    return edtinterval_->value();
}

void Tfadsetting::btnokClick() {
    // A zero interval is refused only while repetition is switched on.
    if (ckbrepeat_->isChecked() && edtinterval_->value() == 0) {
        ui::MessageBox("The interval must be at least 1 minute!", windowTitle(), ui::Buttons::Ok,
                       ui::Icon::Warning, this);
        ui::FocusField(edtinterval_);
        return;
    }
    // This check runs even with repetition off. For example, duration 0 with interval 5 is refused
    // until the interval drops to 0 or the duration reaches 5.
    if (edtduration_->value() < edtinterval_->value()) {
        ui::MessageBox(Tr("时间长度必须大于或等于时间间隔!"), windowTitle(),
                       ui::Buttons::Ok, ui::Icon::Warning, this);
        // The dialog stays open; unlike the check above, no field is given the focus.
        return;
    }
    accept();
}

void Tfadsetting::btncancelClick() {
    reject();
}

}  // namespace quendel
