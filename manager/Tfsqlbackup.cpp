#include "manager/Tfsqlbackup.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <strings.h>

#include "core/FileUtil.h"
#include "jobplan/RestorePlan.h"
#include "jobstore/KeyText.h"
#include "jobstore/Settings.h"
#include "manager/BusyCall.h"
#include "manager/Help.h"
#include "manager/MailPage.h"
#include "manager/Settings.h"
#include "manager/Tfserversetting.h"
#include "manager/Tfsqlconn.h"
#include "s3/S3Location.h"
#include "ui/MessageBox.h"
#include "ui/Widgets.h"

namespace quendel::manager {
namespace {

// How long the editor waits for SQL Server when it connects.
constexpr int kConnectTimeoutSeconds = 60;

QString Q(const std::string& text) { return QString::fromStdString(text); }

using ui::Enable;
using ui::Named;

bool IsMaster(const std::string& name) { return strcasecmp(name.c_str(), "master") == 0; }

}  // namespace

Tfsqlbackup::Tfsqlbackup(SQLJOB_PARAM& job, QWidget* parent) : QDialog(parent), job_(job) {
    setObjectName("fsqlbackup");
    setWindowTitle("Backup Job Setting");

    pcbackup = Named(new QTabWidget, "pcbackup");
    QWidget* pages[5];
    const char* titles[] = {"Normal ", "Database Information", "Backup Level", "Compress / Encrypt",
                            "E-Mail Setting"};
    for (int i = 0; i < 5; ++i) {
        pages[i] = new QWidget;
        pcbackup->addTab(pages[i], titles[i]);
    }
    BuildNormalTab(pages[0]);
    BuildDatabaseTab(pages[1]);
    BuildLevelTab(pages[2]);
    BuildCompressTab(pages[3]);
    BuildMailTab(pages[4]);

    btnOK = Named(new QPushButton("OK"), "btnOK");
    btnCancel = Named(new QPushButton("Cancel"), "btnCancel");
    lboffline = Named(new QLabel, "lboffline");
    lboffline->setWordWrap(true);
    lboffline->setStyleSheet("color: #b00000;");
    lboffline->hide();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lboffline);
    layout->addWidget(pcbackup, 1);
    layout->addLayout(ui::OkCancelRow(btnOK, btnCancel));
    // Every tab caption stays visible, whatever the font size: the editor grows instead.
    pcbackup->setUsesScrollButtons(false);
    resize(640, 420);
    ui::SetDefaultButton(this, btnOK);

