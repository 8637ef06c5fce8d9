#include "manager/Tfsqldrill.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jobplan/DrillInstance.h"
#include "jobplan/RestorePlan.h"
#include "jobstore/JobStore.h"
#include "manager/Settings.h"
#include "sqlclient/ConnectionString.h"
#include "ui/MessageBox.h"
#include "ui/Widgets.h"

namespace quendel::manager {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

using ui::Named;

// How the point in time is written in the job and shown in its edit.
const char* const kPointFormat = "yyyy-MM-dd HH:mm:ss";

// The agent's own connection, as the server it names, for the label beside its choice.
QString AgentServerText() {
    const std::string connection = ReadDbConn();
    if (connection.empty()) return "(none set: Action, MS SQL Server Connection)";
    const auto values = sql::ParseConnectionString(connection);
    const auto source = values.find("data source");
    const std::string server = source == values.end() ? std::string() : source->second;
    return "(on " + (server.empty() || server == "." || server == "(local)" ? QString("this computer") : Q(server)) +
           ")";
}

// The password of a connection string; "" without one. *rest: the string without it.
std::string SplitPassword(const std::string& connection, std::string* rest) {
    std::map<std::string, std::string> keys = sql::ParseConnectionString(connection);
    const std::string password = TakePassword(&keys);
    *rest = password.empty() ? connection : ConnectionText(keys);
    return password;
}

// The connection string the job keeps: the typed one with the password box's password.
std::string InstanceConnection(const QString& typed, const QString& password) {
    std::string connection = typed.trimmed().toStdString();
    while (!connection.empty() && connection.back() == ';') connection.pop_back();
    if (password.isEmpty()) return connection;
    return connection + (connection.empty() ? "" : ";") + "Password=" + ConnectionValue(password.toStdString());
}

}  // namespace

Tfsqldrill::Tfsqldrill(Tdm& dm, SQLJOB_PARAM& job, QWidget* parent) : QDialog(parent), job_(job) {
    setObjectName("fsqldrill");
    setWindowTitle("Restore Drill Job Setting");

    pcdrill = Named(new QTabWidget, "pcdrill");
    auto* normal = new QWidget;
    auto* scratch = Named(new QWidget, "tsscratch");
    auto* mail = new QWidget;
    pcdrill->addTab(normal, "Normal ");
    pcdrill->addTab(scratch, "Scratch Database");
    pcdrill->addTab(mail, "EMail Notification");
    BuildNormalTab(normal);
    BuildScratchTab(scratch);
    mail_.Build(mail, "Use EMail Notification.");

    btnOK = Named(new QPushButton("OK"), "btnOK");
    btnCancel = Named(new QPushButton("Cancel"), "btnCancel");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pcdrill, 1);
    layout->addLayout(ui::OkCancelRow(btnOK, btnCancel));
    pcdrill->setUsesScrollButtons(false);
    resize(600, 420);
    ui::SetDefaultButton(this, btnOK);
    connect(btnOK, &QPushButton::clicked, this, &Tfsqldrill::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    std::vector<std::string> backups;
    ListJobNames(dm, kBackupJob, &backups);
    for (const std::string& name : backups) cmbbackupjob->addItem(Q(name));
    LoadValues();
}

Tfsqldrill::~Tfsqldrill() = default;

