/*
 * Window that lists the storage server users from one conf file and saves every change at once.
 * users_ holds the records in row order, so the row index from SelectedIndex addresses the
 * matching record. Add, edit and delete change users_; Save then writes the whole list with
 * SaveUsers, and FillList rebuilds the rows. The user dialog is run through the static
 * DialogRunner hook, which by default calls exec and lets tests script the dialog instead.
 */
#include "roster/Tfmain.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "roster/Tfdataedit.h"
#include "ui/MessageBox.h"

namespace quendel::roster {
namespace {

// Draws the window's header: a horizontal blue gradient with the title in white, bold, 16-point
// text, indented 16 pixels.
QPixmap Banner(int width, int height) {
    QPixmap pixmap(width, height);
    QPainter painter(&pixmap);
    QLinearGradient gradient(0, 0, width, 0);
    gradient.setColorAt(0, QColor(20, 60, 120));
    gradient.setColorAt(1, QColor(90, 150, 210));
    painter.fillRect(pixmap.rect(), gradient);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPointSize(16);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(pixmap.rect().adjusted(16, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                     "Quendel Depot Users");
    return pixmap;
}

}  // namespace

// Function-local static, so assigning to the returned reference changes how every later add or
// edit runs its dialog.
std::function<int(Tfdataedit&)>& Tfmain::DialogRunner() {
    static std::function<int(Tfdataedit&)> runner = [](Tfdataedit& dialog) { return dialog.exec(); };
    return runner;
}

Tfmain::Tfmain(std::string confPath, QWidget* parent) : QWidget(parent), confPath_(std::move(confPath)) {
    setObjectName("fmain");
    setWindowTitle("User Manager");

    auto* banner = new QLabel(this);
    banner->setPixmap(Banner(420, 56));

    lvdata = new QTreeWidget(this);
    lvdata->setObjectName("lvdata");
    lvdata->setRootIsDecorated(false);
    lvdata->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvdata->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvdata->setHeaderLabels({"Name", "Password"});
    lvdata->setColumnWidth(0, 120);
    lvdata->setColumnWidth(1, 150);

    auto makeButton = [this](const char* name, const char* caption) {
        auto* button = new QPushButton(caption, this);
        button->setObjectName(name);
        return button;
    };
    btnadd = makeButton("btnadd", "Add");
    btnedit = makeButton("btnedit", "Edit");
    btndelete = makeButton("btndelete", "Delete");
    btnexit = makeButton("btnexit", "Exit");

    auto* buttons = new QVBoxLayout;
    buttons->addWidget(btnadd);
    buttons->addWidget(btnedit);
    buttons->addWidget(btndelete);
    buttons->addStretch();
    buttons->addWidget(btnexit);
    auto* body = new QHBoxLayout;
    body->addWidget(lvdata);
    body->addLayout(buttons);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(banner);
    layout->addLayout(body);
    setFixedSize(440, 320);

    connect(btnadd, &QPushButton::clicked, this, &Tfmain::btnaddClick);
    connect(btnedit, &QPushButton::clicked, this, &Tfmain::btneditClick);
    connect(btndelete, &QPushButton::clicked, this, &Tfmain::btndeleteClick);
    connect(btnexit, &QPushButton::clicked, this, &Tfmain::btnexitClick);
    // A double click edits the current row; the slot ignores the item and column the signal
    // carries.
    connect(lvdata, &QTreeWidget::itemDoubleClicked, this, &Tfmain::btneditClick);
    // Del in the list deletes the selected user, as the button does.
    auto* deleteKey = new QShortcut(QKeySequence::Delete, lvdata);
    // The shortcut fires only while focus is in the list or its children, not elsewhere in the
    // window.
    deleteKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(deleteKey, &QShortcut::activated, this, &Tfmain::btndeleteClick);
    FormCreate();
}

void Tfmain::FormCreate() {
    users_ = LoadUsers(confPath_);
    FillList();
}

void Tfmain::FillList() {
    // The row position is kept across the rebuild: after deleting the last of two rows, index 1 is
    // out of range and nothing is selected.
    int selected = SelectedIndex();
    lvdata->clear();
    // Passwords are never shown; every row shows eight stars whatever the password's length.
    for (const UserRecord& user : users_)
        new QTreeWidgetItem(lvdata, {QString::fromStdString(user.name), "********"});
    if (selected >= 0 && selected < lvdata->topLevelItemCount())
        lvdata->setCurrentItem(lvdata->topLevelItem(selected));
}

void Tfmain::Save() {
    SaveUsers(confPath_, users_);
    FillList();
}

int Tfmain::SelectedIndex() const {
    QTreeWidgetItem* item = lvdata->currentItem();
    // A current item that is not selected, as after clearSelection, counts as no selection.
    return item && item->isSelected() ? lvdata->indexOfTopLevelItem(item) : -1;
}

void Tfmain::btnaddClick() {
    UserRecord record;
    Tfdataedit dialog(&record, false, this);
    if (DialogRunner()(dialog) != QDialog::Accepted) return;
    // Names are compared exactly, so "Alice" may sit beside "alice"; a refused name leaves users_
    // and the file unchanged.
    for (const UserRecord& user : users_) {
        if (user.name == record.name) {
            ui::ShowMessage("Cann't add an existing name!", this);
            return;
        }
    }
    users_.push_back(record);
    Save();
}

void Tfmain::btneditClick() {
    int index = SelectedIndex();
    if (index < 0) return;
    // On OK the dialog writes straight into users_[index], so this copy is what a refused name is
    // rolled back to; Cancel writes nothing.
    UserRecord remembered = users_[index];
    Tfdataedit dialog(&users_[index], true, this);
    if (DialogRunner()(dialog) != QDialog::Accepted) return;
    int sameName = 0;
    // The edited record counts itself: with rows alice and bob, renaming bob to alice gives 2 and
    // is refused, while keeping bob gives 1 and saves.
    for (const UserRecord& user : users_) sameName += user.name == users_[index].name ? 1 : 0;
    if (sameName < 2) {
        Save();
    } else {
        ui::ShowMessage("Cann't change to an existing name!!", this);
        users_[index] = remembered;
    }
}

void Tfmain::btndeleteClick() {
    int index = SelectedIndex();
    if (index < 0) return;
    // The user cannot log in any more once deleted: asked first, No is the safe answer.
    if (ui::MessageBox("Do you really want to delete the user : " + QString::fromStdString(users_[index].name) +
                           " ?",
                       QString(), ui::Buttons::YesNo, ui::Icon::Question, this) != ui::IdYes) {
        return;
    }
    // Rows after the deleted one move up by one, and Save writes the shortened list.
    users_.erase(users_.begin() + index);
    Save();
}

void Tfmain::btnexitClick() { close(); }

}  // namespace quendel::roster