    connect(btnOK, &QPushButton::clicked, this, &Tfsqlbackup::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    link_ = std::make_shared<SqlLink>();
    if (!Connect() || !FillDatabases() || !LoadControls()) {
        ShowOffline();
        return;
    }
    loaded_ = true;
}

Tfsqlbackup::~Tfsqlbackup() = default;

void Tfsqlbackup::BuildNormalTab(QWidget* page) {
    cmbdbsource = Named(new QComboBox, "cmbdbsource");
    edtjobname = Named(new QLineEdit, "edtjobname");
    rblocal = Named(new QRadioButton("Local Machine or Network Shares"), "rblocal");
    lblocaldir = Named(new QLabel("Data Directory"), "lblocaldir");
    edtlocaldir = Named(new QLineEdit, "edtlocaldir");
    btnbrowse = Named(new QPushButton("Browse"), "btnbrowse");
    rbremote = Named(new QRadioButton("Remote Storage Server"), "rbremote");
    rbremote->setChecked(true);
    lbserver = Named(new QLabel("IP / Name"), "lbserver");
    edtserver = Named(new QLineEdit, "edtserver");
    btnserversetting = Named(new QPushButton("Server Setting"), "btnserversetting");
    lbdestdir = Named(new QLabel("Data Directory"), "lbdestdir");
    edtdestdir = Named(new QLineEdit, "edtdestdir");

    auto* top = new QGridLayout;
    top->addWidget(new QLabel("Source Database "), 0, 0);
    top->addWidget(cmbdbsource, 0, 1);
    top->addWidget(new QLabel("Job Name"), 1, 0);
    top->addWidget(edtjobname, 1, 1);

    auto* group = new QGroupBox("Backup To");
    auto* grid = new QGridLayout(group);
    grid->addWidget(rblocal, 0, 0, 1, 3);
    grid->addWidget(lblocaldir, 1, 0);
    grid->addWidget(edtlocaldir, 1, 1);
    grid->addWidget(btnbrowse, 1, 2);
    grid->addWidget(rbremote, 2, 0, 1, 3);
    grid->addWidget(lbserver, 3, 0);
    grid->addWidget(edtserver, 3, 1);
    grid->addWidget(btnserversetting, 3, 2);
    grid->addWidget(lbdestdir, 4, 0);
    grid->addWidget(edtdestdir, 4, 1);
    grid->setColumnMinimumWidth(0, 110);
    grid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(page);
    layout->addLayout(top);
    layout->addWidget(group);
    layout->addStretch();

    connect(cmbdbsource, &QComboBox::activated, this, &Tfsqlbackup::cmbdbsourceCloseUp);
    connect(rblocal, &QRadioButton::clicked, this, &Tfsqlbackup::rblocalClick);
    connect(rbremote, &QRadioButton::clicked, this, &Tfsqlbackup::rblocalClick);
    connect(btnbrowse, &QPushButton::clicked, this, &Tfsqlbackup::btnbrowseClick);
    connect(edtlocaldir, &QLineEdit::textChanged, this, &Tfsqlbackup::rblocalClick);
    edtlocaldir->setToolTip("A local or network directory, or S3 object storage as "
                            "s3://bucket/prefix/ (endpoint and keys: [s3] in agentsetting.ini)");
    connect(btnserversetting, &QPushButton::clicked, this, &Tfsqlbackup::btnserversettingClick);
}

void Tfsqlbackup::BuildDatabaseTab(QWidget* page) {
    lvdbfiles = Named(new QTreeWidget, "lvdbfiles");
    lvdbfiles->setRootIsDecorated(false);
    lvdbfiles->setHeaderLabels({"Logical Name", "Source File Name", "Size (bytes)"});
    lvdbfiles->setColumnWidth(0, 100);
    lvdbfiles->setColumnWidth(1, 350);
    lvdbfiles->setColumnWidth(2, 150);
    lvdbfiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(new QLabel("   Data and Log Files :"));
    layout->addWidget(lvdbfiles, 1);
}

void Tfsqlbackup::BuildLevelTab(QWidget* page) {
    rbfullbackup = Named(new QRadioButton("Full Backup ."), "rbfullbackup");
    rbdiffbackup = Named(new QRadioButton("Differential Backup  . "), "rbdiffbackup");
    auto* lbfullbackup = new QLabel("Backup whole database .");
    lbdiffbackup = Named(new QLabel("Backup the new or modified data in database , compare with last full "
                                    "backup. "),
                         "lbdiffbackup");
    lbdiffbackup->setWordWrap(true);
    rblogbackup = Named(new QRadioButton("Log Backup ."), "rblogbackup");
    lblogbackup = Named(new QLabel("Backup the transaction log since the last log backup , to restore "
                                   "to any point in time ."),
                        "lblogbackup");
    lblogbackup->setWordWrap(true);
    ckbfailwithoutchain = Named(new QCheckBox("Fail instead of a full backup when there is no full "
                                              "backup to build on"),
                                "ckbfailwithoutchain");
    btnaboutlevel = Named(new QPushButton("About the Backup Level"), "btnaboutlevel");
    btnaboutlevel->setFlat(true);
    btnaboutlevel->setCursor(Qt::PointingHandCursor);
    btnaboutlevel->setStyleSheet("QPushButton { text-decoration: underline; color: #0645ad; border: none; }");

    auto* level = new QGroupBox("Backup Level");
    auto* levelGrid = new QGridLayout(level);
    levelGrid->addWidget(rbfullbackup, 0, 0, 1, 2);
    levelGrid->addWidget(lbfullbackup, 1, 1);
    levelGrid->addWidget(rbdiffbackup, 2, 0, 1, 2);
    levelGrid->addWidget(lbdiffbackup, 3, 1);
    levelGrid->addWidget(rblogbackup, 4, 0, 1, 2);
    levelGrid->addWidget(lblogbackup, 5, 1);
    levelGrid->addWidget(ckbfailwithoutchain, 6, 0, 1, 2);
    levelGrid->addWidget(btnaboutlevel, 7, 1, Qt::AlignRight);
    levelGrid->setColumnMinimumWidth(0, 20);
    levelGrid->setColumnStretch(1, 1);

    ckbautodelete = Named(new QCheckBox("Auto delete this job's backup data older than"), "ckbautodelete");
    udkeepdays = Named(new QSpinBox, "udkeepdays");
    udkeepdays->setRange(0, 32766);
    udkeepdays->setValue(60);
    auto* expiry = new QGroupBox("Backup Expiration Setting");
    auto* expiryRow = new QHBoxLayout(expiry);
    expiryRow->addWidget(ckbautodelete);
    expiryRow->addWidget(udkeepdays);
    expiryRow->addWidget(new QLabel("days . "));
    expiryRow->addStretch();

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(level);
    layout->addWidget(expiry);
    layout->addStretch();

    connect(btnaboutlevel, &QPushButton::clicked, this, &Tfsqlbackup::btnaboutlevelClick);
    connect(ckbautodelete, &QCheckBox::clicked, this, &Tfsqlbackup::ckbautodeleteClick);
}

void Tfsqlbackup::BuildCompressTab(QWidget* page) {
    ckbcompress = Named(new QCheckBox("Use Data Compression"), "ckbcompress");
    lbcodec = Named(new QLabel("Codec : "), "lbcodec");
    cmbcodec = Named(new QComboBox, "cmbcodec");
    // In the order of the codec numbers (kCodecZlib, kCodecZstd).
    cmbcodec->addItems({"zlib", "Zstandard (zstd)"});
    cmbcodec->setToolTip("zlib: levels 0-9, read by every version.\n"
                         "Zstandard: levels 1-19, several times faster at the same size; "
                         "needs backup-set format 2.");
    lbcompresslevel = Named(new QLabel("Compression Level : "), "lbcompresslevel");
    udcompresslevel = Named(new QSpinBox, "udcompresslevel");
    udcompresslevel->setRange(0, 9);
    udcompresslevel->setValue(6);
    lbcodec->setBuddy(cmbcodec);
    lbcompresslevel->setBuddy(udcompresslevel);
    auto* compression = new QGroupBox("Compression Setting ");
    auto* compressionRow = new QHBoxLayout(compression);
    compressionRow->addWidget(ckbcompress);
    compressionRow->addSpacing(20);
    compressionRow->addWidget(lbcodec);
    compressionRow->addWidget(cmbcodec);
    compressionRow->addSpacing(20);
    compressionRow->addWidget(lbcompresslevel);
    compressionRow->addWidget(udcompresslevel);
    compressionRow->addStretch();

    ckbencrypt = Named(new QCheckBox("Use Data Encryption . "), "ckbencrypt");
    lbkeytype = Named(new QLabel("Key type :"), "lbkeytype");
    cmbencryptbits = Named(new QComboBox, "cmbencryptbits");
    cmbencryptbits->addItems({"128 Bits", "192 Bits", "256 Bits"});
    cmbencryptbits->setCurrentIndex(0);
    lbkeyhint = Named(new QLabel("Just enter your new password if you want to change the last one .  "),
                      "lbkeyhint");
    // What the password becomes in the sets this installation writes.
    lbkeynote = Named(new QLabel, "lbkeynote");
    lbkeynote->setWordWrap(true);
    lbpassword = Named(new QLabel("Encrypting Key : "), "lbpassword");
    edtpassword = Named(new QLineEdit, "edtpassword");
    edtpassword->setEchoMode(QLineEdit::Password);
    lbconfirm = Named(new QLabel("Confirm : "), "lbconfirm");
    edtconfirm = Named(new QLineEdit, "edtconfirm");
    edtconfirm->setEchoMode(QLineEdit::Password);
    auto* encryption = new QGroupBox("Encryption Setting");
    auto* grid = new QGridLayout(encryption);
    grid->addWidget(ckbencrypt, 0, 0, 1, 2);
    grid->addWidget(lbkeytype, 0, 2);
    grid->addWidget(cmbencryptbits, 0, 3);
    grid->addWidget(lbkeyhint, 1, 0, 1, 4);
    grid->addWidget(lbpassword, 2, 0);
    grid->addWidget(edtpassword, 2, 1, 1, 3);
    grid->addWidget(lbconfirm, 3, 0);
    grid->addWidget(edtconfirm, 3, 1, 1, 3);
    grid->addWidget(lbkeynote, 4, 0, 1, 4);
    // The key type means something in format-1 sets only: format 2 is always AES-256.
    format_ = AgentSettings().BackupSetFormat();
    lbkeytype->setVisible(format_ == 1);
    cmbencryptbits->setVisible(format_ == 1);
    cmbencryptbitsCloseUp();
    grid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(compression);
    layout->addWidget(encryption);
    layout->addStretch();

    connect(ckbcompress, &QCheckBox::clicked, this, &Tfsqlbackup::ckbcompressClick);
    connect(cmbcodec, &QComboBox::activated, this, &Tfsqlbackup::cmbcodecChange);
    connect(ckbencrypt, &QCheckBox::clicked, this, &Tfsqlbackup::ckbencryptClick);
    connect(cmbencryptbits, &QComboBox::activated, this, &Tfsqlbackup::cmbencryptbitsCloseUp);
}

void Tfsqlbackup::BuildMailTab(QWidget* page) { mail_.Build(page, "Send an e-mail after job"); }

// ---- opening ----------------------------------------------------------------------------------

bool Tfsqlbackup::CallServer(const QString& what, std::function<void(SqlLink&)> call) {
    std::shared_ptr<SqlLink> link = link_;
    QWidget* over = parentWidget() && !isVisible() ? parentWidget() : this;
    if (RunBusy(over, what, [link, call = std::move(call)] { call(*link); })) return true;
    // The abandoned call keeps the old connection; this editor no longer uses the server.
    link_ = std::make_shared<SqlLink>();
    offline_ = "The wait for SQL Server was cancelled.";
    return false;
}

bool Tfsqlbackup::Connect() {
    std::string connection = ReadDbConn();
    // Asked once: nothing is set up yet.
    if (connection.empty()) connection = ShowConnectionDialog(this);
    if (connection.empty()) {
        offline_ = "No SQL Server connection is set up (Action > MS SQL Server Connection).";
        return false;
    }
    auto opened = std::make_shared<Status>(Status::Ok());
    if (!CallServer("Connecting to SQL Server ...", [connection, opened](SqlLink& link) {
            *opened = link.Open(connection, kConnectTimeoutSeconds);
        })) {
        return false;
    }
    if (opened->ok()) return true;
    offline_ = "Failed to connect SQL Server! Please confirm the account setting is correct and Microsoft SQL "
               "Server is started!\n" +
               Q(opened->message());
    return false;
}

bool Tfsqlbackup::FillDatabases() {
    auto databases = std::make_shared<std::vector<DATABASE_INFO>>();
    auto listed = std::make_shared<Status>(Status::Ok());
    if (!CallServer("Reading the databases ...",
                    [databases, listed](SqlLink& link) { *listed = ListDatabases(link, databases.get()); })) {
        return false;
    }
    databases_ = *databases;
    if (!listed->ok()) ui::ShowMessage(Q(listed->message()), this);
    for (const DATABASE_INFO& database : databases_) cmbdbsource->addItem(Q(database.name));
    cmbdbsource->setCurrentIndex(-1);
    return true;
}

void Tfsqlbackup::ShowOffline() {
    loaded_ = false;
    LoadStoredValues();
    // The stored values, as far as they need no server.
    cmbdbsource->clear();
    if (!job_.databasename.empty()) cmbdbsource->addItem(Q(job_.databasename));
    cmbdbsource->setCurrentIndex(cmbdbsource->count() - 1);
    lvdbfiles->clear();
    for (size_t i = 0; i < job_.logicalnamelist.size(); ++i) {
        const std::string source = i < job_.souredbfilelist.size() ? job_.souredbfilelist[i] : std::string();
        new QTreeWidgetItem(lvdbfiles, {Q(job_.logicalnamelist[i]), Q(source), QString()});
    }
    files_.clear();
    lboffline->setText(offline_ + "\nThe job is shown read-only; close the editor, check the connection "
                                  "(Action > MS SQL Server Connection) and open it again.");
    lboffline->show();
    for (int i = 0; i < pcbackup->count(); ++i) pcbackup->widget(i)->setEnabled(false);
    btnOK->setEnabled(false);
    btnCancel->setFocus();
}

const DATABASE_INFO* Tfsqlbackup::Database(const QString& name) const {
    for (const DATABASE_INFO& database : databases_) {
        if (Q(database.name) == name) return &database;
    }
    return nullptr;
}

bool Tfsqlbackup::LoadControls() {
    LoadStoredValues();
    if (!LoadFileList(job_.databasename)) return false;
    cmbdbsource->setCurrentIndex(cmbdbsource->findText(Q(job_.databasename)));
    return true;
}

void Tfsqlbackup::LoadStoredValues() {
    edtjobname->setText(Q(job_.jobname));
    rblocal->setChecked(job_.localmachine);
    rbremote->setChecked(!job_.localmachine);
    if (job_.localmachine) {
        edtlocaldir->setText(Q(job_.destdir));
    } else {
        edtserver->setText(Q(job_.remotehost));
        edtdestdir->setText(Q(job_.destdir));
    }
    rblocalClick();
    username_ = job_.username;
    password_ = job_.password;
    port_ = job_.port;
    rbfullbackup->setChecked(job_.backuplevel == kFullBackup);
    rbdiffbackup->setChecked(job_.backuplevel == kDifferentialBackup);
    rblogbackup->setChecked(job_.backuplevel == kLogBackup);
    ckbfailwithoutchain->setChecked(job_.failwithoutchain);
    udkeepdays->setValue(job_.keepdays);
    ckbautodelete->setChecked(job_.autodelete);
    ckbautodeleteClick();
    mail_.Load(job_);

    ckbcompress->setChecked(job_.compress);
    const int32_t codec = job_.codec == kCodecZstd ? kCodecZstd : kCodecZlib;
    cmbcodec->setCurrentIndex(codec);
    udcompresslevel->setRange(MinCompressLevel(codec), MaxCompressLevel(codec));
    udcompresslevel->setValue(job_.compresslevel);
    ckbencrypt->setChecked(job_.encrypt);
    cmbencryptbits->setCurrentIndex(job_.encryptbits >= 0 && job_.encryptbits <= 2 ? job_.encryptbits : 0);
    ckbcompressClick();
    ckbencryptClick();
    if (IsMaster(job_.databasename)) SetDifferentialAllowed(false);
}

bool Tfsqlbackup::LoadFileList(const std::string& database) {
    if (database.empty()) return true;
    if (cmbdbsource->findText(Q(database)) < 0) {
        ui::ShowMessage("Database " + Q(database) + " has been removed", this);
        return true;
    }
    auto files = std::make_shared<std::vector<DatabaseFile>>();
    auto listed = std::make_shared<Status>(Status::Ok());
    const SQLJOB_PARAM job = job_;
    if (!CallServer("Reading the files of database " + Q(database) + " ...",
                    [database, job, files, listed](SqlLink& link) {
                        *listed = ListDatabaseFiles(link, database, job, files.get());
                    })) {
        return false;
    }
    lvdbfiles->clear();
    files_ = *files;
    if (!listed->ok()) ui::ShowMessage(Q(listed->message()), this);
    for (const DatabaseFile& file : files_) {
        new QTreeWidgetItem(lvdbfiles, {Q(file.logicalname), Q(file.sourcefile), QString::number(file.sizebytes)});
    }
    if (!files_.empty() && !FileExists(files_.front().sourcefile)) {
        ui::ShowMessage("MS SQL Server dosen't support remote database backup . \r\n"
                        "This program should be installed on the machine running MS SQL Server.",
                        this);
    }
    return true;
}

// ---- controls ---------------------------------------------------------------------------------

void Tfsqlbackup::SetDifferentialAllowed(bool allowed) {
    rbdiffbackup->setEnabled(allowed);
    lbdiffbackup->setEnabled(allowed);
    rblogbackup->setEnabled(allowed);
    lblogbackup->setEnabled(allowed);
}

void Tfsqlbackup::cmbdbsourceCloseUp() {
    if (cmbdbsource->currentIndex() < 0) return;
    QString name = cmbdbsource->currentText();
    const DATABASE_INFO* database = Database(name);
    if (!database || database->canaccess != 1) {
        ui::ShowMessage("Current user have no enough privilege to access selected database , please "
                        "re-configure the SQL Server Connection with a new user or connection mode. ",
                        this);
        cmbdbsource->setCurrentIndex(-1);
        return;
    }
    if (!LoadFileList(name.toStdString())) {
        ShowOffline();
        return;
    }
    SetDifferentialAllowed(!IsMaster(name.toStdString()));
    edtjobname->setText(name + "_Backup");
}

void Tfsqlbackup::rblocalClick() {
    bool local = rblocal->isChecked();
    Enable({lblocaldir, edtlocaldir}, local);
    // No folder picker reaches object storage.
    Enable({btnbrowse}, local && !s3::IsS3Url(edtlocaldir->text().trimmed().toStdString()));
    Enable({btnserversetting, lbserver, edtserver, lbdestdir, edtdestdir}, !local);
}

void Tfsqlbackup::btnbrowseClick() {
    QString dir = ui::PickFolder("Please select destination data directory", edtlocaldir->text(), this);
    if (!dir.isEmpty()) edtlocaldir->setText(dir);
}

void Tfsqlbackup::btnserversettingClick() { EditServerSetting(this, &username_, &password_, &port_); }

void Tfsqlbackup::btnaboutlevelClick() { OpenHelpTopic("faqs_about_backup_level"); }

void Tfsqlbackup::ckbautodeleteClick() { udkeepdays->setEnabled(ckbautodelete->isChecked()); }

void Tfsqlbackup::ckbcompressClick() {
    Enable({lbcodec, cmbcodec, lbcompresslevel, udcompresslevel}, ckbcompress->isChecked());
}

// Another codec takes other levels: a level that does not fit becomes the codec's default.
void Tfsqlbackup::cmbcodecChange() {
    const int32_t codec = cmbcodec->currentIndex() == kCodecZstd ? kCodecZstd : kCodecZlib;
    const int level = udcompresslevel->value();
    udcompresslevel->setRange(MinCompressLevel(codec), MaxCompressLevel(codec));
    udcompresslevel->setValue(level >= MinCompressLevel(codec) && level <= MaxCompressLevel(codec)
                                  ? level
                                  : DefaultCompressLevel(codec));
}

void Tfsqlbackup::ckbencryptClick() {
    Enable({lbkeytype, cmbencryptbits, lbkeyhint, lbpassword, edtpassword, lbconfirm, edtconfirm, lbkeynote},
           ckbencrypt->isChecked());
}

// The password is never cut as it is typed; the note says what the sets make of it.
void Tfsqlbackup::cmbencryptbitsCloseUp() {
    if (format_ != 1) {
        lbkeynote->setText(QString("The backup sets are encrypted with AES-256; the password may be up to %1 "
                                   "bytes long and is used whole.")
                               .arg(kMaxLongKeyTextPassword));
        return;
    }
    static const int kKeyBytes[] = {16, 24, 32};
    const int index = cmbencryptbits->currentIndex();
    lbkeynote->setText(QString("Format-1 sets: the key is made of the first %1 bytes of the password (at most %2 "
                               "bytes); a restore asks for the whole password.")
                           .arg(kKeyBytes[index >= 0 && index < 3 ? index : 0])
                           .arg(kMaxKeyTextPassword));
}

size_t Tfsqlbackup::MaxPasswordBytes() const {
    return format_ == 1 ? kMaxKeyTextPassword : kMaxLongKeyTextPassword;
}

// ---- OK ---------------------------------------------------------------------------------------

bool Tfsqlbackup::CheckValues() {
    // A refused value: the message, then the field in front with the focus.
    auto refuse = [this](const QString& message, QWidget* field) {
        ui::ShowMessage(message, this);
        ui::FocusField(field);
        return false;
    };
    std::string problem = JobNameProblem(edtjobname->text().toStdString());
    if (!problem.empty()) return refuse(Q(problem), edtjobname);
    if (cmbdbsource->currentIndex() < 0 || cmbdbsource->currentText().isEmpty()) {
        return refuse("No source database is specified!", cmbdbsource);
    }
    if (rblocal->isChecked()) {
        if (edtlocaldir->text().isEmpty()) return refuse("The Destination Directory is empty!", edtlocaldir);
        s3::S3Location location;
        const std::string dir = edtlocaldir->text().trimmed().toStdString();
        if (s3::IsS3Url(dir)) {
            if (Status parsed = s3::ParseS3Url(dir, &location); !parsed.ok())
                return refuse(Q(parsed.message()), edtlocaldir);
        }
    } else {
        if (edtserver->text().isEmpty()) return refuse("No remote server is specified!", edtserver);
        if (edtdestdir->text().isEmpty()) return refuse("he Destination Directory is empty!", edtdestdir);
    }
    if (ckbencrypt->isChecked()) {
        QString typed = edtpassword->text().trimmed();
        if (typed.isEmpty()) {
            if (job_.encryptpwd.empty()) return refuse("Password empty!", edtpassword);
        } else if (typed != edtconfirm->text().trimmed()) {
            return refuse("Confirm != Password!", edtconfirm);
        }
        if (size_t(edtpassword->text().toUtf8().size()) > MaxPasswordBytes()) {
            return refuse(QString("The encrypting key can hold at most %1 bytes!").arg(MaxPasswordBytes()),
                          edtpassword);
        }
    }
    QWidget* mailField = nullptr;
    QString mail = mail_.Problem(&mailField);
    if (!mail.isEmpty()) return refuse(mail, mailField);
    return LocalDirectoryReady();
}

// A missing local destination is found now, not by the first run: it is created on request,
// else the job is not taken.
bool Tfsqlbackup::LocalDirectoryReady() {
    const QString dir = edtlocaldir->text().trimmed();
    if (!rblocal->isChecked() || s3::IsS3Url(dir.toStdString()) || ui::OfferToCreateDirectory(dir, this)) return true;
    ui::FocusField(edtlocaldir);
    return false;
}

void Tfsqlbackup::TakeValues() {
    job_.jobname = edtjobname->text().toStdString();
    job_.backuplevel = rbfullbackup->isChecked()   ? kFullBackup
                       : rblogbackup->isChecked() ? kLogBackup
                                                  : kDifferentialBackup;
    job_.failwithoutchain = ckbfailwithoutchain->isChecked();
    job_.localmachine = rblocal->isChecked();
    if (job_.localmachine) {
        job_.remotehost = "127.0.0.1";
        job_.destdir = edtlocaldir->text().toStdString();
    } else {
        job_.remotehost = edtserver->text().toStdString();
        job_.destdir = edtdestdir->text().toStdString();
    }
    job_.port = port_;
    job_.username = username_;
    job_.password = password_;
    job_.databasename = cmbdbsource->currentText().toStdString();
    // master can only be backed up in full, whatever level was chosen before it.
    if (IsMaster(job_.databasename)) job_.backuplevel = kFullBackup;
    job_.logicalnamelist.clear();
    job_.souredbfilelist.clear();
    job_.destdbfilelist.clear();
    for (const DatabaseFile& file : files_) {
        job_.logicalnamelist.push_back(file.logicalname);
        job_.souredbfilelist.push_back(file.sourcefile);
        job_.destdbfilelist.push_back(file.destfile);
    }
    job_.autodelete = ckbautodelete->isChecked();
    job_.keepdays = udkeepdays->value();
    mail_.Take(job_);
    job_.compress = ckbcompress->isChecked();
    if (job_.compress) {
        job_.codec = cmbcodec->currentIndex() == kCodecZstd ? kCodecZstd : kCodecZlib;
        job_.compresslevel = udcompresslevel->value();
    }
    job_.encrypt = ckbencrypt->isChecked();
    if (job_.encrypt) {
        if (!edtpassword->text().isEmpty()) {
            job_.encryptbits = cmbencryptbits->currentIndex();
            EncodeKeyText(edtpassword->text().toStdString(), &job_.encryptpwd);
        }
    } else {
        job_.encryptbits = 0;
        job_.encryptpwd.clear();
    }
}

void Tfsqlbackup::btnOKClick() {
    if (!CheckValues()) return;
    TakeValues();
    accept();
}

}  // namespace quendel::manager
