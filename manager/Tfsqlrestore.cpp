/*
 * Drives a tabbed dialog that edits one restore job record. The constructor builds four tabs,
 * fills the database list from recorded backups and loads the record's values into the widgets.
 * Choosing a database loads its backup sets into a checkable list. The ticks mirror the chosen
 * flags in sets_ through ShowChoices, under the showingChoices_ guard. The first chosen full set
 * supplies the logical and source file names shown on the Advance tab, where destfiles_ holds one
 * destination per file. OK runs CheckValues, then writes pending location moves, then TakeValues,
 * which fills the record and composes the restore steps into *steps_; only then is the dialog
 * accepted.
 */
#include "manager/Tfsqlrestore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <memory>

#include "jobstore/RunRecords.h"
#include "jobstore/SqlText.h"
#include "core/System.h"
#include "manager/BusyCall.h"
#include "manager/Settings.h"
#include "manager/Tfchangedbfile.h"
#include "manager/Tfserversetting.h"
#include "ui/MessageBox.h"
#include "ui/Widgets.h"

namespace quendel::manager {
namespace {

// Converts a std::string to QString, reading its bytes as UTF-8.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// How long the destination check waits for SQL Server to accept the connection.
constexpr int kCheckTimeoutSeconds = 15;

using ui::Named;
using ui::ReportList;
using ui::SelectedRow;

}  // namespace

Tfsqlrestore::Tfsqlrestore(Tdm& dm, SQLJOB_PARAM& job, std::vector<FILESET_STEP>* steps, QWidget* parent)
    : QDialog(parent), dm_(dm), job_(job), steps_(steps) {
    setObjectName("fsqlrestore");
    setWindowTitle("Restore Job Setting");

    // Only tsadvance among the pages is kept as a member, so the currentChanged handler below can
    // tell when the Advance page becomes current.
    pcrestore = Named(new QTabWidget, "pcrestore");
    auto* normal = new QWidget;
    auto* backupSets = new QWidget;
    tsadvance = Named(new QWidget, "tsadvance");
    auto* mail = new QWidget;
    pcrestore->addTab(normal, "Normal ");
    pcrestore->addTab(backupSets, "Backup Set");
    pcrestore->addTab(tsadvance, "Advance");
    pcrestore->addTab(mail, "EMail Notification");
    BuildNormalTab(normal);
    BuildBackupSetTab(backupSets);
    BuildAdvanceTab(tsadvance);
    mail_.Build(mail, "Use EMail Notification.");

    btnOK = Named(new QPushButton("OK"), "btnOK");
    btnCancel = Named(new QPushButton("Cancel"), "btnCancel");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pcrestore, 1);
    layout->addLayout(ui::OkCancelRow(btnOK, btnCancel));
    pcrestore->setUsesScrollButtons(false);
    // Wide enough for the "Location" column of the backup sets.
    resize(780, 440);
    ui::SetDefaultButton(this, btnOK);

