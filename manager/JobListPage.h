#pragma once
// One page of job lists in the main window: the button bar ("New", "Edit", "Delete", "Refresh" on
// the left, "Run Now" and "Schedule" on the right) above a report list whose rows own their job
// records. The backup and the restore tabs are two of these.
#include <QList>
#include <QPair>
#include <QTreeWidgetItem>
#include <QWidget>
#include <array>
#include <memory>
#include <vector>

#include "jobstore/JobParam.h"

class QPushButton;
class QTreeWidget;

namespace quendel::manager {

// A row of a job list; it owns the job record shown in it, so the two go together.
class JobItem : public QTreeWidgetItem {
public:
    explicit JobItem(std::unique_ptr<SQLJOB_PARAM> job) : job_(std::move(job)) {}
    SQLJOB_PARAM& Job() { return *job_; }
    // Sorting by a column: dates by their value, the rest by text, letter case ignored.
    bool operator<(const QTreeWidgetItem& other) const override;

private:
    std::unique_ptr<SQLJOB_PARAM> job_;
};

class JobListPage : public QWidget {
    Q_OBJECT
public:
    enum Button { New, Edit, Delete, Refresh, RunNow, Schedule, ButtonCount };

    // names: the object names of the six buttons in Button order; columns: caption and width.
    JobListPage(int32_t jobtype, const char* listName, const std::array<const char*, ButtonCount>& names,
                const QList<QPair<QString, int>>& columns, QWidget* parent = nullptr);

    QTreeWidget* List() const { return list_; }
    int32_t JobType() const { return jobtype_; }
    QPushButton* ButtonOf(Button which) const { return buttons_[which]; }

    // Clears the list and shows these jobs in the given order; the selected job stays selected
    // when it is still there.
    void Fill(std::vector<std::unique_ptr<SQLJOB_PARAM>> jobs);
    // The selected row; null without one.
    JobItem* Selected() const;
    // Adds a row for the job at the end (position < 0) or at that position, shown and selected.
    JobItem* AddRow(std::unique_ptr<SQLJOB_PARAM> job, int position = -1);
    // Shows the row's record again.
    void ShowRow(JobItem* item);
    // The job names of all rows, in list order.
    QStringList Names() const;
    // The list's width at which every column up to a readable "Message" can be seen.
    int WidthToShowAll() const;
    // Widens the columns whose texts are cut (never narrows one): after the kept widths of the
    // last session are restored, and after each filling.
    void GrowToContent();
    // Selects the row of that index as a click would.
    void SelectIndex(int index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FitColumns();
    // The width a column's texts need, at most the designed width (or 200).
    int ContentWidth(int column) const;

    int32_t jobtype_;
    QList<int> designed_;
    bool fitted_ = false;
    QTreeWidget* list_;
    std::array<QPushButton*, ButtonCount> buttons_{};
    int dateColumn_ = -1;
    int statusColumn_ = -1;
    int restoreTimeColumn_ = -1;
};

}  // namespace quendel::manager
