#pragma once
// "Restore Drill Job Setting": defines one restore drill, which restores a backup job's newest
// chain (or a point inside it) under a scratch name, checks it and drops it again. The values are
// checked at OK; Cancel leaves the record (and the disk) as they were.
#include <QDialog>
#include <string>

#include "jobstore/JobParam.h"
#include "jobstore/Tdm.h"
#include "manager/MailPage.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;

namespace quendel::manager {

class Tfsqldrill : public QDialog {
    Q_OBJECT
public:
    // The backup jobs the store lists are offered to drill.
    Tfsqldrill(Tdm& dm, SQLJOB_PARAM& job, QWidget* parent = nullptr);
    ~Tfsqldrill() override;

public slots:
    void PointChoiceClick();
    void InstanceChoiceClick();
    void btnbrowsescratchClick();
    void btnOKClick();

private:
    void BuildNormalTab(QWidget* page);
    void BuildScratchTab(QWidget* page);
    void LoadValues();
    bool CheckValues();
    // The scratch directory exists now (created on request); false when it does not.
    bool ScratchReady();
    void TakeValues();

    SQLJOB_PARAM& job_;
    // The other instance's connection as the job keeps it (its password sealed), made at OK.
    std::string sealedInstance_;

    QTabWidget* pcdrill;
    // Normal
    QLineEdit* edtjobname;
    QComboBox* cmbbackupjob;
    QRadioButton* rblatest;
    QRadioButton* rbrandom;
    QRadioButton* rbpointintime;
    QDateTimeEdit* dtpoint;
    QRadioButton* rbagentinstance;
    QLabel* lbagentinstance;
    QRadioButton* rbotherinstance;
    QLineEdit* edtinstance;
    QLineEdit* edtinstancepassword;
    QLabel* lbinstancepassword_;
    // Scratch
    QLineEdit* edtscratch;
    QPushButton* btnbrowsescratch;
    QSpinBox* spnmaxmb;
    QCheckBox* ckbkeep;
    QCheckBox* ckbrequirepass;
    // EMail Notification
    MailPage mail_;

    QPushButton* btnOK;
    QPushButton* btnCancel;
};

}  // namespace quendel::manager
