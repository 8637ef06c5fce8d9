#pragma once
// A backup set kept in S3-compatible object storage ("s3://bucket/prefix/name.bk"). The bytes
// stream into a multipart upload (parts of [s3] partsize, a few in flight, memory bounded);
// Finish completes it, and only then does the object exist; Abort (or a failure) aborts the
// upload, so a failed or cancelled run leaves neither an object nor a pending upload. An earlier
// object of the same name stays until a new one completes. The first part waits for Finish, so
// that the set writer can still complete the set header in it (RewriteHead).
//
// A cancel of the job stops the requests in flight within about a second, whatever the server
// does. While the upload is open a record of it is kept in the data directory
// (s3uploads/); before a run starts its own upload it aborts those that killed runs of the same
// job left open (see s3/S3UploadRecord.h) and says so in the run log.
//
// Finish fails when the ETag S3 answers for the completed object is not the one of the bytes
// sent (s3/S3Upload.h): the object is then deleted, since it is not what was sent.
#include <memory>
#include <string>

#include "agent/sinks/SetSink.h"
#include "s3/S3Upload.h"

namespace quendel::agent {

class CancelWatch;
class RunContext;

class S3Sink : public SetSink {
public:
    // Checks the name and the [s3] settings, cleans what ended runs of the job left below the
    // prefix, and opens the set (the upload itself starts with the first full part). A failure
    // says why (one line fit for the run log).
    static Status Open(RunContext& run, const std::string& url,
                       std::unique_ptr<SetSink>* sink);
    ~S3Sink() override;

    Status Append(const uint8_t* data, size_t count) override;
    Status Finish() override;
    void Abort() override;
    Status RewriteHead(const uint8_t* data, size_t count) override;
    // Puts the object "<key>.sha256" with the set's ETag and parts.
    Status StoreManifest(SetManifest manifest) override;
    std::string ManifestPlace() const override { return ManifestNameFor(url_); }

private:
    S3Sink(RunContext& run, std::unique_ptr<s3::S3Upload> upload, s3::S3Settings settings,
           std::string bucket, std::string key, std::string url);
    // Writes a line naming an upload an abort could not reach.
    void ReportAbortError();

    RunContext& thread_;
    std::unique_ptr<s3::S3Upload> upload_;
    s3::S3Settings settings_;
    std::string bucket_;
    std::string key_;
    std::string url_;
    bool done_ = false;
    // Declared last: it stops before the upload it cancels goes.
    std::unique_ptr<CancelWatch> watch_;
};

}  // namespace quendel::agent
