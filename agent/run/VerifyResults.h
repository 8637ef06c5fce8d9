#pragma once
// What the last checks of the stored sets found ("agentjob verify"), kept for monitoring in
// runstate/verify.ini of the data directory: one section per job (its id), with the job's name,
// when it was checked, how, and how many sets were checked, sound, failed and could not be
// checked; and the share of a rotating check (--subset next/M) to run next.
#include <cstdint>
#include <string>

#include "core/Status.h"

namespace quendel::agent {

struct VerifyFacts {
    std::string job;
    int64_t lastVerify = 0;  // Unix seconds; 0: never checked
    std::string mode;        // "remote" or "read-data"
    uint64_t checked = 0;    // sets looked at
    uint64_t ok = 0;
    uint64_t failed = 0;     // damaged, truncated or missing
    uint64_t unchecked = 0;  // no record to compare with, or the storage cannot check
};

std::string VerifyResultsPath();

// The job's last results; false when it was never checked (or the file cannot be read).
bool ReadVerifyFacts(int32_t jobId, VerifyFacts* facts);
// Records a check of the job (the share of a rotating check is kept).
Status WriteVerifyFacts(int32_t jobId, const VerifyFacts& facts);

// The share (1..shares) a rotating check of the job in shares parts runs next: the one after the
// share run last, the first when none was or the number of shares changed.
int NextVerifyShare(int32_t jobId, int shares);
// Records that share (1..shares) was run.
Status KeepVerifyShare(int32_t jobId, int shares, int share);

}  // namespace quendel::agent
