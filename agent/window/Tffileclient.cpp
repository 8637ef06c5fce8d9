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
constexpr int kCloseSeconds = kCloseIntervalMs / 1000;
const char kAutoCloseText[] = "Auto close program after job finish.";
}  // namespace

Tffileclient::Tffileclient(const QStringList& args, QWidget* parent)
    : QWidget(parent), args_(args) {
    setObjectName("ffileclient");
    setWindowTitle("Agent");
    resize(640, 420);

    auto* panel = new QWidget(this);
    Button1 = new QPushButton("Cancel Job", panel);
    Button1->setObjectName("Button1");
    ckbautoclose = new QCheckBox(kAutoCloseText, panel);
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
    lbresult = new QLabel(this);
    lbresult->setObjectName("lbresult");
    lbresult->setTextFormat(Qt::PlainText);
    lbresult->setWordWrap(true);
    lbresult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lbresult->hide();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(panel);
    layout->addWidget(lbresult);
    layout->addWidget(progress);
    layout->addWidget(progressText);
    layout->addWidget(mmlog, 1);

    closetimer = new QTimer(this);
    closetimer->setObjectName("closetimer");
    closetimer->setInterval(static_cast<int>(ScaledMs(kCloseIntervalMs)));
    closetimer->stop();
    countdown = new QTimer(this);
    countdown->setObjectName("countdown");
    countdown->setInterval(static_cast<int>(ScaledMs(1000)));

    connect(Button1, &QPushButton::clicked, this, &Tffileclient::Button1Click);
    connect(closetimer, &QTimer::timeout, this, &Tffileclient::closetimerTimer);
    connect(countdown, &QTimer::timeout, this, &Tffileclient::countdownTimer);
    // Unticking stops the countdown where it is; ticking starts it again from the full time.
    connect(ckbautoclose, &QCheckBox::toggled, this, [this](bool on) {
        if (!autoCloseArmed_) return;
        if (on) {
            StartAutoClose();
        } else {
            closetimer->stop();
            countdown->stop();
            ShowAutoClose();
        }
    });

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
    // A skipped drill is no pass, but not a failed run either (as without a window).
    return thread_->Finished() && (thread_->Succeeded() || thread_->Skipped()) ? kExitSucceeded
                                                                               : kExitFailed;
}

void Tffileclient::FormCreate() {
    if (args_.size() < 2) {
        Button1->setEnabled(false);
        Log("No job is specifed to run, Program will exit in 20 seconds.");
        StartAutoClose();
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
    // An estimate already passed (a database grown since its size was read) says nothing: the
    // bar then only shows that data flows, never "more of less".
    if (expected != 0 && done > expected) expected = 0;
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

bool Tffileclient::AskPassword(const std::string& setPath, std::string* password,
                               std::string* note) {
    note->clear();
    bool answered = false;
    QString typed;
    // Synchronised: the dialog runs on the window thread while the job thread waits.
    const QString jobName = args_.size() > 1 ? args_.at(1) : QString();
    const QString set = QString::fromStdString(setPath);
    QMetaObject::invokeMethod(
        this, [&] { answered = AskBackupSetPassword(this, jobName, set, &typed); },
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
    // The outcome stands out: a failure in red with its reason.
    const bool succeeded = thread_ && thread_->Succeeded();
    if (thread_) {
        QString text, style;
        if (succeeded) {
            text = "The job succeeded.";
            style = "background: #1a7f37; color: white;";
        } else if (thread_->Skipped()) {
            text = "The drill was skipped (no pass): " + QString::fromStdString(thread_->FailureReason());
            style = "background: #9c6a00; color: white;";
        } else if (thread_->Cancelled()) {
            text = "The job was cancelled.";
            style = "background: #9c6a00; color: white;";
        } else {
            const QString why = QString::fromStdString(thread_->FailureReason());
            text = "The job failed" + (why.isEmpty() ? QString(".") : ": " + why);
            style = "background: #c01c28; color: white;";
            progress->setStyleSheet("QProgressBar::chunk { background: #c01c28; }");
        }
        lbresult->setText(text);
        lbresult->setStyleSheet("QLabel { " + style + " font-weight: bold; padding: 4px; }");
        lbresult->show();
    }
    if (succeeded) {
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
    if (closeWhenEnded_) {
        close();
        return;
    }
    StartAutoClose();
}

void Tffileclient::StartAutoClose() {
    autoCloseArmed_ = true;
    secondsLeft_ = kCloseSeconds;
    if (ckbautoclose->isChecked()) {
        closetimer->start();
        countdown->start();
    }
    ShowAutoClose();
}

void Tffileclient::ShowAutoClose() {
    ckbautoclose->setText(ckbautoclose->isChecked() && closetimer->isActive()
                              ? QString("%1 (closing in %2 s, untick to keep the window)")
                                    .arg(kAutoCloseText)
                                    .arg(secondsLeft_)
                              : QString(kAutoCloseText));
}

void Tffileclient::countdownTimer() {
    if (secondsLeft_ > 0) --secondsLeft_;
    ShowAutoClose();
}

void Tffileclient::closetimerTimer() {
    if (ckbautoclose->isChecked()) close();
}

bool Tffileclient::AskCancel(const QString& question) {
    if (cancelRequested_) return true;
    int answer = ui::MessageBox(question, windowTitle(), ui::Buttons::YesNo, ui::Icon::Information,
                                this);
    // The job may have ended while the question was open.
    if (answer != ui::IdYes || jobEnded_) return false;
    cancelRequested_ = true;
    // The engines stop at their next chunk: until the job has ended the window says so.
    Button1->setText(QString::fromUtf8("Cancelling\u2026"));
    Button1->setEnabled(false);
    thread_->SetCancel();
    thread_->Terminate();
    return true;
}

void Tffileclient::Button1Click() {
    if (!thread_ || cancelRequested_ || jobEnded_) return;
    AskCancel("Do you really want to cannel the job??");
}

void Tffileclient::closeEvent(QCloseEvent* event) {
    // Closed while the job runs: asked whether to cancel it; the window stays until the job has
    // stopped and says so, instead of hanging on without a word.
    if (thread_ && !jobEnded_) {
        event->ignore();
        if (!AskCancel("The job is still running. Do you want to cancel it and close the window?"))
            return;
        closeWhenEnded_ = true;
        progressText->setText("Cancelling the job: the window closes once it has stopped.");
        return;
    }
    closetimer->stop();
    countdown->stop();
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
