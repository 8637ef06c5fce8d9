#include "testsupport/S3Server.h"

#include <dirent.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "testsupport/TempDir.h"

namespace quendel::test {

namespace {

std::string FindInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::string();
}

// Calls visit for every file below dir (recursively).
void Walk(const std::string& dir, const std::function<void(const std::string&)>& visit) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        if (e->d_type == DT_DIR) {
            Walk(path, visit);
        } else {
            visit(path);
        }
    }
    closedir(d);
}

}  // namespace

S3rverProcess::S3rverProcess(std::string dir, std::string bucket)
    : dir_(std::move(dir)), bucket_(std::move(bucket)) {
    while (!dir_.empty() && dir_.back() == '/') dir_.pop_back();
}

S3rverProcess::~S3rverProcess() { Stop(); }

bool S3rverProcess::Available() { return !FindInPath("s3rver").empty(); }

bool S3rverProcess::Start() {
    const std::string program = FindInPath("s3rver");
    if (program.empty()) return false;
    const std::string out = dir_ + ".out";
    const std::string port = std::to_string(port_);
    const size_t before = ReadFile(out).size();
    pid_ = fork();
    if (pid_ == 0) {
        FILE* f = std::freopen(out.c_str(), "a", stdout);
        (void)f;
        dup2(1, 2);
        if (fileSizeLimit_ != 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{fileSizeLimit_, fileSizeLimit_};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execl(program.c_str(), program.c_str(), "-d", dir_.c_str(), "-a", "127.0.0.1", "-p",
              port.c_str(), "--configure-bucket", bucket_.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid_ < 0) return false;
    return WaitUntil(
        [&] {
            const std::string text = ReadFile(out).substr(before);
            const size_t at = text.find("listening on 127.0.0.1:");
            if (at == std::string::npos) return false;
            port_ = std::atoi(text.c_str() + at + 23);
            return port_ > 0;
        },
        30000);
}

void S3rverProcess::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = 0;
}

void S3rverProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

bool S3rverProcess::Running() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;
    return pid_ > 0;
}

std::string S3rverProcess::Log() const { return ReadFile(dir_ + ".out"); }

S3Endpoint S3rverProcess::Endpoint() const {
    // s3rver's built-in account.
    return {"http://127.0.0.1:" + std::to_string(port_), "S3RVER", "S3RVER", bucket_};
}

int S3rverProcess::PendingUploads() const {
    // Upload ids whose abort the server answered (with 405: it cannot abort).
    const std::string log = Log();
    std::vector<std::string> aborted;
    for (size_t at = log.find("?uploadId="); at != std::string::npos;
         at = log.find("?uploadId=", at + 1)) {
        const std::string line = log.substr(at + 10, log.find('\n', at) - at - 10);
        if (line.find(" 405 ") != std::string::npos) aborted.push_back(line.substr(0, line.find(' ')));
    }
    int count = 0;
    for (const std::string& id : ListDir(dir_ + "/" + bucket_ + "/._S3rver_uploads")) {
        if (std::find(aborted.begin(), aborted.end(), id) == aborted.end()) ++count;
    }
    return count;
}

namespace {

// True while the process holds path open (one of its descriptors names it).
bool HoldsOpen(pid_t pid, const std::string& path) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (d == nullptr) return false;
    bool held = false;
    char target[PATH_MAX];
    while (dirent* e = readdir(d)) {
        const std::string link = fds + "/" + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && path.compare(0, std::string::npos, target, size_t(n)) == 0) held = true;
    }
    closedir(d);
    return held;
}

}  // namespace

bool S3rverProcess::SetObjectTime(const std::string& key, time_t when) const {
    const std::string path = dir_ + "/" + bucket_ + "/" + key + "._S3rver_object";
    // s3rver answers a PUT as soon as it has handed the body to its file's write stream; the
    // stream writes and closes the file afterwards, and a write after the time was set would set
    // it again. So the time is set once the server has let go of the file.
    // The stream opens the file asynchronously too: until then it may not exist.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char real[PATH_MAX];
    while (realpath(path.c_str(), real) == nullptr || (pid_ != 0 && HoldsOpen(pid_, real))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct timeval times[2] = {{when, 0}, {when, 0}};
    return utimes(path.c_str(), times) == 0;
}

int S3rverProcess::ObjectCount(const std::string& prefix) const {
    int count = 0;
    const std::string root = dir_ + "/" + bucket_ + "/";
    const std::string suffix = "._S3rver_object";
    Walk(dir_ + "/" + bucket_, [&](const std::string& path) {
        if (path.size() < suffix.size() ||
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
            return;
        }
        const std::string key = path.substr(root.size(), path.size() - root.size() - suffix.size());
        if (key.rfind("._S3rver_uploads", 0) != 0 && key.rfind(prefix, 0) == 0) ++count;
    });
    return count;
}

bool CephGatewayEndpoint(S3Endpoint* endpoint) {
    const char* file = std::getenv("QUENDEL_CEPH_S3_ENV");
    if (file == nullptr || *file == 0) return false;
    const std::string text = ReadFile(file);
    auto value = [&](const std::string& name) {
        const std::string key = name + "=";
        size_t at = text.find(key);
        if (at == std::string::npos) return std::string();
        at += key.size();
        size_t end = text.find('\n', at);
        return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    endpoint->endpoint = value("endpoint");
    endpoint->accessKey = value("accesskey");
    endpoint->secretKey = value("secretkey");
    endpoint->bucket = value("bucket");
    return !endpoint->endpoint.empty() && !endpoint->accessKey.empty();
}

}  // namespace quendel::test
