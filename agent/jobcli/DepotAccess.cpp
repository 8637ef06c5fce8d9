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

bool DepotAccess::Connect(const std::string& host, int port, const std::string& user,
                          const std::string& password, std::string* error) {
    if (!library_.Load("libdepotlink.so")) {
        *error = "cannot load the storage client: " + library_.Error();
        return false;
    }
    auto begin = library_.Resolve<remote_begin_session_fn>("remote_begin_session");
    if (!begin) {
        *error = "the storage client lacks remote_begin_session";
        return false;
    }
    session_ = begin(host.c_str(), port, user.c_str(), password.c_str());
    if (session_ == nullptr) {
        const std::string reason = LastError();
        *error = "storage server " + host + ":" + std::to_string(port) + " as " + user + ": " +
                 (reason.empty() ? std::string("log-in failed") : reason);
        return false;
    }
    return true;
}

bool DepotAccess::ListFiles(const std::string& directory, std::vector<agent::ListedFile>* files,
                            std::string* error) {
    auto list = library_.Resolve<remote_list_files_fn>("remote_list_files");
    if (!list || !list(session_, directory.c_str(), &agent::AddListedFile, files)) {
        *error = list ? LastError() : "the storage client lacks remote_list_files";
        return false;
    }
    return true;
}

bool DepotAccess::DeleteFile(const std::string& path, std::string* error) {
    auto remove = library_.Resolve<remote_delete_file_fn>("remote_delete_file");
    if (!remove || !remove(session_, path.c_str())) {
        *error = remove ? LastError() : "the storage client lacks remote_delete_file";
        return false;
    }
    return true;
}

bool DepotAccess::ReadFile(const std::string& path, size_t headerBytes, std::string* head,
                           uint64_t* size, std::string* error) {
    auto download = library_.Resolve<download_file_fn>("download_file");
    auto next = library_.Resolve<get_download_data_fn>("get_download_data");
    if (!download || !next || !download(session_, path.c_str())) {
        *error = LastError();
        return false;
    }
    head->clear();
    *size = 0;
    for (;;) {
        const void* data = nullptr;
        int count = 0;
        if (!next(session_, &data, &count)) {
            *error = LastError();
            return false;
        }
        if (count <= 0) return true;
        const size_t want = headerBytes > head->size() ? headerBytes - head->size() : 0;
        head->append(static_cast<const char*>(data), std::min(want, static_cast<size_t>(count)));
        *size += static_cast<uint64_t>(count);
    }
}

}  // namespace quendel::jobcli
