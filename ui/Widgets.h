#pragma once
// Small widget helpers every window uses: named controls, the OK/Cancel row with OK as the one
// default button, report-style lists, fixed dialogs, and taking the user to a field.
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <initializer_list>

class QDialog;
class QHBoxLayout;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace quendel::ui {

// Gives the widget its object name (tests and settings find controls by it) and returns it.
template <typename T>
T* Named(T* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

void Enable(std::initializer_list<QWidget*> widgets, bool on);

// The right-aligned OK and Cancel row of a dialog.
QHBoxLayout* OkCancelRow(QPushButton* ok, QPushButton* cancel);

// Makes button the dialog's one default button: Enter anywhere in the dialog presses it, and no
// other button (a Browse beside an edit, say) takes Enter for itself. Call once all buttons exist.
void SetDefaultButton(QDialog* dialog, QPushButton* button);

// A fixed dialog: no minimise or maximise button, no context help button.
void MakeFixedDialog(QDialog* dialog);

// A read-only report list: whole-row single selection, no tree decoration, the given columns.
// Columns never grow narrower than their caption.
QTreeWidget* ReportList(const char* name, const QStringList& captions, const QList<int>& widths);

// Columns keep their width and grow when a text of a row or the header would not fit.
// firstColumnExtra: room for a tick box or picture before the first column's text.
void GrowColumnsToFit(QTreeWidget* list, int firstColumnExtra = 0);

// Brings a field in front (switching every page control on the way to the page holding it) and
// gives it the focus, so that a refused value is where the user looks.
void FocusField(QWidget* field);

// The index of the selected top-level row; -1 without a selection.
int SelectedRow(QTreeWidget* list);

}  // namespace quendel::ui
