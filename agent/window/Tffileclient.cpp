#include "agent/window/Tffileclient.h"

#include "agent/window/AgentMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <cstdarg>
#include <cstdio>

#include "agent/run/JobThread.h"
#include "agent/window/Tfdecryptpwd.h"
#include "core/Wait.h"
#include "ui/MessageBox.h"

namespace quendel::agent {

namespace {
constexpr int kMaxMemoLines = 1000;
constexpr int kCloseIntervalMs = 20000;
}  // namespace

Tffileclient::Tffileclient(const QStringList& args, QWidget* parent)
    : QWidget(parent), args_(args) {
    setObjectName("ffileclient");
    setWindowTitle("Agent");
    resize(640, 420);

    auto* panel = new QWidget(this);
    Button1 = new QPushButton("Cancel Job", panel);
    Button1->setObjectName("Button1");
    ckbautoclose = new QCheckBox("Auto close program after job finish.", panel);
    ckbautoclose->setObjectName("ckbautoclose");
    ckbautoclose->setChecked(true);
    auto* top = new QHBoxLayout(panel);
    top->addWidget(Button1);
    top->addWidget(ckbautoclose);
    top->addStretch();

    mmlog = new QPlainTextEdit(this);
    mmlog->setObjectName("mmlog");
    mmlog->setReadOnly(true);
    mmlog->setStyleSheet("QPlainTextEdit { background-color: black; color: white; }");
    mmlog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmlog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmlog->setLineWrapMode(QPlainTextEdit::NoWrap);

    progress = new QProgressBar(this);
    progress->setObjectName("progress");
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(true);
    progressText = new QLabel(this);
    progressText->setObjectName("progressText");
    progressText->setTextFormat(Qt::PlainText);
    progressText->setText("Waiting for data...");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(panel);
    layout->addWidget(progress);
    layout->addWidget(progressText);
    layout->addWidget(mmlog, 1);

    closetimer = new QTimer(this);
    closetimer->setObjectName("closetimer");
    closetimer->setInterval(static_cast<int>(ScaledMs(kCloseIntervalMs)));
    closetimer->stop();

    connect(Button1, &QPushButton::clicked, this, &Tffileclient::Button1Click);
    connect(closetimer, &QTimer::timeout, this, &Tffileclient::closetimerTimer);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
    FormCreate();
}

Tffileclient::~Tffileclient() {
    EndThread();
}

int Tffileclient::ExitStatus() const {
    if (!thread_) return kExitNotStarted;
    return thread_->Finished() && thread_->Succeeded() ? kExitSucceeded : kExitFailed;
}

void Tffileclient::FormCreate() {
    if (args_.size() < 2) {
        Button1->setEnabled(false);
        Log("No job is specifed to run, Program will exit in 20 seconds.");
        closetimer->start();
        return;
    }
    const QString jobName = args_.at(1);
    setWindowTitle(jobName);
    thread_ = std::make_unique<TJobThread>(jobName.toStdString(), this);
}

void Tffileclient::Log(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n <= 0) return;
    AddLine(QString::fromUtf8(buffer));
    QCoreApplication::processEvents();
}

void Tffileclient::AddLine(const QString& line) {
    if (mmlog->blockCount() > kMaxMemoLines) mmlog->clear();
    mmlog->appendPlainText(line);
}

void Tffileclient::ShowLine(const std::string& line) {
    QString text = QString::fromStdString(line);
    if (QThread::currentThread() == thread()) {
        AddLine(text);
        return;
    }
    // Synchronised: the job thread waits until the window thread has shown the line.
    QMetaObject::invokeMethod(
        this, [this, text] { AddLine(text); }, Qt::BlockingQueuedConnection);
}

void Tffileclient::PostJobFinished() {
    QMetaObject::invokeMethod(this, &Tffileclient::JobFinishedMessage, Qt::QueuedConnection);
}

void Tffileclient::ShowProgress(uint64_t done, uint64_t expected, double seconds) {
    const int percent = ProgressPercent(done, expected);
    const QString text = QString::fromStdString(ProgressDetails(done, expected, seconds));
    QMetaObject::invokeMethod(
        this,
        [this, percent, text, done, expected] {
            lastDone_ = done;
            lastExpected_ = expected;
            if (percent < 0) {
                progress->setRange(0, 0);  // no expected size: a busy bar
            } else {
                progress->setRange(0, 100);
                progress->setValue(percent);
            }
            progressText->setText(text);
        },
        Qt::QueuedConnection);
}

bool Tffileclient::AskPassword(std::string* password, std::string* note) {
    note->clear();
    bool answered = false;
    QString typed;
    // Synchronised: the dialog runs on the window thread while the job thread waits.
    QMetaObject::invokeMethod(
        this, [&] { answered = AskBackupSetPassword(this, &typed); },
        QThread::currentThread() == thread() ? Qt::DirectConnection : Qt::BlockingQueuedConnection);
    if (answered) *password = typed.toStdString();
    return answered;
}

void Tffileclient::JobFinishedMessage() {
    // Nothing is left to cancel.
    jobEnded_ = true;
    // The time left no longer applies: the line says where the transfer ended.
    progress->setRange(0, 100);
    const auto mib = [](uint64_t bytes) { return QString::number(bytes / 1048576.0, 'f', 1); };
    if (thread_ && thread_->Succeeded()) {
        progress->setValue(100);
        progressText->setText("Done.");
    } else if (lastDone_ == 0) {
        progressText->clear();
    } else {
        progressText->setText("Stopped at " + mib(lastDone_) +
                              (lastExpected_ == 0 ? QString(" MiB.")
                                                  : " of " + mib(lastExpected_) + " MiB."));
    }
    Button1->setText("Cancel Job");
    Button1->setEnabled(false);
    closetimer->start();
}

void Tffileclient::closetimerTimer() {
    if (ckbautoclose->isChecked()) close();
}

void Tffileclient::Button1Click() {
    if (!thread_ || cancelRequested_ || jobEnded_) return;
    int answer = ui::MessageBox("Do you really want to cannel the job??", windowTitle(),
                                ui::Buttons::YesNo, ui::Icon::Information, this);
    // The job may have ended while the question was open.
    if (answer != ui::IdYes || jobEnded_) return;
    cancelRequested_ = true;
    // The engines stop at their next chunk: until the job has ended the window says so.
    Button1->setText(QString::fromUtf8("Cancelling\u2026"));
    Button1->setEnabled(false);
    thread_->SetCancel();
    thread_->Terminate();
}

void Tffileclient::closeEvent(QCloseEvent* event) {
    EndThread();
    event->accept();
}

void Tffileclient::EndThread() {
    if (!thread_) return;
    // Closing does not cancel: the running job is carried to its end. Lines the thread still
    // shows are served meanwhile, so its synchronised calls cannot block the wait.
    thread_->Terminate();
    while (!thread_->Finished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    thread_->WaitFor();
    Wait(2000);
    thread_.reset();
}

}  // namespace quendel::agent