    connect(btnOK, &QPushButton::clicked, this, &Tfsqlrestore::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Each time the Advance page becomes current, its file list is rebuilt from the chosen full
    // set, including when CheckValues brings it forward.
    connect(pcrestore, &QTabWidget::currentChanged, this, [this](int index) {
        if (pcrestore->widget(index) == tsadvance) tsadvanceShow();
    });

    // Opening: the databases with recorded backups, then the record's values.
    std::vector<std::string> databases;
    ListBackedUpDatabases(dm_, &databases);
    for (const std::string& name : databases) cmbdbsource->addItem(Q(name));
    // Nothing is selected yet, so no backup sets load until the record's own database is looked up
    // below.
    cmbdbsource->setCurrentIndex(-1);

    edtjobname->setText(Q(job_.jobname));
    rblocal->setChecked(job_.localmachine);
    rbremote->setChecked(!job_.localmachine);
    if (!job_.localmachine) edtserver->setText(Q(job_.remotehost));
    // setChecked does not emit clicked, so the server fields are brought in line with the radio
    // buttons by calling the handler directly.
    rblocalClick();
    // The server settings live in members, are changed only through the Server Setting dialog, and
    // reach the record again in TakeValues.
    port_ = job_.port;
    username_ = job_.username;
    password_ = job_.password;

    // If the record's database has no recorded backups, findText gives -1 and the combo stays
    // empty, so no sets load and CheckValues later refuses OK.
    int index = cmbdbsource->findText(Q(job_.databasename));
    cmbdbsource->setCurrentIndex(index);
    if (index >= 0) {
        FillBackupSets(job_.databasename);
        std::vector<FILESET_STEP> stored;
        // Only a stored job (non-zero id) has file sets to read. Each stored step's backup set is
        // matched to a listed set by file name alone, and the first match is ticked.
        if (job_.id != 0 && ReadFileSets(dm_, job_.id, &stored)) {
            for (const FILESET_STEP& step : stored) {
                std::string file = FileNameOf(step.bkset);
                for (BKSETINFO& set : sets_) {
                    if (set.file == file) {
                        set.chosen = true;
                        break;
                    }
                }
            }
            ShowChoices();
        }
    }
    // Stored destinations are kept as they are. Later they count as the user's choices unless they
    // are empty, a single space, the source file or the last proposal.
    destfiles_ = job_.destdbfilelist;
    ckbnewlocation->setChecked(job_.newdbfilelocation);
    ckbnewname->setChecked(job_.changedbname);
    edtnewdbname->setText(Q(job_.newdbname));
    edtnewdbname->setEnabled(job_.changedbname);
    // A new name forces relocation on, the same rule that ckbnewnameClick applies.
    if (job_.changedbname) ckbnewlocation->setChecked(true);
    // Enables Edit Location to match the checkbox, since setChecked fires no clicked signal.
    ckbnewlocationClick();
    ckbreplace->setChecked(job_.withreplace);
    mail_.Load(job_);
}

Tfsqlrestore::~Tfsqlrestore() = default;

void Tfsqlrestore::BuildNormalTab(QWidget* page) {
    cmbdbsource = Named(new QComboBox, "cmbdbsource");
    edtjobname = Named(new QLineEdit, "edtjobname");
    rblocal = Named(new QRadioButton("Local Machine or Network Shares"), "rblocal");
    rbremote = Named(new QRadioButton("Remote Storage Server"), "rbremote");
    // rbremote starts checked here, but the constructor then sets both buttons from the record.
    rbremote->setChecked(true);
    lbserver = Named(new QLabel("IP / Name"), "lbserver");
    edtserver = Named(new QLineEdit, "edtserver");
    btnserversetting = Named(new QPushButton("Server Setting"), "btnserversetting");

    auto* top = new QGridLayout;
    top->addWidget(new QLabel("Database "), 0, 0);
    top->addWidget(cmbdbsource, 0, 1);
    top->addWidget(new QLabel("Job Name"), 1, 0);
    top->addWidget(edtjobname, 1, 1);

    auto* group = new QGroupBox("Restore From");
    auto* grid = new QGridLayout(group);
    grid->addWidget(rblocal, 0, 0, 1, 3);
    grid->addWidget(rbremote, 1, 0, 1, 3);
    grid->addWidget(lbserver, 2, 0);
    grid->addWidget(edtserver, 2, 1);
    grid->addWidget(btnserversetting, 2, 2);
    grid->setColumnMinimumWidth(0, 110);
    grid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(page);
    layout->addLayout(top);
    layout->addWidget(group);
    layout->addStretch();

    // activated fires only on a user's choice, not on setCurrentIndex, so the constructor's
    // selection does not reset the job name or the destinations.
    connect(cmbdbsource, &QComboBox::activated, this, &Tfsqlrestore::cmbdbsourceCloseUp);
    connect(rblocal, &QRadioButton::clicked, this, &Tfsqlrestore::rblocalClick);
    connect(rbremote, &QRadioButton::clicked, this, &Tfsqlrestore::rblocalClick);
    connect(btnserversetting, &QPushButton::clicked, this, &Tfsqlrestore::btnserversettingClick);
}

void Tfsqlrestore::BuildBackupSetTab(QWidget* page) {
    btnselect = Named(new QPushButton("Select"), "btnselect");
    btnclear = Named(new QPushButton("Clear"), "btnclear");
    ckbautoselect = Named(new QCheckBox("Auto select the newest backup sets"), "ckbautoselect");
    btnlocation = Named(new QPushButton("Location"), "btnlocation");
    btnbrowselocation = Named(new QPushButton("Browse..."), "btnbrowselocation");
    btnbrowselocation->setToolTip("Choose the directory of the selected backup set");
    lvbkset = ReportList("lvbkset", {"Backup Set", "Type", "Backup Date", "Location"}, {150, 100, 120, 250});

    auto* bar = new QHBoxLayout;
    bar->addWidget(btnselect);
    bar->addWidget(btnclear);
    bar->addWidget(ckbautoselect);
    bar->addStretch();
    bar->addWidget(btnlocation);
    bar->addWidget(btnbrowselocation);
    // A point in time: the chosen full set's place holds the chain of sets that reaches it.
    ckbpointintime = Named(new QCheckBox("Restore to a point in time"), "ckbpointintime");
    edtpointintime = Named(new QLineEdit, "edtpointintime");
    edtpointintime->setPlaceholderText("yyyy-mm-dd hh:mm:ss");
    edtpointintime->setEnabled(false);
    auto* point = new QHBoxLayout;
    point->addWidget(ckbpointintime);
    point->addWidget(edtpointintime);
    point->addStretch();
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(bar);
    layout->addWidget(lvbkset, 1);
    layout->addLayout(point);
    // The time field can be edited only while the point-in-time box is ticked.
    connect(ckbpointintime, &QCheckBox::toggled, edtpointintime, &QWidget::setEnabled);

    connect(btnselect, &QPushButton::clicked, this, &Tfsqlrestore::btnselectClick);
    connect(btnclear, &QPushButton::clicked, this, &Tfsqlrestore::btnclearClick);
    connect(ckbautoselect, &QCheckBox::clicked, this, &Tfsqlrestore::ckbautoselectClick);
    connect(btnlocation, &QPushButton::clicked, this, &Tfsqlrestore::btnlocationClick);
    connect(btnbrowselocation, &QPushButton::clicked, this, &Tfsqlrestore::btnbrowselocationClick);
    connect(lvbkset, &QTreeWidget::itemDoubleClicked, this, &Tfsqlrestore::lvbksetDblClick);
    // A click on a row's tick box toggles that set by the choosing rules.
    connect(lvbkset, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        // Check changes made by FillBackupSets and ShowChoices happen while showingChoices_ is
        // set, so only a user's tick reaches ToggleSet; changes in other columns are ignored.
        if (showingChoices_ || column != 0) return;
        ToggleSet(lvbkset->indexOfTopLevelItem(item));
    });
}

