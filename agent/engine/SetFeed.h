#pragma once
// The set source of a restore: one backup set on its way into SQL Server, read from a file here,
// from the storage server (a download) or from S3 (ranged reads). Open() reads the set as far as
// the end of its header, so the password is asked and the key derived before SQL Server is asked
// to restore (no wait of the restore statement or the device covers a person typing or a slow
// key derivation); Feed() then sends the plain data into the route's pipe or file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backupset/MyMedia.h"
#include "core/ByteSink.h"
#include "jobstore/FileSets.h"

namespace quendel::s3 {
class S3Reader;
}

namespace quendel::agent {

class PipeWriter;
class ReadAhead;
class RunContext;
class StorageClient;

enum class FeedResult { kFed, kFailed, kNotOpened };

class SetFeed {
public:
    SetFeed(RunContext& thread, const FILESET_STEP& step, StorageClient* storage);
    ~SetFeed();
    SetFeed(const SetFeed&) = delete;
    SetFeed& operator=(const SetFeed&) = delete;

    // Opens the set (from a file here, the storage server or S3) and reads it up to the end of
    // its header; kNotOpened when it could not be opened, with the reason written.
    FeedResult Open();
    // Sends the set's plain data into fd (a pipe or the staging file), the last bytes only once
    // the set was read to its sound end.
    FeedResult Feed(int fd);

private:
    static bool PasswordCallback(char* password, size_t capacity, void* user);
    static void MessageCallback(const char* text, void* user);

    // The reader's plain data. A write that fails (SQL Server stopped reading) is not reported
    // here: SQL Server's own verdict on the statement says what went wrong. The rest of the set
    // is read and dropped. Data of the header phase (a file without a set header is passed on
    // as it is) waits for the pipe.
    class PlainData final : public ByteSink {
    public:
        explicit PlainData(SetFeed& feed) : feed_(feed) {}
        Status Append(const uint8_t* data, size_t count) override;
        Status Finish() override { return Status::Ok(); }
        void Abort() override {}

    private:
        SetFeed& feed_;
    };

    void Pass(const uint8_t* data, size_t count);
    void Forward(const uint8_t* data, size_t count);

    FeedResult Report(int64_t result, const char* failText);

    FeedResult Pump(bool headerOnly);

    RunContext& thread_;
    const FILESET_STEP& step_;
    StorageClient* storage_;
    int file_ = -1;
    std::unique_ptr<s3::S3Reader> object_;
    bool downloading_ = false;
    std::unique_ptr<ReadAhead> source_;
    std::vector<uint8_t> piece_;
    size_t used_ = 0;        // bytes of piece_ already fed
    uint64_t consumed_ = 0;  // bytes of the set fed so far
    bool ended_ = false;
    PlainData plain_{*this};
    MyMedia media_;
    static constexpr size_t kHeldBack = 65536;
    std::vector<uint8_t> pending_;  // data of the header phase, before the pipe is open
    std::vector<uint8_t> held_;
    PipeWriter* writer_ = nullptr;
};

}  // namespace quendel::agent
