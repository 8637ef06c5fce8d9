#pragma once
// A small client for S3-compatible object storage (AWS S3, Ceph's RADOS Gateway, MinIO, s3rver):
// list, read (ranged), write, delete, and the multipart-upload calls. Requests are signed by
// libcurl's Signature Version 4; connection errors and 5xx answers are retried with a doubling
// pause. One client holds one connection and is used by one thread at a time.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "s3/S3Settings.h"

namespace quendel::s3 {

struct S3Object {
    std::string key;
    uint64_t size = 0;
    time_t lastModified = 0;
    std::string etag;
};

// What a HEAD of an object tells without its data.
struct S3ObjectHead {
    uint64_t size = 0;
    std::string etag;            // as the server sent it, quotes kept
    std::string checksumSha256;  // x-amz-checksum-sha256 (base64) where the server keeps one
};

struct S3PendingUpload {
    std::string key;
    std::string uploadId;
    // When the upload was begun (UTC); 0 when the server did not say.
    time_t initiated = 0;
};

class S3Client {
public:
    explicit S3Client(S3Settings settings);
    ~S3Client();
    S3Client(const S3Client&) = delete;
    S3Client& operator=(const S3Client&) = delete;

    const S3Settings& Settings() const { return settings_; }
    // When set and true, a running request stops at its next progress report and fails.
    void SetCancelFlag(const std::atomic<bool>* cancel) { cancel_ = cancel; }
    // From now on each request gets one attempt of at most totalMs (0: back to the settings).
    // For last words to a server that may have stopped answering (an abort after a cancel).
    void SetSingleTry(int64_t totalMs) { singleTryMs_ = totalMs; }

    // Every object below the prefix (all pages of the listing), in key order.
    bool List(const std::string& bucket, const std::string& prefix, std::vector<S3Object>* objects);
    // The object's size; false (LastCode() "NoSuchKey") when it does not exist. etag, when
    // given: the ETag the server answered, quotes kept ("" when it sent none).
    bool Head(const std::string& bucket, const std::string& key, uint64_t* size,
              std::string* etag = nullptr);
    // Size, ETag and stored SHA-256 checksum of the object (the checksum asked for); false
    // (LastCode() "NoSuchKey") when it does not exist.
    bool HeadObject(const std::string& bucket, const std::string& key, S3ObjectHead* head);
    // Size and last-modified time (UTC) of the object.
    bool Stat(const std::string& bucket, const std::string& key, uint64_t* size, time_t* modified,
              std::string* etag = nullptr);
    // Bytes [offset, offset + length) of the object (fewer at its end).
    bool GetRange(const std::string& bucket, const std::string& key, uint64_t offset,
                  size_t length, std::vector<uint8_t>* data);
    // The whole object in one request; etag, when given: the ETag the server answered.
    bool Put(const std::string& bucket, const std::string& key, const uint8_t* data, size_t size,
             std::string* etag = nullptr);
    bool Delete(const std::string& bucket, const std::string& key);

    bool InitiateUpload(const std::string& bucket, const std::string& key, std::string* uploadId);
    bool UploadPart(const std::string& bucket, const std::string& key, const std::string& uploadId,
                    int partNumber, const uint8_t* data, size_t size, std::string* etag);
    // etag, when given: the object's ETag as the answer names it (its body's, else its header's;
    // "" when it names none, as Ceph's gateway may).
    bool CompleteUpload(const std::string& bucket, const std::string& key,
                        const std::string& uploadId, const std::vector<std::string>& etags,
                        std::string* etag = nullptr);
    bool AbortUpload(const std::string& bucket, const std::string& key,
                     const std::string& uploadId);
    // Multipart uploads begun and neither completed nor aborted, below the prefix.
    bool ListUploads(const std::string& bucket, const std::string& prefix,
                     std::vector<S3PendingUpload>* uploads);
    // The bytes of the parts stored so far for an upload, and when the newest of them came (0
    // when none did).
    bool ListParts(const std::string& bucket, const std::string& key, const std::string& uploadId,
                   uint64_t* bytes, time_t* newest);

    // The last failure as one line for a run log (names the S3 error code when there is one;
    // never a key).
    const std::string& LastError() const { return lastError_; }
    // The S3 error code of the last failure ("" for a connection failure or none).
    const std::string& LastCode() const { return lastCode_; }
    // True when the last failure was the endpoint's: not reached, or it stopped answering.
    bool LastUnreachable() const { return unreachable_; }
    // False when the last answer said the object is encrypted with a KMS or customer key: its
    // ETag is then no MD5 of the bytes, and comparing it proves nothing.
    bool LastEtagIsMd5() const { return lastEtagIsMd5_; }

    struct Request;
    struct Response;

private:
    bool Perform(const Request& request, Response* response);
    bool PerformOnce(const Request& request, Response* response);
    void Fail(const Request& request, const Response& response);

    S3Settings settings_;
    void* curl_ = nullptr;
    const std::atomic<bool>* cancel_ = nullptr;
    int64_t singleTryMs_ = 0;
    std::string lastError_;
    std::string lastCode_;
    bool unreachable_ = false;
    bool lastEtagIsMd5_ = true;
};

// Percent-encoding as S3 signs it: every byte but A-Z a-z 0-9 - . _ ~ (and '/' when keepSlash).
std::string UriEncode(const std::string& text, bool keepSlash);
// "2026-12-13T06:33:13.000Z" as a time_t (UTC); 0 when it cannot be read.
time_t ParseIsoTime(const std::string& text);

}  // namespace quendel::s3
