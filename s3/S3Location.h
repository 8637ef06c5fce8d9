#pragma once
// Names of backup sets kept in S3-compatible object storage: "s3://bucket/prefix/name".
#include <string>

#include "core/Status.h"

namespace quendel::s3 {

struct S3Location {
    std::string bucket;
    // The object key below the bucket: a prefix ending in '/' (or empty) for a destination, a
    // whole key for a set.
    std::string key;
};

// True when the text names object storage (starts with "s3://", any letter case).
bool IsS3Url(const std::string& text);
// Splits "s3://bucket/key" into bucket and key. Fails (with a line saying why) when the scheme
// is missing, the bucket name is empty or not a valid bucket name.
Status ParseS3Url(const std::string& url, S3Location* location);
// "s3://bucket/key".
std::string MakeS3Url(const std::string& bucket, const std::string& key);

}  // namespace quendel::s3
