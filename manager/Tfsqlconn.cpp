#include "manager/Tfsqlconn.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/System.h"
#include "manager/Settings.h"
#include "manager/BusyCall.h"
#include "ui/MessageBox.h"
#include "ui/Widgets.h"

namespace quendel::manager {
namespace {

// How long "Test" waits for the server before it reports a failure.
constexpr int kTestTimeoutSeconds = 15;

const char* const kEditions[] = {
    "Microsoft SQL Server 7.0",
    "MSDE 2000 (Microsoft SQL Server 2000 Desktop Engine)",
    "Microsoft SQL Server 2000",
    "Microsoft SQL Server 2005",
    "SQL Server 2008 or later (staging directory)",
};
constexpr int kStagedEdition = 4;

template <typename T>
T* Named(T* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

}  // namespace

Tfsqlconn::Tfsqlconn(QWidget* parent) : QDialog(parent) {
    setObjectName("fsqlconn");
    setWindowTitle("Microsoft SQL Server Account Information");

    auto* intro = new QLabel(
        "Before backup / restore database  ,  please specify the \n"
        "Microsoft SQL Server  instance name  and  account information.");
    edtserver = Named(new QLineEdit(QString::fromStdString(ComputerName())), "edtserver");
    cmbdbedition = Named(new QComboBox, "cmbdbedition");
    for (const char* edition : kEditions) cmbdbedition->addItem(edition);
    int edition = ReadEdition();
    cmbdbedition->setCurrentIndex(edition >= 0 && edition < cmbdbedition->count() ? edition : 2);
    edtstagingserver = Named(new QLineEdit(QString::fromStdString(ReadStagingDir(false))), "edtstagingserver");
    edtstagingagent = Named(new QLineEdit(QString::fromStdString(ReadStagingDir(true))), "edtstagingagent");
    edtstagingagent->setPlaceholderText("the same path");

    rbnt = Named(new QRadioButton("Use Windows Account"), "rbnt");
    rbsqlserver = Named(new QRadioButton("Sql Server Account"), "rbsqlserver");
    rbnt->setChecked(true);
    lbuser = Named(new QLabel("User"), "lbuser");
    edtuser = Named(new QLineEdit("sa"), "edtuser");
    lbpassword = Named(new QLabel("Password"), "lbpassword");
    edtpassword = Named(new QLineEdit, "edtpassword");
    edtpassword->setEchoMode(QLineEdit::Password);

    btnTest = Named(new QPushButton("Test"), "btnTest");
    btnOK = Named(new QPushButton("OK"), "btnOK");
    btnCancel = Named(new QPushButton("Cancel"), "btnCancel");
    btnOK->setDefault(true);

    auto* server = new QGridLayout;
    server->addWidget(new QLabel("Server Name"), 0, 0);
    server->addWidget(edtserver, 0, 1);
    server->addWidget(new QLabel("Database Edition "), 1, 0);
    server->addWidget(cmbdbedition, 1, 1);
    server->addWidget(new QLabel("Staging directory"), 2, 0);
    server->addWidget(edtstagingserver, 2, 1);
    server->addWidget(new QLabel("Seen by the agent as"), 3, 0);
    server->addWidget(edtstagingagent, 3, 1);

    auto* account = new QGroupBox("Account");
    auto* accountLayout = new QGridLayout(account);
    accountLayout->addWidget(rbnt, 0, 0, 1, 2);
    accountLayout->addWidget(rbsqlserver, 1, 0, 1, 2);
    accountLayout->addWidget(lbuser, 2, 0);
    accountLayout->addWidget(edtuser, 2, 1);
    accountLayout->addWidget(lbpassword, 3, 0);
    accountLayout->addWidget(edtpassword, 3, 1);
    accountLayout->setColumnMinimumWidth(0, 80);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnTest);
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(server);
    layout->addWidget(account);
    layout->addStretch();
    layout->addLayout(buttons);
    resize(430, 300);
    ui::SetDefaultButton(this, btnOK);
    ui::MakeFixedDialog(this);

    connect(rbnt, &QRadioButton::clicked, this, &Tfsqlconn::rbntClick);
    connect(rbsqlserver, &QRadioButton::clicked, this, &Tfsqlconn::rbntClick);
    connect(btnTest, &QPushButton::clicked, this, &Tfsqlconn::btnTestClick);
    connect(btnOK, &QPushButton::clicked, this, &Tfsqlconn::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto staging = [this] {
        const bool staged = cmbdbedition->currentIndex() == kStagedEdition;
        edtstagingserver->setEnabled(staged);
        edtstagingagent->setEnabled(staged);
    };
    connect(cmbdbedition, &QComboBox::currentIndexChanged, this, staging);
    staging();
    rbntClick();
}

void Tfsqlconn::rbntClick() {
    bool sqlAccount = rbsqlserver->isChecked();
    for (QWidget* w : {static_cast<QWidget*>(lbuser), static_cast<QWidget*>(edtuser),
                       static_cast<QWidget*>(lbpassword), static_cast<QWidget*>(edtpassword)}) {
        w->setEnabled(sqlAccount);
    }
}

ConnectionChoice Tfsqlconn::Choice() const {
    ConnectionChoice choice;
    choice.server = edtserver->text().toStdString();
    choice.sqlServerAccount = rbsqlserver->isChecked();
    choice.user = edtuser->text().toStdString();
    choice.password = edtpassword->text().toStdString();
    return choice;
}

std::string Tfsqlconn::ComposedConnection() const { return ComposeConnectionString(Choice()); }

void Tfsqlconn::btnTestClick() {
    // The test runs off the GUI thread: a server that never answers can be given up on. The
    // connection stays open until the dialog closes, unless the wait was cancelled.
    auto link = std::make_shared<SqlLink>();
    auto opened = std::make_shared<Status>(Status::Ok());
    const std::string connection = ComposedConnection();
    if (!RunBusy(this, "Connecting to SQL Server ...",
                 [link, opened, connection] { *opened = link->Open(connection, kTestTimeoutSeconds); })) {
        return;
    }
    conn_ = link;
    if (opened->ok()) {
        ui::ShowMessage("OK", this);
    } else {
        ui::MessageBox(QString::fromStdString(opened->message()), windowTitle(), ui::Buttons::Ok,
                       ui::Icon::Error, this);
    }
}

void Tfsqlconn::btnOKClick() {
    std::string connection = ComposedConnection();
    if (connection.empty()) return;
    const bool staged = cmbdbedition->currentIndex() == kStagedEdition;
    if (staged && edtstagingserver->text().trimmed().isEmpty()) {
        ui::ShowMessage("Please give the staging directory that SQL Server backs up to.", this);
        edtstagingserver->setFocus();
        return;
    }
    if (!WriteDbConn(connection) || !WriteEdition(cmbdbedition->currentIndex()) ||
        (staged && !WriteStagingDirs(edtstagingserver->text().trimmed().toStdString(),
                                     edtstagingagent->text().trimmed().toStdString()))) {
        ReportSettingsWriteFailure(this);
        return;
    }
    accept();
}

std::string ShowConnectionDialog(QWidget* parent) {
    Tfsqlconn dialog(parent);
    if (dialog.exec() != QDialog::Accepted) return std::string();
    return dialog.ComposedConnection();
}

}  // namespace quendel::manager
