#include "agent/run/SetInventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"
#include "backupset/SetManifest.h"
#include "core/Io.h"
#include "core/System.h"
#include "jobstore/JobParam.h"

namespace quendel::agent {

namespace {

std::string LowerExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

bool ParseSetName(const std::string& name, std::string* database, int32_t* level,
                  std::string* stamp) {
    for (const char* kind : {"]_[full]_[", "]_[diff]_[", "]_[log]_["}) {
        const size_t at = name.rfind(kind);
        if (name.empty() || name[0] != '[' || at == std::string::npos) continue;
        const size_t stampStart = at + std::strlen(kind);
        const size_t stampEnd = name.find(']', stampStart);
        if (stampEnd == std::string::npos) return false;
        *database = name.substr(1, at - 1);
        *level = kind[3] == 'f' ? 0 : kind[3] == 'd' ? 1 : 2;
        *stamp = name.substr(stampStart, stampEnd - stampStart);
        return true;
    }
    return false;
}

bool ReadSetFile(SetFile* set) {
    const int fd = open(set->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set->problem = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    uint8_t header[setformat::kHeaderSize];
    size_t got = 0;
    ReadFull(fd, header, sizeof header, &got);  // a header cut short is described as such
    close(fd);
    return DescribeSetHeader(std::string(reinterpret_cast<const char*>(header), got), set);
}

bool DescribeSetHeader(const std::string& headerBytes, SetFile* set) {
    if (headerBytes.size() < setformat::kHeaderSize) {
        set->problem = "no set header (shorter than 2048 bytes)";
        return false;
    }
    const SetHeaderInfo info = ParseSetHeader(reinterpret_cast<const uint8_t*>(headerBytes.data()));
    if (!info.ChecksumMatches() || !info.KnownFormat()) {
        set->problem = "no valid set header";
        return false;
    }
    set->isSet = true;
    set->created = info.created;
    set->cipher = info.CipherText();
    set->compressed = info.Compressed();
    set->baseStamp = info.baseStamp;
    set->job = info.job;
    set->backup = info.backup;
    set->logicalNames = SplitLines(info.extra);
    // The header keeps the name the set was made with, also when the file was renamed.
    if (!ParseSetName(info.name, &set->database, &set->level, &set->stamp)) {
        ParseSetName(set->name, &set->database, &set->level, &set->stamp);
    }
    return true;
}

Status ScanSetDirectory(const std::string& dir, std::vector<SetFile>* sets) {
    std::string base = dir;
    if (!base.empty() && base.back() != '/') base += '/';
    DIR* d = opendir(base.c_str());
    if (d == nullptr) return Status::Error("cannot list " + base + ": " + std::strerror(errno));
    while (dirent* entry = readdir(d)) {
        SetFile set;
        set.name = entry->d_name;
        const std::string ext = LowerExtension(set.name);
        if (ext != ".bk" && ext != ".fs") continue;
        set.path = base + set.name;
        struct stat st;
        if (lstat(set.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        set.size = static_cast<uint64_t>(st.st_size);
        set.modified = FromTimeT(st.st_mtime);
        ReadSetFile(&set);
        sets->push_back(std::move(set));
    }
    closedir(d);
    std::sort(sets->begin(), sets->end(),
              [](const SetFile& a, const SetFile& b) { return a.name < b.name; });
    return Status::Ok();
}

Status ScanManifests(const std::string& dir, std::vector<std::string>* paths) {
    const std::string base = WithTrailingSlash(dir);
    DIR* d = opendir(base.c_str());
    if (d == nullptr) return Status::Error("cannot list " + base + ": " + std::strerror(errno));
    std::vector<std::string> found;
    while (dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (!IsManifestName(name)) continue;
        struct stat st;
        if (lstat((base + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back(base + name);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    paths->insert(paths->end(), found.begin(), found.end());
    return Status::Ok();
}

std::string FullSetName(const std::string& database, const std::string& stamp) {
    return "[" + database + "]_[full]_[" + stamp + "].bk";
}

int NeededFullSet(const std::vector<SetFile>& sets, size_t diffIndex) {
    const SetFile& diff = sets[diffIndex];
    if (!diff.isSet || diff.level != 1) return -1;
    int best = -1;
    for (size_t i = 0; i < sets.size(); ++i) {
        const SetFile& full = sets[i];
        if (!full.isSet || full.level != 0 || full.database != diff.database) continue;
        if (!diff.baseStamp.empty()) {
            if (full.stamp == diff.baseStamp) return static_cast<int>(i);
            continue;
        }
        if (full.stamp >= diff.stamp) continue;  // stamps sort as times
        if (best < 0 || full.stamp > sets[size_t(best)].stamp) best = static_cast<int>(i);
    }
    return best;
}

}  // namespace quendel::agent
