#include "ui/Widgets.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTreeWidget>
#include <algorithm>

namespace quendel::ui {

void Enable(std::initializer_list<QWidget*> widgets, bool on) {
    for (QWidget* widget : widgets) widget->setEnabled(on);
}

QHBoxLayout* OkCancelRow(QPushButton* ok, QPushButton* cancel) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

void SetDefaultButton(QDialog* dialog, QPushButton* button) {
    for (QPushButton* other : dialog->findChildren<QPushButton*>()) {
        other->setAutoDefault(false);
        other->setDefault(false);
    }
    button->setAutoDefault(true);
    button->setDefault(true);
}

void MakeFixedDialog(QDialog* dialog) {
    Qt::WindowFlags flags = dialog->windowFlags();
    flags &= ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowContextHelpButtonHint);
    dialog->setWindowFlags(flags | Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint);
}

QTreeWidget* ReportList(const char* name, const QStringList& captions, const QList<int>& widths) {
    auto* list = Named(new QTreeWidget, name);
    list->setRootIsDecorated(false);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setAllColumnsShowFocus(true);
    list->setUniformRowHeights(true);
    list->setHeaderLabels(captions);
    list->header()->setStretchLastSection(false);
    const QFontMetrics metrics(list->header()->font());
    for (int i = 0; i < widths.size() && i < captions.size(); ++i) {
        list->setColumnWidth(i, std::max(widths[i], metrics.horizontalAdvance(captions[i]) + 24));
    }
    return list;
}

void GrowColumnsToFit(QTreeWidget* list, int firstColumnExtra) {
    const int padding = 16;
    const QFontMetrics metrics(list->font());
    const QFontMetrics headerMetrics(list->header()->font());
    for (int column = 0; column < list->columnCount(); ++column) {
        int widest = headerMetrics.horizontalAdvance(list->headerItem()->text(column)) + 8;
        for (int row = 0; row < list->topLevelItemCount(); ++row) {
            QTreeWidgetItem* item = list->topLevelItem(row);
            int text = metrics.horizontalAdvance(item->text(column));
            if (!item->icon(column).isNull()) text += list->iconSize().width() > 0 ? list->iconSize().width() + 6 : 22;
            widest = std::max(widest, text + (column == 0 ? firstColumnExtra : 0));
        }
        list->setColumnWidth(column, std::max(list->columnWidth(column), widest + padding));
    }
}

void FocusField(QWidget* field) {
    if (!field) return;
    // Walk up: each page of a page control on the way becomes the current page.
    for (QWidget* child = field; child; child = child->parentWidget()) {
        auto* stack = qobject_cast<QStackedWidget*>(child->parentWidget());
        if (!stack) continue;
        if (auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget())) {
            tabs->setCurrentWidget(child);
        } else {
            stack->setCurrentWidget(child);
        }
    }
    field->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(field)) edit->selectAll();
}

int SelectedRow(QTreeWidget* list) {
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    return selected.isEmpty() ? -1 : list->indexOfTopLevelItem(selected.first());
}

}  // namespace quendel::ui
