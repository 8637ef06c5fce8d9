#pragma once
// Where object storage is and how to sign for it: section [s3] of agentsetting.ini in the data
// directory. The file holds the secret key, so it is kept mode 0600; no key is ever logged.
//
//   [s3]
//   endpoint=http://127.0.0.1:4568   ; scheme, host and port of the S3 service
//   region=us-east-1                 ; signing region
//   pathstyle=1                      ; 1: http://host/bucket/key, 0: http://bucket.host/key
//   accesskey=...
//   secretkey=...
//   partsize=16                      ; MiB per uploaded part (5 to 512)
//   parallel=2                       ; parts uploaded at once (1 to 8)
//   retries=4                        ; attempts per request on connection errors and 5xx
//   connecttimeout=10                ; seconds to connect to the endpoint
//   lowspeedlimit=1024               ; a request moving fewer bytes a second than this ...
//   lowspeedtime=60                  ; ... for this many seconds is cut (the server stalled)
//   timeout=900                      ; seconds one request (one part, say) may take at most
#include <cstddef>
#include <string>

namespace quendel::s3 {

struct S3Settings {
    std::string endpoint;
    std::string region = "us-east-1";
    bool pathStyle = true;
    std::string accessKey;
    std::string secretKey;
    size_t partSize = 16u << 20;
    int parallel = 2;
    int attempts = 4;
    // First pause between attempts (doubled each time), before QUENDEL_TIME_SCALE.
    int backoffMs = 1000;
    // Bytes per ranged GET when reading an object front to back.
    size_t readPiece = 4u << 20;
    // Limits of one request, in seconds (the connect limit is a wait of the system's own and
    // scales with QUENDEL_TIME_SCALE; the others are about the server and do not).
    int connectTimeoutS = 10;
    long lowSpeedLimit = 1024;
    int lowSpeedTimeS = 60;
    int timeoutS = 900;

    // Reads section [s3] of the INI file at path (missing keys keep their defaults).
    static S3Settings Load(const std::string& path);
    // Section [s3] of DataDir() + "agentsetting.ini".
    static S3Settings LoadDefault();
    // "" when usable, else a line saying what is missing.
    std::string Problem() const;
};

// The names of the [s3] keys, for tools that set them.
bool IsS3SettingKey(const std::string& key);
// True for the keys whose values are secret (never echoed).
bool IsS3SecretKey(const std::string& key);

}  // namespace quendel::s3
