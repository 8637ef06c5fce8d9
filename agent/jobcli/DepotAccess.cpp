#include "agent/jobcli/DepotAccess.h"

#include <algorithm>

namespace quendel::jobcli {

DepotAccess::~DepotAccess() {
    if (session_ != nullptr) {
        auto end = library_.Resolve<remote_end_session_fn>("remote_end_session");
        if (end) end(session_);
    }
}

std::string DepotAccess::LastError() {
    auto lastError = library_.Resolve<get_last_error_fn>("get_last_error");
    if (!lastError) return std::string();
    char buffer[1024];
    lastError(session_, buffer, sizeof buffer);
    return buffer;
}

Status DepotAccess::Connect(const std::string& host, int port, const std::string& user,
                            const std::string& password) {
    if (!library_.Load("libdepotlink.so")) {
        return Status::Error("cannot load the storage client: " + library_.Error());
    }
    auto begin = library_.Resolve<remote_begin_session_fn>("remote_begin_session");
    if (!begin) {
        return Status::Error("the storage client lacks remote_begin_session");
    }
    session_ = begin(host.c_str(), port, user.c_str(), password.c_str());
    if (session_ == nullptr) {
        const std::string reason = LastError();
        return Status::Error("storage server " + host + ":" + std::to_string(port) + " as " + user +
                             ": " + (reason.empty() ? std::string("log-in failed") : reason));
    }
    return Status::Ok();
}

Status DepotAccess::ListFiles(const std::string& directory, std::vector<agent::ListedFile>* files) {
    auto list = library_.Resolve<remote_list_files_fn>("remote_list_files");
    if (!list || !list(session_, directory.c_str(), &agent::AddListedFile, files)) {
        return Status::Error(list ? LastError() : "the storage client lacks remote_list_files");
    }
    return Status::Ok();
}

Status DepotAccess::DeleteFile(const std::string& path) {
    auto remove = library_.Resolve<remote_delete_file_fn>("remote_delete_file");
    if (!remove || !remove(session_, path.c_str())) {
        return Status::Error(remove ? LastError() : "the storage client lacks remote_delete_file");
    }
    return Status::Ok();
}

Status DepotAccess::HashFile(const std::string& path, HashFileAnswer* answer, bool* notKnown) {
    *notKnown = false;
    auto hash = library_.Resolve<remote_hash_file_fn>("remote_hash_file");
    if (!hash) {
        *notKnown = true;
        return Status::Error("the storage client lacks remote_hash_file");
    }
    char text[4096] = {};
    const int result = hash(session_, path.c_str(), text, sizeof text);
    if (result < 0) *notKnown = true;
    if (result <= 0) return Status::Error(LastError());
    if (!ParseHashAnswer(text, answer))
        return Status::Error(std::string("the storage server's answer cannot be read: ") + text);
    return Status::Ok();
}

Status DepotAccess::BeginDownload(const std::string& path) {
    auto download = library_.Resolve<download_file_fn>("download_file");
    if (!download || !download(session_, path.c_str())) return Status::Error(LastError());
    return Status::Ok();
}

int DepotAccess::NextPiece(std::vector<uint8_t>* piece) {
    auto next = library_.Resolve<get_download_data_fn>("get_download_data");
    const void* data = nullptr;
    int count = 0;
    if (!next || !next(session_, &data, &count)) return -1;
    if (count <= 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    piece->assign(bytes, bytes + count);
    return 1;
}

Status DepotAccess::ReadFile(const std::string& path, size_t headerBytes, std::string* head,
                             uint64_t* size) {
    auto download = library_.Resolve<download_file_fn>("download_file");
    auto next = library_.Resolve<get_download_data_fn>("get_download_data");
    if (!download || !next || !download(session_, path.c_str())) {
        return Status::Error(LastError());
    }
    head->clear();
    *size = 0;
    for (;;) {
        const void* data = nullptr;
        int count = 0;
        if (!next(session_, &data, &count)) {
            return Status::Error(LastError());
        }
        if (count <= 0) return Status::Ok();
        const size_t want = headerBytes > head->size() ? headerBytes - head->size() : 0;
        head->append(static_cast<const char*>(data), std::min(want, static_cast<size_t>(count)));
        *size += static_cast<uint64_t>(count);
    }
}

}  // namespace quendel::jobcli
