#include "agent/engine/SetNaming.h"

#include <unistd.h>

#include "core/DateTime.h"
#include "core/System.h"
#include "jobstore/JobParam.h"

namespace quendel::agent {

namespace {

// A database name may hold a '/', which must not lead the set into another directory.
std::string SafeFileNamePart(std::string name) {
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return name;
}

}  // namespace

std::string UniqueRunTag() {
    return std::to_string(TickCount()) + "_" + std::to_string(::getpid());
}

std::string BlanksToUnderscores(std::string text) {
    for (char& c : text) {
        if (c == ' ') c = '_';
    }
    return text;
}

std::string SetNamePrefix(const std::string& database) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on "[" + text + "]_" here.
    std::string prefix = "[";
    prefix += SafeFileNamePart(database);
    prefix += "]_";
    return prefix;
}

std::string BackupSetPath(const std::string& destdir, const std::string& database, int level,
                          double runStart) {
    std::string dir = destdir;
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir + SetNamePrefix(database) +
           (level == kDifferentialBackup ? "[diff]"
            : level == kLogBackup        ? "[log]"
                                         : "[full]") +
           "_[" +
           FormatSetFileStamp(runStart) + "].bk";
}

}  // namespace quendel::agent
