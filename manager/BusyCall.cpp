#include "manager/BusyCall.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "ui/Widgets.h"

namespace quendel::manager {
namespace {

// Calls run on threads kept here: finished ones are joined at the next call, abandoned ones that
// still wait for their server when the program ends are joined then (each ends with its timeout).
struct CallThreads {
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex mutex;
    std::list<Entry> entries;

    void Reap() {
        std::list<Entry> done;
        {
            std::lock_guard lock(mutex);
            for (auto it = entries.begin(); it != entries.end();) {
                if (it->finished->load()) {
                    done.splice(done.end(), entries, it++);
                } else {
                    ++it;
                }
            }
        }
        for (Entry& entry : done) entry.thread.join();
    }
    ~CallThreads() {
        for (Entry& entry : entries) entry.thread.join();
    }
};

CallThreads& Threads() {
    static CallThreads threads;
    return threads;
}

// How long a call may take before the busy window shows: quick answers never flash it.
constexpr int kShowAfterMs = 400;

}  // namespace

bool RunBusy(QWidget* parent, const QString& what, std::function<void()> call) {
    Threads().Reap();
    QEventLoop loop;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The loop is told on the GUI thread; a call abandoned by Cancel finds no loop to tell.
    auto waiting = std::make_shared<std::atomic<QEventLoop*>>(&loop);
    std::thread thread([call = std::move(call), finished, waiting] {
        call();
        finished->store(true);
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app,
                [waiting] {
                    if (QEventLoop* loop = waiting->load()) loop->exit(0);
                },
                Qt::QueuedConnection);
        }
    });
    {
        std::lock_guard lock(Threads().mutex);
        Threads().entries.push_back({std::move(thread), finished});
    }

    QDialog busy(parent);
    busy.setObjectName("fbusy");
    busy.setWindowTitle("Please wait");
    auto* text = ui::Named(new QLabel(what), "lbbusy");
    text->setWordWrap(true);
    auto* bar = ui::Named(new QProgressBar, "pbbusy");
    bar->setRange(0, 0);  // no known end: the bar moves to show the program is alive
    auto* cancel = ui::Named(new QPushButton("Cancel"), "btnCancel");
    auto* layout = new QVBoxLayout(&busy);
    layout->addWidget(text);
    layout->addWidget(bar);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(cancel);
    layout->addLayout(row);
    busy.setMinimumWidth(360);
    ui::MakeFixedDialog(&busy);
    QObject::connect(cancel, &QPushButton::clicked, &busy, &QDialog::reject);
    QObject::connect(&busy, &QDialog::rejected, &loop, [&loop] { loop.exit(1); });
    QTimer show;
    show.setSingleShot(true);
    QObject::connect(&show, &QTimer::timeout, &busy, [&busy] {
        busy.setWindowModality(Qt::ApplicationModal);
        busy.show();
    });
    show.start(kShowAfterMs);

    const bool ended = finished->load() || loop.exec() == 0;
    waiting->store(nullptr);
    show.stop();
    busy.hide();
    return ended;
}

}  // namespace quendel::manager
