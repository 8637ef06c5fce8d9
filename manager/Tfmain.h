#pragma once
// The main window: the backup, restore and restore drill job lists, the scheduled tasks, the stored
// run logs and the menus.
#include <QList>
#include <QMainWindow>
#include <functional>
#include <memory>

#include "jobstore/JobParam.h"
#include "jobstore/Tdm.h"

class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QLabel;
class QMenu;
class QSplitter;

namespace quendel::manager {

class JobItem;
class JobListPage;
class SchedulePage;

class Tfmain : public QMainWindow {
    Q_OBJECT
public:
    // The data module must outlive the window. splash = false leaves the splash window out
    // (tests that make many windows).
    explicit Tfmain(Tdm& dm, bool splash = true, QWidget* parent = nullptr);
    ~Tfmain() override;

    // The record behind the selected row of a list; null without a selection.
    SQLJOB_PARAM* SelectedBackupJob() const;
    SQLJOB_PARAM* SelectedRestoreJob() const;
    SQLJOB_PARAM* SelectedDrillJob() const;

public slots:
    // Backup tab
    void btnsqlbackupClick();
    void btneditjobClick();
    void btndeletejobClick();
    void btnrefreshClick();
    void btnrunnowClick();
    // Restore tab
    void SpeedButton5Click();
    void btnrestorejobeditClick();
    void btndeleterestorejobClick();
    void btnrefreshrestorejobClick();
    void SpeedButton6Click();
    // Restore Drills tab
    void btnnewdrillClick();
    void btneditdrillClick();
    void btndeletedrillClick();
    void btnrefreshdrillClick();
    void btnrundrillClick();
    // Log tab
    void btnrefreshlogClick();
    void tvlogClick();
    void btndeletelogClick();
    void SpeedButton3Click();
    // Menus and the rest
    void btnexitClick();
    void mnuconnectionClick();
    void mnuoptionsClick();
    void mnucontentClick();
    void mnubeforeusingClick();
    void mnuhomeClick();
    void mnuonlinehelpClick();
    void mnuaboutClick();
    void configuretimerTimer();
    // The start-up checks: the first-use dialog (unless switched off), then the connection
    // dialog when no connection is stored. The program runs them before the window is shown, so
    // that no dialog comes up seconds later and takes keys typed into the window; a window shown
    // without them runs them from configuretimer.
    void RunStartChecks();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildBackupTab(JobListPage* page);
    void BuildRestoreTab(JobListPage* page);
    void BuildDrillTab(JobListPage* page);
    void BuildLogTab(QWidget* page);
    void BuildShortcuts();
    void RestoreState();
    void SaveState();
    // The node's action: a job node lists its stored logs, a log entry node shows its log.
    void ShowNode(QTreeWidgetItem* node);
    void LoadLogEntries(QTreeWidgetItem* jobNode);
    // Starts watching an agent started from this window; the lists are filled again when it ends.
    void WatchAgent(qint64 pid);
    void agentwatchTimer();
    // The shortcut keys act on the page in front.
    void ActOnCurrentPage(int button);
    void BuildSchedulePage(QWidget* page);
    void BuildMenus();
    void FillBackupList();
    void FillRestoreList();
    void FillDrillList();
    // The job list page of that job type.
    JobListPage* PageOf(int32_t jobtype) const;
    // The editing of a new job: edit is called until the name is free or the user lets the new job
    // replace the one of that name (its row is then removed, *position is where it was; else -1).
    // False when the user cancels.
    bool EditNewJob(JobListPage* page, SQLJOB_PARAM& job, const std::function<bool(SQLJOB_PARAM&)>& edit,
                    int* position);
    void FillLogTree();
    void ClearLogTree();
    void DeleteSelectedJob(JobListPage* page);
    void RunSelectedJob(JobListPage* page, const QString& kind);

    Tdm& dm_;
    QTabWidget* pcmain;
    JobListPage* backupPage_;
    SchedulePage* schedulePage_ = nullptr;
    bool startChecksDone_ = false;
    JobListPage* restorePage_;
    JobListPage* drillPage_;
    QWidget* logPage_;
    QSplitter* Splitter1;
    QTimer* agentwatch_;
    QList<qint64> agents_;
    QTreeWidget* lvjob;
    QTreeWidget* lvrestore;
    QTreeWidget* lvdrill;
    QTreeWidget* tvlog;
    QPlainTextEdit* mmlog;
    QTimer* configuretimer;
    QPushButton* btnexit;
};

}  // namespace quendel::manager
