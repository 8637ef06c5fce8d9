#pragma once
// The master key of each sealed backup job, kept between runs, so that only a job's first
// format-2 backup (and the first after its password or key derivation changed) pays the slow
// derivation; every set still gets keys of its own from the master and a set salt
// (backupset/SetKey.h).
//
// One file per job in KeyCache/ of the data directory (directory 0700, files 0600, written to a
// temporary file that is renamed over the old one). A file holds the master sealed with
// AES-256-GCM under a key drawn from the key that protects the stored key text ([security]
// keytextkey), the job name bound to it; inside the seal, beside the master, its salt and
// parameters and a SHA-256 digest of the job's stored key text. An entry is used only when it
// opens and names the same key text and parameters; anything else (damaged, truncated, another
// job's, sealed under another keytextkey, a changed password or cost) is ignored and replaced.
// The password itself is never stored or digested here.
//
//   offset  size  field
//        0     4  magic       "QJK1"
//        4    12  nonce       random, new for every write
//       16   112  sealed      key text digest (32), kdf, cost, r, p (4 each, little-endian),
//                             salt (32), master (32)
//      128    16  tag         GCM tag; the magic and the job name are the associated data
#include <string>

#include "backupset/SetKey.h"
#include "jobstore/KeyText.h"

namespace quendel::agent {

struct JobKeyRequest {
    std::string jobName;
    std::string keyText;   // the job's stored key text
    std::string password;  // the password it holds
    KdfParams params;      // the derivation a new master gets
};

// What JobMasterKey did, for tests and the run log (never the key).
struct JobKeyOutcome {
    bool derived = false;  // false: the master came from the cache
    std::string storeError;  // non-empty when a new master could not be kept (the run goes on)
};

// The cache directory in the data directory: DataDir() + "KeyCache/".
std::string JobKeyCacheDir();
// The file of a job's entry in cacheDir.
std::string JobKeyCachePath(const std::string& cacheDir, const std::string& jobName);

// Fills *master from the job's entry when it is sound and matches the request; otherwise derives
// a new master (new salt, slow on purpose) and stores it. Fails (with the reason) only when no
// master could be had at all.
Status JobMasterKey(const std::string& cacheDir, const KeyTextKey& cacheKey,
                    const JobKeyRequest& request, MasterKey* master, JobKeyOutcome* outcome);

}  // namespace quendel::agent
