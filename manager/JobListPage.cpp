#include "manager/JobListPage.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "agent/run/RunState.h"
#include "core/DateTime.h"
#include "manager/JobRows.h"
#include "ui/Widgets.h"

namespace quendel::manager {
namespace {

constexpr int kSortKeyRole = Qt::UserRole + 10;

// The last run column is wide enough for a date in the system's format.
int LastRunWidth(const QWidget* list) {
    const int text =
        list->fontMetrics().horizontalAdvance(DisplayDateTime(EncodeDateTime({2026, 12, 28, 23, 59, 59, 0})));
    return std::max(120, text + 16);
}

// The picture and colour of a run status; none for a job that never ran.
void ShowStatus(QTreeWidgetItem* item, int column, int32_t status) {
    QStyle* style = QApplication::style();
    QIcon icon;
    QColor colour;
    switch (status) {
        case kStatusSucceeded:
            icon = style->standardIcon(QStyle::SP_DialogApplyButton);
            colour = QColor(0x1a, 0x7f, 0x37);
            break;
        case kStatusFailed:
            icon = style->standardIcon(QStyle::SP_MessageBoxCritical);
            colour = QColor(0xc0, 0x1c, 0x28);
            break;
        case kStatusRunning:
            icon = style->standardIcon(QStyle::SP_MediaPlay);
            colour = QColor(0x1c, 0x5f, 0xb0);
            break;
        case kStatusCanceled:
        case kStatusSkipped:
            // Amber: neither a success nor a failure of the job's own work.
            icon = style->standardIcon(QStyle::SP_MessageBoxWarning);
            colour = QColor(0x9c, 0x6a, 0x00);
            break;
        default: break;
    }
    item->setIcon(column, icon);
    if (colour.isValid()) {
        item->setForeground(column, colour);
    } else {
        item->setData(column, Qt::ForegroundRole, QVariant());
    }
}

}  // namespace

bool JobItem::operator<(const QTreeWidgetItem& other) const {
    const QTreeWidget* list = treeWidget();
    const int column = list ? list->sortColumn() : 0;
    const QVariant mine = data(column, kSortKeyRole);
    const QVariant theirs = other.data(column, kSortKeyRole);
    if (mine.isValid() && theirs.isValid()) return mine.toDouble() < theirs.toDouble();
    return text(column).compare(other.text(column), Qt::CaseInsensitive) < 0;
}

JobListPage::JobListPage(int32_t jobtype, const char* listName, const std::array<const char*, ButtonCount>& names,
                         const QList<QPair<QString, int>>& columns, QWidget* parent)
    : QWidget(parent), jobtype_(jobtype) {
    static const char* const kCaptions[ButtonCount] = {"&New", "&Edit", "&Delete", "&Refresh", "R&un Now",
                                                       "&Schedule"};
    auto* bar = new QHBoxLayout;
    for (int i = 0; i < ButtonCount; ++i) {
        buttons_[i] = ui::Named(new QPushButton(kCaptions[i]), names[i]);
        buttons_[i]->setMinimumWidth(64);
        if (i == RunNow) bar->addStretch();
        bar->addWidget(buttons_[i]);
    }
    buttons_[Schedule]->setEnabled(false);

    QStringList captions;
    QList<int> widths;
    for (int i = 0; i < columns.size(); ++i) {
        captions << columns[i].first;
        widths << columns[i].second;
        if (columns[i].first == "Last Run Time") dateColumn_ = i;
        if (columns[i].first == "Job Status" || columns[i].first == "Last Verdict") statusColumn_ = i;
        if (columns[i].first == "Restore Time") restoreTimeColumn_ = i;
    }
    list_ = ui::ReportList(listName, captions, widths);
    designed_ = widths;
    if (dateColumn_ >= 0) list_->setColumnWidth(dateColumn_, LastRunWidth(list_));
    // Grid lines between the cells, as in a report-style list; a selected row keeps the
    // selection colours of the style, with or without the focus.
    list_->setStyleSheet("QTreeView::item { border-right: 1px solid palette(midlight); "
                         "border-bottom: 1px solid palette(midlight); }"
                         "QTreeView::item:selected { background: palette(highlight); "
                         "color: palette(highlighted-text); }");
    // Rows come in the order of the store; a click on a column heading sorts by that column.
    QHeaderView* header = list_->header();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(false);
    header->setStretchLastSection(true);
    // The heading's click has already turned its sort indicator (ascending first, then
    // alternating): the rows follow it.
    connect(header, &QHeaderView::sectionClicked, this, [this, header](int column) {
        header->setSortIndicatorShown(true);
        list_->sortItems(column, header->sortIndicatorOrder());
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addLayout(bar);
    layout->addWidget(list_, 1);
    list_->installEventFilter(this);
}

bool JobListPage::eventFilter(QObject* watched, QEvent* event) {
    // Reached by the keyboard, the list marks a current row; that row is then the selected one,
    // so that the keys acting on "the selected job" act on the row the user sees.
    if (watched == list_ && event->type() == QEvent::FocusIn && list_->selectedItems().isEmpty()) {
        QTreeWidgetItem* current = list_->currentItem() ? list_->currentItem() : list_->topLevelItem(0);
        if (current) SelectIndex(list_->indexOfTopLevelItem(current));
    }
    return QWidget::eventFilter(watched, event);
}

void JobListPage::ShowRow(JobItem* item) {
    const SQLJOB_PARAM& job = item->Job();
    int32_t status = job.status;
    QStringList texts;
    if (jobtype_ == kDrillJob) {
        const agent::RunFacts facts = agent::ReadRunFacts(job.id);
        const DrillVerdict verdict = DrillVerdictOf(job, facts.state, facts.start);
        status = verdict.status;
        texts = DrillRowTexts(job, verdict);
    } else {
        texts = jobtype_ == kBackupJob ? BackupRowTexts(job) : RestoreRowTexts(job);
    }
    for (int i = 0; i < texts.size(); ++i) {
        item->setText(i, texts[i]);
        // Long texts (a path, an error) can be read in full by pointing at them.
        const QString full = FullCellText(job, texts[i], i == texts.size() - 1);
        item->setToolTip(i, full.trimmed().isEmpty() ? QString() : full);
    }
    if (dateColumn_ >= 0) {
        item->setData(dateColumn_, kSortKeyRole, job.status == kStatusNewJob ? 0.0 : double(job.lastruntime));
    }
    if (statusColumn_ >= 0) {
        ShowStatus(item, statusColumn_, status);
        if (jobtype_ == kDrillJob) {
            const QString detail = DrillDetailText(LastDrillOutcome(job));
            if (!detail.isEmpty()) item->setToolTip(statusColumn_, detail);
        }
    }
    // Restore times sort by their seconds, not their text.
    if (restoreTimeColumn_ >= 0) item->setData(restoreTimeColumn_, kSortKeyRole, LastDrillOutcome(job).restoreSeconds);
}

void JobListPage::Fill(std::vector<std::unique_ptr<SQLJOB_PARAM>> jobs) {
    JobItem* selected = Selected();
    const QString keep = selected ? QString::fromStdString(selected->Job().jobname) : QString();
    list_->clear();
    list_->header()->setSortIndicatorShown(false);
    list_->header()->setSortIndicator(-1, Qt::AscendingOrder);
    for (auto& job : jobs) {
        auto* item = new JobItem(std::move(job));
        list_->addTopLevelItem(item);
        ShowRow(item);
    }
    if (fitted_) {
        GrowToContent();
    } else {
        FitColumns();
    }
    if (!keep.isEmpty()) {
        const int index = FindJobName(Names(), keep);
        if (index >= 0) SelectIndex(index);
    }
}

int JobListPage::ContentWidth(int column) const {
    const QFontMetrics metrics(list_->font());
    const int padding = 16;
    int content = 0;
    for (int row = 0; row < list_->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = list_->topLevelItem(row);
        int text = metrics.horizontalAdvance(item->text(column)) + padding;
        if (!item->icon(column).isNull()) text += list_->iconSize().isValid() ? list_->iconSize().width() + 8 : 24;
        content = std::max(content, text);
    }
    // No wider than designed (or 200), so that the columns up to "Message" fit side by side.
    return std::min(content, std::max(designed_[column], 200));
}

void JobListPage::GrowToContent() {
    for (int column = 0; column + 1 < list_->columnCount(); ++column) {
        const int needed = ContentWidth(column);
        if (list_->columnWidth(column) < needed) list_->setColumnWidth(column, needed);
    }
}

void JobListPage::FitColumns() {
    // As wide as the caption and the texts need, but no wider than designed (or 200), so that all
    // columns up to "Message" can be seen without scrolling sideways; "Message" takes the rest.
    // Fitted to the first rows; later a column only grows to texts it cannot show, so widths the
    // user sets (and the ones kept from the last session) stay unless they cut a text.
    fitted_ = list_->topLevelItemCount() > 0;
    const QFontMetrics headerMetrics(list_->header()->font());
    for (int column = 0; column + 1 < list_->columnCount(); ++column) {
        const int caption = headerMetrics.horizontalAdvance(list_->headerItem()->text(column)) + 20;
        int width = std::max(caption, ContentWidth(column));
        if (column == dateColumn_) width = std::max(width, LastRunWidth(list_));
        list_->setColumnWidth(column, width);
    }
}

int JobListPage::WidthToShowAll() const {
    int width = 0;
    for (int column = 0; column + 1 < list_->columnCount(); ++column) width += list_->columnWidth(column);
    const int message = QFontMetrics(list_->header()->font()).horizontalAdvance("Message") * 3;
    return width + message + list_->verticalScrollBar()->sizeHint().width() + 2 * list_->frameWidth();
}

JobItem* JobListPage::Selected() const {
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    return selected.isEmpty() ? nullptr : static_cast<JobItem*>(selected.first());
}

JobItem* JobListPage::AddRow(std::unique_ptr<SQLJOB_PARAM> job, int position) {
    auto* item = new JobItem(std::move(job));
    if (position < 0) {
        list_->addTopLevelItem(item);
    } else {
        list_->insertTopLevelItem(position, item);
    }
    ShowRow(item);
    SelectIndex(list_->indexOfTopLevelItem(item));
    return item;
}

QStringList JobListPage::Names() const {
    QStringList names;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        names << QString::fromStdString(static_cast<JobItem*>(list_->topLevelItem(i))->Job().jobname);
    }
    return names;
}

void JobListPage::SelectIndex(int index) {
    QTreeWidgetItem* item = list_->topLevelItem(index);
    if (!item) return;
    list_->clearSelection();
    list_->setCurrentItem(item);
    item->setSelected(true);
}

}  // namespace quendel::manager
