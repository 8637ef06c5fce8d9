#include "jobstore/JobParam.h"

#include "core/Crc32.h"

namespace quendel {
namespace {

// The fields both kinds of new job share.
void InitCommon(SQLJOB_PARAM& job) {
    job = SQLJOB_PARAM();
    job.localmachine = true;
    job.remotehost = "127.0.0.1";
    job.port = 8054;
    job.username = "Admin";
    job.password = "604604";
    job.status = kStatusNewJob;
    job.mailport = 25;
    job.mailsubject = "<default>";
}

}  // namespace

void InitBackupJob(SQLJOB_PARAM& job) {
    InitCommon(job);
    job.jobtype = kBackupJob;
    job.jobname = "New Backup";
    job.backuplevel = kFullBackup;
    job.autodelete = true;
    job.keepdays = 60;
    job.compress = false;
    job.compresslevel = 6;
    job.encrypt = false;
    job.encrypttype = 1;
    job.encryptbits = 0;
}

void InitRestoreJob(SQLJOB_PARAM& job) {
    InitCommon(job);
    job.jobtype = kRestoreJob;
    job.jobname = "New Restore";
    job.backuplevel = kFullBackup;
}

void InitDrillJob(SQLJOB_PARAM& job) {
    InitCommon(job);
    job.jobtype = kDrillJob;
    job.jobname = "New Drill";
    job.drillpoint = "latest";
}

const char* JobTypeWord(int32_t jobtype) {
    return jobtype == kBackupJob ? "backup" : jobtype == kDrillJob ? "drill" : "restore";
}

int32_t StoredCompressLevel(const SQLJOB_PARAM& job) {
    return job.codec == kCodecZstd ? kZstdStoredLevelBase + job.compresslevel : job.compresslevel;
}

void LoadCompressLevel(int32_t stored, SQLJOB_PARAM& job) {
    if (stored >= kZstdStoredLevelBase + MinCompressLevel(kCodecZstd) &&
        stored <= kZstdStoredLevelBase + MaxCompressLevel(kCodecZstd)) {
        job.codec = kCodecZstd;
        job.compresslevel = stored - kZstdStoredLevelBase;
    } else {
        job.codec = kCodecZlib;
        job.compresslevel = stored;
    }
}

std::string CodecWord(int32_t codec) { return codec == kCodecZstd ? "zstd" : "zlib"; }

bool CodecOfWord(const std::string& word, int32_t* codec) {
    if (word == "zlib") *codec = kCodecZlib;
    else if (word == "zstd") *codec = kCodecZstd;
    else return false;
    return true;
}

int32_t MinCompressLevel(int32_t codec) { return codec == kCodecZstd ? 1 : 0; }
int32_t MaxCompressLevel(int32_t codec) { return codec == kCodecZstd ? 19 : 9; }
int32_t DefaultCompressLevel(int32_t codec) { return codec == kCodecZstd ? 3 : 6; }

void SetJobCodec(SQLJOB_PARAM& job, int32_t codec) {
    job.codec = codec;
    job.compresslevel = DefaultCompressLevel(codec);
}

std::string LevelText(int32_t level) {
    switch (level) {
        case kFullBackup:
            return "Full Backup";
        case kDifferentialBackup:
            return "Differential Backup";
        case kLogBackup:
            return "Log Backup";
        default:
            return std::string();
    }
}

const char* LevelWord(int32_t level) {
    switch (level) {
        case kFullBackup: return "full";
        case kDifferentialBackup: return "diff";
        case kLogBackup: return "log";
        default: return "unknown";
    }
}

std::string StatusText(int32_t status) {
    switch (status) {
        case kStatusFailed:
            return "Failed";
        case kStatusSucceeded:
            return "Succeeded";
        case kStatusNewJob:
            return "New Job";
        case kStatusRunning:
            return "Running...";
        case kStatusCanceled:
            return "Canceled by User";
        case kStatusSkipped:
            return "Skipped";
        default:
            return std::string();
    }
}

int32_t JobIdOfName(const std::string& jobname) {
    return static_cast<int32_t>(Crc32(jobname));
}

std::string ListText(const TextList& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

TextList SplitLines(const std::string& text) {
    TextList lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
    return lines;
}

}  // namespace quendel
