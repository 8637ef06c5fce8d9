#include "s3/S3Location.h"

#include <strings.h>

namespace quendel::s3 {

bool IsS3Url(const std::string& text) {
    return text.size() >= 5 && strncasecmp(text.c_str(), "s3://", 5) == 0;
}

bool ParseS3Url(const std::string& url, S3Location* location, std::string* error) {
    if (!IsS3Url(url)) {
        *error = "\"" + url + "\" is not an s3:// name";
        return false;
    }
    const std::string rest = url.substr(5);
    const size_t slash = rest.find('/');
    std::string bucket = rest.substr(0, slash);
    if (bucket.empty()) {
        *error = "\"" + url + "\" names no bucket (s3://bucket/prefix/)";
        return false;
    }
    // Bucket names: 3 to 63 of lower-case letters, digits, '.' and '-'.
    bool valid = bucket.size() >= 3 && bucket.size() <= 63;
    for (char c : bucket) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) {
            valid = false;
        }
    }
    if (!valid) {
        *error = "\"" + bucket +
                 "\" is not a valid bucket name (3 to 63 lower-case letters, digits, '.' or '-')";
        return false;
    }
    location->bucket = bucket;
    location->key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // A key never starts with '/': "s3://b//x" and "s3://b/x" name the same object.
    while (!location->key.empty() && location->key.front() == '/') location->key.erase(0, 1);
    return true;
}

std::string MakeS3Url(const std::string& bucket, const std::string& key) {
    return "s3://" + bucket + "/" + key;
}

}  // namespace quendel::s3
