#include "agent/S3Sink.h"

#include "s3/S3Location.h"

namespace quendel::agent {

bool S3Sink::Open(const std::string& url, std::unique_ptr<S3Sink>* sink, std::string* error) {
    s3::S3Location location;
    if (!s3::ParseS3Url(url, &location, error)) return false;
    s3::S3Settings settings = s3::S3Settings::LoadDefault();
    *error = settings.Problem();
    if (!error->empty()) return false;
    sink->reset(new S3Sink(
        std::make_unique<s3::S3Upload>(settings, location.bucket, location.key)));
    return true;
}

bool S3Sink::Append(const uint8_t* data, size_t count) { return upload_->Append(data, count); }

bool S3Sink::Finish() { return upload_->Finish(); }

void S3Sink::Abort() { upload_->Abort(); }

}  // namespace quendel::agent
