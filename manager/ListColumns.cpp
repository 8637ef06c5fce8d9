#include "manager/ListColumns.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QTreeWidget>
#include <algorithm>

namespace quendel::manager {

void GrowColumnsToFit(QTreeWidget* list, int firstColumnExtra) {
    const int padding = 16;
    QFontMetrics metrics(list->font());
    for (int column = 0; column < list->columnCount(); ++column) {
        int widest = QFontMetrics(list->header()->font()).horizontalAdvance(list->headerItem()->text(column));
        for (int row = 0; row < list->topLevelItemCount(); ++row) {
            int text = metrics.horizontalAdvance(list->topLevelItem(row)->text(column));
            widest = std::max(widest, text + (column == 0 ? firstColumnExtra : 0));
        }
        list->setColumnWidth(column, std::max(list->columnWidth(column), widest + padding));
    }
}

}  // namespace quendel::manager
