#pragma once
// A backup set in a local (or mounted network) directory, behind the ByteSink contract: the
// bytes go to a temporary file beside the set, Finish fsyncs it and renames it to the set's name
// (refusing to replace an existing file, so two runs never share one set), Abort removes it.
// The set writer's completed header is written over the start of the temporary file. The
// manifest follows the set the same way.
#include <memory>
#include <string>

#include "agent/sinks/SetSink.h"
#include "core/DurableFile.h"

namespace quendel::agent {

class FileSink : public SetSink {
public:
    // Creates the temporary file of the set at path; a failure says which file and why.
    static Status Open(const std::string& path, std::unique_ptr<FileSink>* sink);
    ~FileSink() override { Abort(); }

    Status Append(const uint8_t* data, size_t count) override;
    Status Finish() override;
    void Abort() override;
    // Writes the head over the start of the temporary file, before it gets the set's name.
    Status RewriteHead(const uint8_t* data, size_t count) override;
    // "<set>.sha256" beside the set: temporary name, fsync, rename (over a stale manifest of
    // the name), fsync of the directory.
    Status StoreManifest(SetManifest manifest) override;
    std::string ManifestPlace() const override { return ManifestNameFor(path_); }

private:
    explicit FileSink(std::string path) : path_(std::move(path)) {}

    std::string path_;
    DurableFile file_;
    bool failed_ = false;
    bool done_ = false;
};

}  // namespace quendel::agent
