#include "agent/sinks/DepotSink.h"

#include "agent/run/RunContext.h"
#include "jobstore/JobParam.h"

namespace quendel::agent {

Status DepotSink::Open(RunContext& thread, const std::string& path,
                       std::unique_ptr<DepotSink>* sink) {
    SQLJOB_PARAM& job = thread.Job();
    std::unique_ptr<DepotSink> made(new DepotSink(thread, path));
    Status connected =
        made->storage_.Connect(job.remotehost, job.username, job.password, job.port);
    if (!connected.ok()) return connected;
    if (!made->storage_.CreateSet(path)) {
        std::string why = made->storage_.LastError();
        made->storage_.DisconnectStorage();
        return Status::Error(why.empty() ? "Failed to create remote backup set!"
                                         : "Failed to create remote backup set! (" + why + ")");
    }
    made->open_ = true;
    *sink = std::move(made);
    return Status::Ok();
}

Status DepotSink::Append(const uint8_t* data, size_t count) {
    if (failed_ || !open_) return Status::Error("the remote backup set is no longer open");
    if (storage_.WriteFile(data, count) < 0) {
        failed_ = true;
        std::string why = storage_.LastError();
        return Status::Error("Network error  , failed to send data!" +
                             (why.empty() ? std::string() : " (" + why + ")"));
    }
    appended_ += count;
    return Status::Ok();
}

Status DepotSink::Finish() {
    if (failed_ || !open_) return Status::Error("the remote backup set is no longer open");
    open_ = false;
    if (head_.empty()) {
        storage_.DisconnectStorage();
        return Status::Error("The backup set's header was not completed; the storage server "
                             "drops the set.");
    }
    bool closed = storage_.CloseSet(head_);
    std::string why = closed ? std::string() : storage_.LastError();
    if (!closed) {
        storage_.DisconnectStorage();
        return Status::Error("The storage server did not confirm the backup set" +
                             (why.empty() ? std::string("!") : ": " + why));
    }
    return Status::Ok();
}

Status DepotSink::RewriteHead(const uint8_t* data, size_t count) {
    if (failed_ || !open_) return Status::Error("the remote backup set is no longer open");
    if (count > appended_) {
        failed_ = true;
        return Status::Error("the set header is longer than what was sent of the set");
    }
    head_.assign(data, data + count);
    return Status::Ok();
}

Status DepotSink::StoreManifest(SetManifest manifest) {
    const std::string text = FormatManifest(manifest);
    const std::string path = ManifestPlace();
    // The server stores the file under its name only after the end signal of a whole upload.
    bool stored = storage_.Connected() && storage_.CreateFile(path) &&
                  storage_.WriteFile(text.data(), text.size()) >= 0 && storage_.CloseFile();
    std::string why = stored ? std::string() : storage_.LastError();
    storage_.DisconnectStorage();
    if (!stored)
        return Status::Error("the storage server did not store " + path +
                             (why.empty() ? std::string() : " (" + why + ")"));
    return Status::Ok();
}

void DepotSink::Abort() {
    // Ending the session with the file still open drops the upload on the server.
    open_ = false;
    storage_.DisconnectStorage();
}

}  // namespace quendel::agent
