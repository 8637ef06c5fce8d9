#pragma once
// The manifest stored beside every set the agent stores: "<set file name>.sha256" in the same
// place (a folder, the storage server, the same S3 bucket and prefix), written after the set is
// durable under its final name. It records what was stored, so the set can be checked where it
// lies without reading it back. Text, one "key value" per line, in this order:
//
//   quendel-set-manifest 1
//   set <file name of the set>
//   size <bytes>
//   head <hex>
//   body <hex>
//   sha256 <set digest hex>             (see SetDigest.h)
//   etag <ETag as S3 answered it, with its quotes>     (S3 only)
//   parts <number of parts>                            (S3 only; 0 for a single PUT)
//
// Readers ignore keys they do not know.
#include <string>

#include "backupset/SetDigest.h"
#include "core/Status.h"

namespace quendel {

struct SetManifest {
    std::string set;     // the set's file name, without a directory
    SetDigest digest;
    std::string etag;    // S3 only: the ETag as the server answered it (quotes kept); else empty
    int parts = 0;       // S3 only: parts of the multipart upload, 0 for a single PUT
    bool operator==(const SetManifest&) const = default;
};

// The manifest's file (or object) name suffix, and the name for a set's file name or key.
inline constexpr char kManifestSuffix[] = ".sha256";
std::string ManifestNameFor(const std::string& setName);
// True for a manifest of a set: the name ends in ".bk.sha256".
bool IsManifestName(const std::string& fileName);
// The set a manifest name belongs to ("a.bk.sha256" -> "a.bk"); empty when it is none.
std::string SetNameOfManifest(const std::string& manifestName);

std::string FormatManifest(const SetManifest& manifest);
// Fails with what is wrong: no first line "quendel-set-manifest 1", a missing or malformed set,
// size, head, body or sha256 line, a malformed parts line.
Status ParseManifest(const std::string& text, SetManifest* out);

}  // namespace quendel
