#include "testsupport/TempDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/Io.h"

namespace quendel::test {

std::string BinDir() {
    const char* bin = std::getenv("QUENDEL_BIN");
    std::string dir = bin && *bin ? bin : QUENDEL_TEST_BIN_DIR;
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

std::string MakeTempDir(const std::string& tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quendel-" + tag + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    return pattern + "/";
}

void RemoveTree(const std::string& path) {
    if (path.empty() || path == "/") return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteFile(const std::string& path, const std::string& content, int mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    if (!WriteAll(fd, content.data(), content.size())) {
        ::close(fd);
        return false;
    }
    return ::close(fd) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool WaitUntil(const std::function<bool()>& ready, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

void WaitForTheNextSecond() {
    const time_t now = time(nullptr);
    WaitUntil([&] { return time(nullptr) > now; }, 2000);
}

TempDir::TempDir(const std::string& tag) {
    path_ = MakeTempDir(tag);
    if (!path_.empty()) path_.pop_back();
}

TempDir::~TempDir() {
    RemoveTree(path_);
}

}  // namespace quendel::test
