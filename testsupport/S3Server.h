#pragma once
// S3 servers for tests. S3rverProcess: the npm s3rver, started by the test on 127.0.0.1 with a
// port of the kernel's choosing and its own data directory. CephGateway: the single-node Ceph
// cluster of scripts/ceph-s3.sh, started once per test run (its connection facts are read from
// the file the script writes). Both answer the same questions, so one test body serves both.
#include <sys/resource.h>
#include <sys/types.h>

#include <ctime>
#include <string>

namespace quendel::test {

struct S3Endpoint {
    std::string endpoint;  // http://127.0.0.1:PORT
    std::string accessKey;
    std::string secretKey;
    std::string bucket;
};

class S3rverProcess {
public:
    // dir: the server's data directory (made when missing); bucket: made at start.
    S3rverProcess(std::string dir, std::string bucket);
    ~S3rverProcess();
    S3rverProcess(const S3rverProcess&) = delete;
    S3rverProcess& operator=(const S3rverProcess&) = delete;

    // True when the s3rver program can be found (tests skip without it).
    static bool Available();
    // Starts the server (port 0 first, the same port again after Stop()) and waits for it.
    bool Start();
    // SIGTERM and reap.
    void Stop();
    // SIGKILL and reap: the server is gone at once, in the middle of whatever it did.
    void Kill();
    // True while the server process runs (one that ended is reaped).
    bool Running();
    // A file-size limit for the server started next (0: none): its disk is "full" beyond it.
    void LimitFileSize(rlim_t bytes) { fileSizeLimit_ = bytes; }

    S3Endpoint Endpoint() const;
    int Port() const { return port_; }
    // The server's process (0 when stopped), for tests that freeze it.
    pid_t Pid() const { return pid_; }
    // Multipart uploads begun and neither completed nor aborted. s3rver keeps one directory
    // each and implements neither the listing nor the abort of multipart uploads (it answers
    // an abort with 405): the count is of those directories whose abort is not in its log.
    int PendingUploads() const;
    // The server's request log so far (one line per request, "DELETE /bucket/key?uploadId=...").
    std::string Log() const;
    // Sets the last-modified time the server reports for an object (its file's time).
    bool SetObjectTime(const std::string& key, time_t when) const;
    // Stored objects whose key starts with prefix.
    int ObjectCount(const std::string& prefix) const;

private:
    std::string dir_;
    std::string bucket_;
    pid_t pid_ = 0;
    int port_ = 0;
    rlim_t fileSizeLimit_ = 0;
};

// The Ceph gateway started by scripts/ceph-s3.sh for this test run: QUENDEL_CEPH_S3_ENV names
// the file the script wrote (endpoint, keys, bucket). False when it is not set or unreadable.
bool CephGatewayEndpoint(S3Endpoint* endpoint);

}  // namespace quendel::test
