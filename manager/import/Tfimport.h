#pragma once
// "Import Job Record From Backup Set": lists the backup set files of a directory with a check box
// each and writes one run record per checked file.
#include <QDialog>
#include <QString>

#include "jobplan/ImportSets.h"
#include "jobstore/Tdm.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace quendel::manager {

class Tfimport : public QDialog {
    Q_OBJECT
public:
    explicit Tfimport(Tdm& dm, QWidget* parent = nullptr);

    // The full paths of the checked items, in list order.
    std::vector<std::string> CheckedFiles() const;

public slots:
    void btnbrowseClick();
    void btnimportClick();

private:
    // Lists the backup sets of a directory (added to what is listed) and shows the directory.
    void LoadFolder(QString folder);
    // Adds a path to the list, checked, the path also its tooltip.
    void AddSetItem(const QString& path);
    // Widens the dialog so that items of that width show whole, as far as the screen allows;
    // never narrows it.
    void GrowToFit(int itemWidth);
    // Says what the import did and which sets it left out, and closes the dialog.
    void ShowReport(const ImportOutcome& outcome, size_t total);

    class PathDelegate;
    Tdm& dm_;
    PathDelegate* pathDelegate_;
    QString listedDir_;
    QLabel* lbdir;
    QLineEdit* edtdir;
    QPushButton* btnbrowse;
    QLabel* lbselect;
    QListWidget* filelist;
    QLabel* lbconfirm;
    QPushButton* btnimport;
    QPushButton* btncancel;
};

// Shows the dialog modally.
void ShowImportDialog(Tdm& dm, QWidget* parent = nullptr);

}  // namespace quendel::manager