void Tfsqldrill::BuildNormalTab(QWidget* page) {
    edtjobname = Named(new QLineEdit, "edtjobname");
    cmbbackupjob = Named(new QComboBox, "cmbbackupjob");
    cmbbackupjob->setToolTip("The backup job whose newest chain of sets the drill restores");
    auto* top = new QGridLayout;
    top->addWidget(new QLabel("Job Name"), 0, 0);
    top->addWidget(edtjobname, 0, 1);
    top->addWidget(new QLabel("Backup Job"), 1, 0);
    top->addWidget(cmbbackupjob, 1, 1);
    top->setColumnStretch(1, 1);

    rblatest = Named(new QRadioButton("The latest point the sets reach"), "rblatest");
    rbrandom = Named(new QRadioButton("A random point within the sets' recovery window"), "rbrandom");
    rbpointintime = Named(new QRadioButton("This point in time"), "rbpointintime");
    dtpoint = Named(new QDateTimeEdit, "dtpoint");
    dtpoint->setDisplayFormat(kPointFormat);
    dtpoint->setCalendarPopup(true);
    auto* point = new QGroupBox("Restore To");
    auto* pointGrid = new QGridLayout(point);
    pointGrid->addWidget(rblatest, 0, 0, 1, 2);
    pointGrid->addWidget(rbrandom, 1, 0, 1, 2);
    pointGrid->addWidget(rbpointintime, 2, 0);
    pointGrid->addWidget(dtpoint, 2, 1);
    pointGrid->setColumnStretch(2, 1);

    rbagentinstance = Named(new QRadioButton("The agent's SQL Server"), "rbagentinstance");
    lbagentinstance = Named(new QLabel, "lbagentinstance");
    lbagentinstance->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rbotherinstance = Named(new QRadioButton("Another SQL Server"), "rbotherinstance");
    edtinstance = Named(new QLineEdit, "edtinstance");
    edtinstance->setPlaceholderText("Data Source=host,1433;User ID=...");
    edtinstance->setToolTip("The connection string of the SQL Server the drill restores on, without the "
                            "password");
    edtinstancepassword = Named(new QLineEdit, "edtinstancepassword");
    edtinstancepassword->setEchoMode(QLineEdit::Password);
    lbinstancepassword_ = new QLabel("Password");
    auto* instance = new QGroupBox("Restore On");
    auto* instanceGrid = new QGridLayout(instance);
    instanceGrid->addWidget(rbagentinstance, 0, 0);
    instanceGrid->addWidget(lbagentinstance, 0, 1);
    instanceGrid->addWidget(rbotherinstance, 1, 0);
    instanceGrid->addWidget(edtinstance, 1, 1);
    auto* password = new QHBoxLayout;
    password->addWidget(lbinstancepassword_);
    password->addWidget(edtinstancepassword, 1);
    instanceGrid->addLayout(password, 2, 1);
    instanceGrid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(page);
    layout->addLayout(top);
    layout->addWidget(point);
    layout->addWidget(instance);
    layout->addStretch();

    for (QRadioButton* choice : {rblatest, rbrandom, rbpointintime}) {
        connect(choice, &QRadioButton::toggled, this, &Tfsqldrill::PointChoiceClick);
    }
    for (QRadioButton* choice : {rbagentinstance, rbotherinstance}) {
        connect(choice, &QRadioButton::toggled, this, &Tfsqldrill::InstanceChoiceClick);
    }
}

void Tfsqldrill::BuildScratchTab(QWidget* page) {
    edtscratch = Named(new QLineEdit, "edtscratch");
    edtscratch->setPlaceholderText("(the agent's default)");
    btnbrowsescratch = Named(new QPushButton("Browse..."), "btnbrowsescratch");
    spnmaxmb = Named(new QSpinBox, "spnmaxmb");
    spnmaxmb->setRange(0, std::numeric_limits<int32_t>::max());
    spnmaxmb->setSuffix(" MiB");
    // 0 is shown as what it means.
    spnmaxmb->setSpecialValueText("No limit");
    spnmaxmb->setMinimumWidth(140);
    ckbkeep = Named(new QCheckBox("Keep the scratch database and its files after the drill"), "ckbkeep");
    ckbrequirepass = Named(new QCheckBox("Require a pass: a skipped drill counts as a failed run"), "ckbrequirepass");

    auto* files = new QGroupBox("Scratch Database");
    auto* grid = new QGridLayout(files);
    grid->addWidget(new QLabel("Files Directory"), 0, 0);
    grid->addWidget(edtscratch, 0, 1);
    grid->addWidget(btnbrowsescratch, 0, 2);
    grid->addWidget(new QLabel("Largest Database"), 1, 0);
    grid->addWidget(spnmaxmb, 1, 1, Qt::AlignLeft);
    auto* limitNote = new QLabel("A larger database is skipped (0: no limit).");
    limitNote->setWordWrap(true);
    grid->addWidget(limitNote, 2, 1, 1, 2);
    grid->addWidget(ckbkeep, 3, 0, 1, 3);
    grid->setColumnStretch(1, 1);

    auto* outcome = new QGroupBox("Outcome");
    auto* outcomeLayout = new QVBoxLayout(outcome);
    outcomeLayout->addWidget(ckbrequirepass);

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(files);
    layout->addWidget(outcome);
    layout->addStretch();
    connect(btnbrowsescratch, &QPushButton::clicked, this, &Tfsqldrill::btnbrowsescratchClick);
}

void Tfsqldrill::LoadValues() {
    edtjobname->setText(Q(job_.jobname));
    cmbbackupjob->setCurrentIndex(cmbbackupjob->findText(Q(job_.drilljob)));
    // A drilled job that is gone stays named, so that OK does not pick another one silently.
    if (cmbbackupjob->currentIndex() < 0 && !job_.drilljob.empty()) {
        cmbbackupjob->addItem(Q(job_.drilljob));
        cmbbackupjob->setCurrentIndex(cmbbackupjob->count() - 1);
    }
    QDateTime at;
    for (const char* format : {"yyyy-MM-dd HH:mm:ss.zzz", kPointFormat}) {
        if (!at.isValid()) at = QDateTime::fromString(Q(job_.drillpoint), format);
    }
    dtpoint->setDateTime(at.isValid() ? at : QDateTime::currentDateTime().addSecs(-3600));
    if (at.isValid()) {
        rbpointintime->setChecked(true);
    } else if (job_.drillpoint == "random") {
        rbrandom->setChecked(true);
    } else {
        rblatest->setChecked(true);
    }
    lbagentinstance->setText(AgentServerText());
    // The password (kept sealed) goes into its masked box.
    std::string rest;
    const std::string password = SplitPassword(OpenDrillInstance(job_.drillinstance), &rest);
    edtinstance->setText(Q(rest));
    edtinstance->setCursorPosition(0);  // a long connection shows from its start
    edtinstancepassword->setText(Q(password));
    (job_.drillinstance.empty() ? rbagentinstance : rbotherinstance)->setChecked(true);
    PointChoiceClick();
    InstanceChoiceClick();
    edtscratch->setText(Q(job_.drillscratch));
    edtscratch->setCursorPosition(0);
    spnmaxmb->setValue(std::max(0, job_.drillmaxmb));
    ckbkeep->setChecked(job_.drillkeep);
    ckbrequirepass->setChecked(job_.drillrequirepass);
    mail_.Load(job_);
}

