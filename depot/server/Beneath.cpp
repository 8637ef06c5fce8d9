#include "depot/server/Beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quendel {

namespace {

std::vector<std::string> Components(const std::string& rel) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= rel.size()) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string::npos) slash = rel.size();
        if (slash > pos) parts.push_back(rel.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return parts;
}

// Without openat2: one component at a time, no link followed.
int WalkWithoutLinks(int rootFd, const std::string& rel, int flags, mode_t mode) {
    std::vector<std::string> parts = Components(rel);
    int dir = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        if (parts[i] == "..") {
            ::close(dir);
            errno = EXDEV;
            return -1;
        }
        int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
    }
    if (dir < 0) return -1;
    if (parts.empty()) {
        int fd = ::openat(dir, ".", flags | O_CLOEXEC, mode);
        ::close(dir);
        return fd;
    }
    if (parts.back() == "..") {
        ::close(dir);
        errno = EXDEV;
        return -1;
    }
    int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    int saved = errno;
    ::close(dir);
    errno = saved;
    return fd;
}

}  // namespace

std::string RelativeToRoot(const std::string& root, const std::string& mapped) {
    std::string rel = mapped.compare(0, root.size(), root) == 0 ? mapped.substr(root.size())
                                                                : mapped;
    while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
    return rel;
}

namespace {

int OpenBeneathResolving(const std::string& root, const std::string& rel, int flags, mode_t mode,
                         uint64_t resolve) {
    int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return -1;
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = resolve;
    const char* path = rel.empty() ? "." : rel.c_str();
    long fd = ::syscall(SYS_openat2, rootFd, path, &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) fd = WalkWithoutLinks(rootFd, rel, flags, mode);
    int saved = errno;
    ::close(rootFd);
    errno = saved;
    return static_cast<int>(fd);
}

}  // namespace

int OpenBeneath(const std::string& root, const std::string& rel, int flags, mode_t mode) {
    return OpenBeneathResolving(root, rel, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

int OpenBeneathNoLinks(const std::string& root, const std::string& rel, int flags) {
    return OpenBeneathResolving(root, rel, flags | O_NOFOLLOW, 0,
                                RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
}

int MakeDirectoriesBeneath(const std::string& root, const std::string& rel, mode_t mode) {
    const int dirFlags = O_RDONLY | O_DIRECTORY;
    int fd = OpenBeneath(root, rel, dirFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    std::string sofar;
    for (const std::string& part : Components(rel)) {
        int parent = OpenBeneath(root, sofar, dirFlags);
        if (parent < 0) return -1;
        int made = ::mkdirat(parent, part.c_str(), mode);
        int saved = errno;
        ::close(parent);
        if (made != 0 && saved != EEXIST) {
            errno = saved;
            return -1;
        }
        sofar += (sofar.empty() ? "" : "/") + part;
    }
    return OpenBeneath(root, rel, dirFlags);
}

}  // namespace quendel