void Tfsqlrestore::BuildAdvanceTab(QWidget* page) {
    ckbnewname = Named(new QCheckBox("Restore database with a  new  name"), "ckbnewname");
    edtnewdbname = Named(new QLineEdit, "edtnewdbname");
    edtnewdbname->setEnabled(false);
    ckbreplace = Named(new QCheckBox("Replace existing  database and its related files ."), "ckbreplace");
    ckbnewlocation = Named(new QCheckBox("Restore files to new location "), "ckbnewlocation");
    btneditlocation = Named(new QPushButton("Edit Location"), "btneditlocation");
    // Stays disabled until relocation is turned on, through ckbnewlocationClick.
    btneditlocation->setEnabled(false);
    auto* hint = new QLabel("Using new destination file name is recommended  if you want to restore database "
                            "with a  new name .");
    hint->setWordWrap(true);
    lvdbfiles = ReportList("lvdbfiles", {"Logical Name", "Source File Name", "Destination File Name"},
                           {100, 250, 350});

    auto* grid = new QGridLayout;
    grid->addWidget(ckbnewname, 0, 0);
    grid->addWidget(edtnewdbname, 0, 1);
    grid->addWidget(ckbreplace, 1, 0, 1, 2);
    grid->addWidget(ckbnewlocation, 2, 0);
    grid->addWidget(btneditlocation, 2, 1, Qt::AlignLeft);
    grid->setColumnStretch(1, 1);
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(grid);
    layout->addWidget(hint);
    layout->addWidget(lvdbfiles, 1);

    connect(ckbnewname, &QCheckBox::clicked, this, &Tfsqlrestore::ckbnewnameClick);
    // Every edit of the new name recomputes the destinations nobody chose.
    connect(edtnewdbname, &QLineEdit::textChanged, this, &Tfsqlrestore::ProposeNewNameFiles);
    connect(ckbnewlocation, &QCheckBox::clicked, this, &Tfsqlrestore::ckbnewlocationClick);
    connect(btneditlocation, &QPushButton::clicked, this, &Tfsqlrestore::btneditlocationClick);
}

