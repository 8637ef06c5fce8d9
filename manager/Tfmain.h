#pragma once
// The main window: the backup and restore job lists, the stored run logs and the menus.
#include <QMainWindow>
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

namespace quendel::manager {

// A row of a job list; it owns the job record shown in it, so the two go together.
class JobItem;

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

protected:
    void showEvent(QShowEvent* event) override;

private:
    void BuildBackupTab(QWidget* page);
    void BuildRestoreTab(QWidget* page);
    void BuildLogTab(QWidget* page);
    void BuildSchedulePage(QWidget* page);
    void BuildMenus();
    void FillBackupList();
    void FillRestoreList();
    void FillLogTree();
    void ClearLogTree();
    JobItem* SelectedItem(QTreeWidget* list) const;
    void DeleteSelectedJob(QTreeWidget* list);
    void RunSelectedJob(QTreeWidget* list, const QString& kind);
    void ShowJobRow(JobItem* item);

    Tdm& dm_;
    QTabWidget* pcmain;
    QTreeWidget* lvjob;
    QTreeWidget* lvrestore;
    QTreeWidget* tvlog;
    QPlainTextEdit* mmlog;
    QTimer* configuretimer;
    QPushButton* btnexit;
};

}  // namespace quendel::manager
