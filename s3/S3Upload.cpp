#include "s3/S3Upload.h"

#include <cctype>

#include "core/Wait.h"

namespace quendel::s3 {

namespace {
// The one try an abort gets after a cancel or a server that stopped answering.
constexpr int64_t kLastWordMs = 10000;
constexpr int64_t kLastWordFloorMs = 2000;
}  // namespace

S3Upload::S3Upload(S3Settings settings, std::string bucket, std::string key)
    : settings_(std::move(settings)),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      control_(settings_) {
    control_.SetCancelFlag(&stop_);
    slots_.resize(static_cast<size_t>(std::max(1, settings_.parallel)));
    current_.reserve(settings_.partSize);
}

S3Upload::~S3Upload() {
    if (!finished_) Abort();
}

void S3Upload::Fail(const std::string& why) {
    if (!failed_) error_ = why;
    failed_ = true;
    Abort();
}

void S3Upload::Cancel() {
    cancelled_.store(true);
    stop_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    partDone_.notify_all();
}

bool S3Upload::Append(const uint8_t* data, size_t count) {
    if (failed_ || finished_) return false;
    if (cancelled_.load()) {
        Fail("S3 upload of s3://" + bucket_ + "/" + key_ + " cancelled");
        return false;
    }
    while (count > 0) {
        size_t room = settings_.partSize - current_.size();
        size_t n = std::min(room, count);
        current_.insert(current_.end(), data, data + n);
        data += n;
        count -= n;
        bytes_ += n;
        if (current_.size() == settings_.partSize && !SendPart()) return false;
    }
    return true;
}

bool S3Upload::RewriteHead(const uint8_t* data, size_t count) {
    if (failed_ || finished_) return false;
    std::vector<uint8_t>* first = !held_.empty() ? &held_ : etags_.empty() ? &current_ : nullptr;
    if (first == nullptr || count > first->size()) {
        Fail("The start of s3://" + bucket_ + "/" + key_ + " is sent already; it cannot change.");
        return false;
    }
    std::copy(data, data + count, first->begin());
    return true;
}

bool S3Upload::SendPart(int number) {
    if (uploadId_.empty()) {
        if (!control_.InitiateUpload(bucket_, key_, &uploadId_)) {
            uploadId_.clear();
            partUnreachable_ = control_.LastUnreachable();
            Fail(control_.LastError());
            return false;
        }
        if (record_ && !record_->SetUploadId(uploadId_)) {
            Fail("Cannot keep the record of the S3 upload of s3://" + bucket_ + "/" + key_);
            return false;
        }
    }
    if (holdFirst_ && etags_.empty() && number == 0) {
        // The first part waits for Finish; its number is kept for it.
        held_.swap(current_);
        current_.clear();
        current_.reserve(settings_.partSize);
        std::lock_guard<std::mutex> lock(mutex_);
        etags_.emplace_back();
        return true;
    }
    if (!WaitForSlots(false)) return false;
    Slot* slot = nullptr;
    for (Slot& s : slots_) {
        if (!s.busy) {
            slot = &s;
            break;
        }
    }
    if (slot->thread.joinable()) slot->thread.join();
    if (!slot->client) {
        slot->client = std::make_unique<S3Client>(settings_);
        slot->client->SetCancelFlag(&stop_);
    }
    // The full part moves into the slot; the slot's old buffer becomes the next part's.
    std::swap(slot->buffer, current_);
    current_.clear();
    current_.reserve(settings_.partSize);
    if (number == 0) {
        // Under the lock: part threads write their ETags into the vector.
        std::lock_guard<std::mutex> lock(mutex_);
        etags_.emplace_back();
        number = static_cast<int>(etags_.size());
    }
    slot->busy = true;
    slot->thread = std::thread([this, slot, number] {
        std::string etag;
        // The part's digest on its own thread, while the next part fills.
        const Md5Digest md5 = Md5(slot->buffer.data(), slot->buffer.size());
        const bool ok = slot->client->UploadPart(bucket_, key_, uploadId_, number,
                                                 slot->buffer.data(), slot->buffer.size(), &etag);
        const std::string expected = QuotedMd5(md5);
        const bool md5Etag = slot->client->LastEtagIsMd5();
        const bool same = ok && (!md5Etag || SameEtag(etag, expected));
        std::lock_guard<std::mutex> lock(mutex_);
        if (ok && !md5Etag) etagsUnchecked_ = true;
        if (ok && !same && partError_.empty()) {
            partError_ = "part " + std::to_string(number) + ": S3 answered the ETag " + etag +
                         ", not " + expected + " of the part's bytes: the part is not what was sent";
        } else if (ok) {
            etags_[static_cast<size_t>(number - 1)] = etag;
            if (md5s_.size() < etags_.size()) md5s_.resize(etags_.size());
            md5s_[static_cast<size_t>(number - 1)] = md5;
        } else if (partError_.empty()) {
            partError_ = "part " + std::to_string(number) + ": " + slot->client->LastError();
            partUnreachable_ = slot->client->LastUnreachable();
        }
        slot->busy = false;
        partDone_.notify_all();
    });
    return true;
}

bool S3Upload::WaitForSlots(bool all) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        partDone_.wait(lock, [&] {
            if (!partError_.empty() || cancelled_.load()) return true;
            size_t busy = 0;
            for (const Slot& s : slots_) busy += s.busy ? 1 : 0;
            return all ? busy == 0 : busy < slots_.size();
        });
        if (partError_.empty() && !cancelled_.load()) return true;
    }
    if (cancelled_.load()) {
        Fail("S3 upload of s3://" + bucket_ + "/" + key_ + " cancelled");
        return false;
    }
    Fail("S3 upload of s3://" + bucket_ + "/" + key_ + " failed at " + partError_);
    return false;
}

