#pragma once
// A backup set's destination as the backup engine uses it: a ByteSink (core/ByteSink.h) that,
// once the set is durable under its final name, also stores the set's manifest beside it
// ("<set>.sha256", backupset/SetManifest.h): in a folder written to a temporary name, fsynced
// and renamed; on the storage server uploaded as a file after the set; in S3 put as an object
// after the set's upload completed, with the ETag S3 answered for the set.
#include "backupset/SetManifest.h"
#include "core/ByteSink.h"

namespace quendel::agent {

class SetSink : public ByteSink {
public:
    // After Finish answered ok, once. manifest names the set and its digest; the sink adds what
    // only it knows (S3's ETag and parts). Fails with why; the set stays as it is.
    virtual Status StoreManifest(SetManifest manifest) = 0;
    // Where the manifest goes (path or URL), for the run log.
    virtual std::string ManifestPlace() const = 0;
};

}  // namespace quendel::agent