// ---- backup sets ------------------------------------------------------------------------------

void Tfsqlrestore::FillBackupSets(const std::string& database) {
    // Lets cmbdbsourceCloseUp tell a change of database from choosing the same one again.
    shownDatabase_ = database;
    // Replaces sets_ with this database's recorded sets. Rows are then created one per set in the
    // same order, and ShowChoices, ToggleSet and the location handlers rely on that row-to-index
    // match.
    LoadBackupSets(dm_, database, &sets_);
    // Keeps the itemChanged handler quiet while rows are created and their boxes set.
    showingChoices_ = true;
    lvbkset->clear();
    for (const BKSETINFO& set : sets_) {
        auto* item = new QTreeWidgetItem(lvbkset, {Q(set.file), Q(LevelText(set.level)),
                                                   Q(FormatDateTime(set.date)), Q(set.location)});
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // Every row starts unchecked whatever the sets' chosen flags are; the constructor calls
        // ShowChoices afterwards to show the stored choice.
        item->setCheckState(0, Qt::Unchecked);
    }
    ui::GrowColumnsToFit(lvbkset, 24);
    showingChoices_ = false;
}

void Tfsqlrestore::ShowChoices() {
    showingChoices_ = true;
    // Stops at the shorter of sets_ and the list, so neither is indexed past its end.
    for (size_t i = 0; i < sets_.size() && int(i) < lvbkset->topLevelItemCount(); ++i) {
        lvbkset->topLevelItem(int(i))->setCheckState(0, sets_[i].chosen ? Qt::Checked : Qt::Unchecked);
    }
    showingChoices_ = false;
}

void Tfsqlrestore::ToggleSet(int index) {
    // After the toggle, every row's box is redrawn from sets_, not only the toggled row.
    ToggleBackupSet(sets_, index);
    ShowChoices();
}

void Tfsqlrestore::cmbdbsourceCloseUp() {
    // -1 means no database is chosen.
    if (cmbdbsource->currentIndex() < 0) return;
    const std::string database = cmbdbsource->currentText().toStdString();
    if (database != shownDatabase_) {
        // Another database has other files: the destinations chosen for the last one are dropped.
        destfiles_.clear();
        proposed_.clear();
        logicalnames_.clear();
        sourcefiles_.clear();
        lvdbfiles->clear();
    }
    // Reloading happens even for the same database, and it unchecks every row.
    FillBackupSets(database);
    // Each choice overwrites the job name with the database name plus "_Restore", even a typed
    // one.
    edtjobname->setText(cmbdbsource->currentText() + "_Restore");
}

void Tfsqlrestore::btnselectClick() {
    // Acts on the highlighted row, not on its tick box.
    int row = SelectedRow(lvbkset);
    if (row < 0) {
        ui::ShowMessage("Please select a backup set!", this);
        return;
    }
    ToggleSet(row);
}

void Tfsqlrestore::lvbksetDblClick() {
    int row = SelectedRow(lvbkset);
    // Same as Select, but with no message when no row is highlighted.
    if (row >= 0) ToggleSet(row);
}

void Tfsqlrestore::btnclearClick() {
    ClearBackupSetChoice(sets_);
    ShowChoices();
}

