#include "manager/Tfmain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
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
#include "core/System.h"
#include "core/Wait.h"
#include "jobplan/ScheduleList.h"
#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"
#include "manager/AgentLauncher.h"
#include "manager/Help.h"
#include "manager/JobEditors.h"
#include "manager/JobListPage.h"
#include "manager/JobRows.h"
#include "manager/LogFiles.h"
#include "manager/Settings.h"
#include "manager/Tfbeforeusing.h"
#include "manager/Tfoption.h"
#include "manager/Tfsplash.h"
#include "manager/Tfsqlconn.h"
#include "manager/import/Tfimport.h"
#include "manager/schedule/ScheduleJob.h"
#include "manager/schedule/SchedulePage.h"
#include "ui/MessageBox.h"
#include "ui/Widgets.h"
#include "ui/WindowState.h"

namespace quendel::manager {

namespace {

// Image numbers of the log tree nodes.
constexpr int kImageRoot = 0;
constexpr int kImageJob = 1;
constexpr int kImageJobOpen = 2;
constexpr int kImageLog = 3;
constexpr int kImageBackupGroup = 33;
constexpr int kImageRestoreGroup = 34;
constexpr int kImageDrillGroup = 35;
constexpr int kImageRole = Qt::UserRole + 1;
constexpr int kLogIdRole = Qt::UserRole;

// The home and on-line help pages are shipped with the programs.
const char* const kHomeTopic = "index";
const char* const kOnlineHelpTopic = "faq";

QString Q(const std::string& text) { return QString::fromStdString(text); }

using ui::Named;

// The run status a stored log ends with: the status line the agent writes last.
int LogStatus(const std::string& content) {
    const size_t at = content.rfind("Job Status : ");
    if (at == std::string::npos) return kStatusNewJob;
    const std::string line = content.substr(at, content.find('\n', at) - at);
    if (line.find("[Succeeded]") != std::string::npos) return kStatusSucceeded;
    // A skipped drill is not a success, and it is not the job's failure either.
    if (line.find("Skipped") != std::string::npos) return kStatusSkipped;
    if (line.find("User Cancel") != std::string::npos) return kStatusCanceled;
    return kStatusFailed;
}

QIcon StatusIcon(int status) {
    QStyle* style = QApplication::style();
    switch (status) {
        case kStatusSucceeded: return style->standardIcon(QStyle::SP_DialogApplyButton);
        case kStatusFailed: return style->standardIcon(QStyle::SP_MessageBoxCritical);
        case kStatusCanceled:
        case kStatusSkipped: return style->standardIcon(QStyle::SP_MessageBoxWarning);
        default: return style->standardIcon(QStyle::SP_FileIcon);
    }
}

// How often the window looks whether an agent it started has ended.
constexpr int kAgentWatchMs = 1000;

QIcon ImageIcon(int image) {
    QStyle* style = QApplication::style();
    switch (image) {
        case kImageRoot: return style->standardIcon(QStyle::SP_DriveHDIcon);
        case kImageBackupGroup:
        case kImageRestoreGroup:
        case kImageDrillGroup: return style->standardIcon(QStyle::SP_DirIcon);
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

bool AskYesNo(QWidget* parent, const QString& text, int defaultAnswer = ui::IdYes) {
    return ui::MessageBox(text, QString(), ui::Buttons::YesNo, ui::Icon::Information, parent, defaultAnswer) ==
           ui::IdYes;
}

// A new job named like an existing one. Enter keeps the existing job.
int AskReplace(QWidget* parent, const std::string& name) {
    return ui::MessageBox("A job named " + Q(name) + " has existed , Do you want to replace it?", QString(),
                          ui::Buttons::YesNoCancel, ui::Icon::Information, parent, ui::IdNo);
}

}  // namespace

Tfmain::Tfmain(Tdm& dm, bool splash, QWidget* parent) : QMainWindow(parent), dm_(dm) {
    setObjectName("fmain");
    QApplication::setApplicationName("Quendel");
    setWindowTitle("Quendel 5.01");
    // The designed 621x463 shows three of the eight backup columns: the window opens wide enough
    // for the status and message columns.
    resize(980, 540);
    ui::SetWindowStateFile(QString::fromStdString(DataDir() + "/windowstate.ini"));

    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(4, 4, 4, 4);
    pcmain = Named(new QTabWidget, "pcmain");
    backupPage_ = Named(new JobListPage(kBackupJob, "lvjob",
                                        {"btnsqlbackup", "btneditjob", "btndeletejob", "btnrefresh", "btnrunnow",
                                         "btnschedule"},
                                        {{"Job Name", 200},
                                         {"Database", 120},
                                         {"Level", 100},
                                         {"Server", 100},
                                         {"Destination Directory", 250},
                                         {"Last Run Time", 120},
                                         {"Job Status", 100},
                                         {"Message", 150}}),
                        "tsbackup");
    restorePage_ = Named(new JobListPage(kRestoreJob, "lvrestore",
                                         {"SpeedButton5", "btnrestorejobedit", "btndeleterestorejob",
                                          "btnrefreshrestorejob", "SpeedButton6", "btnschedulerestore"},
                                         {{"Job Name", 150},
                                          {"Database", 120},
                                          {"Server", 100},
                                          {"Last Run Time", 120},
                                          {"Job Status", 100},
                                          {"Message", 150}}),
                         "tsrestore");
    drillPage_ = Named(new JobListPage(kDrillJob, "lvdrill",
                                       {"btnnewdrill", "btneditdrill", "btndeletedrill", "btnrefreshdrill",
                                        "btnrundrill", "btnscheduledrill"},
                                       {{"Job Name", 150},
                                        {"Backup Job", 150},
                                        {"Point", 130},
                                        {"Last Run Time", 120},
                                        {"Last Verdict", 300},
                                        {"Restore Time", 90},
                                        {"Message", 150}}),
                       "tsdrill");
    auto* schedulePage = Named(new QWidget, "tsschedule");
    logPage_ = Named(new QWidget, "tslog");
    BuildBackupTab(backupPage_);
    BuildRestoreTab(restorePage_);
    BuildDrillTab(drillPage_);
    BuildLogTab(logPage_);
    pcmain->addTab(backupPage_, "Backup");
    pcmain->addTab(restorePage_, "Restore");
    pcmain->addTab(drillPage_, "Restore Drills");
    pcmain->addTab(schedulePage, "Scheduled Task");
    pcmain->addTab(logPage_, "Log");
    layout->addWidget(pcmain, 1);

    auto* bottom = Named(new QWidget, "pnlbottom");
    auto* bottomLayout = new QHBoxLayout(bottom);
    bottomLayout->setContentsMargins(0, 2, 0, 0);
    btnexit = Named(new QPushButton("E&xit"), "btnexit");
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
    BuildShortcuts();

    configuretimer = Named(new QTimer(this), "configuretimer");
    configuretimer->setInterval(int(ScaledMs(2000)));
    connect(configuretimer, &QTimer::timeout, this, &Tfmain::configuretimerTimer);
    agentwatch_ = Named(new QTimer(this), "agentwatch");
    agentwatch_->setInterval(kAgentWatchMs);
    connect(agentwatch_, &QTimer::timeout, this, &Tfmain::agentwatchTimer);

    if (splash) ShowSplash(this);
    if (!MakeDataDirectories()) {
        ShowError(this, Q("Failed to create the directories Log and Job in " + DataDir()));
    }
    FillBackupList();
    FillRestoreList();
    FillDrillList();
    FillLogTree();
    BuildSchedulePage(schedulePage);
    RestoreState();
}

void Tfmain::RestoreState() {
    if (!ui::RestoreWindowGeometry(this, "fmain")) {
        // Wide enough that the columns up to "Message" need no sideways scrolling (the fonts
        // may be larger than designed).
        const int lists = std::max({backupPage_->WidthToShowAll(), restorePage_->WidthToShowAll(),
                                    drillPage_->WidthToShowAll()});
        resize(std::max(width(), lists + 24), height());
        if (QScreen* screen = QApplication::primaryScreen()) {
            const QRect available = screen->availableGeometry();
            resize(size().boundedTo(available.size()));
            move(available.center() - rect().center());
        }
    }
    ui::RestoreHeader(lvjob->header(), "lvjob");
    ui::RestoreHeader(lvrestore->header(), "lvrestore");
    ui::RestoreHeader(lvdrill->header(), "lvdrill");
    // Widths kept from a session whose lists were empty (or shorter) must not cut today's texts.
    backupPage_->GrowToContent();
    restorePage_->GrowToContent();
    drillPage_->GrowToContent();
    ui::RestoreSplitter(Splitter1, "Splitter1");
}

void Tfmain::SaveState() {
    ui::SaveWindowGeometry(this, "fmain");
    ui::SaveHeader(lvjob->header(), "lvjob");
    ui::SaveHeader(lvrestore->header(), "lvrestore");
    ui::SaveHeader(lvdrill->header(), "lvdrill");
    ui::SaveSplitter(Splitter1, "Splitter1");
}

void Tfmain::closeEvent(QCloseEvent* event) {
    SaveState();
    QMainWindow::closeEvent(event);
}

void Tfmain::BuildSchedulePage(QWidget* page) {
    auto* schedule = new SchedulePage;
    schedulePage_ = schedule;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(schedule);
    // "Job Info": select the job's row and open its editor.
    schedule->SetJobOpener([this](int32_t jobtype, const QString& jobText) {
        JobListPage* listPage = PageOf(jobtype);
        std::vector<std::string> names;
        for (const QString& name : listPage->Names()) names.push_back(name.toStdString());
        const int index = FindJobIndex(names, jobText.toStdString());
        if (index < 0) return false;
        listPage->SelectIndex(index);
        listPage->ButtonOf(JobListPage::Edit)->click();
        return true;
    });
    connect(pcmain, &QTabWidget::currentChanged, schedule, [this, page, schedule](int index) {
        if (pcmain->widget(index) == page) schedule->PageActivated();
    });
    for (JobListPage* listPage : {backupPage_, restorePage_, drillPage_}) {
        QPushButton* button = listPage->ButtonOf(JobListPage::Schedule);
        button->setEnabled(true);
        connect(button, &QPushButton::clicked, this, [this, schedule, listPage] {
            JobItem* item = listPage->Selected();
            if (ScheduleJob(this, item ? &item->Job() : nullptr)) schedule->ListTasks();
        });
    }
}

Tfmain::~Tfmain() = default;

void Tfmain::BuildBackupTab(JobListPage* page) {
    lvjob = page->List();
    connect(page->ButtonOf(JobListPage::New), &QPushButton::clicked, this, &Tfmain::btnsqlbackupClick);
    connect(page->ButtonOf(JobListPage::Edit), &QPushButton::clicked, this, &Tfmain::btneditjobClick);
    connect(page->ButtonOf(JobListPage::Delete), &QPushButton::clicked, this, &Tfmain::btndeletejobClick);
    connect(page->ButtonOf(JobListPage::Refresh), &QPushButton::clicked, this, &Tfmain::btnrefreshClick);
    connect(page->ButtonOf(JobListPage::RunNow), &QPushButton::clicked, this, &Tfmain::btnrunnowClick);
    // Double click and Enter on a row edit it.
    connect(lvjob, &QTreeWidget::itemActivated, this, &Tfmain::btneditjobClick);
}

void Tfmain::BuildRestoreTab(JobListPage* page) {
    lvrestore = page->List();
    connect(page->ButtonOf(JobListPage::New), &QPushButton::clicked, this, &Tfmain::SpeedButton5Click);
    connect(page->ButtonOf(JobListPage::Edit), &QPushButton::clicked, this, &Tfmain::btnrestorejobeditClick);
    connect(page->ButtonOf(JobListPage::Delete), &QPushButton::clicked, this,
            &Tfmain::btndeleterestorejobClick);
    connect(page->ButtonOf(JobListPage::Refresh), &QPushButton::clicked, this,
            &Tfmain::btnrefreshrestorejobClick);
    connect(page->ButtonOf(JobListPage::RunNow), &QPushButton::clicked, this, &Tfmain::SpeedButton6Click);
    connect(lvrestore, &QTreeWidget::itemActivated, this, &Tfmain::btnrestorejobeditClick);
}

void Tfmain::BuildDrillTab(JobListPage* page) {
    lvdrill = page->List();
    connect(page->ButtonOf(JobListPage::New), &QPushButton::clicked, this, &Tfmain::btnnewdrillClick);
    connect(page->ButtonOf(JobListPage::Edit), &QPushButton::clicked, this, &Tfmain::btneditdrillClick);
    connect(page->ButtonOf(JobListPage::Delete), &QPushButton::clicked, this, &Tfmain::btndeletedrillClick);
    connect(page->ButtonOf(JobListPage::Refresh), &QPushButton::clicked, this, &Tfmain::btnrefreshdrillClick);
    connect(page->ButtonOf(JobListPage::RunNow), &QPushButton::clicked, this, &Tfmain::btnrundrillClick);
    connect(lvdrill, &QTreeWidget::itemActivated, this, &Tfmain::btneditdrillClick);
}

void Tfmain::BuildLogTab(QWidget* page) {
    auto* bar = new QHBoxLayout;
    auto* btnrefreshlog = Named(new QPushButton("&Refresh"), "btnrefreshlog");
    auto* btndeletelog = Named(new QPushButton("&Delete"), "btndeletelog");
    auto* SpeedButton3 = Named(new QPushButton("Delete &All"), "SpeedButton3");
    for (QPushButton* button : {btnrefreshlog, btndeletelog, SpeedButton3}) button->setMinimumWidth(64);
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
    Splitter1 = Named(new QSplitter(Qt::Horizontal), "Splitter1");
    Splitter1->addWidget(tvlog);
    Splitter1->addWidget(mmlog);
    Splitter1->setStretchFactor(1, 1);
    Splitter1->setSizes({257, 700});

    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addLayout(bar);
    layout->addWidget(Splitter1, 1);

    connect(btnrefreshlog, &QPushButton::clicked, this, &Tfmain::btnrefreshlogClick);
    connect(refreshItem, &QAction::triggered, this, &Tfmain::btnrefreshlogClick);
    connect(btndeletelog, &QPushButton::clicked, this, &Tfmain::btndeletelogClick);
    connect(SpeedButton3, &QPushButton::clicked, this, &Tfmain::SpeedButton3Click);
    connect(tvlog, &QTreeWidget::itemClicked, this, &Tfmain::tvlogClick);
    // The viewer follows the current node, whether the mouse or the keyboard moved it.
    connect(tvlog, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* node) { ShowNode(node); });
    connect(tvlog, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* node) {
        if (ImageOf(node) == kImageJob) SetImage(node, kImageJobOpen);
        if (ImageOf(node) == kImageJobOpen) LoadLogEntries(node);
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
    QMenu* file = menuBar()->addMenu("&File");
    addItem(file, "mnuexit", "E&xit", &Tfmain::btnexitClick);

    QMenu* action = menuBar()->addMenu("&Action");
    addItem(action, "mnuconnection", "&MS SQL Server Connection", &Tfmain::mnuconnectionClick);
    addItem(action, "mnuoptions", "&Options", &Tfmain::mnuoptionsClick);
    action->addSeparator();
    QAction* import = action->addAction("&Import Job Record From Backup Set");
    import->setObjectName("mnuimport");
    connect(import, &QAction::triggered, this, [this] { ShowImportDialog(dm_, this); });

    QMenu* help = menuBar()->addMenu("&Help");
    QAction* content = addItem(help, "mnucontent", "&Content", &Tfmain::mnucontentClick);
    content->setShortcut(QKeySequence::HelpContents);
    addItem(help, "mnubeforeusing", "&Before Using Quendel", &Tfmain::mnubeforeusingClick);
    help->addSeparator();
    addItem(help, "mnuhome", "H&ome", &Tfmain::mnuhomeClick);
    addItem(help, "mnuonlinehelp", "O&nline Help", &Tfmain::mnuonlinehelpClick);
    help->addSeparator();
    addItem(help, "mnuabout", "&About ...", &Tfmain::mnuaboutClick);
}

void Tfmain::BuildShortcuts() {
    // Ctrl+N new job, F2 edit, Del delete, F5 refresh: on the backup or restore page in front
    // (Del and F5 also on the log page). F1 is the help content (menu).
    const std::pair<QKeySequence, int> keys[] = {{QKeySequence::New, JobListPage::New},
                                                 {QKeySequence(Qt::Key_F2), JobListPage::Edit},
                                                 {QKeySequence::Delete, JobListPage::Delete},
                                                 {QKeySequence::Refresh, JobListPage::Refresh}};
    for (const auto& [key, button] : keys) {
        auto* action = new QAction(this);
        action->setShortcut(key);
        action->setShortcutContext(Qt::WindowShortcut);
        const int which = button;
        connect(action, &QAction::triggered, this, [this, which] { ActOnCurrentPage(which); });
        addAction(action);
    }
}

void Tfmain::ActOnCurrentPage(int button) {
    QWidget* page = pcmain->currentWidget();
    if (page == logPage_) {
        if (button == JobListPage::Delete) btndeletelogClick();
        if (button == JobListPage::Refresh) btnrefreshlogClick();
        return;
    }
    for (JobListPage* listPage : {backupPage_, restorePage_, drillPage_}) {
        if (page == listPage) listPage->ButtonOf(JobListPage::Button(button))->click();
    }
}

// ---- lists ------------------------------------------------------------------------------------

void Tfmain::FillBackupList() {
    std::vector<std::unique_ptr<SQLJOB_PARAM>> jobs;
    LoadJobs(dm_, kBackupJob, &jobs);
    backupPage_->Fill(std::move(jobs));
}

void Tfmain::FillRestoreList() {
    std::vector<std::unique_ptr<SQLJOB_PARAM>> jobs;
    LoadJobs(dm_, kRestoreJob, &jobs);
    restorePage_->Fill(std::move(jobs));
}

void Tfmain::FillDrillList() {
    std::vector<std::unique_ptr<SQLJOB_PARAM>> jobs;
    LoadJobs(dm_, kDrillJob, &jobs);
    drillPage_->Fill(std::move(jobs));
}

JobListPage* Tfmain::PageOf(int32_t jobtype) const {
    return jobtype == kBackupJob ? backupPage_ : jobtype == kDrillJob ? drillPage_ : restorePage_;
}

SQLJOB_PARAM* Tfmain::SelectedDrillJob() const {
    JobItem* item = drillPage_->Selected();
    return item ? &item->Job() : nullptr;
}

SQLJOB_PARAM* Tfmain::SelectedBackupJob() const {
    JobItem* item = backupPage_->Selected();
    return item ? &item->Job() : nullptr;
}

SQLJOB_PARAM* Tfmain::SelectedRestoreJob() const {
    JobItem* item = restorePage_->Selected();
    return item ? &item->Job() : nullptr;
}

void Tfmain::btnrefreshClick() { FillBackupList(); }

void Tfmain::btnrefreshrestorejobClick() { FillRestoreList(); }

void Tfmain::btnrefreshdrillClick() { FillDrillList(); }

void Tfmain::DeleteSelectedJob(JobListPage* page) {
    JobItem* item = page->Selected();
    if (!item) return;
    if (!AskYesNo(this, "Do you really want to delete the job : " + Q(item->Job().jobname) + " ?", ui::IdNo)) {
        return;
    }
    const std::string jobname = item->Job().jobname;
    DeleteJob(dm_, item->Job().id);
    delete item;
    // A task left behind would run a job that no longer exists.
    QStringList tasks;
    for (const std::string& name : JobTaskNames(TaskScheduler(), AgentPath(), page->JobType(), jobname))
        tasks << Q(name);
    if (tasks.isEmpty()) return;
    if (!AskYesNo(this, "The job " + Q(jobname) + " is run by the scheduled task(s) : " + tasks.join(", ") +
                            " . Do you want to delete the task(s) too?")) {
        return;
    }
    const QStringList failed = schedulePage_->DeleteTasks(tasks);
    if (!failed.isEmpty()) ShowError(this, "Failed to delete the scheduled task(s) : " + failed.join(", "));
}

void Tfmain::btndeletejobClick() { DeleteSelectedJob(backupPage_); }
void Tfmain::btndeleterestorejobClick() { DeleteSelectedJob(restorePage_); }
void Tfmain::btndeletedrillClick() { DeleteSelectedJob(drillPage_); }

void Tfmain::RunSelectedJob(JobListPage* page, const QString& kind) {
    JobItem* item = page->Selected();
    if (!item) {
        ui::ShowMessage("Please select a job to run!", this);
        return;
    }
    if (!AskYesNo(this, "Do you really want to run this job now?")) return;
    qint64 pid = 0;
    if (!StartAgent(kind, Q(item->Job().jobname), &pid)) {
        ShowError(this, "Failed to start " + AgentProgram() + "!");
        return;
    }
    WatchAgent(pid);
}

void Tfmain::btnrunnowClick() { RunSelectedJob(backupPage_, "backup"); }
void Tfmain::SpeedButton6Click() { RunSelectedJob(restorePage_, "restore"); }
void Tfmain::btnrundrillClick() { RunSelectedJob(drillPage_, JobTypeWord(kDrillJob)); }

void Tfmain::WatchAgent(qint64 pid) {
    agents_ << pid;
    agentwatch_->start();
}

void Tfmain::agentwatchTimer() {
    const qsizetype before = agents_.size();
    agents_.removeIf([](qint64 pid) { return !AgentRunning(pid); });
    if (agents_.isEmpty()) agentwatch_->stop();
    if (agents_.size() == before) return;
    // An agent has ended: its run is recorded, so the lists and the logs show it now.
    FillBackupList();
    FillRestoreList();
    FillDrillList();
    FillLogTree();
}

// ---- new and edited jobs ----------------------------------------------------------------------

bool Tfmain::EditNewJob(JobListPage* page, SQLJOB_PARAM& job, const std::function<bool(SQLJOB_PARAM&)>& edit,
                        int* position) {
    *position = -1;
    for (;;) {
        if (!edit(job)) return false;
        const int match = FindJobName(page->Names(), Q(job.jobname));
        if (match < 0) return true;
        const int answer = AskReplace(this, job.jobname);
        if (answer == ui::IdNo) continue;
        if (answer != ui::IdYes) return false;
        delete page->List()->takeTopLevelItem(match);
        *position = match;
        return true;
    }
}

void Tfmain::btnsqlbackupClick() {
    auto job = std::make_unique<SQLJOB_PARAM>();
    InitBackupJob(*job);
    SetJobCodec(*job, ReadNewJobCodec());
    int position = -1;
    if (!EditNewJob(backupPage_, *job, [this](SQLJOB_PARAM& edited) { return EditBackupJob(this, dm_, edited); },
                    &position)) {
        return;
    }
    SQLJOB_PARAM* record = job.get();
    backupPage_->AddRow(std::move(job), position);
    int32_t id = 0;
    if (!SaveBackupJob(dm_, *record, &id, false)) ui::ShowMessage("Failed to save job data!", this);
}

void Tfmain::SpeedButton5Click() {
    auto job = std::make_unique<SQLJOB_PARAM>();
    InitRestoreJob(*job);
    std::vector<FILESET_STEP> steps;
    int position = -1;
    const auto edit = [this, &steps](SQLJOB_PARAM& edited) {
        steps.clear();
        return EditRestoreJob(this, dm_, edited, &steps);
    };
    if (!EditNewJob(restorePage_, *job, edit, &position)) return;
    int32_t id = 0;
    if (!SaveRestoreJob(dm_, *job, &id, false)) {
        // Nothing was stored: no row stands for the job.
        ui::ShowMessage("Failed to save job data!", this);
        return;
    }
    restorePage_->AddRow(std::move(job), position);
    WriteFileSets(dm_, id, steps, false);
}

void Tfmain::btnnewdrillClick() {
    auto job = std::make_unique<SQLJOB_PARAM>();
    InitDrillJob(*job);
    int position = -1;
    if (!EditNewJob(drillPage_, *job, [this](SQLJOB_PARAM& edited) { return EditDrillJob(this, dm_, edited); },
                    &position)) {
        return;
    }
    int32_t id = 0;
    if (!SaveDrillJob(dm_, *job, &id, false)) {
        ui::ShowMessage("Failed to save job data!", this);
        return;
    }
    drillPage_->AddRow(std::move(job), position);
}

void Tfmain::btneditjobClick() {
    JobItem* item = backupPage_->Selected();
    if (!item) return;
    if (!EditBackupJob(this, dm_, item->Job())) return;
    backupPage_->ShowRow(item);
    int32_t id = item->Job().id;
    SaveBackupJob(dm_, item->Job(), &id, true);
}

void Tfmain::btnrestorejobeditClick() {
    JobItem* item = restorePage_->Selected();
    if (!item) return;
    std::vector<FILESET_STEP> steps;
    if (!EditRestoreJob(this, dm_, item->Job(), &steps)) return;
    int32_t id = item->Job().id;
    if (!SaveRestoreJob(dm_, item->Job(), &id, true)) {
        ui::ShowMessage("Failed to save job data!", this);
        return;
    }
    WriteFileSets(dm_, id, steps, true);
    restorePage_->ShowRow(item);
}

void Tfmain::btneditdrillClick() {
    JobItem* item = drillPage_->Selected();
    if (!item) return;
    if (!EditDrillJob(this, dm_, item->Job())) return;
    int32_t id = item->Job().id;
    if (!SaveDrillJob(dm_, item->Job(), &id, true)) {
        ui::ShowMessage("Failed to save job data!", this);
        return;
    }
    drillPage_->ShowRow(item);
}

// ---- log tree ---------------------------------------------------------------------------------

void Tfmain::ClearLogTree() { tvlog->clear(); }

void Tfmain::FillLogTree() {
    ClearLogTree();
    auto* root = new QTreeWidgetItem(tvlog, {"All Logs"});
    SetImage(root, kImageRoot);
    QTreeWidgetItem* backup = AddNode(root, "Backup", kImageBackupGroup);
    QTreeWidgetItem* restore = AddNode(root, "Restore", kImageRestoreGroup);
    QTreeWidgetItem* drill = AddNode(root, "Restore Drills", kImageDrillGroup);
    root->setExpanded(true);
    // The logs of the jobs that are not backups: the drill jobs' under their own node.
    std::vector<std::string> drillNames;
    ListJobNames(dm_, kDrillJob, &drillNames);
    for (QTreeWidgetItem* group : {backup, restore}) {
        std::vector<std::string> names;
        if (!ListLogJobNames(dm_, group == backup, &names)) continue;
        for (const std::string& name : names) {
            const bool isDrill = group == restore && FindJobIndex(drillNames, name) >= 0;
            // A job node has entries to show: it gets its expand arrow before they are read.
            AddNode(isDrill ? drill : group, Q(name), kImageJob)
                ->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        }
    }
}

void Tfmain::btnrefreshlogClick() { FillLogTree(); }

void Tfmain::tvlogClick() { ShowNode(tvlog->currentItem()); }

void Tfmain::LoadLogEntries(QTreeWidgetItem* node) {
    if (node->childCount() > 0) return;
    std::vector<STOREDLOG_ENTRY> entries;
    ListStoredLogs(dm_, node->text(0).toStdString(), &entries);
    for (const STOREDLOG_ENTRY& entry : entries) {
        QTreeWidgetItem* child = AddNode(node, DisplayDateTime(entry.logdate), kImageLog);
        child->setData(0, kLogIdRole, entry.id);
        std::string content;
        if (ReadStoredLog(dm_, entry.id, &content)) child->setIcon(0, StatusIcon(LogStatus(content)));
    }
    node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

void Tfmain::ShowNode(QTreeWidgetItem* node) {
    if (!node) return;
    int image = ImageOf(node);
    if (image == kImageJob || image == kImageJobOpen) {
        LoadLogEntries(node);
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
void Tfmain::mnucontentClick() { OpenHelpTopic(kHomeTopic); }
void Tfmain::mnubeforeusingClick() { ShowBeforeUsing(true, this); }
void Tfmain::mnuhomeClick() { OpenHelpTopic(kHomeTopic); }
void Tfmain::mnuonlinehelpClick() { OpenHelpTopic(kOnlineHelpTopic); }

void Tfmain::mnuaboutClick() {
    ui::MessageBox("Quendel 5.01\n\nBackup and restore for SQL Server databases.", "About Quendel",
                   ui::Buttons::Ok, ui::Icon::Information, this);
}

void Tfmain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (isVisible() && !event->spontaneous() && !startChecksDone_) configuretimer->start();
}

void Tfmain::configuretimerTimer() {
    configuretimer->stop();
    RunStartChecks();
}

void Tfmain::RunStartChecks() {
    if (startChecksDone_) return;
    startChecksDone_ = true;
    ShowBeforeUsing(false, this);
    if (ReadDbConn().empty()) ShowConnectionDialog(this);
}

}  // namespace quendel::manager