bool S3Upload::Finish() {
    if (failed_ || finished_) return !failed_;
    if (cancelled_.load()) {
        Fail("S3 upload of s3://" + bucket_ + "/" + key_ + " cancelled");
        return false;
    }
    if (uploadId_.empty()) {
        // Smaller than one part: one PUT, which S3 also stores all or nothing.
        std::string answered;
        if (!control_.Put(bucket_, key_, current_.data(), current_.size(), &answered)) {
            partUnreachable_ = control_.LastUnreachable();
            Fail(control_.LastError());
            return false;
        }
        if (record_) record_->Remove();
        parts_ = 0;
        if (!control_.LastEtagIsMd5()) {
            etagsUnchecked_ = true;
            etag_ = answered;
        } else if (!CheckStored(answered, SinglePutEtag(current_.data(), current_.size()))) {
            return false;
        }
        finished_ = true;
        return true;
    }
    if (!current_.empty() && !SendPart()) return false;
    if (!held_.empty()) {
        held_.swap(current_);
        std::vector<uint8_t>().swap(held_);
        if (!SendPart(1)) return false;
    }
    if (!WaitForSlots(true)) return false;
    for (Slot& s : slots_) {
        if (s.thread.joinable()) s.thread.join();
    }
    std::string answered;
    if (!control_.CompleteUpload(bucket_, key_, uploadId_, etags_, &answered)) {
        partUnreachable_ = control_.LastUnreachable();
        Fail(control_.LastError());
        return false;
    }
    // The stored size must be what was sent: a gateway that lost a part must not pass.
    uint64_t stored = 0;
    std::string headEtag;
    if (!control_.Head(bucket_, key_, &stored, &headEtag) || stored != bytes_) {
        const std::string why =
            control_.LastError().empty()
                ? "S3 stored " + std::to_string(stored) + " bytes of " + std::to_string(bytes_) +
                      " for s3://" + bucket_ + "/" + key_
                : control_.LastError();
        control_.Delete(bucket_, key_);
        failed_ = true;
        error_ = why;
        uploadId_.clear();
        if (record_) record_->Remove();
        return false;
    }
    uploadId_.clear();
    if (record_) record_->Remove();
    for (Slot& s : slots_) std::vector<uint8_t>().swap(s.buffer);
    parts_ = static_cast<int>(etags_.size());
    // A completion answer without the ETag (Ceph's gateway): the stored object's. S3 names a
    // multipart object by the MD5 of its parts' MD5s and their count; a server that names it
    // otherwise (s3rver: an MD5 of the whole object) is taken at its word, its parts having
    // matched their MD5s one by one.
    const std::string named = answered.empty() ? headEtag : answered;
    if (named.find('-') == std::string::npos || etagsUnchecked_ || !control_.LastEtagIsMd5()) {
        // Encrypted with the server's KMS key or the customer's: no MD5 to compare with.
        if (!control_.LastEtagIsMd5()) etagsUnchecked_ = true;
        etag_ = named;
    } else if (!CheckStored(named, MultipartEtag(md5s_))) {
        return false;
    }
    finished_ = true;
    return true;
}

