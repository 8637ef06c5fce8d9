// The backup engine's failures, in process: the engine runs with a run context, a data channel
// and a byte sink of the test's making, each of which fails on cue (at a given byte, on Finish,
// at the end of the statement, a cancel at a given byte). Every row checks that the engine
// reports a failure, that the run log says why in the engine's own lines, and that nothing that
// looks like a set is left: the sink was aborted, never finished.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agent/channels/DataChannel.h"
#include "agent/engine/BackupEngine.h"
#include "agent/run/RunContext.h"
#include "core/DateTime.h"
#include "jobstore/JobParam.h"
#include "testsupport/TempDir.h"

namespace quendel::agent {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kBackupBytes = 4 << 20;  // more than the set writer holds back
constexpr size_t kChunk = 16384;

// The run as an engine sees it: a job, its lines, a cancel flag.
class FakeRun final : public RunContext {
public:
    explicit FakeRun(const std::string& destdir) {
        job_.jobname = "faults";
        job_.databasename = "faultdb";
        job_.destdir = destdir;
        job_.backuplevel = kFullBackup;
        job_.runstart = Now();
    }

    void Cancel() { cancel_.store(true); }
    const std::vector<std::string>& Lines() const { return log_; }

    bool Cancelled() const override { return cancel_.load(); }
    bool Terminated() const override { return cancel_.load(); }
    void ShowProgress(uint64_t, uint64_t, double) override {}
    SQLJOB_PARAM& Job() override { return job_; }
    Tdm& Dm() override {
        ADD_FAILURE() << "the backup engine asked for the job store";
        std::abort();
    }
    const std::string& JobName() const override { return job_.jobname; }
    const std::string& LogPath() const override { return logPath_; }
    const std::vector<std::string>& ReportLines() const override { return report_; }
    int Edition() const override { return 2; }
    int WorkerThreads() const override { return 1; }
    int ConfiguredLevel() const override { return kFullBackup; }
    const std::string& BaseStamp() const override { return baseStamp_; }
    bool AskPassword(std::string*) override { return false; }

protected:
    void LogLine(const std::string& line) override { log_.push_back(line); }
    void StatusLine(const std::string&) override {}
    void ReportLine(const std::string& line) override { report_.push_back(line); }

private:
    SQLJOB_PARAM job_;
    std::atomic<bool> cancel_{false};
    std::vector<std::string> log_;
    std::vector<std::string> report_;
    std::string logPath_;
    std::string baseStamp_;
};

// What happened to the sink, kept beyond its life.
struct SinkRecord {
    bool opened = false;
    bool finished = false;  // Finish answered ok
    bool aborted = false;   // Abort, or dropped unfinished (which aborts)
    uint64_t bytes = 0;
};

struct SinkCue {
    Status open = Status::Ok();
    uint64_t failAppendAt = kNever;  // the Append that reaches this byte fails
    Status finish = Status::Ok();
    bool cancelOnFailure = false;  // the job is cancelled as the sink fails (a cut-off server)
};

class FakeSink final : public ByteSink {
public:
    FakeSink(const SinkCue& cue, SinkRecord& record, FakeRun& run)
        : cue_(cue), record_(record), run_(run) {}
    ~FakeSink() override {
        if (!record_.finished) Abort();
    }

    Status Append(const uint8_t*, size_t count) override {
        if (failed_) return Status::Error("the fake sink failed before");
        if (appended_ + count > cue_.failAppendAt) {
            failed_ = true;
            if (cue_.cancelOnFailure) run_.Cancel();
            return Status::Error("No space left on device (fake sink)");
        }
        appended_ += count;
        record_.bytes = appended_;
        return Status::Ok();
    }
    Status Finish() override {
        if (failed_) return Status::Error("the fake sink failed before");
        if (!cue_.finish.ok()) {
            if (cue_.cancelOnFailure) run_.Cancel();
            return cue_.finish;
        }
        record_.finished = true;
        return Status::Ok();
    }
    void Abort() override { record_.aborted = true; }

private:
    const SinkCue& cue_;
    SinkRecord& record_;
    FakeRun& run_;
    bool failed_ = false;
};

// What happened to the channel.
struct ChannelRecord {
    bool started = false;
    int ends = 0;
    bool endTransferOk = false;
};

struct ChannelCue {
    Status prepare = Status::Ok();
    Status start = Status::Ok();
    uint64_t cutAt = kNever;     // the stream breaks off after this many bytes
    uint64_t cancelAt = kNever;  // the job is cancelled once this many bytes were handed over
    Status end = Status::Ok();
    // A line the route writes of its own after the engine refused its data (as the virtual
    // device route says how the device ended).
    std::string lineAfterRefusal;
};

class FakeChannel final : public DataChannel {
public:
    FakeChannel(const ChannelCue& cue, ChannelRecord& record, FakeRun& run)
        : cue_(cue), record_(record), run_(run) {}

