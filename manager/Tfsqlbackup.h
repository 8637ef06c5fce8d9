#pragma once
// "Backup Job Setting": defines one backup job. Works on the record it is given; the main
// window saves it. Reads the databases and their files from SQL Server over its own connection.
#include <QDialog>
#include <vector>

#include "jobplan/BackupSource.h"
#include "jobplan/SqlLink.h"
#include "jobstore/JobParam.h"
#include "manager/MailPage.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QTreeWidget;

namespace quendel::manager {

class Tfsqlbackup : public QDialog {
    Q_OBJECT
public:
    // Connects to SQL Server (asking for the connection when none works) and loads the record
    // into the controls. The record is changed only when the dialog closes with OK.
    Tfsqlbackup(SQLJOB_PARAM& job, QWidget* parent = nullptr);
    ~Tfsqlbackup() override;

    // False when no connection could be made: the editor then shows nothing and only Cancel
    // leads out.
    bool Loaded() const { return loaded_; }

public slots:
    void cmbdbsourceCloseUp();
    void rblocalClick();
    void btnbrowseClick();
    void btnserversettingClick();
    void btnaboutlevelClick();
    void ckbautodeleteClick();
    void ckbcompressClick();
    void cmbcodecChange();
    void ckbencryptClick();
    void cmbencryptbitsCloseUp();
    void btnOKClick();

private:
    void BuildNormalTab(QWidget* page);
    void BuildDatabaseTab(QWidget* page);
    void BuildLevelTab(QWidget* page);
    void BuildCompressTab(QWidget* page);
    void BuildMailTab(QWidget* page);
    bool Connect();
    void FillDatabases();
    void LoadControls();
    void LoadFileList(const std::string& database);
    void SetDifferentialAllowed(bool allowed);
    bool CheckValues();
    bool LocalDirectoryReady();
    void TakeValues();
    const DATABASE_INFO* Database(const QString& name) const;

    SQLJOB_PARAM& job_;
    bool loaded_ = false;
    SqlLink link_;
    std::vector<DATABASE_INFO> databases_;
    std::vector<DatabaseFile> files_;
    std::string username_;
    std::string password_;
    int32_t port_ = 0;

    QTabWidget* pcbackup;
    // Normal
    QComboBox* cmbdbsource;
    QLineEdit* edtjobname;
    QRadioButton* rblocal;
    QLabel* lblocaldir;
    QLineEdit* edtlocaldir;
    QPushButton* btnbrowse;
    QRadioButton* rbremote;
    QLabel* lbserver;
    QLineEdit* edtserver;
    QPushButton* btnserversetting;
    QLabel* lbdestdir;
    QLineEdit* edtdestdir;
    // Database Information
    QTreeWidget* lvdbfiles;
    // Backup Level
    QRadioButton* rbfullbackup;
    QRadioButton* rbdiffbackup;
    QLabel* lbdiffbackup;
    QPushButton* btnaboutlevel;
    QCheckBox* ckbautodelete;
    QSpinBox* udkeepdays;
    // Compress / Encrypt
    QCheckBox* ckbcompress;
    QLabel* lbcompresslevel;
    QSpinBox* udcompresslevel;
    QLabel* lbcodec;
    QComboBox* cmbcodec;
    QCheckBox* ckbencrypt;
    QLabel* lbkeytype;
    QComboBox* cmbencryptbits;
    QLabel* lbkeyhint;
    QLabel* lbpassword;
    QLineEdit* edtpassword;
    QLabel* lbconfirm;
    QLineEdit* edtconfirm;
    // E-Mail Setting
    MailPage mail_;

    QPushButton* btnOK;
    QPushButton* btnCancel;
};

}  // namespace quendel::manager