void Tfsqlrestore::ckbautoselectClick() {
    // Acts only when the box becomes ticked and there are sets; unticking leaves the current
    // choice alone.
    if (!ckbautoselect->isChecked() || sets_.empty()) return;
    // The last row is highlighted and made current before ChooseNewestBackupSets sets the flags.
    QTreeWidgetItem* last = lvbkset->topLevelItem(lvbkset->topLevelItemCount() - 1);
    lvbkset->clearSelection();
    last->setSelected(true);
    lvbkset->setCurrentItem(last);
    ChooseNewestBackupSets(sets_);
    ShowChoices();
}

void Tfsqlrestore::btnlocationClick() {
    int row = SelectedRow(lvbkset);
    if (row < 0) {
        ui::ShowMessage("Please select a backup set!", this);
        return;
    }
    // The row index is also the index into sets_, because rows follow sets_ in order.
    QString location = Q(sets_[size_t(row)].location);
    if (!ui::InputBox("Specify backup set location", "Please specify the directory of the backup set:",
                      &location, false, this)) {
        return;
    }
    ChangeLocation(row, location);
}

void Tfsqlrestore::btnbrowselocationClick() {
    int row = SelectedRow(lvbkset);
    if (row < 0) {
        ui::ShowMessage("Please select a backup set!", this);
        return;
    }
    QString location = ui::PickFolder("Specify backup set location", Q(sets_[size_t(row)].location), this);
    // An empty result, as from cancelling the picker, changes nothing.
    if (!location.isEmpty()) ChangeLocation(row, location);
}

// The run record changes only when the editor closes with OK: Cancel leaves it as it was.
void Tfsqlrestore::ChangeLocation(int row, const QString& location) {
    BKSETINFO& set = sets_[size_t(row)];
    // An unchanged directory is not queued.
    if (location == Q(set.location)) return;
    set.location = location.toStdString();
    // Keyed by run record id, so moving the same set twice keeps only the last directory.
    movedSets_[set.id] = set.location;
    // Column 3 is Location.
    lvbkset->topLevelItem(row)->setText(3, location);
}

bool Tfsqlrestore::SaveMovedSets() {
    // Each saved move is erased as it is written. After a failure, only the unsaved moves stay
    // queued, and a later OK retries just those.
    for (auto it = movedSets_.begin(); it != movedSets_.end();) {
        if (!UpdateRunRecordDestDir(dm_, it->first, it->second)) {
            ui::ShowMessage("Faile to change location!", this);
            // btnOKClick then returns early, so the dialog stays open.
            return false;
        }
        it = movedSets_.erase(it);
    }
    return true;
}

// ---- advance ----------------------------------------------------------------------------------

void Tfsqlrestore::tsadvanceShow() {
    // Without a chosen full set, the last file list stays as it is.
    int full = FirstChosenFullSet(sets_);
    if (full < 0) return;
    // ChosenSourceFiles prefers these copies over the set's own lists once they are filled here.
    logicalnames_ = sets_[size_t(full)].logicalnames;
    sourcefiles_ = sets_[size_t(full)].sourcefiles;
    lvdbfiles->clear();
    for (size_t i = 0; i < logicalnames_.size(); ++i) {
        // A logical name without a source file shows an empty source.
        std::string source = i < sourcefiles_.size() ? sourcefiles_[i] : std::string();
        // destfiles_ grows to cover each file, new entries defaulting to their source, and
        // existing entries are kept. For example, with three logical names and one stored
        // destination, entries 1 and 2 are added as their sources.
        if (destfiles_.size() <= i) destfiles_.push_back(source);
        new QTreeWidgetItem(lvdbfiles, {Q(logicalnames_[i]), Q(source), Q(destfiles_[i])});
    }
    // The new-name proposals then overwrite the destinations nobody chose, both in destfiles_ and
    // in the rows.
    ProposeNewNameFiles();
}

TextList Tfsqlrestore::ChosenSourceFiles() const {
    // Uses the names as last shown on Advance; before that page is shown, the first chosen full
    // set's own list is used.
    if (!sourcefiles_.empty()) return sourcefiles_;
    int full = FirstChosenFullSet(sets_);
    return full < 0 ? TextList() : sets_[size_t(full)].sourcefiles;
}

