#pragma once
// Files of the storage root reached without ever leaving it: paths are resolved beneath the
// root by the kernel (openat2 with RESOLVE_BENEATH), so neither ".." nor a symbolic link, even
// one placed inside the root by someone else, leads to a file outside. Symbolic links that stay
// inside the root still work. Kernels without openat2 get a walk that follows no link at all.
#include <sys/types.h>

#include <string>

namespace quendel {

// The part of a mapped path (MapClientPath) below root, without a leading '/'; "" for the root.
std::string RelativeToRoot(const std::string& root, const std::string& mapped);

// Opens rel (relative to root, "" = the root itself) with flags; -1 with errno set otherwise
// (EXDEV or ELOOP for a path that would leave the root).
int OpenBeneath(const std::string& root, const std::string& rel, int flags, mode_t mode = 0);
// The same, but no symbolic link is followed on the way at all, not even one that stays inside
// the root (ELOOP).
int OpenBeneathNoLinks(const std::string& root, const std::string& rel, int flags);

// Opens the directory rel beneath root for reading, creating it and its missing parents first
// (with mode). -1 with errno set when that fails.
int MakeDirectoriesBeneath(const std::string& root, const std::string& rel, mode_t mode = 0755);

}  // namespace quendel
