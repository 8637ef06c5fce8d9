#include "s3/S3Location.h"

#include <strings.h>

namespace quendel::s3 {

bool IsS3Url(const std::string& text) {
    return text.size() >= 5 && strncasecmp(text.c_str(), "s3://", 5) == 0;
}

Status ParseS3Url(const std::string& url, S3Location* location) {
    if (!IsS3Url(url)) {
        return Status::Error("\"" + url + "\" is not an s3:// name");
    }
    const std::string rest = url.substr(5);
    const size_t slash = rest.find('/');
    std::string bucket = rest.substr(0, slash);
    if (bucket.empty()) {
        return Status::Error("\"" + url + "\" names no bucket (s3://bucket/prefix/)");
    }
    // Bucket names: 3 to 63 of lower-case letters, digits, '.' and '-'.
    bool valid = bucket.size() >= 3 && bucket.size() <= 63;
    for (char c : bucket) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) {
            valid = false;
        }
    }
    if (!valid) {
        return Status::Error(
            "\"" + bucket +
            "\" is not a valid bucket name (3 to 63 lower-case letters, digits, '.' or '-')");
    }
    location->bucket = bucket;
    location->key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // A key never starts with '/': "s3://b//x" and "s3://b/x" name the same object.
    while (!location->key.empty() && location->key.front() == '/') location->key.erase(0, 1);
    return Status::Ok();
}

std::string MakeS3Url(const std::string& bucket, const std::string& key) {
    return "s3://" + bucket + "/" + key;
}

}  // namespace quendel::s3
