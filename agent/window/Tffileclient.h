#pragma once
// The agent's window: the live log of the running job (black memo), "Cancel Job", and the
// auto-close countdown that starts when the job has finished.
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>

#include "agent/run/JobView.h"

namespace quendel::agent {

class TJobThread;

class Tffileclient : public QWidget, public JobView {
    Q_OBJECT
public:
    // args: the command-line arguments after the program path.
    explicit Tffileclient(const QStringList& args, QWidget* parent = nullptr);
    ~Tffileclient() override;

    QPlainTextEdit* mmlog;
    QPushButton* Button1;
    QCheckBox* ckbautoclose;
    // How far the transfer is: the share of the expected size, and bytes, speed and time left.
    QProgressBar* progress;
    QLabel* progressText;
    // The outcome once the job has ended: green, or red with the reason for a failure.
    QLabel* lbresult;
    QTimer* closetimer;
    // Counts the auto-close down in seconds on the check box.
    QTimer* countdown;

    TJobThread* JobThread() const { return thread_.get(); }
    // The program's exit status (AgentMain.h): known once the job thread has ended.
    int ExitStatus() const;
    bool CancelRequested() const { return cancelRequested_; }

    // The window's own log line: printf-style, 1024-byte buffer, the 1000-line rule.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // JobView, called on the job thread.
    void ShowLine(const std::string& line) override;
    void PostJobFinished() override;
    void ShowProgress(uint64_t done, uint64_t expected, double seconds) override;
    bool AskPassword(const std::string& setPath, std::string* password, std::string* note) override;

public slots:
    void Button1Click();
    void closetimerTimer();
    void countdownTimer();
    void FormCreate();
    void JobFinishedMessage();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void AddLine(const QString& line);
    void EndThread();
    void StartAutoClose();
    void ShowAutoClose();
    // Asks to cancel the running job; true when it was asked to stop (now or before).
    bool AskCancel(const QString& question);

    QStringList args_;
    std::unique_ptr<TJobThread> thread_;
    bool cancelRequested_ = false;
    bool jobEnded_ = false;
    bool closeWhenEnded_ = false;  // closed while the job ran: the window goes once it has ended
    int secondsLeft_ = 0;          // of the auto-close
    bool autoCloseArmed_ = false;  // the job has ended (or none runs): the auto-close applies
    uint64_t lastDone_ = 0;      // the last progress shown
    uint64_t lastExpected_ = 0;
};

}  // namespace quendel::agent
