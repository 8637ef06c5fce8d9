#pragma once
// "Backup Job Setting": defines one backup job. Works on the record it is given; the main
// window saves it. Reads the databases and their files from SQL Server over its own connection.
#include <QDialog>
#include <functional>
#include <memory>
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
    // Connects to SQL Server (asking for the connection once when none is set up; a slow server
    // is waited for with Cancel at hand) and loads the record into the controls. The record is
    // changed only when the dialog closes with OK.
    Tfsqlbackup(SQLJOB_PARAM& job, QWidget* parent = nullptr);
    ~Tfsqlbackup() override;

    // False when SQL Server could not be reached (or the wait for it was cancelled): the editor
    // then shows the stored job read-only with the reason, and only Cancel leads out.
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
    // False with offline_ set when SQL Server cannot be used.
    bool Connect();
    bool FillDatabases();
    bool LoadControls();
    // Every value of the record that needs no server.
    void LoadStoredValues();
    bool LoadFileList(const std::string& database);
    // The stored job, read-only, with the reason why SQL Server cannot be used.
    void ShowOffline();
    // Runs a call on SQL Server off the GUI thread; false (and offline_ set) when cancelled.
    bool CallServer(const QString& what, std::function<void(SqlLink&)> call);
    void SetDifferentialAllowed(bool allowed);
    bool CheckValues();
    bool LocalDirectoryReady();
    // The longest password the sets of this installation's format take, in bytes.
    size_t MaxPasswordBytes() const;
    void TakeValues();
    const DATABASE_INFO* Database(const QString& name) const;

    SQLJOB_PARAM& job_;
    bool loaded_ = false;
    // Shared with a call that may still run after Cancel; replaced then.
    std::shared_ptr<SqlLink> link_;
    QString offline_;
    std::vector<DATABASE_INFO> databases_;
    std::vector<DatabaseFile> files_;
    std::string username_;
    std::string password_;
    int32_t port_ = 0;
    // The set format written by this installation ([backupset] format).
    int format_ = 2;

    QTabWidget* pcbackup;
    QLabel* lboffline;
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
    QLabel* lbkeynote;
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
