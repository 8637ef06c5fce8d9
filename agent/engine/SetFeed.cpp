#include "agent/engine/SetFeed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/channels/PipeWriter.h"
#include "agent/engine/ReadAhead.h"
#include "agent/run/RunContext.h"
#include "agent/sinks/StorageClient.h"
#include "backupset/SetFormat.h"
#include "s3/S3Location.h"
#include "s3/S3Upload.h"

namespace quendel::agent {

SetFeed::SetFeed(RunContext& thread, const FILESET_STEP& step, StorageClient* storage)
    : thread_(thread), step_(step), storage_(storage) {}

SetFeed::~SetFeed() {
    source_.reset();
    if (file_ >= 0) ::close(file_);
}

FeedResult SetFeed::Open() {
    if (storage_ != nullptr && !s3::IsS3Url(step_.bkset)) {
        if (!storage_->DownloadFile(step_.bkset)) {
            thread_.WriteLog("Failed to download backup set %s", step_.bkset.c_str());
            const std::string why = storage_->LastError();
            if (!why.empty()) thread_.WriteLog("%s", why.c_str());
            thread_.setFault = RunContext::SetFault::kMissing;
            return FeedResult::kNotOpened;
        }
        source_ = std::make_unique<ReadAhead>(ReadAhead::Download(storage_));
        downloading_ = true;
    } else if (s3::IsS3Url(step_.bkset)) {
        // An object in S3 storage, read with ranged requests.
        s3::S3Location location;
        Status parsed = s3::ParseS3Url(step_.bkset, &location);
        std::string why = parsed.message();
        if (parsed.ok()) {
            const s3::S3Settings settings = s3::S3Settings::LoadDefault();
            object_ = std::make_unique<s3::S3Reader>(settings, location.bucket, location.key);
            if (!object_->Open()) why = object_->LastError();
        }
        if (!why.empty()) {
            thread_.WriteLog("Failed to open backup set %s: %s", step_.bkset.c_str(), why.c_str());
            thread_.setFault = RunContext::SetFault::kMissing;
            return FeedResult::kNotOpened;
        }
        source_ = std::make_unique<ReadAhead>(ReadAhead::S3(object_.get()));
    } else {
        file_ = ::open(step_.bkset.c_str(), O_RDONLY | O_CLOEXEC);
        if (file_ < 0) {
            thread_.WriteLog("Failed to open backup set %s: %s", step_.bkset.c_str(),
                             std::strerror(errno));
            thread_.setFault = RunContext::SetFault::kMissing;
            return FeedResult::kNotOpened;
        }
        source_ = std::make_unique<ReadAhead>(ReadAhead::File(file_));
    }
    media_.BeginRead(&PasswordCallback, &MessageCallback, &plain_, this);
    return Pump(true);
}

FeedResult SetFeed::Feed(int fd) {
    // Everything queued reaches the pipe before the caller closes it.
    struct Writer {
        RunContext& thread;
        PipeWriter pipe;
        ~Writer() {
            pipe.Finish();
            thread.restoreBytesOut += pipe.Written();
        }
    } writer{thread_, PipeWriter(fd)};
    writer_ = &writer.pipe;
    if (!pending_.empty()) writer_->Write(pending_.data(), pending_.size());
    pending_.clear();
    FeedResult result = Pump(false);
    if (result == FeedResult::kFed) {
        int64_t last = media_.FeedData(nullptr, 0, true);
        if (last < 0)
            result = Report(last, "Failed to write the last package data  back  to database!");
    }
    if (result == FeedResult::kFed && thread_.Cancelled()) {
        thread_.WriteLog("User terminate the restore!");
        result = FeedResult::kFailed;
    }
    // Only a set read to its sound end lets the held-back tail go: SQL Server then gets
    // the whole stream. Otherwise it sees a cut stream and refuses the restore, and the
    // database stays as it was.
    if (result == FeedResult::kFed) writer_->Write(held_.data(), held_.size());
    held_.clear();
    writer_ = nullptr;
    return result;
}

bool SetFeed::PasswordCallback(char* password, size_t capacity, void* user) {
    auto* self = static_cast<SetFeed*>(user);
    std::string typed;
    if (!self->thread_.AskPassword(self->step_.bkset, &typed) || typed.empty()) return false;
    // The reader keys a format-1 set with the first 32 characters, a format-2 set with all.
    std::snprintf(password, capacity, "%s", typed.c_str());
    std::fill(typed.begin(), typed.end(), '\0');
    return true;
}

void SetFeed::MessageCallback(const char* text, void* user) {
    static_cast<SetFeed*>(user)->thread_.WriteLog("%s", text);
}

Status SetFeed::PlainData::Append(const uint8_t* data, size_t count) {
    feed_.thread_.restoreBytesIn += count;
    feed_.Pass(data, count);
    appended_ += count;
    return Status::Ok();
}

// The last kHeldBack bytes of the plain data wait in held_ until the set has been read to
// its end: damage found only there (a bad last block, bytes after the end of the set) or a
// cancel must not let SQL Server see a complete backup.
void SetFeed::Pass(const uint8_t* data, size_t count) {
    if (count >= kHeldBack) {
        Forward(held_.data(), held_.size());
        Forward(data, count - kHeldBack);
        held_.assign(data + count - kHeldBack, data + count);
        return;
    }
    held_.insert(held_.end(), data, data + count);
    if (held_.size() > kHeldBack) {
        const size_t over = held_.size() - kHeldBack;
        Forward(held_.data(), over);
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(over));
    }
}

