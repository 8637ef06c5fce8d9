#include "agent/engine/ReadAhead.h"

#include "agent/sinks/StorageClient.h"
#include "core/Io.h"
#include "s3/S3Upload.h"

namespace quendel::agent {

ReadAhead::ReadAhead(Fetch fetch) : fetch_(std::move(fetch)) {
    thread_ = std::thread([this] { Run(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    thread_.join();
}

ReadAhead::Result ReadAhead::Next(std::vector<uint8_t>* piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pieces_.empty() || done_; });
    if (pieces_.empty()) return last_;
    // The caller's old buffer goes back for reuse.
    if (piece->capacity() > 0) spare_.push_back(std::move(*piece));
    *piece = std::move(pieces_.front());
    pieces_.pop_front();
    changed_.notify_all();
    return kPiece;
}

void ReadAhead::Run() {
    for (;;) {
        std::vector<uint8_t> buffer;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return pieces_.size() < kAhead || stop_; });
            if (stop_) return;
            if (!spare_.empty()) {
                buffer = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        Result result = fetch_(&buffer);
        std::lock_guard<std::mutex> lock(mutex_);
        if (result != kPiece) {
            last_ = result;
            done_ = true;
            changed_.notify_all();
            return;
        }
        pieces_.push_back(std::move(buffer));
        changed_.notify_all();
    }
}

ReadAhead::Fetch ReadAhead::Download(StorageClient* storage) {
    return [storage](std::vector<uint8_t>* buffer) {
        const uint8_t* chunk = nullptr;
        size_t count = 0;
        if (storage->GetDownloadData(&chunk, &count) == 0) return kBroken;
        if (count == 0) return kEnd;
        buffer->assign(chunk, chunk + count);
        return kPiece;
    };
}

ReadAhead::Fetch ReadAhead::File(int fd) {
    return [fd](std::vector<uint8_t>* buffer) {
        buffer->resize(1 << 20);
        ssize_t n = ReadFull(fd, buffer->data(), buffer->size());
        if (n < 0) return kBroken;
        if (n == 0) return kEnd;
        buffer->resize(static_cast<size_t>(n));
        return kPiece;
    };
}

}  // namespace quendel::agent

namespace quendel::agent {

ReadAhead::Fetch ReadAhead::S3(s3::S3Reader* reader) {
    return [reader](std::vector<uint8_t>* buffer) {
        switch (reader->Read(buffer)) {
            case 1: return kPiece;
            case 0: return kEnd;
            default: return kBroken;
        }
    };
}

}  // namespace quendel::agent
