#include "manager/schedule/SchedulePage.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <memory>

#include "jobplan/ScheduleList.h"
#include "standins/tasksched/TaskPropertyDialog.h"
#include "ui/MessageBox.h"
#include "ui/Widgets.h"

namespace quendel::manager {

namespace {

enum Column { kName, kType, kJob, kInformation, kNextRun, kLastRun, kStatus, kCreator };

QString Q(const std::string& text) { return QString::fromStdString(text); }

QPushButton* Button(const char* name, const QString& caption) {
    auto* button = new QPushButton(caption);
    button->setObjectName(name);
    return button;
}

}  // namespace

SchedulePage::SchedulePage(QWidget* parent) : QWidget(parent) {
    setObjectName("schedulepage");
    auto* bar = new QHBoxLayout;
    auto* btnviewedit = Button("btnviewedit", "&View/Edit");
    auto* btndeletetask = Button("btndeletetask", "&Delete");
    auto* btnrefreshtask = Button("btnrefreshtask", "&Refresh");
    auto* btnjobinfo = Button("btnjobinfo", "&Job Info");
    for (QPushButton* b : {btnviewedit, btndeletetask, btnrefreshtask}) bar->addWidget(b);
    bar->addStretch();
    bar->addWidget(btnjobinfo);

    lvsche = new QTreeWidget;
    lvsche->setObjectName("lvsche");
    lvsche->setRootIsDecorated(false);
    lvsche->setAllColumnsShowFocus(true);
    lvsche->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvsche->setSelectionMode(QAbstractItemView::SingleSelection);
    lvsche->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Grid lines; a selected row keeps the selection colours with or without the focus.
    lvsche->setStyleSheet("QTreeView::item { border-right: 1px solid palette(midlight); "
                          "border-bottom: 1px solid palette(midlight); }"
                          "QTreeView::item:selected { background: palette(highlight); "
                          "color: palette(highlighted-text); }");
    const std::pair<const char*, int> columns[] = {
        {"Task Name", 150}, {"Type", 60},          {"Job", 150},    {"Information", 200},
        {"Next Run Time", 100}, {"Last Run Time", 100}, {"Status", 130}, {"Creator", 100}};
    QStringList captions;
    for (const auto& c : columns) captions << c.first;
    lvsche->setHeaderLabels(captions);
    for (int i = 0; i < int(std::size(columns)); ++i) lvsche->setColumnWidth(i, columns[i].second);
    ui::GrowColumnsToFit(lvsche);

    lbrunner = new QLabel;
    lbrunner->setObjectName("lbrunner");
    lbrunner->setWordWrap(true);
    lbrunner->setTextInteractionFlags(Qt::TextSelectableByMouse);

    pmsche = new QMenu(this);
    pmsche->setObjectName("pmsche");
    QAction* pmjobinfo = pmsche->addAction("View Job Information");
    pmjobinfo->setObjectName("pmjobinfo");
    QAction* pmviewedit = pmsche->addAction("View/Edit Scheduled Task");
    pmviewedit->setObjectName("pmviewedit");
    lvsche->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lvsche, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pmsche->popup(lvsche->viewport()->mapToGlobal(at)); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addLayout(bar);
    layout->addWidget(lbrunner);
    layout->addWidget(lvsche, 1);

    connect(btnviewedit, &QPushButton::clicked, this, &SchedulePage::btnvieweditClick);
    connect(lvsche, &QTreeWidget::itemDoubleClicked, this, &SchedulePage::btnvieweditClick);
    connect(btndeletetask, &QPushButton::clicked, this, &SchedulePage::btndeletetaskClick);
    connect(btnrefreshtask, &QPushButton::clicked, this, &SchedulePage::ListTasks);
    connect(btnjobinfo, &QPushButton::clicked, this, &SchedulePage::btnjobinfoClick);
    connect(pmjobinfo, &QAction::triggered, this, &SchedulePage::btnjobinfoClick);
}

void SchedulePage::ListTasks() {
    lvsche->clear();
    const TaskListing listing = ListAgentTasks(TaskScheduler(), AgentPath());
    for (const TaskRow& row : listing.rows) {
        auto* item = new QTreeWidgetItem(lvsche);
        const std::string cells[] = {row.name,    row.type,    row.job,    row.information,
                                     row.nextRun, row.lastRun, row.status, row.creator};
        for (int i = 0; i < int(std::size(cells)); ++i) item->setText(i, Q(cells[i]));
        if (row.problem) {
            item->setForeground(kStatus, QColor(0xc0, 0x1c, 0x28));
            item->setIcon(kStatus, style()->standardIcon(QStyle::SP_MessageBoxWarning));
            item->setToolTip(kStatus, Q(row.status));
        }
    }
    ui::GrowColumnsToFit(lvsche);
    ShowRunnerStatus();
    if (!listing.error.empty()) ui::ShowMessage(Q(listing.error), this);
    if (listing.enumerated) tasksListed_ = true;
}

void SchedulePage::ShowRunnerStatus() {
    const RunnerStatus status = TaskRunnerStatus(TasksDir(), SchedulerNow(), TaskrunPath());
    lbrunner->setText(Q(status.text));
    lbrunner->setStyleSheet(status.running ? QString()
                                           : QString("QLabel { color: #c01c28; font-weight: bold; }"));
}

QStringList SchedulePage::DeleteTasks(const QStringList& names) {
    QStringList failed;
    TaskScheduler scheduler;
    for (const QString& name : names) {
        if (Failed(scheduler.Delete(name.toStdString()))) failed << name;
    }
    ListTasks();
    return failed;
}

void SchedulePage::PageActivated() {
    if (!tasksListed_) ListTasks();
}

QTreeWidgetItem* SchedulePage::Selected() const {
    const QList<QTreeWidgetItem*> selected = lvsche->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

void SchedulePage::btnvieweditClick() {
    QTreeWidgetItem* item = Selected();
    if (!item) {
        ui::ShowMessage("Please select a scheduled task", this);
        return;
    }
    TaskScheduler scheduler;
    std::unique_ptr<Task> task;
    if (Failed(scheduler.Activate(item->text(kName).toStdString(), &task))) {
        ui::ShowMessage("Call Activate Error ,  the 'Task Scheduler' service may not started !", this);
        return;
    }
    if (Failed(EditWorkItem(task.get(), nullptr))) {
        ui::ShowMessage(
            "Failed calling ITask::EditWorkItem ,  the 'Task Scheduler' service may not started !",
            this);
        return;
    }
    ListTasks();
}

void SchedulePage::btndeletetaskClick() {
    QTreeWidgetItem* item = Selected();
    if (!item) {
        ui::ShowMessage("Please select a scheduled task", this);
        return;
    }
    const QString name = item->text(kName);
    if (ui::MessageBox("Do you really want to delete the scheduled task : " + name + " ?", QString(),
                       ui::Buttons::YesNo, ui::Icon::Information, this) != ui::IdYes) {
        return;
    }
    if (Failed(TaskScheduler().Delete(name.toStdString()))) {
        ui::ShowMessage("Failed to delete task!", this);
        return;
    }
    delete item;
}

void SchedulePage::btnjobinfoClick() {
    QTreeWidgetItem* item = Selected();
    if (!item) {
        ui::ShowMessage("Please select a scheduled task", this);
        return;
    }
    const int32_t jobtype = TaskJobType(item->text(kType).toStdString());
    if (!openJob_ || jobtype < 0 || !openJob_(jobtype, item->text(kJob))) {
        ui::ShowMessage("The job has been deleted!", this);
    }
}

}  // namespace quendel::manager
