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
    QTimer* closetimer;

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
    bool AskPassword(std::string* password, std::string* note) override;

public slots:
    void Button1Click();
    void closetimerTimer();
    void FormCreate();
    void JobFinishedMessage();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void AddLine(const QString& line);
    void EndThread();

    QStringList args_;
    std::unique_ptr<TJobThread> thread_;
    bool cancelRequested_ = false;
    bool jobEnded_ = false;
    uint64_t lastDone_ = 0;      // the last progress shown
    uint64_t lastExpected_ = 0;
};

}  // namespace quendel::agent
