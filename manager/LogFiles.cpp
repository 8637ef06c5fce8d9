#include "manager/LogFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/FileUtil.h"
#include "core/System.h"

namespace quendel::manager {

std::string LogDirectory() { return DataDir() + "Log/"; }
std::string JobDirectory() { return DataDir() + "Job/"; }

bool MakeDataDirectories() {
    bool log = MakeDirectories(LogDirectory());
    bool job = MakeDirectories(JobDirectory());
    return log && job;
}

bool DeleteRunLogFiles(const std::string& directory, int* deleted) {
    if (deleted) *deleted = 0;
    DIR* dir = opendir(directory.c_str());
    if (!dir) return false;
    std::string base = WithTrailingSlash(directory);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name.size() < 4) continue;
        if (name.compare(name.size() - 4, 4, ".log") != 0) continue;
        std::string path = base + name;
        struct stat st {};
        // A symbolic link is removed as the entry it is, never followed.
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (unlink(path.c_str()) == 0 && deleted) ++*deleted;
    }
    closedir(dir);
    return true;
}

}  // namespace quendel::manager