void Tfsqlrestore::ProposeNewNameFiles() {
    const TextList sources = ChosenSourceFiles();
    const std::string name = edtnewdbname->text().trimmed().toStdString();
    // A ticked box with a blank or all-space name counts as no new name, so the destinations fall
    // back to the sources.
    const bool newName = ckbnewname->isChecked() && !name.empty();
    const TextList proposals = newName ? NewNameDestinations(sources, name) : TextList();
    for (size_t i = 0; i < sources.size(); ++i) {
        if (destfiles_.size() <= i) destfiles_.push_back(sources[i]);
        std::string& destination = destfiles_[i];
        // A destination the user chose stays.
        const bool untouched = destination.empty() || destination == " " || destination == sources[i] ||
                               (i < proposed_.size() && destination == proposed_[i]);
        // Untouched means empty, the single-space filler, equal to the source, or equal to the
        // last proposal at that index. For example, with source /data/a.mdf and last proposal
        // /data/new.mdf, a destination of /data/new.mdf is replaced by the next proposal, while
        // /other/x.mdf is kept.
        if (!untouched) continue;
        destination = newName ? proposals[i] : sources[i];
        // Rows exist only once the Advance page has been shown; before that, only destfiles_
        // changes.
        if (QTreeWidgetItem* row = lvdbfiles->topLevelItem(int(i))) row->setText(2, Q(destination));
    }
    // Remembered so that the next call recognizes its own proposals; it becomes empty when there
    // is no new name.
    proposed_ = proposals;
}

void Tfsqlrestore::ckbnewnameClick() {
    edtnewdbname->setEnabled(ckbnewname->isChecked());
    // Ticking a new name also ticks relocation; unticking it leaves relocation as it is.
    if (ckbnewname->isChecked()) {
        ckbnewlocation->setChecked(true);
        ckbnewlocationClick();
    }
    ProposeNewNameFiles();
}

void Tfsqlrestore::ckbnewlocationClick() { btneditlocation->setEnabled(ckbnewlocation->isChecked()); }

void Tfsqlrestore::btneditlocationClick() {
    int row = SelectedRow(lvdbfiles);
    if (row < 0) {
        ui::ShowMessage("Please select a file!", this);
        return;
    }
    QTreeWidgetItem* item = lvdbfiles->topLevelItem(row);
    QString destination = item->text(2);
    // A declined edit changes nothing.
    if (!ChangeDbFileLocation(this, item->text(1), &destination)) return;
    // The row shows the new destination. destfiles_ is then padded with single-space fillers up to
    // this row, which ProposeNewNameFiles treats as untouched, and the entry is set.
    item->setText(2, destination);
    while (destfiles_.size() <= size_t(row)) destfiles_.push_back(" ");
    destfiles_[size_t(row)] = destination.toStdString();
}

void Tfsqlrestore::rblocalClick() {
    // The server fields are enabled only for a remote source.
    bool remote = rbremote->isChecked();
    ui::Enable({btnserversetting, lbserver, edtserver}, remote);
}

// Edits the members directly; the record receives them only in TakeValues.
void Tfsqlrestore::btnserversettingClick() { EditServerSetting(this, &username_, &password_, &port_); }

// ---- OK ---------------------------------------------------------------------------------------

