/*
 * File-system helpers on POSIX calls: stat tests for a regular file or a directory, a
 * component-by-component mkdir, a whole-file read, and a write through an fsynced temporary that
 * is renamed over the target.
 */
#include "core/FileUtil.h"

#include "core/Io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace quendel {

bool FileExists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Each pass takes the prefix up to the next slash after the previous one, so "/srv/data"
        // creates "/srv" and then "/srv/data"; the last pass (npos) takes the whole path, and a
        // component that already exists (EEXIST) is passed over.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return DirectoryExists(path);
}

bool ReadWholeFile(const std::string& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    *content = buf.str();
    return true;
}

bool AtomicWriteFile(const std::string& path, const std::string& content, mode_t newFileMode) {
    mode_t mode = newFileMode;
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

    // mkstemp fills in the X's; keeping the temporary beside the target lets rename replace it in
    // one step.
    std::string temp = path + ".tmpXXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    fchmod(fd, mode);
    bool ok = WriteAll(fd, content.data(), content.size());
    if (ok && fsync(fd) != 0) ok = false;
    int savedErrno = errno;
    close(fd);
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    savedErrno = errno;
    unlink(temp.c_str());
    errno = savedErrno;
    return false;
}

}  // namespace quendel
