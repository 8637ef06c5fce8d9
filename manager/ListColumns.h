#pragma once
class QTreeWidget;

namespace quendel::manager {

// Columns keep their designed width and grow when a text of a row or the header would not fit.
// firstColumnExtra: room for a tick box or picture before the first column's text.
void GrowColumnsToFit(QTreeWidget* list, int firstColumnExtra = 0);

}  // namespace quendel::manager
