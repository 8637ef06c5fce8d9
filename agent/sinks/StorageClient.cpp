#include "agent/sinks/StorageClient.h"

#include "agent/run/RunContext.h"
#include "jobstore/JobParam.h"
#include "depot/client/DepotLink.h"

namespace quendel::agent {

// The entry points of libdepotlink.so, resolved in the designed order.
struct StorageClient::Api {
    remote_begin_session_fn beginSession = nullptr;
    remote_end_session_fn endSession = nullptr;
    upload_fileex_fn uploadFileEx = nullptr;
    file_checkex_fn fileCheckEx = nullptr;
    get_last_error_fn getLastError = nullptr;
    remote_create_file_fn createFile = nullptr;
    remote_write_file_fn writeFile = nullptr;
    remote_close_file_fn closeFile = nullptr;
    remote_create_set_fn createSet = nullptr;
    remote_close_set_fn closeSet = nullptr;
    remote_sync_sqlserver_fn syncSqlServer = nullptr;
    download_file_fn downloadFile = nullptr;
    get_download_data_fn getDownloadData = nullptr;
    remote_delete_expired_files_fn deleteExpired = nullptr;
    remote_list_files_fn listFiles = nullptr;
    remote_delete_file_fn deleteFile = nullptr;
    remote_interrupt_session_fn interrupt = nullptr;  // optional
    remote_hash_file_fn hashFile = nullptr;           // optional
};

StorageClient::StorageClient(RunContext& thread) : thread_(thread) {}

StorageClient::~StorageClient() {
    DisconnectStorage();
}

bool StorageClient::ConnectStorage(const std::string& host, const std::string& user,
                                   const std::string& password, int port) {
    Status connected = Connect(host, user, password, port);
    thread_.LogFailure(connected);
    return connected.ok();
}

Status StorageClient::Connect(const std::string& host, const std::string& user,
                              const std::string& password, int port) {
    DisconnectStorage();
    libraryMissing_ = !library_.Load("libdepotlink.so");
    if (libraryMissing_) {
        thread_.Job().message = "File \"depotlink.dll\" is missing , job abort.!";
        return Status::Error(thread_.Job().message);
    }
    auto api = std::make_unique<Api>();
    api->beginSession = library_.Resolve<remote_begin_session_fn>("remote_begin_session");
    api->endSession = library_.Resolve<remote_end_session_fn>("remote_end_session");
    api->uploadFileEx = library_.Resolve<upload_fileex_fn>("upload_fileex");
    api->fileCheckEx = library_.Resolve<file_checkex_fn>("file_checkex");
    api->getLastError = library_.Resolve<get_last_error_fn>("get_last_error");
    api->createFile = library_.Resolve<remote_create_file_fn>("remote_create_file");
    api->writeFile = library_.Resolve<remote_write_file_fn>("remote_write_file");
    api->closeFile = library_.Resolve<remote_close_file_fn>("remote_close_file");
    api->createSet = library_.Resolve<remote_create_set_fn>("remote_create_set");
    api->closeSet = library_.Resolve<remote_close_set_fn>("remote_close_set");
    api->syncSqlServer = library_.Resolve<remote_sync_sqlserver_fn>("remote_sync_sqlserver");
    api->downloadFile = library_.Resolve<download_file_fn>("download_file");
    api->getDownloadData = library_.Resolve<get_download_data_fn>("get_download_data");
    // Resolved and never called: the server's purge deletes by age alone, whoever made a file
    // and whether it is the last good one; the retention sweep lists and deletes set by set.
    api->deleteExpired =
        library_.Resolve<remote_delete_expired_files_fn>("remote_delete_expired_files");
    api->listFiles = library_.Resolve<remote_list_files_fn>("remote_list_files");
    api->deleteFile = library_.Resolve<remote_delete_file_fn>("remote_delete_file");
    api->interrupt = library_.Resolve<remote_interrupt_session_fn>("remote_interrupt_session");
    api->hashFile = library_.Resolve<remote_hash_file_fn>("remote_hash_file");
    api_ = std::move(api);
    session_ = api_->beginSession
                   ? api_->beginSession(host.c_str(), port, user.c_str(), password.c_str())
                   : nullptr;
    if (session_ == nullptr) {
        std::string why = LastError();
        library_.Unload();
        api_.reset();
        return thread_.StepFailed("Failed to connect remote data sync server!", why);
    }
    if (api_->interrupt) {
        watch_ = std::make_unique<CancelWatch>(thread_, [this] { api_->interrupt(session_); });
    }
    return Status::Ok();
}

void StorageClient::DisconnectStorage() {
    watch_.reset();
    if (!library_.Loaded()) return;
    if (session_ != nullptr && api_ && api_->endSession) api_->endSession(session_);
    library_.Unload();
    api_.reset();
    session_ = nullptr;
}

bool StorageClient::CreateFile(const std::string& path) {
    return api_ && api_->createFile && api_->createFile(session_, path.c_str()) != 0;
}

int StorageClient::WriteFile(const void* data, size_t count) {
    if (!api_ || !api_->writeFile) return -2;
    return api_->writeFile(session_, data, static_cast<int>(count));
}

bool StorageClient::CloseFile() {
    return api_ && api_->closeFile && api_->closeFile(session_) != 0;
}

bool StorageClient::CreateSet(const std::string& path) {
    return api_ && api_->createSet && api_->createSet(session_, path.c_str()) != 0;
}

bool StorageClient::CloseSet(const std::vector<uint8_t>& head) {
    return api_ && api_->closeSet &&
           api_->closeSet(session_, head.data(), static_cast<int>(head.size())) != 0;
}

bool StorageClient::DownloadFile(const std::string& path) {
    return api_ && api_->downloadFile && api_->downloadFile(session_, path.c_str()) != 0;
}

int StorageClient::GetDownloadData(const uint8_t** data, size_t* count) {
    *count = 0;
    if (!api_ || !api_->getDownloadData) return 0;
    const void* chunk = nullptr;
    int n = 0;
    int result = api_->getDownloadData(session_, &chunk, &n);
    if (result != 0 && n > 0) {
        *data = static_cast<const uint8_t*>(chunk);
        *count = static_cast<size_t>(n);
    }
    return result;
}

bool StorageClient::ListFiles(const std::string& directory, std::vector<ListedFile>* files) {
    if (!api_ || !api_->listFiles) return false;
    return api_->listFiles(session_, directory.c_str(), &AddListedFile, files) != 0;
}

bool StorageClient::DeleteFile(const std::string& path) {
    return api_ && api_->deleteFile && api_->deleteFile(session_, path.c_str()) != 0;
}

StorageClient::HashResult StorageClient::HashFile(const std::string& path,
                                                  HashFileAnswer* answer) {
    if (!api_ || !api_->hashFile) return HashResult::kNotKnown;
    char text[4096] = {};
    const int result = api_->hashFile(session_, path.c_str(), text, sizeof text);
    if (result < 0) return HashResult::kNotKnown;
    if (result == 0) return HashResult::kFailed;
    return ParseHashAnswer(text, answer) ? HashResult::kAnswered : HashResult::kFailed;
}

std::string StorageClient::LastError() const {
    if (!api_ || !api_->getLastError) return std::string();
    char buffer[1024] = {};
    api_->getLastError(session_, buffer, sizeof buffer);
    return buffer;
}

}  // namespace quendel::agent
