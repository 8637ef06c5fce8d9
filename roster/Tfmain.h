#pragma once
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "jobplan/UserList.h"

class QPushButton;
class QTreeWidget;

namespace quendel::roster {

class Tfdataedit;

// "User Manager": the list of storage server users; every change is saved at once.
class Tfmain : public QWidget {
    Q_OBJECT
public:
    explicit Tfmain(std::string confPath = ServerConfPath(), QWidget* parent = nullptr);

    // How the user dialog is run; tests replace it to fill the fields and press a button.
    static std::function<int(Tfdataedit&)>& DialogRunner();

    const std::vector<UserRecord>& Users() const { return users_; }

    QTreeWidget* lvdata;
    QPushButton* btnadd;
    QPushButton* btnedit;
    QPushButton* btndelete;
    QPushButton* btnexit;

public slots:
    void FormCreate();
    void btnaddClick();
    void btneditClick();
    void btndeleteClick();
    void btnexitClick();

private:
    void FillList();
    void Save();
    int SelectedIndex() const;

    std::string confPath_;
    std::vector<UserRecord> users_;  // one per row, in row order
};

}  // namespace quendel::roster
