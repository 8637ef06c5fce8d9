#include "backupset/SetDigest.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "backupset/SetFormat.h"
#include "core/Md5.h"

namespace quendel {

namespace {

using Sha = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Sha NewSha() {
    Sha ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
    return ctx;
}

void Update(EVP_MD_CTX* ctx, const void* data, size_t count) {
    if (count > 0 && EVP_DigestUpdate(ctx, data, count) != 1) std::abort();
}

void Final(EVP_MD_CTX* ctx, uint8_t out[32]) {
    unsigned length = 0;
    if (EVP_DigestFinal_ex(ctx, out, &length) != 1 || length != 32) std::abort();
}

static_assert(setformat::kHeaderSize == 2048);

}  // namespace

struct SetDigester::Body {
    Sha sha = NewSha();
};

SetDigester::SetDigester() : body_(std::make_unique<Body>()) {}
SetDigester::~SetDigester() = default;

void SetDigester::Append(const uint8_t* data, size_t count) {
    size_ += count;
    if (headFill_ < sizeof head_) {
        size_t take = std::min(sizeof head_ - headFill_, count);
        std::memcpy(head_ + headFill_, data, take);
        headFill_ += take;
        data += take;
        count -= take;
    }
    Update(body_->sha.get(), data, count);
}

bool SetDigester::RewriteHead(const uint8_t* data, size_t count) {
    if (count > headFill_) return false;
    if (count > 0) std::memcpy(head_, data, count);
    return true;
}

SetDigest SetDigester::Finish() {
    uint8_t head[32], body[32], digest[32];
    Sha headSha = NewSha();
    Update(headSha.get(), head_, headFill_);
    Final(headSha.get(), head);
    Final(body_->sha.get(), body);
    Sha both = NewSha();
    Update(both.get(), head, sizeof head);
    Update(both.get(), body, sizeof body);
    Final(both.get(), digest);
    SetDigest out;
    out.size = size_;
    out.head = ToHex(head, sizeof head);
    out.body = ToHex(body, sizeof body);
    out.digest = ToHex(digest, sizeof digest);
    return out;
}

namespace {
constexpr size_t kSliceBytes = 1 << 20;
constexpr size_t kSlicesWaiting = 8;
}  // namespace

// A slice is bytes to hash, or (rewrite) a new head.
struct OverlappedSetDigester::Shared {
    struct Slice {
        std::vector<uint8_t> bytes;
        bool rewrite = false;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Slice> waiting;
    std::vector<std::vector<uint8_t>> spare;
    bool ending = false;
    Slice filling;
    SetDigester digester;
    std::thread thread;

    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return ending || !waiting.empty(); });
            if (waiting.empty()) return;
            Slice slice = std::move(waiting.front());
            waiting.pop_front();
            changed.notify_all();
            lock.unlock();
            if (slice.rewrite) {
                digester.RewriteHead(slice.bytes.data(), slice.bytes.size());
            } else {
                digester.Append(slice.bytes.data(), slice.bytes.size());
            }
            lock.lock();
            slice.bytes.clear();
            spare.push_back(std::move(slice.bytes));
        }
    }
};

OverlappedSetDigester::OverlappedSetDigester() : shared_(std::make_unique<Shared>()) {
    shared_->filling.bytes.reserve(kSliceBytes);
    shared_->thread = std::thread([shared = shared_.get()] { shared->Run(); });
}

OverlappedSetDigester::~OverlappedSetDigester() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->ending = true;
        shared_->changed.notify_all();
    }
    if (shared_->thread.joinable()) shared_->thread.join();
}

// Hands the filling slice (or, with rewrite, a new head) to the digest thread, waiting while
// too many wait already.
void OverlappedSetDigester::Hand(bool rewrite) {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] { return s.waiting.size() < kSlicesWaiting; });
    s.filling.rewrite = rewrite;
    s.waiting.push_back(std::move(s.filling));
    s.filling = Shared::Slice();
    if (!s.spare.empty()) {
        s.filling.bytes = std::move(s.spare.back());
        s.spare.pop_back();
    }
    s.changed.notify_all();
    lock.unlock();
    s.filling.bytes.reserve(kSliceBytes);
}

void OverlappedSetDigester::Append(const uint8_t* data, size_t count) {
    appended_ += count;
    Shared& s = *shared_;
    while (count > 0) {
        const size_t take = std::min(kSliceBytes - s.filling.bytes.size(), count);
        s.filling.bytes.insert(s.filling.bytes.end(), data, data + take);
        data += take;
        count -= take;
        if (s.filling.bytes.size() == kSliceBytes) Hand(false);
    }
}

bool OverlappedSetDigester::RewriteHead(const uint8_t* data, size_t count) {
    if (count > setformat::kHeaderSize || count > appended_) return false;
    if (!shared_->filling.bytes.empty()) Hand(false);
    shared_->filling.bytes.assign(data, data + count);
    Hand(true);
    return true;
}

SetDigest OverlappedSetDigester::Finish() {
    if (!shared_->filling.bytes.empty()) Hand(false);
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->ending = true;
        shared_->changed.notify_all();
    }
    shared_->thread.join();
    return shared_->digester.Finish();
}

Status DigestFile(int fd, SetDigest* out, const std::function<bool()>& stopped) {
    SetDigester digester;
    std::vector<uint8_t> buffer(1 << 20);
    off_t offset = 0;
    for (;;) {
        if (stopped && stopped()) return Status::Error("stopped");
        ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return Status::Error("Reading the set at byte " + std::to_string(offset) +
                                 " failed: " + std::strerror(errno) + ".");
        if (got == 0) break;
        digester.Append(buffer.data(), static_cast<size_t>(got));
        offset += got;
    }
    *out = digester.Finish();
    return Status::Ok();
}

}  // namespace quendel
