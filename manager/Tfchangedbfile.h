#pragma once
// "Change Data File Location": the destination of one database file of a restore.
#include <QDialog>

class QLineEdit;
class QPushButton;

namespace quendel::manager {

class Tfchangedbfile : public QDialog {
    Q_OBJECT
public:
    Tfchangedbfile(const QString& source, const QString& destination, QWidget* parent = nullptr);
    QString Destination() const;

private:
    QLineEdit* edtsource;
    QLineEdit* edtdest;
    QPushButton* btnbrowse;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};

// True on OK with *destination replaced (no checks).
bool ChangeDbFileLocation(QWidget* parent, const QString& source, QString* destination);

}  // namespace quendel::manager