void Tfsqldrill::PointChoiceClick() { dtpoint->setEnabled(rbpointintime->isChecked()); }

void Tfsqldrill::InstanceChoiceClick() {
    ui::Enable({edtinstance, edtinstancepassword, lbinstancepassword_}, rbotherinstance->isChecked());
}

void Tfsqldrill::btnbrowsescratchClick() {
    const QString dir = ui::PickFolder("Directory of the scratch database's files", edtscratch->text(), this);
    if (!dir.isEmpty()) edtscratch->setText(dir);
}

bool Tfsqldrill::CheckValues() {
    auto refuse = [this](const QString& message, QWidget* field) {
        ui::ShowMessage(message, this);
        ui::FocusField(field);
        return false;
    };
    const std::string problem = JobNameProblem(edtjobname->text().toStdString());
    if (!problem.empty()) return refuse(Q(problem), edtjobname);
    if (cmbbackupjob->currentIndex() < 0 || cmbbackupjob->currentText().isEmpty()) {
        return refuse("No backup job is specified!", cmbbackupjob);
    }
    if (rbpointintime->isChecked() && dtpoint->dateTime() > QDateTime::currentDateTime()) {
        return refuse("The point in time " + dtpoint->dateTime().toString(kPointFormat) + " lies in the future!",
                      dtpoint);
    }
    if (rbotherinstance->isChecked()) {
        if (edtinstance->text().trimmed().isEmpty()) {
            return refuse("No SQL Server connection is specified!", edtinstance);
        }
        // One place for the password, where it is not shown.
        std::string rest;
        if (!SplitPassword(edtinstance->text().toStdString(), &rest).empty()) {
            return refuse("Please give the password in the Password box, not in the connection string.",
                          edtinstance);
        }
        const std::string connection = InstanceConnection(edtinstance->text(), edtinstancepassword->text());
        sql::ConnectionTarget target;
        const Status resolved = sql::ResolveConnectionString(connection, &target);
        if (!resolved.ok()) {
            return refuse("The SQL Server connection is not valid: " + Q(resolved.message()), edtinstance);
        }
        // Kept with its password sealed, as agentjob keeps it.
        const std::optional<std::string> sealed = SealDrillInstance(connection);
        if (!sealed) return refuse("The password of the SQL Server connection is too long!", edtinstancepassword);
        sealedInstance_ = *sealed;
    }
    const QString scratch = edtscratch->text().trimmed();
    if (!scratch.isEmpty() && !QDir::isAbsolutePath(scratch)) {
        return refuse("The scratch directory must be an absolute path: " + scratch, edtscratch);
    }
    QWidget* mailField = nullptr;
    const QString mail = mail_.Problem(&mailField);
    if (!mail.isEmpty()) return refuse(mail, mailField);
    // Last: the one check that changes the disk comes when every other value is taken.
    return ScratchReady();
}

bool Tfsqldrill::ScratchReady() {
    const QString scratch = edtscratch->text().trimmed();
    if (scratch.isEmpty() || ui::OfferToCreateDirectory(scratch, this)) return true;
    ui::FocusField(edtscratch);
    return false;
}

void Tfsqldrill::TakeValues() {
    job_.jobname = edtjobname->text().toStdString();
    job_.drilljob = cmbbackupjob->currentText().toStdString();
    job_.drillpoint = rbpointintime->isChecked() ? dtpoint->dateTime().toString(kPointFormat).toStdString()
                      : rbrandom->isChecked()    ? "random"
                                                 : "latest";
    job_.drillinstance = rbotherinstance->isChecked() ? sealedInstance_ : std::string();
    job_.drillscratch = edtscratch->text().trimmed().toStdString();
    job_.drillmaxmb = spnmaxmb->value();
    job_.drillkeep = ckbkeep->isChecked();
    job_.drillrequirepass = ckbrequirepass->isChecked();
    mail_.Take(job_);
}

void Tfsqldrill::btnOKClick() {
    if (!CheckValues()) return;
    TakeValues();
    accept();
}

}  // namespace quendel::manager