    Status Prepare() override { return cue_.prepare; }
    Status Start() override {
        record_.started = true;
        return cue_.start;
    }
    Status Transfer(const DataConsumer& consume) override {
        std::vector<uint8_t> chunk(kChunk);
        uint64_t sent = 0;
        while (sent < kBackupBytes) {
            if (sent >= cue_.cutAt)
                return Status::Error("The backup stream broke off (fake channel)");
            const size_t count =
                static_cast<size_t>(std::min<uint64_t>(kChunk, kBackupBytes - sent));
            for (size_t i = 0; i < count; ++i)
                chunk[i] = static_cast<uint8_t>((sent + i) * 2654435761u >> 13);
            if (sent + count >= cue_.cancelAt) run_.Cancel();
            Status taken = consume(chunk.data(), count);
            if (!taken.ok()) {
                if (!cue_.lineAfterRefusal.empty())
                    run_.WriteLog("%s", cue_.lineAfterRefusal.c_str());
                return taken;
            }
            sent += count;
        }
        return Status::Ok();
    }
    Status End(bool transferOk) override {
        ++record_.ends;
        record_.endTransferOk = transferOk;
        return cue_.end;
    }

private:
    const ChannelCue& cue_;
    ChannelRecord& record_;
    FakeRun& run_;
};

struct FaultRow {
    const char* name;
    ChannelCue channel;
    SinkCue sink;
    // The run log after the "Backup Set : ..." line (or all of it when the set was never named).
    std::vector<std::string> lines;
    bool cancelled = false;
    // The whole stream was taken before the failure: End hears that the transfer went well.
    bool wholeStream = false;
};

void PrintTo(const FaultRow& row, std::ostream* os) {
    *os << row.name;
}

const std::string kWriteFailed = "Failed to write backup data!";
const std::string kUserTerminate = "User terminate the backup!";
const std::string kNoSpace = "No space left on device (fake sink)";

std::vector<FaultRow> Rows() {
    std::vector<FaultRow> rows;
    auto add = [&rows](const char* name, std::vector<std::string> lines, auto&& shape) {
        FaultRow row{name, {}, {}, std::move(lines)};
        shape(row);
        rows.push_back(std::move(row));
    };
    add("PrepareFails", {"dbpump.dll is missing!"},
        [](FaultRow& r) { r.channel.prepare = Status::Error("dbpump.dll is missing!"); });
    add("SinkCannotBeOpened", {"Backup Set : *", "Cannot create the set (fake sink)"},
        [](FaultRow& r) { r.sink.open = Status::Error("Cannot create the set (fake sink)"); });
    add("StartFails", {"Backup Set : *", "SQL Server refused the backup (fake channel)"},
        [](FaultRow& r) {
            r.channel.start = Status::Error("SQL Server refused the backup (fake channel)");
        });
    add("SinkRefusesTheHeader", {"Backup Set : *", kWriteFailed, kNoSpace},
        [](FaultRow& r) { r.sink.failAppendAt = 0; });
    add("SinkFailsAtByteN", {"Backup Set : *", kWriteFailed, kNoSpace},
        [](FaultRow& r) { r.sink.failAppendAt = 300000; });
    add("SinkFailsOnFinish", {"Backup Set : *", kWriteFailed, "fsync failed (fake sink)"},
        [](FaultRow& r) {
            r.sink.finish = Status::Error("fsync failed (fake sink)");
            r.wholeStream = true;
        });
    add("ChannelEndsEarly", {"Backup Set : *", "The backup stream broke off (fake channel)"},
        [](FaultRow& r) { r.channel.cutAt = 200000; });
    add("EndReportsFailure",
        {"Backup Set : *", "SQL Server reports the backup incomplete (fake channel)"},
        [](FaultRow& r) {
            r.channel.end =
                Status::Error("SQL Server reports the backup incomplete (fake channel)");
            r.wholeStream = true;
        });
    add("ChannelEndsEarlyAndEndFails",
        {"Backup Set : *", "The backup stream broke off (fake channel)",
         "SQL Server reports the backup incomplete (fake channel)"},
        [](FaultRow& r) {
            r.channel.cutAt = 200000;
            r.channel.end =
                Status::Error("SQL Server reports the backup incomplete (fake channel)");
        });
    add("CancelAtByteN", {"Backup Set : *", kUserTerminate}, [](FaultRow& r) {
        r.channel.cancelAt = 300000;
        r.cancelled = true;
    });
    // The engine's own lines come where it refused the data, the sink's reason at the end.
    add("SinkFailsThenTheRouteSpeaks",
        {"Backup Set : *", kWriteFailed, "Unexpected termination: x0", kNoSpace}, [](FaultRow& r) {
            r.sink.failAppendAt = 300000;
            r.channel.lineAfterRefusal = "Unexpected termination: x0";
        });
    add("CancelThenTheRouteSpeaks",
        {"Backup Set : *", kUserTerminate, "Unexpected termination: x0"}, [](FaultRow& r) {
            r.channel.cancelAt = 300000;
            r.channel.lineAfterRefusal = "Unexpected termination: x0";
            r.cancelled = true;
        });
    add("SinkFailsBecauseOfACancel", {"Backup Set : *", kUserTerminate}, [](FaultRow& r) {
        r.sink.failAppendAt = 300000;
        r.sink.cancelOnFailure = true;
        r.cancelled = true;
    });
    add("FinishFailsBecauseOfACancel", {"Backup Set : *", kUserTerminate}, [](FaultRow& r) {
        r.sink.finish = Status::Error("the upload was cut off (fake sink)");
        r.sink.cancelOnFailure = true;
        r.cancelled = true;
        r.wholeStream = true;
    });
    return rows;
}

class EngineFaultTest : public ::testing::TestWithParam<FaultRow> {
protected:
    void SetUp() override {
        // The engine keeps its database lock and the installation id in the data directory.
        setenv("QUENDEL_HOME", home_.Path().c_str(), 1);
    }

