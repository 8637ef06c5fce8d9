// The agent without a window: each window line also goes to standard output, so a scheduled run
// leaves a readable trace; the program ends when the job has ended.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "agent/window/AgentMain.h"
#include "agent/run/JobThread.h"
#include "agent/run/JobView.h"
#include "core/Wait.h"

namespace quendel::agent {
namespace {

bool PasswordFromFile(std::string* password, std::string* note);

class StdoutView : public JobView {
public:
    void ShowLine(const std::string& line) override {
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void PostJobFinished() override {}
    bool AskPassword(const std::string&, std::string* password, std::string* note) override {
        return PasswordFromFile(password, note);
    }

private:
    std::mutex mutex_;
};

TJobThread* volatile g_running = nullptr;

// Without a display nobody can answer the dialog: the password comes from the file named by
// QUENDEL_RESTORE_PASSWORD_FILE (readable by its owner only), else the question is cancelled.
bool PasswordFromFile(std::string* password, std::string* note) {
    const char* path = std::getenv("QUENDEL_RESTORE_PASSWORD_FILE");
    if (path == nullptr || *path == '\0') {
        *note =
            "No display to ask for the backup set password (QUENDEL_RESTORE_PASSWORD_FILE "
            "not set): answered as Cancel.";
        return false;
    }
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0) {
        *note = std::string("The password file ") + path +
                " is missing or not private (mode 0600 required): answered as Cancel.";
        return false;
    }
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    *password = line;
    *note = "Backup set password taken from QUENDEL_RESTORE_PASSWORD_FILE.";
    return true;
}

volatile sig_atomic_t g_signalled = 0;

void OnSignal(int) {
    g_signalled = 1;
    if (TJobThread* thread = g_running) TJobThread::CancelFromSignal(thread);
}

}  // namespace

int RunHeadless(int argc, char** argv) {
    StdoutView view;
    if (argc < 3) {
        view.ShowLine("No job is specifed to run, Program will exit in 20 seconds.");
        return kExitNotStarted;
    }
    bool succeeded = false;
    // The handlers are in place before the job starts and until the program ends: a signal
    // that comes before the job has shown a line cancels it as well, and one that comes after
    // it has ended changes nothing (the exit status stays the job's).
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    {
        TJobThread thread(argv[2], &view);
        g_running = &thread;
        if (g_signalled) TJobThread::CancelFromSignal(&thread);
        thread.WaitFor();
        // A skipped drill is no pass, but not a failed run either (unless its job requires a
        // pass, and then it ended failed).
        succeeded = thread.Succeeded() || thread.Skipped();
        g_running = nullptr;
    }
    Wait(2000);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    return succeeded ? kExitSucceeded : kExitFailed;
}

}  // namespace quendel::agent
