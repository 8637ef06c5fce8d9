#include "manager/Tfmain.h"

#include <QApplication>
#include <algorithm>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <unistd.h>

#include "core/FileUtil.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"
#include "core/System.h"
#include "core/Wait.h"
#include "manager/AgentLauncher.h"
#include "manager/Help.h"
#include "manager/JobEditors.h"
#include "manager/JobRows.h"
#include "manager/ListColumns.h"
#include "manager/LogFiles.h"
#include "manager/Settings.h"
#include "manager/Tfbeforeusing.h"
#include "manager/Tfoption.h"
#include "manager/Tfsplash.h"
#include "manager/Tfsqlconn.h"
#include "manager/import/Tfimport.h"
#include "manager/schedule/ScheduleJob.h"
#include "manager/schedule/ScheduleList.h"
#include "manager/schedule/SchedulePage.h"
#include "ui/MessageBox.h"

namespace quendel::manager {

class JobItem : public QTreeWidgetItem {
public:
    explicit JobItem(std::unique_ptr<SQLJOB_PARAM> job) : job_(std::move(job)) {}
    SQLJOB_PARAM& Job() { return *job_; }

private:
    std::unique_ptr<SQLJOB_PARAM> job_;
};

namespace {

// Image numbers of the log tree nodes.
constexpr int kImageRoot = 0;
constexpr int kImageJob = 1;
constexpr int kImageJobOpen = 2;
constexpr int kImageLog = 3;
constexpr int kImageBackupGroup = 33;
constexpr int kImageRestoreGroup = 34;
constexpr int kImageRole = Qt::UserRole + 1;
constexpr int kLogIdRole = Qt::UserRole;

// The home and on-line help pages are shipped with the programs.
const char* const kHomeTopic = "index";
const char* const kOnlineHelpTopic = "faq";

QString Q(const std::string& text) { return QString::fromStdString(text); }

template <typename T>
T* Named(T* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

QPushButton* BarButton(const char* name, const QString& caption) {
    auto* button = Named(new QPushButton(caption), name);
    button->setFlat(true);
    button->setMinimumWidth(64);
    return button;
}

// The last run column is wide enough for a date in the system's format.
int LastRunWidth(const QWidget* list) {
    int text = list->fontMetrics().horizontalAdvance(DisplayDateTime(EncodeDateTime({2026, 12, 28, 23, 59, 59, 0})));
    return std::max(120, text + 16);
}

QTreeWidget* JobList(const char* name, const QList<QPair<QString, int>>& columns) {
    auto* list = Named(new QTreeWidget, name);
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setAllColumnsShowFocus(true);
    list->setUniformRowHeights(true);
    // Grid lines between the cells, as in a report-style list.
    list->setStyleSheet("QTreeView::item { border-right: 1px solid #d0d0d0; "
                        "border-bottom: 1px solid #d0d0d0; }");
    QStringList captions;
    for (const auto& column : columns) captions << column.first;
    list->setHeaderLabels(captions);
    list->header()->setStretchLastSection(false);
    for (int i = 0; i < columns.size(); ++i) {
        list->setColumnWidth(i, columns[i].first == "Last Run Time" ? LastRunWidth(list) : columns[i].second);
    }
    return list;
}

QIcon ImageIcon(int image) {
    QStyle* style = QApplication::style();
    switch (image) {
        case kImageRoot: return style->standardIcon(QStyle::SP_DriveHDIcon);
        case kImageBackupGroup:
        case kImageRestoreGroup: return style->standardIcon(QStyle::SP_DirIcon);
        case kImageJob: return style->standardIcon(QStyle::SP_DirClosedIcon);
        case kImageJobOpen: return style->standardIcon(QStyle::SP_DirOpenIcon);
        default: return style->standardIcon(QStyle::SP_FileIcon);
    }
}

void SetImage(QTreeWidgetItem* node, int image) {
    node->setData(0, kImageRole, image);
    node->setIcon(0, ImageIcon(image));
}

int ImageOf(const QTreeWidgetItem* node) { return node->data(0, kImageRole).toInt(); }

QTreeWidgetItem* AddNode(QTreeWidgetItem* parent, const QString& text, int image) {
    auto* node = new QTreeWidgetItem(parent, {text});
    SetImage(node, image);
    return node;
}

void ShowError(QWidget* parent, const QString& text) {
    ui::MessageBox(text, QString(), ui::Buttons::Ok, ui::Icon::Error, parent);
}

bool AskYesNo(QWidget* parent, const QString& text) {
    return ui::MessageBox(text, QString(), ui::Buttons::YesNo, ui::Icon::Information, parent) == ui::IdYes;
}

}  // namespace

Tfmain::Tfmain(Tdm& dm, bool splash, QWidget* parent) : QMainWindow(parent), dm_(dm) {
    setObjectName("fmain");
    QApplication::setApplicationName("Quendel");
    setWindowTitle("Quendel 5.01");
    resize(621, 463);

    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(4, 4, 4, 4);
    pcmain = Named(new QTabWidget, "pcmain");
    auto* backupPage = Named(new QWidget, "tsbackup");
    auto* restorePage = Named(new QWidget, "tsrestore");
    auto* schedulePage = Named(new QWidget, "tsschedule");
    auto* logPage = Named(new QWidget, "tslog");
    BuildBackupTab(backupPage);
    BuildRestoreTab(restorePage);
    BuildLogTab(logPage);
    pcmain->addTab(backupPage, "Backup");
    pcmain->addTab(restorePage, "Restore");
    pcmain->addTab(schedulePage, "Scheduled Task");
    pcmain->addTab(logPage, "Log");
    layout->addWidget(pcmain, 1);

    auto* bottom = Named(new QWidget, "pnlbottom");
    auto* bottomLayout = new QHBoxLayout(bottom);
    bottomLayout->setContentsMargins(0, 2, 0, 0);
    btnexit = Named(new QPushButton("Exit"), "btnexit");
    bottomLayout->addStretch();
    bottomLayout->addWidget(btnexit);
    layout->addWidget(bottom);
    setCentralWidget(central);
    connect(btnexit, &QPushButton::clicked, this, &Tfmain::btnexitClick);

    // Three status panels the window leaves empty.
    for (int width : {150, 150, 50}) {
        auto* panel = new QLabel(" ");
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
        panel->setFixedWidth(width);
        statusBar()->addWidget(panel);
    }
    BuildMenus();

    configuretimer = Named(new QTimer(this), "configuretimer");
    configuretimer->setInterval(int(ScaledMs(2000)));
    connect(configuretimer, &QTimer::timeout, this, &Tfmain::configuretimerTimer);

    if (QScreen* screen = QApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }

    if (splash) ShowSplash(this);
    if (!MakeDataDirectories()) {
        ShowError(this, Q("Failed to create the directories Log and Job in " + DataDir()));
    }
    FillBackupList();
    FillRestoreList();
    FillLogTree();
    BuildSchedulePage(schedulePage);
}

void Tfmain::BuildSchedulePage(QWidget* page) {
    auto* schedule = new SchedulePage;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(schedule);
    // "Job Info": select the job's row and open its editor.
    schedule->SetJobOpener([this](bool backup, const QString& jobText) {
        QTreeWidget* list = backup ? lvjob : lvrestore;
        std::vector<std::string> names;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            names.push_back(static_cast<JobItem*>(list->topLevelItem(i))->Job().jobname);
        }
        const int index = FindJobIndex(names, jobText.toStdString());
        if (index < 0) return false;
        list->clearSelection();
        list->setCurrentItem(list->topLevelItem(index));
        list->topLevelItem(index)->setSelected(true);
        if (backup) {
            btneditjobClick();
        } else {
            btnrestorejobeditClick();
        }
        return true;
    });
    connect(pcmain, &QTabWidget::currentChanged, schedule, [this, page, schedule](int index) {
        if (pcmain->widget(index) == page) schedule->PageActivated();
    });
    const std::pair<const char*, bool> buttons[] = {{"btnschedule", true}, {"btnschedulerestore", false}};
    for (const auto& [name, backup] : buttons) {
        auto* button = findChild<QPushButton*>(name);
        if (!button) continue;
        button->setEnabled(true);
        const bool isBackup = backup;
        connect(button, &QPushButton::clicked, this, [this, schedule, isBackup] {
            SQLJOB_PARAM* job = isBackup ? SelectedBackupJob() : SelectedRestoreJob();
            if (ScheduleJob(this, job, isBackup)) schedule->ListTasks();
        });
    }
}

Tfmain::~Tfmain() = default;

void Tfmain::BuildBackupTab(QWidget* page) {
    auto* bar = new QHBoxLayout;
    auto* btnsqlbackup = BarButton("btnsqlbackup", "New");
    auto* btneditjob = BarButton("btneditjob", "Edit");
    auto* btndeletejob = BarButton("btndeletejob", "Delete");
    auto* btnrefresh = BarButton("btnrefresh", "Refresh");
    auto* btnrunnow = BarButton("btnrunnow", "Run Now");
    auto* btnschedule = BarButton("btnschedule", "Schedule");
    btnschedule->setEnabled(false);
    for (QPushButton* b : {btnsqlbackup, btneditjob, btndeletejob, btnrefresh}) bar->addWidget(b);
    bar->addStretch();
    bar->addWidget(btnrunnow);
    bar->addWidget(btnschedule);

    lvjob = JobList("lvjob", {{"Job Name", 200},
                              {"Database", 120},
                              {"Level", 100},
                              {"Server", 100},
                              {"Destination Directory", 250},
                              {"Last Run Time", 120},
                              {"Job Status", 100},
                              {"Message", 150}});
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addLayout(bar);
    layout->addWidget(lvjob, 1);

    connect(btnsqlbackup, &QPushButton::clicked, this, &Tfmain::btnsqlbackupClick);
    connect(btneditjob, &QPushButton::clicked, this, &Tfmain::btneditjobClick);
    connect(btndeletejob, &QPushButton::clicked, this, &Tfmain::btndeletejobClick);
    connect(btnrefresh, &QPushButton::clicked, this, &Tfmain::btnrefreshClick);
    connect(btnrunnow, &QPushButton::clicked, this, &Tfmain::btnrunnowClick);
    connect(lvjob, &QTreeWidget::itemDoubleClicked, this, &Tfmain::btneditjobClick);
}

void Tfmain::BuildRestoreTab(QWidget* page) {
    auto* bar = new QHBoxLayout;
    auto* SpeedButton5 = BarButton("SpeedButton5", "New");
    auto* btnrestorejobedit = BarButton("btnrestorejobedit", "Edit");
    auto* btndeleterestorejob = BarButton("btndeleterestorejob", "Delete");
    auto* btnrefreshrestorejob = BarButton("btnrefreshrestorejob", "Refresh");
    auto* SpeedButton6 = BarButton("SpeedButton6", "Run Now");
    auto* btnschedulerestore = BarButton("btnschedulerestore", "Schedule");
    btnschedulerestore->setEnabled(false);
    for (QPushButton* b : {SpeedButton5, btnrestorejobedit, btndeleterestorejob, btnrefreshrestorejob}) {
        bar->addWidget(b);
    }
    bar->addStretch();
    bar->addWidget(SpeedButton6);
    bar->addWidget(btnschedulerestore);

    lvrestore = JobList("lvrestore", {{"Job Name", 150},
                                      {"Database", 120},
                                      {"Server", 100},
                                      {"Last Run Time", 120},
                                      {"Job Status", 100},
                                      {"Message", 150}});
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addLayout(bar);
    layout->addWidget(lvrestore, 1);

    connect(SpeedButton5, &QPushButton::clicked, this, &Tfmain::SpeedButton5Click);
    connect(btnrestorejobedit, &QPushButton::clicked, this, &Tfmain::btnrestorejobeditClick);
    connect(btndeleterestorejob, &QPushButton::clicked, this, &Tfmain::btndeleterestorejobClick);
    connect(btnrefreshrestorejob, &QPushButton::clicked, this, &Tfmain::btnrefreshrestorejobClick);
    connect(SpeedButton6, &QPushButton::clicked, this, &Tfmain::SpeedButton6Click);
    connect(lvrestore, &QTreeWidget::itemDoubleClicked, this, &Tfmain::btnrestorejobeditClick);
}

void Tfmain::BuildLogTab(QWidget* page) {
    auto* bar = new QHBoxLayout;
    auto* btnrefreshlog = BarButton("btnrefreshlog", "Refresh");
    auto* btndeletelog = BarButton("btndeletelog", "Delete");
    auto* SpeedButton3 = BarButton("SpeedButton3", "Delete All");
    bar->addWidget(btnrefreshlog);
    bar->addStretch();
    bar->addWidget(btndeletelog);
    bar->addWidget(SpeedButton3);

    tvlog = Named(new QTreeWidget, "tvlog");
    tvlog->setHeaderHidden(true);
    tvlog->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvlog->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* refreshItem = new QAction("Refresh", tvlog);
    refreshItem->setObjectName("pmrefresh");
    tvlog->addAction(refreshItem);
    mmlog = Named(new QPlainTextEdit, "mmlog");
    mmlog->setReadOnly(true);
    mmlog->setLineWrapMode(QPlainTextEdit::NoWrap);
    mmlog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* splitter = Named(new QSplitter(Qt::Horizontal), "Splitter1");
    splitter->addWidget(tvlog);
    splitter->addWidget(mmlog);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({257, 340});

    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addLayout(bar);
    layout->addWidget(splitter, 1);

    connect(btnrefreshlog, &QPushButton::clicked, this, &Tfmain::btnrefreshlogClick);
    connect(refreshItem, &QAction::triggered, this, &Tfmain::btnrefreshlogClick);
    connect(btndeletelog, &QPushButton::clicked, this, &Tfmain::btndeletelogClick);
    connect(SpeedButton3, &QPushButton::clicked, this, &Tfmain::SpeedButton3Click);
    connect(tvlog, &QTreeWidget::itemClicked, this, &Tfmain::tvlogClick);
    connect(tvlog, &QTreeWidget::itemActivated, this, &Tfmain::tvlogClick);
    connect(tvlog, &QTreeWidget::itemExpanded, this, [](QTreeWidgetItem* node) {
        if (ImageOf(node) == kImageJob) SetImage(node, kImageJobOpen);
    });
    connect(tvlog, &QTreeWidget::itemCollapsed, this, [](QTreeWidgetItem* node) {
        if (ImageOf(node) == kImageJobOpen) SetImage(node, kImageJob);
    });
}

void Tfmain::BuildMenus() {
    auto addItem = [this](QMenu* menu, const char* name, const QString& caption, void (Tfmain::*slot)()) {
        QAction* action = menu->addAction(caption);
        action->setObjectName(name);
        connect(action, &QAction::triggered, this, slot);
        return action;
    };
    QMenu* file = menuBar()->addMenu("File");
    addItem(file, "mnuexit", "Exit", &Tfmain::btnexitClick);

    QMenu* action = menuBar()->addMenu("Action");
    addItem(action, "mnuconnection", "MS SQL Server Connection", &Tfmain::mnuconnectionClick);
    addItem(action, "mnuoptions", "Options", &Tfmain::mnuoptionsClick);
    action->addSeparator();
    QAction* import = action->addAction("Import Job Record From Backup Set");
    import->setObjectName("mnuimport");
    connect(import, &QAction::triggered, this, [this] { ShowImportDialog(dm_, this); });

    QMenu* help = menuBar()->addMenu("Help");
    addItem(help, "mnucontent", "Content", &Tfmain::mnucontentClick);
    addItem(help, "mnubeforeusing", "Before Using Quendel", &Tfmain::mnubeforeusingClick);
    help->addSeparator();
    addItem(help, "mnuhome", "Home", &Tfmain::mnuhomeClick);
    addItem(help, "mnuonlinehelp", "Online Help", &Tfmain::mnuonlinehelpClick);
    help->addSeparator();
    addItem(help, "mnuabout", "About ...", &Tfmain::mnuaboutClick);
}

// ---- lists ------------------------------------------------------------------------------------

void Tfmain::ShowJobRow(JobItem* item) {
    const SQLJOB_PARAM& job = item->Job();
    QStringList texts = job.jobtype == kBackupJob ? BackupRowTexts(job) : RestoreRowTexts(job);
    for (int i = 0; i < texts.size(); ++i) item->setText(i, texts[i]);
}

void Tfmain::FillBackupList() {
    std::vector<std::unique_ptr<SQLJOB_PARAM>> jobs;
    LoadJobs(dm_, kBackupJob, &jobs);
    for (auto& job : jobs) {
        auto* item = new JobItem(std::move(job));
        lvjob->addTopLevelItem(item);
        ShowJobRow(item);
    }
    GrowColumnsToFit(lvjob);
}

void Tfmain::FillRestoreList() {
    std::vector<std::unique_ptr<SQLJOB_PARAM>> jobs;
    LoadJobs(dm_, kRestoreJob, &jobs);
    for (auto& job : jobs) {
        auto* item = new JobItem(std::move(job));
        lvrestore->addTopLevelItem(item);
        ShowJobRow(item);
    }
    GrowColumnsToFit(lvrestore);
}

JobItem* Tfmain::SelectedItem(QTreeWidget* list) const {
    QList<QTreeWidgetItem*> selected = list->selectedItems();
    return selected.isEmpty() ? nullptr : static_cast<JobItem*>(selected.first());
}

SQLJOB_PARAM* Tfmain::SelectedBackupJob() const {
    JobItem* item = SelectedItem(lvjob);
    return item ? &item->Job() : nullptr;
}

SQLJOB_PARAM* Tfmain::SelectedRestoreJob() const {
    JobItem* item = SelectedItem(lvrestore);
    return item ? &item->Job() : nullptr;
}

void Tfmain::btnrefreshClick() {
    lvjob->clear();
    FillBackupList();
}

void Tfmain::btnrefreshrestorejobClick() {
    lvrestore->clear();
    FillRestoreList();
}

void Tfmain::DeleteSelectedJob(QTreeWidget* list) {
    JobItem* item = SelectedItem(list);
    if (!item) return;
    if (!AskYesNo(this, "Do you really want to delete the job : " + Q(item->Job().jobname) + " ?")) {
        return;
    }
    DeleteJob(dm_, item->Job().id);
    delete item;
}

void Tfmain::btndeletejobClick() { DeleteSelectedJob(lvjob); }
void Tfmain::btndeleterestorejobClick() { DeleteSelectedJob(lvrestore); }

void Tfmain::RunSelectedJob(QTreeWidget* list, const QString& kind) {
    JobItem* item = SelectedItem(list);
    if (!item) {
        ui::ShowMessage("Please select a job to run!", this);
        return;
    }
    if (!AskYesNo(this, "Do you really want to run this job now?")) return;
    if (!StartAgent(kind, Q(item->Job().jobname))) {
        ShowError(this, "Failed to start " + AgentProgram() + "!");
    }
}

void Tfmain::btnrunnowClick() { RunSelectedJob(lvjob, "backup"); }
void Tfmain::SpeedButton6Click() { RunSelectedJob(lvrestore, "restore"); }

// ---- new and edited jobs ----------------------------------------------------------------------

namespace {

QStringList RowNames(QTreeWidget* list) {
    QStringList names;
    for (int i = 0; i < list->topLevelItemCount(); ++i) names << list->topLevelItem(i)->text(0);
    return names;
}

}  // namespace

void Tfmain::btnsqlbackupClick() {
    auto job = std::make_unique<SQLJOB_PARAM>();
    InitBackupJob(*job);
    int position = -1;
    for (;;) {
        if (!EditBackupJob(this, dm_, *job)) return;
        int match = FindJobName(RowNames(lvjob), Q(job->jobname));
        if (match < 0) break;
        int answer = ui::MessageBox("A job named " + Q(job->jobname) +
                                        " has existed , Do you want to replace it?",
                                    QString(), ui::Buttons::YesNoCancel, ui::Icon::Information, this);
        if (answer == ui::IdNo) continue;
        if (answer != ui::IdYes) return;
        delete lvjob->takeTopLevelItem(match);
        position = match;
        break;
    }
    SQLJOB_PARAM* record = job.get();
    auto* item = new JobItem(std::move(job));
    if (position < 0) {
        lvjob->addTopLevelItem(item);
    } else {
        lvjob->insertTopLevelItem(position, item);
    }
    ShowJobRow(item);
    int32_t id = 0;
    if (!SaveBackupJob(dm_, *record, &id, false)) ui::ShowMessage("Failed to save job data!", this);
}

void Tfmain::SpeedButton5Click() {
    auto job = std::make_unique<SQLJOB_PARAM>();
    InitRestoreJob(*job);
    std::vector<FILESET_STEP> steps;
    int position = -1;
    for (;;) {
        steps.clear();
        if (!EditRestoreJob(this, dm_, *job, &steps)) return;
        int match = FindJobName(RowNames(lvrestore), Q(job->jobname));
        if (match < 0) break;
        int answer = ui::MessageBox("A job named " + Q(job->jobname) +
                                        " has existed , Do you want to replace it?",
                                    QString(), ui::Buttons::YesNoCancel, ui::Icon::Information, this);
        if (answer == ui::IdNo) continue;
        if (answer != ui::IdYes) return;
        delete lvrestore->takeTopLevelItem(match);
        position = match;
        break;
    }
    int32_t id = 0;
    if (!SaveRestoreJob(dm_, *job, &id, false)) {
        // Nothing was stored: no row stands for the job.
        ui::ShowMessage("Failed to save job data!", this);
        return;
    }
    auto* item = new JobItem(std::move(job));
    if (position < 0) {
        lvrestore->addTopLevelItem(item);
    } else {
        lvrestore->insertTopLevelItem(position, item);
    }
    ShowJobRow(item);
    WriteFileSets(dm_, id, steps, false);
}

void Tfmain::btneditjobClick() {
    JobItem* item = SelectedItem(lvjob);
    if (!item) return;
    if (!EditBackupJob(this, dm_, item->Job())) return;
    ShowJobRow(item);
    int32_t id = item->Job().id;
    SaveBackupJob(dm_, item->Job(), &id, true);
}

void Tfmain::btnrestorejobeditClick() {
    JobItem* item = SelectedItem(lvrestore);
    if (!item) return;
    std::vector<FILESET_STEP> steps;
    if (!EditRestoreJob(this, dm_, item->Job(), &steps)) return;
    int32_t id = item->Job().id;
    if (!SaveRestoreJob(dm_, item->Job(), &id, true)) {
        ui::ShowMessage("Failed to save job data!", this);
        return;
    }
    WriteFileSets(dm_, id, steps, true);
    ShowJobRow(item);
}

// ---- log tree ---------------------------------------------------------------------------------

void Tfmain::ClearLogTree() { tvlog->clear(); }

void Tfmain::FillLogTree() {
    ClearLogTree();
    auto* root = new QTreeWidgetItem(tvlog, {"All Logs"});
    SetImage(root, kImageRoot);
    QTreeWidgetItem* backup = AddNode(root, "Backup", kImageBackupGroup);
    QTreeWidgetItem* restore = AddNode(root, "Restore", kImageRestoreGroup);
    root->setExpanded(true);
    std::vector<std::string> names;
    if (ListLogJobNames(dm_, true, &names)) {
        for (const std::string& name : names) AddNode(backup, Q(name), kImageJob);
    }
    names.clear();
    if (ListLogJobNames(dm_, false, &names)) {
        for (const std::string& name : names) AddNode(restore, Q(name), kImageJob);
    }
}

void Tfmain::btnrefreshlogClick() { FillLogTree(); }

void Tfmain::tvlogClick() {
    QTreeWidgetItem* node = tvlog->currentItem();
    if (!node) return;
    int image = ImageOf(node);
    if (image == kImageJob || image == kImageJobOpen) {
        if (node->childCount() > 0) return;
        std::vector<STOREDLOG_ENTRY> entries;
        ListStoredLogs(dm_, node->text(0).toStdString(), &entries);
        for (const STOREDLOG_ENTRY& entry : entries) {
            QTreeWidgetItem* child = AddNode(node, DisplayDateTime(entry.logdate), kImageLog);
            child->setData(0, kLogIdRole, entry.id);
        }
    } else if (image == kImageLog) {
        std::string content;
        if (ReadStoredLog(dm_, node->data(0, kLogIdRole).toInt(), &content)) {
            mmlog->setPlainText(QString::fromUtf8(content.data(), qsizetype(content.size())));
        }
    }
}

void Tfmain::btndeletelogClick() {
    QTreeWidgetItem* node = tvlog->currentItem();
    if (!node || ImageOf(node) == kImageRoot) return;
    if (!AskYesNo(this, "Do you really want to delete the log : " + node->text(0) + " ?")) return;
    std::string file = LogDirectory() + node->text(0).toStdString();
    if (FileExists(file)) unlink(file.c_str());
    mmlog->clear();
    delete node;
    tvlogClick();
}

void Tfmain::SpeedButton3Click() {
    if (!AskYesNo(this, "Do you really want to clear all logs ?")) return;
    if (DeleteRunLogFiles(LogDirectory())) {
        ClearLogTree();
        mmlog->clear();
        FillLogTree();
    }
}

// ---- menus, start-up --------------------------------------------------------------------------

void Tfmain::btnexitClick() { close(); }
void Tfmain::mnuconnectionClick() { ShowConnectionDialog(this); }
void Tfmain::mnuoptionsClick() { ShowOptionsDialog(this); }
void Tfmain::mnucontentClick() { OpenHelpTopic("index"); }
void Tfmain::mnubeforeusingClick() { ShowBeforeUsing(true, this); }
void Tfmain::mnuhomeClick() { OpenHelpTopic(kHomeTopic); }
void Tfmain::mnuonlinehelpClick() { OpenHelpTopic(kOnlineHelpTopic); }

void Tfmain::mnuaboutClick() {
    ui::MessageBox("Quendel 5.01\n\nBackup and restore for SQL Server databases.", "About Quendel",
                   ui::Buttons::Ok, ui::Icon::Information, this);
}

void Tfmain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (isVisible() && !event->spontaneous()) configuretimer->start();
}

void Tfmain::configuretimerTimer() {
    configuretimer->stop();
    ShowBeforeUsing(false, this);
    if (ReadDbConn().empty()) ShowConnectionDialog(this);
}

}  // namespace quendel::manager