void SetFeed::Forward(const uint8_t* data, size_t count) {
    if (count == 0) return;
    if (writer_ != nullptr)
        writer_->Write(data, count);
    else
        pending_.insert(pending_.end(), data, data + count);
}

FeedResult SetFeed::Report(int64_t result, const char* failText) {
    thread_.setFault = RunContext::SetFault::kDamaged;
    if (result == kMediaNoPassword) {
        thread_.WriteLog("Invalid password!");
    } else {
        thread_.WriteLog("%s", failText);
        if (!media_.LastError().empty()) thread_.WriteLog("%s", media_.LastError().c_str());
    }
    return FeedResult::kFailed;
}

// Feeds pieces of the set to the reader: up to the end of the set header when headerOnly,
// else to the end of the set (not the final call).
FeedResult SetFeed::Pump(bool headerOnly) {
    while (!ended_) {
        if (headerOnly &&
            (media_.HeaderComplete() || media_.RawMode() || consumed_ >= setformat::kHeaderSize))
            break;
        if (used_ == piece_.size()) {
            ReadAhead::Result got = source_->Next(&piece_);
            used_ = 0;
            if (got == ReadAhead::kBroken) {
                if (downloading_) {
                    // The download broke off: what came is incomplete.
                    thread_.WriteLog("Network error  , failed to receive data!");
                    const std::string why = storage_->LastError();
                    if (!why.empty()) thread_.WriteLog("%s", why.c_str());
                } else {
                    thread_.WriteLog("Failed to read backup set %s", step_.bkset.c_str());
                    if (object_) thread_.WriteLog("%s", object_->LastError().c_str());
                    thread_.setFault = RunContext::SetFault::kDamaged;
                }
                return FeedResult::kFailed;
            }
            if (got == ReadAhead::kEnd) {
                piece_.clear();
                ended_ = true;
                break;
            }
        }
        size_t take = piece_.size() - used_;
        if (headerOnly) take = std::min(take, setformat::kHeaderSize - consumed_);
        int64_t result = media_.FeedData(piece_.data() + used_, take, false);
        used_ += take;
        consumed_ += take;
        thread_.restoreSetBytesRead += take;
        if (result < 0) return Report(result, "Failed to write back to database!");
        if (thread_.Cancelled()) {
            thread_.WriteLog("User terminate the restore!");
            return FeedResult::kFailed;
        }
    }
    return FeedResult::kFed;
}

}  // namespace quendel::agent
