/*
 * Tests for the splitter of Windows-style command lines and for the taskrun runner, which each
 * test starts as a child process with a fixed --now time. Probe tasks run the taskprobe program,
 * which appends one line per run to out_, so counting lines counts the runs that were started. The
 * runner writes the pid, exit code and last run back into the task's .job file, and Load and
 * Finished read it from there. QUENDEL_TASKS_NOW pins the clock at noon while tasks are created,
 * and the last test checks the environment order by which TasksDir finds its directory.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "testsupport/TempDir.h"
#include "TriggerBuilders.h"
#include "core/FileUtil.h"
#include "standins/tasksched/CommandLine.h"
#include "standins/tasksched/TaskScheduler.h"

extern char** environ;

namespace quendel {
namespace {

using namespace quendel::test;

// Quotes group words and are dropped, and quoted text joins the text around it. A doubled quote
// inside quotes gives one literal quote. Backslashes are literal unless a quote follows them: two
// backslashes and a quote give one backslash and a closing quote, while three backslashes and a
// quote give one backslash and a literal quote.
TEST(CommandLine, SplitsLikeWindows) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
    } cases[] = {
        {"backup \"Sales daily\"", {"backup", "Sales daily"}},
        {"  restore   \"x\"  ", {"restore", "x"}},
        {"a\tb", {"a", "b"}},
        {"\"\" x", {"", "x"}},
        {"say\"hello world\"!", {"sayhello world!"}},
        {"\"a \"\"quoted\"\" word\"", {"a \"quoted\" word"}},
        {"C:\\dir\\ \"C:\\dir with blank\\\\\"", {"C:\\dir\\", "C:\\dir with blank\\"}},
        {"a\\\"b", {"a\"b"}},
        {"a\\\\\\\"b", {"a\\\"b"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.text), c.args) << c.text;
}

using quendel::test::BinDir;

// The strings are copied because argv needs mutable char pointers. argv[0] must be a full path,
// since posix_spawn does not search PATH. A failed spawn returns -1.
pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Returns the child's exit status, or -1 when it ended without a normal exit, such as by a signal.
int WaitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls every 20 ms and checks once more after the deadline, so a condition that becomes true just
// as time runs out still counts.
bool Eventually(const std::function<bool()>& ready, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

// A missing file counts as zero lines; the probe writes exactly one newline per run.
int CountLines(const std::string& path) {
    std::string text;
    if (!ReadWholeFile(path, &text)) return 0;
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        tasks_ = dir_.Sub("tasks");
        // The blank in the name checks that a working directory with a space reaches the program
        // intact; the probe records its cwd.
        work_ = dir_.Sub("work dir");
        MakeDirectories(work_);
        out_ = dir_.Sub("probe.out");
        // Tasks are made at noon; the runners are started at later moments.
        setenv("QUENDEL_TASKS_NOW", "2026-01-30 12:00:00", 1);
    }
    void TearDown() override { unsetenv("QUENDEL_TASKS_NOW"); }

    // hold: a file the probe waits for before it exits ("0": it exits at once).
    void MakeProbeTask(const std::string& name, const TASK_TRIGGER& trigger, int exitCode,
                       const std::string& hold = "0", uint32_t flags = 0,
                       const std::string& application = TASKPROBE_PATH) {
        TaskScheduler scheduler(tasks_);
        std::unique_ptr<Task> task;
        ASSERT_EQ(scheduler.NewWorkItem(name, &task), S_OK);
        task->SetApplicationName(application);
        // The output path and the hold path are quoted because the temporary paths may contain
        // blanks; the probe echoes "backup" and "Sales daily" after its cwd.
        task->SetParameters("\"" + out_ + "\" " + std::to_string(exitCode) + " \"" +
                            hold + "\" backup \"Sales daily\"");
        task->SetWorkingDirectory(work_);
        task->SetFlags(flags);
        uint16_t index;
        task->CreateTrigger(&index);
        ASSERT_EQ(task->SetTrigger(index, trigger), S_OK);
        ASSERT_EQ(task->Save(), S_OK);
    }

    int Taskrun(const std::string& now) {
        // Runs a single runner pass at the given time and returns its exit status.
        return WaitFor(Spawn({BinDir() + "taskrun", "--dir", tasks_, "--now", now}));
    }

    TaskRecord Load(const std::string& name) {
        TaskRecord rec;
        EXPECT_TRUE(LoadTaskFile(tasks_ + "/" + name + ".job", &rec));
        return rec;
    }

    bool Finished(const std::string& name) {
        TaskRecord rec;
        // A run counts as finished once an exit code is recorded and the pid is cleared to 0.
        return LoadTaskFile(tasks_ + "/" + name + ".job", &rec) && rec.run.exitCode &&
               rec.run.pid == 0;
    }

    TempDir dir_;
    std::string tasks_, work_, out_;
};

// Walkthrough: the 12:05 daily run is not due at 12:04. Two runners racing at 12:05:30 start it
// only once. While it runs, the next day's run is skipped. Once released, it exits with 7, and the
// start time recorded is the runner's --now, 12:05:30, not the trigger's 12:05.
TEST_F(RunnerTest, TwoRunnersStartADueTaskOnceAndRecordItsRun) {
    // The probe keeps running until the test has seen it run.
    const std::string release = dir_.Sub("release");
    MakeProbeTask("Nightly", Daily(1, 2026, 1, 1, 12, 5), 7, release);
    // Not due yet.
    EXPECT_FALSE(ReadRunnerPass(tasks_));
    EXPECT_EQ(Taskrun("2026-01-30 12:04:00"), 0);
    EXPECT_EQ(CountLines(out_), 0);
    EXPECT_FALSE(Load("Nightly").run.mostRecentRun);
    // Every pass is recorded, with or without a start, for the windows to see.
    std::optional<RunnerPass> pass = ReadRunnerPass(tasks_);
    ASSERT_TRUE(pass);
    EXPECT_EQ(FormatSchedTime(pass->time), "2026-01-30 12:04:00");
    EXPECT_EQ(pass->intervalSeconds, 60);

    // Both runners are spawned before either is waited for, so their passes overlap.
    pid_t a = Spawn({BinDir() + "taskrun", "--dir", tasks_, "--now", "2026-01-30 12:05:30"});
    pid_t b = Spawn({BinDir() + "taskrun", "--dir", tasks_, "--now", "2026-01-30 12:05:30"});
    EXPECT_EQ(WaitFor(a), 0);
    EXPECT_EQ(WaitFor(b), 0);

    // While it runs the pid is recorded and the task shows as running.
    TaskRecord running = Load("Nightly");
    EXPECT_GT(running.run.pid, 0);
    EXPECT_EQ(TaskStatusAt(running, MakeSchedTime(2026, 1, 30, 12, 6, 0)), SCHED_S_TASK_RUNNING);
    // The next day's run comes due while it still runs: it is not started a second time.
    EXPECT_EQ(Taskrun("2026-01-31 12:05:30"), 0);
    EXPECT_EQ(Load("Nightly").run.pid, running.run.pid);
    // Creating the release file lets the held probe exit.
    std::ofstream(release).close();

    ASSERT_TRUE(Eventually([&] { return Finished("Nightly"); }));
    TaskRecord rec = Load("Nightly");
    EXPECT_EQ(*rec.run.exitCode, 7);
    EXPECT_EQ(FormatSchedTime(*rec.run.mostRecentRun), "2026-01-30 12:05:30");
    EXPECT_EQ(CountLines(out_), 1);
    std::string text;
    ReadWholeFile(out_, &text);
    EXPECT_EQ(text, work_ + "|backup|Sales daily\n");

    // Runs already handled are not started again; the following day's run is.
    EXPECT_EQ(Taskrun("2026-01-31 12:30:00"), 0);
    EXPECT_EQ(CountLines(out_), 1);
    EXPECT_EQ(Taskrun("2026-02-01 12:06:00"), 0);
    ASSERT_TRUE(Eventually([&] { return CountLines(out_) == 2 && Finished("Nightly"); }));

    // --list shows what the runner knows and starts nothing.
    const std::string command =
        BinDir() + "taskrun --list --dir '" + tasks_ + "' --now '2026-02-01 13:00:00'";
    // The directory and time are single-quoted for the shell because the paths may contain blanks.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char chunk[256];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) listing.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0);
    // One tab-separated line per task: name, status, next run, last start (the --now of that
    // start), exit code and trigger text.
    EXPECT_EQ(listing,
              "Nightly\tready\tnext 2026-02-02 12:05:00\tlast 2026-02-01 12:06:00\texit 7\t"
              "At 12:05 every day, starting 1/1/2026\n");
    EXPECT_EQ(CountLines(out_), 2);
}

// "once" is deleted after its only run. "twice" repeats hourly for two hours from 13:00, so its
// file stays until the 14:00 run has finished. "missing" cannot start: the error names the
// program, no pid is kept, but a most recent run is still recorded.
TEST_F(RunnerTest, DeleteWhenDoneAndStartFailures) {
    MakeProbeTask("once", Once(2026, 1, 30, 13, 0), 0, "0", TASK_FLAG_DELETE_WHEN_DONE);
    MakeProbeTask("twice", Repeating(Once(2026, 1, 30, 13, 0), 60, 120), 0, "0",
                  TASK_FLAG_DELETE_WHEN_DONE);
    MakeProbeTask("missing", Once(2026, 1, 30, 13, 0), 0, "0", 0, dir_.Sub("no-such-program"));
    EXPECT_EQ(Taskrun("2026-01-30 13:00:00"), 0);
    ASSERT_TRUE(Eventually([&] { return !FileExists(tasks_ + "/once.job"); }));
    ASSERT_TRUE(Eventually([&] { return Finished("twice"); }));
    EXPECT_TRUE(FileExists(tasks_ + "/twice.job"));  // one more run at 14:00
    TaskRecord missing = Load("missing");
    EXPECT_NE(missing.run.startError.find("no-such-program"), std::string::npos);
    EXPECT_EQ(missing.run.pid, 0);
    EXPECT_TRUE(missing.run.mostRecentRun);

    EXPECT_EQ(Taskrun("2026-01-30 14:00:00"), 0);
    ASSERT_TRUE(Eventually([&] { return !FileExists(tasks_ + "/twice.job"); }));
    // Three lines: "once" and "twice" at 13:00 and "twice" at 14:00; the missing program writes
    // none.
    EXPECT_EQ(CountLines(out_), 3);
}

TEST_F(RunnerTest, DaemonRunsUntilTerminated) {
    // From 13:00:30 the 13:00 hourly run is due, so the daemon's first pass starts exactly one
    // run.
    MakeProbeTask("Hourly", Repeating(Daily(1, 2026, 1, 1, 12, 0), 60, 1440), 0);
    // The interval is a designed wait, scaled by QUENDEL_TIME_SCALE in tests.
    pid_t daemon = Spawn({BinDir() + "taskrun", "--daemon", "--interval", "5", "--dir", tasks_,
                          "--now", "2026-01-30 13:00:30"});
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(Eventually([&] { return CountLines(out_) == 1 && Finished("Hourly"); }));
    ASSERT_TRUE(ReadRunnerPass(tasks_));
    EXPECT_EQ(ReadRunnerPass(tasks_)->intervalSeconds, 5);
    kill(daemon, SIGTERM);
    // SIGTERM ends the daemon with status 0, and no further run was started before that.
    EXPECT_EQ(WaitFor(daemon), 0);
    EXPECT_EQ(CountLines(out_), 1);
}

// QUENDEL_TASKS_DIR wins, then XDG_DATA_HOME with "quendel/tasks/", then HOME with
// ".local/share/quendel/tasks/", each ending in a slash. The three variables are saved and
// restored because EXPECT does not return early, so later tests in the process see the original
// environment.
TEST(TasksDir, EnvironmentOrder) {
    struct Saved {
        std::string name, value;
        bool set;
    };
    std::vector<Saved> saved;
    for (const char* name : {"QUENDEL_TASKS_DIR", "XDG_DATA_HOME", "HOME"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v ? v : "", v != nullptr});
    }
    setenv("QUENDEL_TASKS_DIR", "/x/tasks", 1);
    EXPECT_EQ(TasksDir(), "/x/tasks/");
    unsetenv("QUENDEL_TASKS_DIR");
    setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(TasksDir(), "/x/data/quendel/tasks/");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/x/home", 1);
    EXPECT_EQ(TasksDir(), "/x/home/.local/share/quendel/tasks/");
    for (const Saved& s : saved) {
        if (s.set)
            setenv(s.name.c_str(), s.value.c_str(), 1);
        else
            unsetenv(s.name.c_str());
    }
}

}  // namespace
}  // namespace quendel
