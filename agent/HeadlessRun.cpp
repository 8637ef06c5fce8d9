// The agent without a window: each window line also goes to standard output, so a scheduled run
// leaves a readable trace; the program ends when the job has ended.
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include "agent/AgentMain.h"
#include "agent/JobThread.h"
#include "agent/JobView.h"
#include "jobstore/Wait.h"

namespace quendel::agent {
namespace {

class StdoutView : public JobView {
public:
    void ShowLine(const std::string& line) override {
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void PostJobFinished() override {}

private:
    std::mutex mutex_;
};

TJobThread* volatile g_running = nullptr;

void OnSignal(int) {
    if (TJobThread* thread = g_running) TJobThread::CancelFromSignal(thread);
}

}  // namespace

int RunHeadless(int argc, char** argv) {
    StdoutView view;
    if (argc < 3) {
        view.ShowLine("No job is specifed to run, Program will exit in 20 seconds.");
        return 0;
    }
    {
        TJobThread thread(argv[2], &view);
        g_running = &thread;
        struct sigaction action = {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        thread.WaitFor();
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        g_running = nullptr;
    }
    Wait(2000);
    return 0;
}

}  // namespace quendel::agent
