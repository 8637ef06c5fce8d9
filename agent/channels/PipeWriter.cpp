#include "agent/channels/PipeWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quendel::agent {

PipeWriter::PipeWriter(int fd) : fd_(fd) {
    for (int i = 0; i < kBuffers; ++i) free_.push_back(i);
    thread_ = std::thread([this] { Run(); });
}

PipeWriter::~PipeWriter() {
    Finish();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    thread_.join();
}

void PipeWriter::Write(const uint8_t* data, size_t count) {
    while (count > 0) {
        if (current_ < 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !free_.empty(); });
            if (failed_) return;
            current_ = free_.front();
            free_.pop_front();
            used_ = 0;
            buffers_[current_].resize(kBufferSize);
        }
        size_t take = std::min(count, kBufferSize - used_);
        std::memcpy(buffers_[current_].data() + used_, data, take);
        used_ += take;
        data += take;
        count -= take;
        if (used_ == kBufferSize) Submit();
    }
}

void PipeWriter::Submit() {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.emplace_back(current_, used_);
    current_ = -1;
    changed_.notify_all();
}

bool PipeWriter::Finish() {
    if (current_ >= 0) {
        if (used_ > 0) {
            Submit();
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(current_);
            current_ = -1;
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queued_.empty() && !busy_; });
    return !failed_;
}

uint64_t PipeWriter::Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

void PipeWriter::Run() {
    for (;;) {
        std::pair<int, size_t> job;
        bool skip;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !queued_.empty() || stopping_; });
            if (queued_.empty()) return;
            job = queued_.front();
            queued_.pop_front();
            busy_ = true;
            skip = failed_;
        }
        const uint8_t* p = buffers_[job.first].data();
        size_t left = skip ? 0 : job.second;
        uint64_t done = 0;
        bool ok = true;
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            p += n;
            left -= static_cast<size_t>(n);
            done += static_cast<uint64_t>(n);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        written_ += done;
        if (!ok) failed_ = true;
        free_.push_back(job.first);
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace quendel::agent
