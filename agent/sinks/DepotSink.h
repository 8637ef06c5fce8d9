#pragma once
// A backup set on the storage server, behind the ByteSink contract. Depot writes the upload to
// a temporary file and puts it under its name only after the end signal of a complete upload;
// Finish sends that signal and fails unless Depot answers with its own; Abort ends the session
// without it, so Depot drops the upload and keeps an earlier file of that name. The set is
// created as a set ("createset"): the header the set writer completes at the end (RewriteHead)
// goes to Depot before the end signal, and Depot stores no set without it; a Depot older than
// this agent does not know the command, and the set fails at its creation. The session stays
// after the set until its manifest went up (or the sink goes).
#include <memory>
#include <string>
#include <vector>

#include "agent/sinks/SetSink.h"
#include "agent/sinks/StorageClient.h"

namespace quendel::agent {

class RunContext;

class DepotSink : public SetSink {
public:
    // Connects with the job's storage settings and creates the file; a failure carries "Failed to
    // create remote backup set!" or why the connection failed.
    static Status Open(RunContext& run, const std::string& path,
                       std::unique_ptr<DepotSink>* sink);
    ~DepotSink() override { Abort(); }

    Status Append(const uint8_t* data, size_t count) override;
    Status Finish() override;
    void Abort() override;
    Status RewriteHead(const uint8_t* data, size_t count) override;
    // Uploads "<set>.sha256" as a file, in the set's session, which it then ends.
    Status StoreManifest(SetManifest manifest) override;
    std::string ManifestPlace() const override { return ManifestNameFor(path_); }

private:
    DepotSink(RunContext& run, std::string path) : storage_(run), path_(std::move(path)) {}

    StorageClient storage_;
    bool failed_ = false;
    bool open_ = false;
    std::string path_;
    std::vector<uint8_t> head_;  // the completed header, sent before the end signal
};

}  // namespace quendel::agent
