#include "manager/import/Tfimport.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "jobplan/ImportSets.h"
#include "jobplan/SqlLink.h"
#include "jobstore/Settings.h"
#include "manager/BusyCall.h"
#include "manager/Tfsqlconn.h"
#include "s3/S3Location.h"
#include "ui/MessageBox.h"
#include "ui/Widgets.h"

namespace quendel::manager {

namespace {
// Seconds the connection to SQL Server may take to open.
constexpr int kConnectTimeoutSeconds = 15;
}  // namespace

Tfimport::Tfimport(Tdm& dm, QWidget* parent) : QDialog(parent), dm_(dm) {
    setObjectName("fimport");
    setWindowTitle("Import Job Record From Backup Set");
    resize(520, 400);

    lbdir = new QLabel("Please specify directory of backup set ", this);
    lbdir->setObjectName("lbdir");
    edtdir = new QLineEdit(this);
    edtdir->setObjectName("edtdir");
    btnbrowse = new QPushButton("Browse", this);
    btnbrowse->setObjectName("btnbrowse");
    lbselect = new QLabel("Please select the backup sets you want to import", this);
    lbselect->setObjectName("lbselect");
    filelist = new QListWidget(this);
    filelist->setObjectName("filelist");
    lbconfirm = new QLabel("Please confirm sql server is running now .", this);
    lbconfirm->setObjectName("lbconfirm");
    lbconfirm->setStyleSheet("color: red;");
    btnimport = new QPushButton("Import", this);
    btnimport->setObjectName("btnimport");
    btncancel = new QPushButton("Cancel", this);
    btncancel->setObjectName("btncancel");

    auto* dirRow = new QHBoxLayout;
    dirRow->addWidget(edtdir, 1);
    dirRow->addWidget(btnbrowse);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(lbconfirm, 1);
    buttons->addWidget(btnimport);
    buttons->addWidget(btncancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lbdir);
    layout->addLayout(dirRow);
    layout->addWidget(lbselect);
    layout->addWidget(filelist, 1);
    layout->addLayout(buttons);

    ui::SetDefaultButton(this, btnimport);
    ui::MakeFixedDialog(this);
    connect(btnbrowse, &QPushButton::clicked, this, &Tfimport::btnbrowseClick);
    connect(btnimport, &QPushButton::clicked, this, &Tfimport::btnimportClick);
    connect(btncancel, &QPushButton::clicked, this, &QDialog::reject);
}

std::vector<std::string> Tfimport::CheckedFiles() const {
    std::vector<std::string> files;
    for (int i = 0; i < filelist->count(); ++i) {
        QListWidgetItem* item = filelist->item(i);
        if (item->checkState() == Qt::Checked) files.push_back(item->text().toStdString());
    }
    return files;
}

void Tfimport::btnbrowseClick() {
    // An S3 prefix typed into the edit is listed as it stands: no folder picker reaches it.
    QString folder = edtdir->text().trimmed();
    if (!s3::IsS3Url(folder.toStdString())) {
        folder = ui::PickFolder("Please select the backup set directory", edtdir->text(), this);
    }
    if (folder.isEmpty()) return;
    LoadFolder(folder);
}

void Tfimport::LoadFolder(QString folder) {
    if (!folder.endsWith('/')) folder += '/';
    edtdir->setText(folder);
    listedDir_ = folder;
    std::vector<std::string> files;
    if (!AppendBackupSetFiles(folder.toStdString(), &files)) {
        ui::MessageBox("Cannot read the directory " + folder, windowTitle(), ui::Buttons::Ok,
                       ui::Icon::Error, this);
        return;
    }
    for (const std::string& file : files) filelist->addItem(QString::fromStdString(file));
    for (int i = 0; i < filelist->count(); ++i) {
        QListWidgetItem* item = filelist->item(i);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    }
}

void Tfimport::btnimportClick() {
    // A directory typed into the edit (Enter, or Import) is listed first, so that its sets can
    // be chosen; nothing is imported before that.
    QString typed = edtdir->text().trimmed();
    if (!typed.isEmpty() && !typed.endsWith('/')) typed += '/';
    if (!typed.isEmpty() && typed != listedDir_) {
        LoadFolder(typed);
        return;
    }
    if (CheckedFiles().empty()) {
        ui::MessageBox(lbselect->text().trimmed() + ".", windowTitle(), ui::Buttons::Ok, ui::Icon::Information,
                       this);
        return;
    }
    AgentSettings settings;
    std::string connection = settings.ManagerDbConn();
    if (connection.empty()) {
        // Cancelling the connection dialog ends the import: nothing can be imported without it.
        connection = ShowConnectionDialog(this);
        if (connection.empty()) return;
    }
    const std::vector<std::string> files = CheckedFiles();
    // SQL Server is waited for off the GUI thread, with Cancel at hand. A cancelled wait ends the
    // import as any import ends: the report names every set left out.
    auto link = std::make_shared<SqlLink>();
    auto opened = std::make_shared<Status>(Status::Ok());
    if (!RunBusy(this, "Connecting to SQL Server ...",
                 [link, opened, connection] { *opened = link->Open(connection, kConnectTimeoutSeconds); })) {
        ImportOutcome outcome;
        outcome.LeaveOut(files.begin(), files.end(), kImportCancelled);
        ShowReport(outcome, files.size());
        return;
    }
    if (!opened->ok()) {
        ui::MessageBox("Failed to connect SQL Server!", windowTitle(), ui::Buttons::Ok,
                       ui::Icon::Error, this);
        return;
    }
    bool cancelled = false;
    FileListQuery fileList = [this, link, &cancelled](const std::string& path, TextList* names) {
        auto listed = std::make_shared<Status>(Status::Ok());
        auto found = std::make_shared<TextList>();
        FileListQuery query = FileListQueryOn(*link);
        if (!RunBusy(this, "Reading the files of " + QString::fromStdString(path) + " from SQL Server ...",
                     [query, path, listed, found, link] { *listed = query(path, found.get()); })) {
            cancelled = true;
            return Status::Error(kImportCancelled);
        }
        *names = *found;
        return *listed;
    };
    ImportOutcome outcome = ImportBackupSets(dm_, files, fileList, [&cancelled] { return cancelled; });
    if (!cancelled) link->Close();
    ShowReport(outcome, files.size());
}

void Tfimport::ShowReport(const ImportOutcome& outcome, size_t total) {
    ui::MessageBox(QString::fromStdString(ImportReport(outcome, total)), windowTitle(), ui::Buttons::Ok,
                   outcome.skipped.empty() ? ui::Icon::Information : ui::Icon::Warning, this);
    accept();
}

void ShowImportDialog(Tdm& dm, QWidget* parent) {
    Tfimport dialog(dm, parent);
    dialog.exec();
}

}  // namespace quendel::manager
