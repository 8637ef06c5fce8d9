#pragma once
// Writes one object front to back without knowing its size: the bytes are cut into parts of a
// fixed size, uploaded as an S3 multipart upload with a few parts in flight at once, so memory
// stays at (parallel + 1) parts whatever the size. The object appears only when Finish()
// completes the upload; a failure or Abort() aborts it, leaving neither object nor pending
// upload behind. An object smaller than one part is sent in one PUT when finished.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Md5.h"
#include "s3/S3Client.h"
#include "s3/S3UploadRecord.h"

namespace quendel::s3 {

class S3Upload {
public:
    S3Upload(S3Settings settings, std::string bucket, std::string key);
    // Aborts an upload that was neither finished nor aborted.
    ~S3Upload();
    S3Upload(const S3Upload&) = delete;
    S3Upload& operator=(const S3Upload&) = delete;

    // Keeps the first part back until Finish, so that RewriteHead can still change its bytes
    // (one more part of memory). Before the first Append.
    void HoldFirstPart() { holdFirst_ = true; }
    // Replaces the first count bytes appended (no more than the first part holds): only while
    // they are not sent, that is with HoldFirstPart, or while the object is still smaller than
    // a part. False otherwise (LastError() says why; the upload is aborted).
    bool RewriteHead(const uint8_t* data, size_t count);
    // The next bytes. False once anything failed (LastError() says why); then the upload has
    // been aborted.
    bool Append(const uint8_t* data, size_t count);
    // Sends what is left and completes the upload; the object exists only after true.
    bool Finish();
    // Drops the upload (also while parts are in flight); safe to call more than once.
    void Abort();
    // From any thread: requests in flight stop within about a second, Append and Finish fail,
    // and the abort that follows gets one short try (a server that stalled is not waited for).
    void Cancel();
    // The record of the open upload, kept up to date and removed once the upload was completed
    // or aborted (an abort that did not reach the server leaves it for a later run).
    void Track(std::unique_ptr<S3UploadRecord> record) { record_ = std::move(record); }

    const std::string& LastError() const { return error_; }
    // When an abort could not be delivered (the server gone, or one that cannot abort): a line
    // naming the upload left pending; "" otherwise.
    const std::string& AbortError() const { return abortError_; }
    uint64_t Bytes() const { return bytes_; }
    int PartsSent() const { return static_cast<int>(etags_.size()); }
    // After Finish: the object's ETag as the server answered it (quotes kept), and the parts of
    // its multipart upload (0 when it went in one PUT). The upload fails when an ETag the server
    // answers is not the one of the bytes sent: a part's (the MD5 of its bytes), an object's
    // sent in one PUT (the MD5 of its bytes), a multipart object's in S3's form (MD5 of the
    // parts' binary MD5s one after the other, "-" and the number of parts; a server that gives
    // another form, as s3rver an MD5 of the whole object, is taken at its word once every part
    // matched). A wrong object is deleted.
    const std::string& Etag() const { return etag_; }
    // False when the server encrypts with a KMS or customer key (its ETags are no MD5s): the
    // ETags could not be compared with the bytes sent.
    bool EtagsChecked() const { return !etagsUnchecked_; }
    int Parts() const { return parts_; }

private:
    struct Slot {
        std::unique_ptr<S3Client> client;
        std::vector<uint8_t> buffer;
        std::thread thread;
        bool busy = false;
    };

    // Sends current_ as the part of that number (0: the next number).
    bool SendPart(int number = 0);
    // Waits until a slot is free (or all are, when all is true); false when a part failed.
    bool WaitForSlots(bool all);
    void Fail(const std::string& why);
    // After the object was stored: checks the server's ETag against what was sent; on a
    // mismatch deletes the object and fails.
    bool CheckStored(const std::string& answered, const std::string& expected);

    S3Settings settings_;
    std::string bucket_;
    std::string key_;
    S3Client control_;
    std::string uploadId_;
    std::vector<uint8_t> current_;
    std::vector<Slot> slots_;
    std::vector<std::string> etags_;
    std::vector<Md5Digest> md5s_;  // of each part as sent, by part number
    std::string etag_;
    int parts_ = 0;
    bool etagsUnchecked_ = false;  // written under mutex_ by the part threads
    std::mutex mutex_;
    std::condition_variable partDone_;
    // Stops the requests in flight (an abort, a cancel).
    std::atomic<bool> stop_{false};
    std::atomic<bool> cancelled_{false};
    std::unique_ptr<S3UploadRecord> record_;
    std::string partError_;
    bool partUnreachable_ = false;
    std::string error_;
    std::string abortError_;
    uint64_t bytes_ = 0;
    bool failed_ = false;
    bool finished_ = false;
    bool holdFirst_ = false;
    std::vector<uint8_t> held_;  // the first part, kept back with HoldFirstPart
};

// The ETag S3 gives an object uploaded in parts with these MD5s (quoted): MD5 of the binary
// digests one after the other, "-" and their count.
std::string MultipartEtag(const std::vector<Md5Digest>& partMd5s);
// An MD5 as an ETag: its hex digits in quotes.
std::string QuotedMd5(const Md5Digest& md5);
// The ETag of an object sent in one PUT (quoted): MD5 of its bytes.
std::string SinglePutEtag(const uint8_t* data, size_t size);
// Whether two ETags name the same digest (quotes and letter case aside).
bool SameEtag(const std::string& a, const std::string& b);

// Reads one object front to back in ranged GETs of settings.readPiece bytes.
class S3Reader {
public:
    S3Reader(S3Settings settings, std::string bucket, std::string key);
    // Learns the object's size; false when it cannot be read (LastError()).
    bool Open();
    // The next piece: 1 with *piece filled, 0 at the end, -1 on failure.
    int Read(std::vector<uint8_t>* piece);
    uint64_t Size() const { return size_; }
    const std::string& LastError() const { return client_.LastError(); }
    S3Client& Client() { return client_; }

private:
    S3Client client_;
    std::string bucket_;
    std::string key_;
    uint64_t size_ = 0;
    uint64_t offset_ = 0;
};

}  // namespace quendel::s3
