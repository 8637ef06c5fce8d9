/*
 * Tests for the on-disk task store behind TaskScheduler. Tasks are created with NewWorkItem, given
 * a program and triggers, and written with Save. Activate finds a saved task by name, ignoring
 * case and an optional ".job" extension. The checks cover file permissions, the round trip of
 * every field, batched enumeration, listing order, result codes, status and next-run answers, and
 * how Save leaves alone the run data the runner wrote. QUENDEL_TASKS_NOW fixes the clock; the
 * created time and the status checks depend on it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "testsupport/TempDir.h"
#include "TriggerBuilders.h"
#include "core/FileUtil.h"
#include "standins/tasksched/TaskScheduler.h"

namespace quendel {
namespace {

using namespace quendel::test;

class TaskStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before each test so the stored created time is 2026-01-30 12:00:00; the status test
        // changes it to create a task at an earlier moment.
        setenv("QUENDEL_TASKS_NOW", "2026-01-30 12:00:00", 1);
        scheduler_ = std::make_unique<TaskScheduler>(dir_.Sub("tasks"));
    }
    void TearDown() override { unsetenv("QUENDEL_TASKS_NOW"); }

    // Saves a task with one trigger; returns the result of Save.
    HRESULT MakeTask(const std::string& name, const TASK_TRIGGER& trigger,
                     const std::string& application = "/bin/true") {
        std::unique_ptr<Task> task;
        HRESULT hr = scheduler_->NewWorkItem(name, &task);
        if (hr != S_OK) return hr;
        task->SetApplicationName(application);
        uint16_t index;
        task->CreateTrigger(&index);
        hr = task->SetTrigger(index, trigger);
        if (hr != S_OK) return hr;
        return task->Save();
    }

    std::unique_ptr<Task> Open(const std::string& name) {
        std::unique_ptr<Task> task;
        EXPECT_EQ(scheduler_->Activate(name, &task), S_OK) << name;
        return task;
    }

    TempDir dir_;
    std::unique_ptr<TaskScheduler> scheduler_;
};

TEST_F(TaskStoreTest, SavesEveryFieldPrivately) {
    std::unique_ptr<Task> task;
    ASSERT_EQ(scheduler_->NewWorkItem("Sales_full_backup", &task), S_OK);
    task->SetApplicationName("/opt/quendel/Agent");
    task->SetParameters("backup \"Sales daily\"");
    task->SetWorkingDirectory("/opt/quendel/");
    task->SetComment("  Backup Job :Sales\nsecond line \\ \"quoted\"  ");
    task->SetAccountInformation("Administrator", "secret-password");
    task->SetFlags(TASK_FLAG_INTERACTIVE | TASK_FLAG_HIDDEN);
    TASK_TRIGGER monthly = EndingOn(
        Repeating(MonthlyDate(0x40000001, 0x801, 2026, 1, 1, 22, 30), 15, 60), 2026, 12, 31);
    // The reserved and random-minutes fields get non-zero values so the memcmp below shows the
    // whole trigger survives the round trip byte for byte.
    monthly.Reserved1 = 7;
    monthly.Reserved2 = 8;
    monthly.wRandomMinutesInterval = 9;
    TASK_TRIGGER dow = MonthlyDow(TASK_LAST_WEEK, TASK_SUNDAY, 0xFFF, 2026, 1, 1, 7, 0);
    uint16_t index;
    ASSERT_EQ(task->CreateTrigger(&index), S_OK);
    ASSERT_EQ(task->SetTrigger(index, monthly), S_OK);
    ASSERT_EQ(task->CreateTrigger(&index), S_OK);
    ASSERT_EQ(index, 1);
    ASSERT_EQ(task->SetTrigger(index, dow), S_OK);
    ASSERT_EQ(task->Save(), S_OK);

    const std::string path = dir_.Sub("tasks/Sales_full_backup.job");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file is written readable and writable by the owner only, and the password does not
    // appear in its text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text;
    ASSERT_TRUE(ReadWholeFile(path, &text));
    EXPECT_EQ(text.find("secret-password"), std::string::npos);

    // The lookup ignores case and the extension, but Name() returns the spelling the task was
    // saved with.
    std::unique_ptr<Task> back = Open("sales_full_backup.JOB");
    EXPECT_EQ(back->Name(), "Sales_full_backup");
    const TaskRecord& r = back->Record();
    EXPECT_EQ(r.application, "/opt/quendel/Agent");
    EXPECT_EQ(r.parameters, "backup \"Sales daily\"");
    EXPECT_EQ(r.workingDirectory, "/opt/quendel/");
    // Leading and trailing blanks, the newline, the backslash and the quotes of the comment all
    // survive saving.
    EXPECT_EQ(r.comment, "  Backup Job :Sales\nsecond line \\ \"quoted\"  ");
    EXPECT_EQ(r.accountName, "Administrator");
    EXPECT_FALSE(r.creator.empty());
    EXPECT_EQ(r.flags, TASK_FLAG_INTERACTIVE | TASK_FLAG_HIDDEN);
    ASSERT_EQ(r.triggers.size(), 2u);
    EXPECT_EQ(std::memcmp(&r.triggers[0], &monthly, sizeof monthly), 0);
    EXPECT_EQ(std::memcmp(&r.triggers[1], &dow, sizeof dow), 0);
    EXPECT_EQ(FormatSchedTime(*r.created), "2026-01-30 12:00:00");
}

TEST_F(TaskStoreTest, EnumerationAndListingOrder) {
    for (char c = 'L'; c >= 'A'; --c)
        ASSERT_EQ(MakeTask(std::string(1, c), Daily(1, 2026, 1, 1, 8, 0)), S_OK);
    std::unique_ptr<WorkItemEnum> items;
    ASSERT_EQ(scheduler_->Enum(&items), S_OK);
    std::vector<std::string> batch;
    // Names come sorted, five per batch. S_OK means the batch was full; the third call returns K
    // and L with S_FALSE, and a further call returns an empty batch with S_FALSE.
    EXPECT_EQ(items->Next(5, &batch), S_OK);
    EXPECT_EQ(batch, (std::vector<std::string>{"A.job", "B.job", "C.job", "D.job", "E.job"}));
    EXPECT_EQ(items->Next(5, &batch), S_OK);
    EXPECT_EQ(items->Next(5, &batch), S_FALSE);
    EXPECT_EQ(batch, (std::vector<std::string>{"K.job", "L.job"}));
    EXPECT_EQ(items->Next(5, &batch), S_FALSE);
    EXPECT_TRUE(batch.empty());

    std::vector<std::string> names;
    ASSERT_EQ(CollectTaskNames(*scheduler_, &names), S_OK);
    std::string order;
    for (const std::string& n : names) order += StripJobExtension(n);
    // The expected order reverses each group of five from the sorted list: A–E as EDCBA, F–J as
    // JIHGF, then LK.
    EXPECT_EQ(order, "EDCBAJIHGFLK");
}

TEST_F(TaskStoreTest, ResultCodes) {
    std::unique_ptr<Task> task;
    EXPECT_EQ(scheduler_->Activate("Missing", &task), HRESULT_FILE_NOT_FOUND);
    EXPECT_EQ(scheduler_->Delete("Missing"), HRESULT_FILE_NOT_FOUND);
    ASSERT_EQ(MakeTask("Nightly", Daily(1, 2026, 1, 1, 8, 0)), S_OK);
    EXPECT_EQ(scheduler_->NewWorkItem("Nightly", &task), HRESULT_FILE_EXISTS);
    // Duplicates are found ignoring case and the ".job" extension.
    EXPECT_EQ(scheduler_->NewWorkItem("NIGHTLY.job", &task), HRESULT_FILE_EXISTS);
    EXPECT_EQ(scheduler_->NewWorkItem("", &task), E_INVALIDARG);
    // Path separators, a colon, a trailing dot, ".." and a tab all make an invalid name.
    for (const char* bad : {"../escape", "a/b", "x:y", "trailing.", "..", "tab\there"})
        EXPECT_EQ(scheduler_->NewWorkItem(bad, &task), HRESULT_INVALID_NAME) << bad;
    // A path through the parent directory is not resolved to the stored task and is simply not
    // found.
    EXPECT_EQ(scheduler_->Activate("../tasks/Nightly", &task), HRESULT_FILE_NOT_FOUND);

    ASSERT_EQ(scheduler_->Activate("Nightly.job", &task), S_OK);
    // Starting at 9 shows that GetTriggerCount really writes the count.
    uint16_t count = 9;
    task->GetTriggerCount(&count);
    EXPECT_EQ(count, 1);
    std::string text;
    EXPECT_EQ(task->GetTriggerString(1, &text), SCHED_E_TRIGGER_NOT_FOUND);
    // SetTrigger validates like ValidateTrigger, so a weekly trigger with no day is refused.
    EXPECT_EQ(task->SetTrigger(0, Weekly(1, 0, 2026, 1, 1, 8, 0)), E_INVALIDARG);
    SYSTEMTIME st;
    EXPECT_EQ(task->GetMostRecentRunTime(&st), SCHED_S_TASK_HAS_NOT_RUN);
    // A task that has not run gets a zeroed year in the returned time.
    EXPECT_EQ(st.wYear, 0);
    uint32_t code;
    EXPECT_EQ(task->GetExitCode(&code), SCHED_S_TASK_HAS_NOT_RUN);

    EXPECT_EQ(scheduler_->Delete("nightly"), S_OK);
    EXPECT_FALSE(FileExists(dir_.Sub("tasks/Nightly.job")));
}

// "over" fired once on the 29th before it was created, so it has no more runs; with no trigger it
// is not scheduled; the disabled flag outranks a valid trigger. Where no time is given, the
// returned SYSTEMTIME does not convert, which yields "".
TEST_F(TaskStoreTest, StatusAndNextRun) {
    ASSERT_EQ(MakeTask("ready", Daily(1, 2026, 1, 1, 18, 0)), S_OK);
    ASSERT_EQ(MakeTask("over", Once(2026, 1, 29, 18, 0)), S_OK);
    std::unique_ptr<Task> task;
    ASSERT_EQ(scheduler_->NewWorkItem("untriggered", &task), S_OK);
    task->SetApplicationName("/bin/true");
    ASSERT_EQ(task->Save(), S_OK);
    ASSERT_EQ(MakeTask("off", Daily(1, 2026, 1, 1, 18, 0)), S_OK);
    task = Open("off");
    task->SetFlags(TASK_FLAG_DISABLED);
    ASSERT_EQ(task->Save(), S_OK);

    struct Expect {
        const char* name;
        HRESULT status;
        HRESULT nextResult;
        const char* next;
    } expects[] = {
        {"ready", SCHED_S_TASK_READY, S_OK, "2026-01-30 18:00:00"},
        {"over", SCHED_S_TASK_NO_MORE_RUNS, SCHED_S_TASK_NO_VALID_TRIGGERS, ""},
        {"untriggered", SCHED_S_TASK_NOT_SCHEDULED, SCHED_S_TASK_NO_VALID_TRIGGERS, ""},
        {"off", SCHED_S_TASK_DISABLED, SCHED_S_TASK_DISABLED, ""},
    };
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.name);
        task = Open(e.name);
        HRESULT status = 0;
        ASSERT_EQ(task->GetStatus(&status), S_OK);
        EXPECT_EQ(status, e.status);
        SYSTEMTIME st;
        EXPECT_EQ(task->GetNextRunTime(&st), e.nextResult);
        SchedTime t = 0;
        EXPECT_EQ(FromSystemTime(st, &t) ? FormatSchedTime(t) : std::string(), e.next);
    }

    // A run that came due and was not started yet keeps the task ready.
    setenv("QUENDEL_TASKS_NOW", "2026-01-29 17:00:00", 1);
    // Created at 17:00 on the 29th, before its 18:00 run, that run counts as due and not yet
    // started, so at noon on the 30th the task is ready rather than finished like "over".
    ASSERT_EQ(MakeTask("pending", Once(2026, 1, 29, 18, 0)), S_OK);
    setenv("QUENDEL_TASKS_NOW", "2026-01-30 12:00:00", 1);
    HRESULT status = 0;
    Open("pending")->GetStatus(&status);
    EXPECT_EQ(status, SCHED_S_TASK_READY);
}

TEST_F(TaskStoreTest, RunningStatusAndSaveKeepsRunBookkeeping) {
    ASSERT_EQ(MakeTask("busy", Daily(1, 2026, 1, 1, 18, 0)), S_OK);
    const std::string path = dir_.Sub("tasks/busy.job");
    TaskRecord rec;
    ASSERT_TRUE(LoadTaskFile(path, &rec));
    // Recording this test process and its start ticks makes the stored pid refer to a process that
    // is alive.
    rec.run.pid = getpid();
    rec.run.pidStart = ProcessStartTicks(getpid());
    rec.run.exitCode = 3;
    rec.run.mostRecentRun = MakeSchedTime(2026, 1, 29, 18, 0, 0);
    ASSERT_TRUE(WriteTaskFile(path, rec));

    std::unique_ptr<Task> task = Open("busy");
    HRESULT status = 0;
    task->GetStatus(&status);
    EXPECT_EQ(status, SCHED_S_TASK_RUNNING);
    SYSTEMTIME st;
    ASSERT_EQ(task->GetMostRecentRunTime(&st), S_OK);
    EXPECT_EQ(st.wDay, 29);
    EXPECT_EQ(st.wHour, 18);

    // Settings saved from an older copy do not undo what the runner wrote meanwhile.
    rec.run.exitCode = 4;
    // The runner's write of exit code 4 lands after the task was opened; Save stores the new
    // comment yet keeps exit code 4.
    ASSERT_TRUE(WriteTaskFile(path, rec));
    task->SetComment("changed");
    ASSERT_EQ(task->Save(), S_OK);
    TaskRecord after;
    ASSERT_TRUE(LoadTaskFile(path, &after));
    EXPECT_EQ(after.comment, "changed");
    EXPECT_EQ(after.run.exitCode, 4);

    // A recorded pid of another process start is not taken for a running task.
    after.run.pidStart += 1;
    ASSERT_TRUE(WriteTaskFile(path, after));
    Open("busy")->GetStatus(&status);
    EXPECT_EQ(status, SCHED_S_TASK_READY);
}

}  // namespace
}  // namespace quendel
