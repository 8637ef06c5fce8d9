#pragma once
// A backup set kept in S3-compatible object storage ("s3://bucket/prefix/name.bk"). The bytes
// stream into a multipart upload (parts of [s3] partsize, a few in flight, memory bounded);
// Finish completes it, and only then does the object exist; Abort (or a failure) aborts the
// upload, so a failed or cancelled run leaves neither an object nor a pending upload. An earlier
// object of the same name stays until a new one completes.
#include <memory>
#include <string>

#include "s3/S3Upload.h"

namespace quendel::agent {

class S3Sink {
public:
    // Checks the name and the [s3] settings; the upload itself starts with the first full part.
    // False with a line saying why in *error.
    static bool Open(const std::string& url, std::unique_ptr<S3Sink>* sink, std::string* error);
    ~S3Sink() { Abort(); }

    bool Append(const uint8_t* data, size_t count);
    bool Finish();
    void Abort();
    // Why the last call failed, one line fit for the run log (names the S3 error code).
    const std::string& Error() const { return upload_->LastError(); }
    // "" unless an abort could not be delivered (then it names the upload left pending).
    const std::string& AbortError() const { return upload_->AbortError(); }

private:
    explicit S3Sink(std::unique_ptr<s3::S3Upload> upload) : upload_(std::move(upload)) {}

    std::unique_ptr<s3::S3Upload> upload_;
};

}  // namespace quendel::agent