    // Runs the engine with the row's channel and sink; the run log with the set's line made
    // comparable.
    bool Run(const ChannelCue& channelCue, const SinkCue& sinkCue) {
        auto channel = std::make_unique<FakeChannel>(channelCue, channelRecord_, run_);
        const bool ok =
            RunBackupEngine(run_, std::move(channel),
                            [&](const std::string& path, std::unique_ptr<ByteSink>* sink) {
                                EXPECT_EQ(path, run_.Job().backupset);
                                if (!sinkCue.open.ok()) return sinkCue.open;
                                sinkRecord_.opened = true;
                                *sink = std::make_unique<FakeSink>(sinkCue, sinkRecord_, run_);
                                return Status::Ok();
                            });
        for (const std::string& line : run_.Lines())
            lines_.push_back(line.rfind("Backup Set : ", 0) == 0 ? "Backup Set : *" : line);
        return ok;
    }

    test::TempDir home_{"enginefault"};
    FakeRun run_{home_.Path() + "/sets/"};
    ChannelRecord channelRecord_;
    SinkRecord sinkRecord_;
    std::vector<std::string> lines_;
};

TEST_F(EngineFaultTest, ACompleteStreamMakesAFinishedSet) {
    ASSERT_TRUE(Run(ChannelCue{}, SinkCue{}));
    EXPECT_EQ(lines_, (std::vector<std::string>{"Backup Set : *",
                                                "Bytes : " + std::to_string(kBackupBytes)}));
    EXPECT_TRUE(sinkRecord_.finished);
    EXPECT_FALSE(sinkRecord_.aborted);
    EXPECT_GT(sinkRecord_.bytes, 0u);
    EXPECT_EQ(channelRecord_.ends, 1);
    EXPECT_TRUE(channelRecord_.endTransferOk);
}

TEST_P(EngineFaultTest, FailsSaysWhyAndLeavesNoSet) {
    const FaultRow& row = GetParam();
    EXPECT_FALSE(Run(row.channel, row.sink));
    EXPECT_EQ(lines_, row.lines);
    EXPECT_FALSE(sinkRecord_.finished);
    if (sinkRecord_.opened) {
        EXPECT_TRUE(sinkRecord_.aborted);
    }
    EXPECT_EQ(run_.Cancelled(), row.cancelled);
    // A statement that was started is always brought to its end, and told when the data was
    // not all taken.
    if (channelRecord_.started) {
        EXPECT_EQ(channelRecord_.ends, 1);
        EXPECT_EQ(channelRecord_.endTransferOk, row.wholeStream);
    } else {
        EXPECT_EQ(channelRecord_.ends, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Backup, EngineFaultTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quendel::agent
