#include "agent/sinks/FileSink.h"

#include <sys/stat.h>

namespace quendel::agent {

Status FileSink::Open(const std::string& path, std::unique_ptr<FileSink>* sink) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // Set names carry the run's start to the second: a second run of the same database in
        // that second must not touch the first one's set.
        return Status::Error("A backup set of that name already exists: " + path +
                             " (another run of this database started in the same second)");
    }
    std::unique_ptr<FileSink> made(new FileSink(path));
    // A set is written once and read rarely: around the page cache where the disk allows it.
    made->file_.SetUnbuffered(true);
    if (!made->file_.Create(path)) return Status::Error(made->file_.Error());
    *sink = std::move(made);
    return Status::Ok();
}

Status FileSink::Append(const uint8_t* data, size_t count) {
    if (failed_ || done_) return Status::Error("the backup set " + path_ + " is no longer open");
    if (!file_.Write(data, count)) {
        failed_ = true;
        return Status::Error("Failed to write the backup set: " + file_.Error());
    }
    appended_ += count;
    return Status::Ok();
}

Status FileSink::RewriteHead(const uint8_t* data, size_t count) {
    if (failed_ || done_) return Status::Error("the backup set " + path_ + " is no longer open");
    if (count > appended_) {
        failed_ = true;
        return Status::Error("the set header is longer than what was written of " + path_);
    }
    if (!file_.WriteAt(0, data, count)) {
        failed_ = true;
        return Status::Error("Failed to complete the set header: " + file_.Error());
    }
    return Status::Ok();
}

Status FileSink::Finish() {
    if (failed_ || done_) return Status::Error("the backup set " + path_ + " is no longer open");
    done_ = true;
    if (!file_.Commit(false)) {
        file_.Abort();
        return Status::Error("Failed to complete the backup set: " + file_.Error());
    }
    return Status::Ok();
}

Status FileSink::StoreManifest(SetManifest manifest) {
    const std::string text = FormatManifest(manifest);
    DurableFile file;
    const std::string path = ManifestPlace();
    if (!file.Create(path) || !file.Write(text.data(), text.size()) || !file.Commit(true)) {
        std::string why = file.Error();
        file.Abort();
        return Status::Error(why);
    }
    return Status::Ok();
}

void FileSink::Abort() {
    file_.Abort();
    done_ = true;
}

}  // namespace quendel::agent