bool Tfsqlrestore::CheckValues() {
    // A refused value: the message, then the field in front with the focus.
    auto refuse = [this](const QString& message, QWidget* field) {
        ui::ShowMessage(message, this);
        ui::FocusField(field);
        return false;
    };
    // The checks run in this order and stop at the first refusal: job name, source database,
    // remote server, new name, a chosen full set, foreign destination files, point in time, mail.
    std::string problem = JobNameProblem(edtjobname->text().toStdString());
    if (!problem.empty()) return refuse(Q(problem), edtjobname);
    if (cmbdbsource->currentIndex() < 0 || cmbdbsource->currentText().isEmpty()) {
        return refuse("No source database is specified!", cmbdbsource);
    }
    if (rbremote->isChecked() && edtserver->text().isEmpty()) {
        return refuse("No remote server is specified!", edtserver);
    }
    if (ckbnewname->isChecked() && edtnewdbname->text().isEmpty()) {
        return refuse("New Database name should be specified!", edtnewdbname);
    }
    // -1 means no full set is ticked. The later steps index sets_ with this result, including
    // PlanPointInTime, so this check must come before them.
    if (FirstChosenFullSet(sets_) < 0) return refuse("Please select a backup set to restore!", lvbkset);
    if (ckbnewlocation->isChecked() || ckbnewname->isChecked()) {
        // SQL Server refuses to restore over another database's files only when the job runs.
        const std::string target = ckbnewname->isChecked() ? edtnewdbname->text().toStdString()
                                                           : cmbdbsource->currentText().toStdString();
        ForeignFile foreign;
        // The run records are checked first; SQL Server is asked only when they find no owner, and
        // either hit fills foreign.
        if (FindForeignDestination(dm_, target, FinalDestinations(), &foreign) ||
            ServerOwnsDestination(target, &foreign)) {
            // Switching to Advance also rebuilds its file list through the currentChanged handler
            // before the list gets the focus.
            pcrestore->setCurrentWidget(tsadvance);
            return refuse("The destination file " + Q(foreign.file) + " belongs to database " + Q(foreign.owner) +
                              ". Please choose another destination file with \"Edit Location\".",
                          lvdbfiles);
        }
    }
    // Planning stores chainPlan_ and chainTarget_, which TakeValues later composes the steps from.
    if (ckbpointintime->isChecked()) {
        const std::string problem = PlanPointInTime();
        if (!problem.empty()) return refuse(Q(problem), edtpointintime);
    }
    QWidget* mailField = nullptr;
    // The mail page reports its own problem text and the field to focus.
    QString mail = mail_.Problem(&mailField);
    if (!mail.isEmpty()) return refuse(mail, mailField);
    return true;
}

// SQL Server's own catalog, when a connection is set up and answers: a server that cannot be
// reached (or a wait the user cancels) leaves the check to the run records.
bool Tfsqlrestore::ServerOwnsDestination(const std::string& target, ForeignFile* foreign) {
    const std::string connection = ReadDbConn();
    // An empty connection string means none is set up, so the check is skipped.
    if (connection.empty()) return false;
    // The lambda holds shared pointers, so the link and the results live as long as the lambda
    // does, whatever happens to this frame.
    auto link = std::make_shared<SqlLink>();
    auto found = std::make_shared<ForeignFile>();
    auto hit = std::make_shared<bool>(false);
    const TextList destinations = FinalDestinations();
    const bool answered = RunBusy(this, "Asking SQL Server whose files the destinations are ...",
                                  [link, found, hit, connection, target, destinations] {
                                      // A failed open leaves hit false.
                                      if (!link->Open(connection, kCheckTimeoutSeconds).ok()) return;
                                      // A failed query clears hit, so a partial answer never
                                      // counts as an owner.
                                      if (!FindForeignDestinationOnServer(*link, target, destinations, found.get(),
                                                                          hit.get())
                                               .ok()) {
                                          *hit = false;
                                      }
                                      link->Close();
                                  });
    // No owner is reported unless the wait finished and the server found one.
    if (!answered || !*hit) return false;
    *foreign = *found;
    return true;
}

TextList Tfsqlrestore::FinalDestinations() const {
    // With relocation every logical name needs a destination: missing ones keep the source path,
    // or under a new name take the new name.
    TextList destinations = destfiles_;
    int full = FirstChosenFullSet(sets_);
    if (full < 0) return destinations;
    const BKSETINFO& set = sets_[size_t(full)];
    const std::string name = edtnewdbname->text().trimmed().toStdString();
    const TextList proposals = ckbnewname->isChecked() && !name.empty()
                                   ? NewNameDestinations(set.sourcefiles, name)
                                   : set.sourcefiles;
    // Only entries past the end of destfiles_ are added; existing ones are returned unchanged. For
    // example, with three logical names and one entry in destfiles_, entries 1 and 2 take the
    // proposal or source at those indexes, or empty when that list is shorter.
    for (size_t i = destinations.size(); i < set.logicalnames.size(); ++i) {
        destinations.push_back(i < proposals.size() ? proposals[i] : std::string());
    }
    return destinations;
}

