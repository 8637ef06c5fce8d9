// The engines' failures, in process. The backup engine runs with a run context, a data channel
// and a byte sink of the test's making, each of which fails on cue (at a given byte, on Finish,
// at the end of the statement, a cancel at a given byte), and with SQL Server's record of the
// backup from a source of the test's making (missing, of another kind, a header the sink cannot
// complete). Every row checks that the engine
// reports a failure, that the run log says why in the engine's own lines, and that nothing that
// looks like a set is left: the sink was aborted, never finished. The restore engine runs with a
// route of the test's making that plays SQL Server reading a pipe: every failing row leaves that
// server without the whole stream, so it cannot have restored anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/channels/BackupRecordQuery.h"
#include "agent/channels/DataChannel.h"
#include "agent/engine/BackupEngine.h"
#include "agent/engine/RestoreEngine.h"
#include "agent/engine/SetFeed.h"
#include "agent/run/RunContext.h"
#include "agent/sinks/FileSink.h"
#include "backupset/SetDigest.h"
#include "core/System.h"
#include "core/DateTime.h"
#include "jobstore/FileSets.h"
#include "jobstore/JobParam.h"
#include "jobstore/Tdm.h"
#include "testsupport/TempDir.h"

namespace quendel::agent {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kBackupBytes = 4 << 20;  // more than the set writer holds back
constexpr size_t kChunk = 16384;

// The backup stream's byte at offset.
uint8_t StreamByte(uint64_t offset) {
    return static_cast<uint8_t>(offset * 2654435761u >> 13);
}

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
    void UseStore(Tdm* dm) { dm_ = dm; }
    const std::vector<std::string>& Lines() const { return log_; }

    bool Cancelled() const override { return cancel_.load(); }
    bool Terminated() const override { return cancel_.load(); }
    void ShowProgress(uint64_t, uint64_t, double) override {}
    SQLJOB_PARAM& Job() override { return job_; }
    Tdm& Dm() override {
        if (dm_ == nullptr) {
            ADD_FAILURE() << "the engine asked for a job store the test did not give";
            std::abort();
        }
        return *dm_;
    }
    const std::string& JobName() const override { return job_.jobname; }
    const std::string& LogPath() const override { return logPath_; }
    const std::vector<std::string>& ReportLines() const override { return report_; }
    int Edition() const override { return 2; }
    int WorkerThreads() const override { return 1; }
    int ConfiguredLevel() const override { return kFullBackup; }
    const std::string& BaseStamp() const override { return baseStamp_; }
    bool AskPassword(const std::string&, std::string*) override { return false; }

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
    Tdm* dm_ = nullptr;
};

// What happened to the sink, kept beyond its life.
struct SinkRecord {
    bool opened = false;
    bool finished = false;  // Finish answered ok
    bool aborted = false;   // Abort, or dropped unfinished (which aborts)
    bool headRewritten = false;
    uint64_t bytes = 0;
    SetDigest given;  // the digest of what the sink was given, the head as rewritten
    std::optional<SetManifest> manifest;  // what StoreManifest was asked to store
};

struct SinkCue {
    Status open = Status::Ok();
    uint64_t failAppendAt = kNever;  // the Append that reaches this byte fails
    Status finish = Status::Ok();
    bool cancelOnFailure = false;  // the job is cancelled as the sink fails (a cut-off server)
    Status rewriteHead = Status::Ok();  // the completed header
    Status manifest = Status::Ok();     // storing the manifest after the set
};

class FakeSink final : public SetSink {
public:
    FakeSink(const SinkCue& cue, SinkRecord& record, FakeRun& run)
        : cue_(cue), record_(record), run_(run) {}
    ~FakeSink() override {
        if (!record_.finished) Abort();
    }

