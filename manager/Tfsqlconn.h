#pragma once
// "Microsoft SQL Server Account Information": composes the connection string to SQL Server and
// stores it with the edition in the settings file on OK.
#include <QDialog>

#include <memory>

#include "jobplan/SqlLink.h"
#include "manager/ConnString.h"

class QComboBox;
class QLineEdit;
class QRadioButton;
class QPushButton;
class QLabel;

namespace quendel::manager {

class Tfsqlconn : public QDialog {
    Q_OBJECT
public:
    explicit Tfsqlconn(QWidget* parent = nullptr);
    // The connection string from the boxes as they stand.
    std::string ComposedConnection() const;
    // True while "Test" holds a connection open.
    bool TestConnectionOpen() const { return conn_ && conn_->IsOpen(); }

public slots:
    void rbntClick();
    void btnTestClick();
    void btnOKClick();

private:
    ConnectionChoice Choice() const;

    QLineEdit* edtserver;
    QComboBox* cmbdbedition;
    QLineEdit* edtstagingserver;  // the staging directory as SQL Server sees it (edition 4)
    QLineEdit* edtstagingagent;   // ... and as the agent sees it (empty: the same path)
    QRadioButton* rbnt;
    QRadioButton* rbsqlserver;
    QLabel* lbuser;
    QLineEdit* edtuser;
    QLabel* lbpassword;
    QLineEdit* edtpassword;
    QPushButton* btnTest;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    std::shared_ptr<SqlLink> conn_;
};

// Shows the dialog; the composed connection string when it closed with OK, else empty.
std::string ShowConnectionDialog(QWidget* parent = nullptr);

}  // namespace quendel::manager