bool S3Upload::CheckStored(const std::string& answered, const std::string& expected) {
    etag_ = answered;
    if (SameEtag(answered, expected)) return true;
    const std::string why =
        "S3 stored s3://" + bucket_ + "/" + key_ + " with the ETag " +
        (answered.empty() ? std::string("(none)") : answered) + ", not " + expected +
        " of the bytes sent: the object is not what was sent";
    control_.Delete(bucket_, key_);
    failed_ = true;
    finished_ = true;
    error_ = why;
    return false;
}

std::string MultipartEtag(const std::vector<Md5Digest>& partMd5s) {
    std::vector<uint8_t> joined;
    joined.reserve(partMd5s.size() * 16);
    for (const Md5Digest& md5 : partMd5s) joined.insert(joined.end(), md5.begin(), md5.end());
    const Md5Digest all = Md5(joined.data(), joined.size());
    return "\"" + ToHex(all.data(), all.size()) + "-" + std::to_string(partMd5s.size()) + "\"";
}

std::string QuotedMd5(const Md5Digest& md5) { return "\"" + ToHex(md5.data(), md5.size()) + "\""; }

std::string SinglePutEtag(const uint8_t* data, size_t size) { return QuotedMd5(Md5(data, size)); }

bool SameEtag(const std::string& a, const std::string& b) {
    auto bare = [](std::string text) {
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
            text = text.substr(1, text.size() - 2);
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    return !a.empty() && bare(a) == bare(b);
}

void S3Upload::Abort() {
    if (finished_) return;
    failed_ = true;
    stop_.store(true);
    for (Slot& s : slots_) {
        if (s.thread.joinable()) s.thread.join();
    }
    stop_.store(false);
    if (!uploadId_.empty()) {
        // After a cancel, or when the server stopped answering, the abort gets one short try:
        // what it cannot reach the next run aborts from the record.
        if (cancelled_.load() || partUnreachable_) {
            control_.SetSingleTry(std::max(ScaledMs(kLastWordMs), kLastWordFloorMs));
        }
        if (!control_.AbortUpload(bucket_, key_, uploadId_)) {
            abortError_ = "S3 upload " + uploadId_ + " of s3://" + bucket_ + "/" + key_ +
                          " could not be aborted (" + control_.LastError() + "); " +
                          (record_ ? "the next run of the job aborts it"
                                   : "its parts stay until it is aborted on the server");
            if (error_.empty()) error_ = control_.LastError();
            uploadId_.clear();
            record_.reset();
            finished_ = true;
            return;
        }
        uploadId_.clear();
    }
    if (record_) record_->Remove();
    finished_ = true;
}

S3Reader::S3Reader(S3Settings settings, std::string bucket, std::string key)
    : client_(std::move(settings)), bucket_(std::move(bucket)), key_(std::move(key)) {}

bool S3Reader::Open() {
    offset_ = 0;
    return client_.Head(bucket_, key_, &size_);
}

int S3Reader::Read(std::vector<uint8_t>* piece) {
    if (offset_ >= size_) return 0;
    const size_t length =
        static_cast<size_t>(std::min<uint64_t>(client_.Settings().readPiece, size_ - offset_));
    if (!client_.GetRange(bucket_, key_, offset_, length, piece)) return -1;
    if (piece->empty()) return -1;
    offset_ += piece->size();
    return 1;
}

}  // namespace quendel::s3