void Tfsqlrestore::TakeValues() {
    job_.jobname = edtjobname->text().toStdString();
    job_.localmachine = rblocal->isChecked();
    // A local source is stored with remotehost 127.0.0.1.
    job_.remotehost = job_.localmachine ? "127.0.0.1" : edtserver->text().toStdString();
    job_.port = port_;
    job_.username = username_;
    job_.password = password_;
    job_.databasename = cmbdbsource->currentText().toStdString();
    job_.newdbfilelocation = ckbnewlocation->isChecked();
    job_.changedbname = ckbnewname->isChecked();
    job_.newdbname = edtnewdbname->text().toStdString();

    const bool relocate = ckbnewlocation->isChecked() || ckbnewname->isChecked();
    // Without relocation, destfiles_ is stored as it stands.
    if (relocate) destfiles_ = FinalDestinations();
    // These are the names as last shown on Advance; they stay empty if that page was never shown.
    job_.logicalnamelist = logicalnames_;
    job_.souredbfilelist = sourcefiles_;
    job_.destdbfilelist = destfiles_;

    RestoreChoice choice;
    choice.database = job_.databasename;
    choice.newName = ckbnewname->isChecked();
    choice.newdbname = job_.newdbname;
    choice.relocate = ckbnewlocation->isChecked();
    choice.replace = ckbreplace->isChecked();
    choice.destfiles = destfiles_;
    // Receives the name lists by pointer and writes the steps into *steps_. The record's name
    // lists were copied before this call.
    ComposeRestoreSteps(sets_, choice, &logicalnames_, &sourcefiles_, steps_);
    // A point-in-time plan replaces the composed steps with the chain's steps, built from the plan
    // made during CheckValues. options.tailLogFirst is set only when the database keeps its name.
    if (ckbpointintime->isChecked()) {
        ChainRestoreOptions options;
        options.database = choice.newName ? choice.newdbname : choice.database;
        options.replace = choice.replace;
        // File moves are passed only with relocation, paired by index with logicalnames_.
        if (relocate) {
            options.logicalNames = logicalnames_;
            options.moveTo = destfiles_;
        }
        options.tailLogFirst = !choice.newName;
        *steps_ = ComposeChainSteps(chainPlan_, chainTarget_, options);
    }

    job_.withreplace = ckbreplace->isChecked();
    mail_.Take(job_);
}

std::string Tfsqlrestore::PlanPointInTime() {
    // The time must parse before anything else is checked.
    const std::optional<int64_t> time = ParseServerTime(edtpointintime->text().trimmed().toStdString());
    if (!time) return "The point in time must read yyyy-mm-dd hh:mm:ss!";
    // Only a local source is planned, read from the directory of the chosen full set.
    if (!rblocal->isChecked())
        return "A point in time is planned from the sets on this machine or in S3 only!";
    // This index relies on CheckValues having refused OK without a full set before calling here.
    const std::string place = sets_[size_t(FirstChosenFullSet(sets_))].location;
    std::vector<ChainSet> chain;
    if (!ReadChainSetsAt(place, &chain)) return "Cannot read the backup sets in " + place + "!";
    // The target is reset before each plan, then set to a time target.
    chainTarget_ = RestoreTarget{};
    chainTarget_.kind = RestoreTarget::Kind::kTime;
    chainTarget_.time = *time;
    chainPlan_ = PlanRestoreChain(chain, cmbdbsource->currentText().toStdString(), chainTarget_);
    // The plan's message is the result, and CheckValues treats an empty one as planned.
    return chainPlan_.message;
}

void Tfsqlrestore::btnOKClick() {
    // Moves are written only after every check passes, and the record and steps are filled only
    // after the moves are saved. Any failure keeps the dialog open and leaves the job record as it
    // was.
    if (!CheckValues() || !SaveMovedSets()) return;
    TakeValues();
    accept();
}

}  // namespace quendel::manager
