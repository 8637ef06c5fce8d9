#pragma once
// "Restore Job Setting": defines one restore job from the recorded backup runs and composes the
// restore statements the agent will run. Never connects to SQL Server.
#include <QDialog>
#include <map>
#include <vector>

#include "jobplan/RestoreChain.h"
#include "jobplan/RestorePlan.h"
#include "jobstore/FileSets.h"
#include "jobstore/JobParam.h"
#include "jobstore/Tdm.h"
#include "manager/MailPage.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace quendel::manager {

class Tfsqlrestore : public QDialog {
    Q_OBJECT
public:
    // On OK the record is filled and *steps holds the restore steps in order.
    Tfsqlrestore(Tdm& dm, SQLJOB_PARAM& job, std::vector<FILESET_STEP>* steps, QWidget* parent = nullptr);
    ~Tfsqlrestore() override;

    const std::vector<BKSETINFO>& BackupSets() const { return sets_; }

public slots:
    void cmbdbsourceCloseUp();
    void rblocalClick();
    void btnserversettingClick();
    void btnselectClick();
    void btnclearClick();
    void ckbautoselectClick();
    void btnlocationClick();
    void lvbksetDblClick();
    void tsadvanceShow();
    void ckbnewnameClick();
    void ckbnewlocationClick();
    void btneditlocationClick();
    void btnOKClick();

private:
    void BuildNormalTab(QWidget* page);
    void BuildBackupSetTab(QWidget* page);
    void BuildAdvanceTab(QWidget* page);
    void FillBackupSets(const std::string& database);
    void ShowChoices();
    void ToggleSet(int index);
    // Moves a backup set to another directory (its run record too).
    void ChangeLocation(int row, const QString& location);
    void btnbrowselocationClick();
    // Under a new name, destinations nobody chose are named after the new database; without it
    // they go back to the source files.
    void ProposeNewNameFiles();
    // The chosen full set's source files (as last shown on "Advance", else the set's own).
    TextList ChosenSourceFiles() const;
    // The destination of every file of the chosen full set as the restore would use it.
    TextList FinalDestinations() const;
    // Whether SQL Server lists one of the destinations as a file of a database other than target.
    bool ServerOwnsDestination(const std::string& target, ForeignFile* foreign);
    bool CheckValues();
    // Writes the moves of backup sets made in this editing to their run records.
    bool SaveMovedSets();
    void TakeValues();
    // With a point in time: the chain of sets in the chosen full set's place that reaches it,
    // planned from their headers; "" when planned, else why not.
    std::string PlanPointInTime();

    Tdm& dm_;
    SQLJOB_PARAM& job_;
    std::vector<FILESET_STEP>* steps_;
    std::vector<BKSETINFO> sets_;
    ChainPlan chainPlan_;
    RestoreTarget chainTarget_;
    TextList logicalnames_;
    TextList sourcefiles_;
    TextList destfiles_;
    // The destinations last proposed for the new name (see ProposeNewNameFiles).
    TextList proposed_;
    // Run record id -> new directory: backup sets moved in this editing, written on OK only.
    std::map<int32_t, std::string> movedSets_;
    std::string username_;
    std::string password_;
    int32_t port_ = 0;
    bool showingChoices_ = false;
    // The database whose backup sets the list shows.
    std::string shownDatabase_;

    QTabWidget* pcrestore;
    QWidget* tsadvance;
    // Normal
    QComboBox* cmbdbsource;
    QLineEdit* edtjobname;
    QRadioButton* rblocal;
    QRadioButton* rbremote;
    QLabel* lbserver;
    QLineEdit* edtserver;
    QPushButton* btnserversetting;
    // Backup Set
    QPushButton* btnselect;
    QPushButton* btnclear;
    QCheckBox* ckbautoselect;
    QPushButton* btnlocation;
    QPushButton* btnbrowselocation;
    QTreeWidget* lvbkset;
    QCheckBox* ckbpointintime;
    QLineEdit* edtpointintime;
    // Advance
    QCheckBox* ckbnewname;
    QLineEdit* edtnewdbname;
    QCheckBox* ckbreplace;
    QCheckBox* ckbnewlocation;
    QPushButton* btneditlocation;
    QTreeWidget* lvdbfiles;
    // EMail Notification
    MailPage mail_;

    QPushButton* btnOK;
    QPushButton* btnCancel;
};

}  // namespace quendel::manager
