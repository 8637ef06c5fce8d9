#pragma once
// The contents of the main window's "Scheduled Task" page: the tasks that run this installation's
// agent, with their property sheet, deletion and the job each one runs.
#include <QWidget>
#include <cstdint>
#include <functional>

class QLabel;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;

namespace quendel::manager {

class SchedulePage : public QWidget {
    Q_OBJECT
public:
    // Opens the editor of the job of that name in the list of that job type; false when there is
    // no such job. Set by the main window.
    using JobOpener = std::function<bool(int32_t jobtype, const QString& jobText)>;

    explicit SchedulePage(QWidget* parent = nullptr);

    void SetJobOpener(JobOpener opener) { openJob_ = std::move(opener); }
    // True once a listing got as far as the enumeration of tasks.
    bool TasksListed() const { return tasksListed_; }
    QTreeWidget* List() const { return lvsche; }
    // Whether the task runner is at work, and how to start it when it is not.
    QLabel* RunnerLine() const { return lbrunner; }

    // Deletes the given tasks (the tasks of a deleted job) and lists the tasks again; the names of
    // the tasks that could not be deleted.
    QStringList DeleteTasks(const QStringList& names);

public slots:
    // Reads the task list again.
    void ListTasks();
    // The page became the current one: lists the tasks unless that was done before.
    void PageActivated();
    void btnvieweditClick();
    void btndeletetaskClick();
    void btnjobinfoClick();

private:
    QTreeWidgetItem* Selected() const;

    void ShowRunnerStatus();

    QTreeWidget* lvsche;
    QLabel* lbrunner;
    QMenu* pmsche;
    JobOpener openJob_;
    bool tasksListed_ = false;
};

}  // namespace quendel::manager