    Status Append(const uint8_t* data, size_t count) override {
        if (failed_) return Status::Error("the fake sink failed before");
        if (appended_ + count > cue_.failAppendAt) {
            failed_ = true;
            if (cue_.cancelOnFailure) run_.Cancel();
            return Status::Error("No space left on device (fake sink)");
        }
        appended_ += count;
        record_.bytes = appended_;
        digester_.Append(data, count);
        return Status::Ok();
    }
    Status Finish() override {
        if (failed_) return Status::Error("the fake sink failed before");
        if (!cue_.finish.ok()) {
            if (cue_.cancelOnFailure) run_.Cancel();
            return cue_.finish;
        }
        record_.finished = true;
        record_.given = digester_.Finish();
        return Status::Ok();
    }
    Status StoreManifest(SetManifest manifest) override {
        EXPECT_TRUE(record_.finished);
        record_.manifest = manifest;
        return cue_.manifest;
    }
    std::string ManifestPlace() const override { return "fake/set.bk.sha256"; }
    void Abort() override { record_.aborted = true; }
    Status RewriteHead(const uint8_t* data, size_t count) override {
        if (failed_) return Status::Error("the fake sink failed before");
        if (count != 2048 || appended_ < count) return Status::Error("not the set header");
        record_.headRewritten = cue_.rewriteHead.ok();
        if (record_.headRewritten) {
            EXPECT_TRUE(digester_.RewriteHead(data, count));
        }
        return cue_.rewriteHead;
    }

private:
    SetDigester digester_;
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
    // The stream is read into the target's memory (Space, Commit), as from a pipe.
    bool inPlace = false;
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
    Status Transfer(DataTarget& target) override {
        uint64_t sent = 0;
        while (sent < kBackupBytes) {
            if (sent >= cue_.cutAt)
                return Status::Error("The backup stream broke off (fake channel)");
            const size_t count =
                static_cast<size_t>(std::min<uint64_t>(kChunk, kBackupBytes - sent));
            if (sent + count >= cue_.cancelAt) run_.Cancel();
            Status taken =
                cue_.inPlace ? ReadInto(target, sent, count) : Append(target, sent, count);
            if (!taken.ok()) {
                if (!cue_.lineAfterRefusal.empty())
                    run_.WriteLog("%s", cue_.lineAfterRefusal.c_str());
                return taken;
            }
            sent += count;
        }
        return Status::Ok();
    }
    Status Append(DataTarget& target, uint64_t at, size_t count) {
        for (size_t i = 0; i < count; ++i) chunk_[i] = StreamByte(at + i);
        return target.Append(chunk_.data(), count);
    }
    Status ReadInto(DataTarget& target, uint64_t at, size_t count) {
        while (count > 0) {
            size_t room = 0;
            uint8_t* space = target.Space(&room);
            if (space == nullptr) return target.Commit(0);
            const size_t n = std::min(room, count);
            for (size_t i = 0; i < n; ++i) space[i] = StreamByte(at + i);
            Status taken = target.Commit(n);
            if (!taken.ok()) return taken;
            at += n;
            count -= n;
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
    std::vector<uint8_t> chunk_ = std::vector<uint8_t>(kChunk);
};

// SQL Server's record of the backup, as the engine reads it.
struct RecordCue {
    Status note = Status::Ok();
    Status read = Status::Ok();
    char type = 'D';
};

SetBackupRecord SampleRecord(char type) {
    SetBackupRecord record;
    record.type = type;
    record.firstLsn = *Lsn::Parse("21000000004200001");
    record.lastLsn = *Lsn::Parse("21000000006300001");
    record.checkpointLsn = *Lsn::Parse("21000000004200001");
    record.backupStart = "2026-12-14 01:00:00.000";
    record.backupFinish = "2026-12-14 01:00:01.500";
    record.lastForkGuid = "A1B2C3D4-0000-1111-2222-333344445555";
    return record;
}

class FakeRecords final : public BackupRecordSource {
public:
    explicit FakeRecords(const RecordCue& cue) : cue_(cue) {}
    Status Note() override { return cue_.note; }
    Status Read(SetBackupRecord* record) override {
        if (!cue_.read.ok()) return cue_.read;
        *record = SampleRecord(cue_.type);
        return Status::Ok();
    }

private:
    const RecordCue& cue_;
};

struct FaultRow {
    const char* name;
    ChannelCue channel;
    SinkCue sink;
    RecordCue records;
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
const std::string kHeaderFailed = "Failed to complete the backup set header!";

std::vector<FaultRow> Rows() {
    std::vector<FaultRow> rows;
    auto add = [&rows](const char* name, std::vector<std::string> lines, auto&& shape) {
        FaultRow row{name, {}, {}, {}, std::move(lines)};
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
    add("SinkFailsAtByteNReadInPlace", {"Backup Set : *", kWriteFailed, kNoSpace}, [](FaultRow& r) {
        r.sink.failAppendAt = 300000;
        r.channel.inPlace = true;
    });
    add("CancelAtByteNReadInPlace", {"Backup Set : *", kUserTerminate}, [](FaultRow& r) {
        r.channel.cancelAt = 300000;
        r.channel.inPlace = true;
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
    // After the data: without SQL Server's record the set cannot be placed in its chain.
    add("HistoryUnreadable",
        {"Backup Set : *", "Cannot read the backup history of the database!", "msdb cannot be read (fake)"},
        [](FaultRow& r) { r.records.note = Status::Error("msdb cannot be read (fake)"); });
    add("RecordMissing",
        {"Backup Set : *", kHeaderFailed, "SQL Server recorded no backup (fake records)"},
        [](FaultRow& r) {
            r.records.read = Status::Error("SQL Server recorded no backup (fake records)");
            r.wholeStream = true;
        });
    add("RecordOfAnotherKind",
        {"Backup Set : *", kHeaderFailed,
         "SQL Server recorded a differential backup, not the full backup asked for"},
        [](FaultRow& r) {
            r.records.type = 'I';
            r.wholeStream = true;
        });
    add("HeaderPatchFails",
        {"Backup Set : *", kHeaderFailed,
         "The set header could not be completed: Input/output error (fake sink)"},
        [](FaultRow& r) {
            r.sink.rewriteHead = Status::Error("Input/output error (fake sink)");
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
    bool Run(const ChannelCue& channelCue, const SinkCue& sinkCue,
             const RecordCue& recordCue = RecordCue{}) {
        auto channel = std::make_unique<FakeChannel>(channelCue, channelRecord_, run_);
        FakeRecords records(recordCue);
        const bool ok =
            RunBackupEngine(run_, std::move(channel),
                            [&](const std::string& path, std::unique_ptr<SetSink>* sink) {
                                EXPECT_EQ(path, run_.Job().backupset);
                                if (!sinkCue.open.ok()) return sinkCue.open;
                                sinkRecord_.opened = true;
                                *sink = std::make_unique<FakeSink>(sinkCue, sinkRecord_, run_);
                                return Status::Ok();
                            },
                            records);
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
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          "Backup Set : *", "Backup type : full",
                          "First LSN : 21000000004200001", "Last LSN : 21000000006300001",
                          "Checkpoint LSN : 21000000004200001", "Database LSN : 0",
                          "Backup start : 2026-12-14 01:00:00.000",
                          "Backup finish : 2026-12-14 01:00:01.500",
                          "Recovery fork : A1B2C3D4-0000-1111-2222-333344445555",
                          "Copy-only : no", "Bytes : " + std::to_string(kBackupBytes),
                          "Set SHA-256 : " + sinkRecord_.given.digest + " (" +
                              std::to_string(sinkRecord_.bytes) + " bytes stored)"}));
    EXPECT_TRUE(sinkRecord_.headRewritten);
    EXPECT_TRUE(sinkRecord_.finished);
    EXPECT_FALSE(sinkRecord_.aborted);
    EXPECT_GT(sinkRecord_.bytes, 0u);
    // The manifest and the run record hold the digest of what the sink was given, the head as
    // completed at the end.
    ASSERT_TRUE(sinkRecord_.manifest.has_value());
    EXPECT_EQ(sinkRecord_.manifest->set, FileNameOf(run_.Job().backupset));
    EXPECT_EQ(sinkRecord_.manifest->digest, sinkRecord_.given);
    EXPECT_EQ(sinkRecord_.given.size, sinkRecord_.bytes);
    EXPECT_EQ(run_.Job().setsize, static_cast<int64_t>(sinkRecord_.bytes));
    EXPECT_EQ(run_.Job().setsha256, sinkRecord_.given.digest);
    EXPECT_EQ(channelRecord_.ends, 1);
    EXPECT_TRUE(channelRecord_.endTransferOk);
}

// The set is whole and stays, but without its manifest it cannot be checked where it lies: the
// run fails and says why, with the set's facts before.
TEST_F(EngineFaultTest, AManifestThatCannotBeStoredFailsTheRunAndTheSetStays) {
    SinkCue sink;
    sink.manifest = Status::Error("No space left on device (fake sink)");
    EXPECT_FALSE(Run(ChannelCue{}, sink));
    ASSERT_GE(lines_.size(), 3u);
    EXPECT_EQ(lines_[lines_.size() - 3], "Bytes : " + std::to_string(kBackupBytes));
    EXPECT_EQ(lines_[lines_.size() - 2],
              "The backup set is stored, but its manifest fake/set.bk.sha256 is missing: No "
              "space left on device (fake sink)");
    EXPECT_EQ(lines_.back(),
              "Without its manifest the set cannot be checked where it lies; the run fails and "
              "the set stays: " + run_.Job().backupset);
    EXPECT_TRUE(sinkRecord_.finished);
    EXPECT_FALSE(sinkRecord_.aborted);
    ASSERT_TRUE(sinkRecord_.manifest.has_value());
    EXPECT_EQ(sinkRecord_.manifest->digest, sinkRecord_.given);
    // The run record still tells what was stored.
    EXPECT_EQ(run_.Job().setsha256, sinkRecord_.given.digest);
}

TEST_P(EngineFaultTest, FailsSaysWhyAndLeavesNoSet) {
    const FaultRow& row = GetParam();
    EXPECT_FALSE(Run(row.channel, row.sink, row.records));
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

// What the fake server did with the stream it was sent.
struct ServerRecord {
    int restores = 0;
    uint64_t received = 0;
    bool whole = false;  // every byte of the backup stream, in order, and nothing more
    // Whether the route has let go of the last set; when the engine asked.
    std::atomic<bool> letGo{false};
    std::atomic<int> askedLetGo{0};
    std::atomic<int> started{0};  // restores begun (read from another thread)
};

struct RouteCue {
    bool loadFails = false;
    bool connectFails = false;
    bool cancelAfterOpen = false;  // the job is cancelled once the set's header was read
    bool refuses = false;          // the server refuses the restore after reading all
    bool pauses = false;           // the designed pause lies between two sets
};

// Plays SQL Server reading a restore from a pipe.
class FakeRoute final : public RestoreRoute {
public:
    FakeRoute(const RouteCue& cue, ServerRecord& record, FakeRun& run)
        : cue_(cue), record_(record), run_(run) {}

    bool Load() override {
        if (!cue_.loadFails) return true;
        run_.WriteLog("dbpump.dll is missing!");
        return false;
    }
    bool Connect() override {
        if (!cue_.connectFails) return true;
        run_.WriteLog("failed to connect sql server");
        return false;
    }
    bool PauseBetweenSets() const override { return cue_.pauses; }
    bool SetReleased() const override {
        ++record_.askedLetGo;
        return record_.letGo;
    }

    bool Restore(const FILESET_STEP&, SetFeed& set) override {
        ++record_.restores;
        ++record_.started;
        record_.letGo = false;
        if (set.Open() != FeedResult::kFed) return false;
        if (cue_.cancelAfterOpen) run_.Cancel();
        int fds[2];
        if (::pipe(fds) != 0) return false;
        std::thread server([this, fd = fds[0]] {
            uint8_t buffer[65536];
            uint64_t at = 0;
            bool same = true;
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
                for (ssize_t i = 0; i < n; ++i) same = same && buffer[i] == StreamByte(at + i);
                at += static_cast<uint64_t>(n);
            }
            ::close(fd);
            record_.received = at;
            record_.whole = same && at == kBackupBytes;
        });
        const FeedResult fed = set.Feed(fds[1]);
        ::close(fds[1]);
        server.join();
        if (fed != FeedResult::kFed) return false;
        if (cue_.refuses) {
            run_.WriteLog("The fake server refused the restore.");
            return false;
        }
        return true;
    }

private:
    const RouteCue& cue_;
    ServerRecord& record_;
    FakeRun& run_;
};

class RestoreFaultTest : public ::testing::Test {
protected:
    static constexpr int32_t kJobId = 7;

    void SetUp() override {
        setenv("QUENDEL_HOME", home_.Path().c_str(), 1);
        // A server that went away must not end the test with a signal.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(dm_.DataModuleCreate());
        // The set to restore, made by the backup engine from the known stream.
        FakeRun backup(home_.Path() + "/sets/");
        ChannelRecord channelRecord;
        ChannelCue channelCue;
        RecordCue recordCue;
        FakeRecords records(recordCue);
        backup.Job().compress = true;
        ASSERT_EQ(::mkdir((home_.Path() + "/sets").c_str(), 0700), 0);
        ASSERT_TRUE(RunBackupEngine(
            backup, std::make_unique<FakeChannel>(channelCue, channelRecord, backup),
            [](const std::string& path, std::unique_ptr<SetSink>* sink) {
                std::unique_ptr<FileSink> file;
                Status status = FileSink::Open(path, &file);
                *sink = std::move(file);
                return status;
            },
            records))
            << ::testing::PrintToString(backup.Lines());
        setPath_ = backup.Job().backupset;
        run_.Job().id = kJobId;
        run_.Job().localmachine = true;
        run_.UseStore(&dm_);
    }

    // The job's one step reads the set at path.
    void StepReads(const std::string& path) {
        FILESET_STEP step;
        step.jobid = kJobId;
        step.detail = "restore from pipe";
        step.bkset = path;
        step.extradata = kFileSetFull;
        ASSERT_TRUE(WriteFileSets(dm_, kJobId, {step}));
    }

    bool Run(const RouteCue& cue) {
        return RunRestoreEngine(run_, std::make_unique<FakeRoute>(cue, server_, run_), "", true);
    }

    test::TempDir home_{"restorefault"};
    Tdm dm_;
    std::string setPath_;
    FakeRun run_{home_.Path() + "/sets/"};
    ServerRecord server_;
};

// QUENDEL_TIME_SCALE set for a scope (before any thread that reads it starts).
class TimeScaleFor {
public:
    explicit TimeScaleFor(const char* scale) {
        const char* was = std::getenv("QUENDEL_TIME_SCALE");
        if (was != nullptr) was_ = was;
        setenv("QUENDEL_TIME_SCALE", scale, 1);
    }
    ~TimeScaleFor() {
        if (was_) {
            setenv("QUENDEL_TIME_SCALE", was_->c_str(), 1);
        } else {
            unsetenv("QUENDEL_TIME_SCALE");
        }
    }
    TimeScaleFor(const TimeScaleFor&) = delete;
    TimeScaleFor& operator=(const TimeScaleFor&) = delete;

private:
    std::optional<std::string> was_;
};

// Between two sets the engine waits until the route has let go of the last one (SQL Server
// answered its statement), the designed pause at most: the next set starts as soon as the route
// lets go, and also when it never says so.
TEST_F(RestoreFaultTest, ThePauseBetweenSetsLastsUntilTheRouteLetsGo) {
    FILESET_STEP step;
    step.jobid = kJobId;
    step.detail = "restore from pipe";
    step.bkset = setPath_;
    step.extradata = kFileSetFull;
    ASSERT_TRUE(WriteFileSets(dm_, kJobId, {step, step}));
    {
        SCOPED_TRACE("the route lets go during the pause");
        // The pause becomes 30 s: the run must go on well before it is over.
        TimeScaleFor scale("10");
        auto ran = std::async(std::launch::async, [this] { return Run(RouteCue{.pauses = true}); });
        ASSERT_TRUE(test::WaitUntil([&] { return server_.askedLetGo > 0; }));
        EXPECT_EQ(server_.started, 1);  // the next set waits for the route
        server_.letGo = true;
        EXPECT_TRUE(test::WaitUntil([&] {
            return ran.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        })) << "the pause went on after the route had let go";
        EXPECT_TRUE(ran.get());
        EXPECT_EQ(server_.restores, 2);
        EXPECT_EQ(run_.Lines(), (std::vector<std::string>{"Restoring ... ...", "OK!"}));
    }
    {
        SCOPED_TRACE("the route never lets go");
        TimeScaleFor scale("0.01");
        FakeRun run(home_.Path() + "/sets/");
        run.Job().id = kJobId;
        run.Job().localmachine = true;
        run.UseStore(&dm_);
        ServerRecord server;
        const RouteCue cue{.pauses = true};
        EXPECT_TRUE(RunRestoreEngine(run, std::make_unique<FakeRoute>(cue, server, run), "", true));
        EXPECT_EQ(server.restores, 2);
        EXPECT_GT(server.askedLetGo, 0);
        EXPECT_TRUE(server.whole);
    }
}

TEST_F(RestoreFaultTest, AWholeSetReachesTheServer) {
    StepReads(setPath_);
    ASSERT_TRUE(Run(RouteCue{}));
    EXPECT_EQ(run_.Lines(), (std::vector<std::string>{"Restoring ... ...", "OK!"}));
    EXPECT_TRUE(server_.whole);
}

// Each failure: the engine fails, the log says why, the server never had the whole stream (unless
// it refused the restore itself).
TEST_F(RestoreFaultTest, FailuresSayWhyAndNeverHandOverAWholeStream) {
    struct Row {
        const char* name;
        RouteCue cue;
        // The set the step reads: "whole", "half" (cut short) or "missing".
        std::string set;
        std::vector<std::string> lines;
        int restores;
        bool cancelled;
        bool serverRefused = false;  // the server itself had the whole stream and said no
    };
    const std::string cut = setPath_ + ".half";
    const std::string missing = setPath_ + ".missing";
    const std::string whole = test::ReadFile(setPath_);
    ASSERT_TRUE(test::WriteFile(cut, whole.substr(0, whole.size() / 2)));
    const std::vector<Row> rows = {
        {"RouteCannotLoad", {.loadFails = true}, "whole", {"dbpump.dll is missing!"}, 0, false},
        {"NoConnection",
         {.connectFails = true},
         "whole",
         {"failed to connect sql server", "Failed to restore database!"},
         0,
         false},
        {"SetMissing",
         {},
         "missing",
         {"Restoring ... ...",
          "Failed to open backup set " + missing + ": No such file or directory",
          "Failed to restore database!"},
         1,
         false},
        {"SetCutShort",
         {},
         "half",
         {"Restoring ... ...", "Failed to write the last package data  back  to database!",
          "The set ends inside chunk 1: it is incomplete.", "Failed to restore database!"},
         1,
         false},
        {"CancelWhileTheSetIsRead",
         {.cancelAfterOpen = true},
         "whole",
         {"Restoring ... ...", "User terminate the restore!", "Failed to restore database!"},
         1,
         true},
        {"ServerRefuses",
         {.refuses = true},
         "whole",
         {"Restoring ... ...", "The fake server refused the restore.",
          "Failed to restore database!"},
         1,
         false,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeRun run(home_.Path() + "/sets/");
        run.Job().id = kJobId;
        run.Job().localmachine = true;
        run.UseStore(&dm_);
        StepReads(row.set == "half" ? cut : row.set == "missing" ? missing : setPath_);
        ServerRecord server;
        EXPECT_FALSE(
            RunRestoreEngine(run, std::make_unique<FakeRoute>(row.cue, server, run), "", true));
        EXPECT_EQ(run.Lines(), row.lines);
        EXPECT_EQ(server.restores, row.restores);
        EXPECT_EQ(server.whole, row.serverRefused);
        EXPECT_EQ(run.Cancelled(), row.cancelled);
        if (row.cancelled) {
            EXPECT_LT(server.received, kBackupBytes);
        }
    }
}

}  // namespace
}  // namespace quendel::agent
