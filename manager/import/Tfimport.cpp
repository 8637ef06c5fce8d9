#include "manager/import/Tfimport.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>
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

// A set as the agent names it in a server's backup directory: the dialog opens wide enough to
// show such a path whole, at any font size.
constexpr char kTypicalSetPath[] = "/var/lib/quendel/backups/Database/[Database]_[full]_[2026_12_31_23_59_59].bk";

// The share of the screen's width the dialog may grow to for long paths.
constexpr int kMostScreenPercent = 90;

}  // namespace

// Keeps each item within the width of the list, a path too long for it elided in the middle (the
// item's tooltip holds all of it): the list never needs a horizontal scroll bar.
class Tfimport::PathDelegate : public QStyledItemDelegate {
public:
    explicit PathDelegate(QListWidget* list) : QStyledItemDelegate(list), list_(list) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        if (!measuring_) size.setWidth(std::min(size.width(), list_->viewport()->width()));
        return size;
    }

    // The width the widest item takes unelided.
    int WidestItem() {
        measuring_ = true;
        const int width = list_->sizeHintForColumn(0);
        measuring_ = false;
        return width;
    }

private:
    QListWidget* list_;
    bool measuring_ = false;
};

Tfimport::Tfimport(Tdm& dm, QWidget* parent) : QDialog(parent), dm_(dm) {
    setObjectName("fimport");
    setWindowTitle("Import Job Record From Backup Set");
    resize(520, 400);  // the least size, grown to the paths to show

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
    filelist->setTextElideMode(Qt::ElideMiddle);
    filelist->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    filelist->setResizeMode(QListView::Adjust);
    pathDelegate_ = new PathDelegate(filelist);
    filelist->setItemDelegate(pathDelegate_);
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
    // Wide enough for a typical path at the font in use, measured as the list will show it.
    AddSetItem(QString::fromLatin1(kTypicalSetPath));
    const int typical = pathDelegate_->WidestItem();
    delete filelist->takeItem(0);
    GrowToFit(typical);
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
    for (const std::string& file : files) AddSetItem(QString::fromStdString(file));
    for (int i = 0; i < filelist->count(); ++i) filelist->item(i)->setCheckState(Qt::Checked);
    GrowToFit(pathDelegate_->WidestItem());
}

void Tfimport::AddSetItem(const QString& path) {
    auto* item = new QListWidgetItem(path, filelist);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Checked);
    item->setToolTip(path);
}

void Tfimport::GrowToFit(int itemWidth) {
    const QMargins margins = layout()->contentsMargins();
    // The list around its items: its frame and room for a vertical scroll bar.
    const int listWidth = itemWidth + 2 * filelist->frameWidth() +
                          filelist->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, filelist);
    int wanted = listWidth + margins.left() + margins.right();
    const QScreen* shown = screen();
    if (!shown) return;
    const QRect available = shown->availableGeometry();
    wanted = std::min(wanted, available.width() * kMostScreenPercent / 100);
    if (wanted <= width()) return;
    resize(wanted, height());
    // A window that grew past the screen's right edge moves back onto it.
    const int frame = frameGeometry().width() - geometry().width();
    const int overflow = x() + wanted + frame - (available.x() + available.width());
    if (isVisible() && overflow > 0) move(std::max(available.x(), x() - overflow), y());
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
