/*
 * Wraps a shared library that talks to a remote storage server. ConnectStorage loads the library,
 * resolves its entry points by name into an Api table and opens a session whose handle, session_,
 * every later call passes back. Each wrapper checks the table and its own pointer before calling,
 * so a call made before a successful connect, or after a disconnect, fails instead of crashing.
 * DisconnectStorage ends the session, unloads the library and clears the state; the destructor
 * calls it, so a client is always left unconnected when destroyed.
 */
#include "agent/StorageClient.h"

#include "agent/JobThread.h"
#include "jobstore/JobParam.h"

namespace quendel::agent {

// The entry points of libdepotlink.so.
struct StorageClient::Api {
    using BeginSession = intptr_t (*)(const char* host, int port, const char* user,
                                      const char* password);
    using EndSession = void (*)(intptr_t session);
    using UploadFileEx = int (*)();
    using FileCheckEx = int (*)();
    using GetLastError = const char* (*)(intptr_t session);
    using CreateFile = int (*)(intptr_t session, const char* path);
    using WriteFile = int (*)(intptr_t session, const void* data, int count);
    using CloseFile = int (*)(intptr_t session);
    using SyncSqlServer = int (*)();
    using DownloadFile = int (*)(intptr_t session, const char* path);
    using GetDownloadData = int (*)(intptr_t session, const uint8_t** data, int* count);
    using DeleteExpired = int (*)(intptr_t session, const char* dir, const char* pattern,
                                  int days);

    // Filled by ConnectStorage; a pointer left null makes its wrapper report failure rather than
    // call.
    BeginSession beginSession = nullptr;
    EndSession endSession = nullptr;
    UploadFileEx uploadFileEx = nullptr;
    FileCheckEx fileCheckEx = nullptr;
    GetLastError getLastError = nullptr;
    CreateFile createFile = nullptr;
    WriteFile writeFile = nullptr;
    CloseFile closeFile = nullptr;
    SyncSqlServer syncSqlServer = nullptr;
    DownloadFile downloadFile = nullptr;
    GetDownloadData getDownloadData = nullptr;
    DeleteExpired deleteExpired = nullptr;
};

StorageClient::StorageClient(TJobThread& thread) : thread_(thread) {}

StorageClient::~StorageClient() { DisconnectStorage(); }

bool StorageClient::ConnectStorage(const std::string& host, const std::string& user,
                                   const std::string& password, int port) {
    // Ends any earlier session and unloads first, so a second connect never leaves two sessions
    // open.
    DisconnectStorage();
    if (!library_.Load("libdepotlink.so")) {
        thread_.Job().message = "File \"depotlink.dll\" is missing , job abort.!";
        thread_.WriteLog("%s", thread_.Job().message.c_str());
        return false;
    }
    // Built in a local holder and moved into api_ only once every symbol has been looked up.
    auto apiHolder = std::make_unique<Api>();
    Api& api = *apiHolder;
    api.beginSession = library_.Resolve<Api::BeginSession>("remote_begin_session");
    api.endSession = library_.Resolve<Api::EndSession>("remote_end_session");
    api.uploadFileEx = library_.Resolve<Api::UploadFileEx>("upload_fileex");
    api.fileCheckEx = library_.Resolve<Api::FileCheckEx>("file_checkex");
    api.getLastError = library_.Resolve<Api::GetLastError>("get_last_error");
    api.createFile = library_.Resolve<Api::CreateFile>("remote_create_file");
    api.writeFile = library_.Resolve<Api::WriteFile>("remote_write_file");
    api.closeFile = library_.Resolve<Api::CloseFile>("remote_close_file");
    api.syncSqlServer = library_.Resolve<Api::SyncSqlServer>("remote_sync_sqlserver");
    api.downloadFile = library_.Resolve<Api::DownloadFile>("download_file");
    api.getDownloadData = library_.Resolve<Api::GetDownloadData>("get_download_data");
    api.deleteExpired = library_.Resolve<Api::DeleteExpired>("remote_delete_expired_files");
    api_ = std::move(apiHolder);
    // A library without a begin-session entry counts like a refused connect: session_ stays 0.
    session_ = api.beginSession
                   ? api.beginSession(host.c_str(), port, user.c_str(), password.c_str())
                   : 0;
    // 0 is the "no session" value; on failure the library and table are dropped so the object is
    // back in its unconnected state.
    if (session_ == 0) {
        library_.Unload();
        api_.reset();
        thread_.WriteLog("Failed to connect remote data sync server!");
        return false;
    }
    return true;
}

void StorageClient::DisconnectStorage() {
    // Nothing to undo without a loaded library, which also makes a second call, or the destructor
    // after a failed connect, a no-op.
    if (!library_.Loaded()) return;
    // The session is ended before the unload because endSession lives in the library being
    // unloaded.
    if (session_ != 0 && api_ && api_->endSession) api_->endSession(session_);
    library_.Unload();
    api_.reset();
    session_ = 0;
}

bool StorageClient::CreateFile(const std::string& path) {
    // True only when the library returns nonzero; false also when unconnected.
    return api_ && api_->createFile && api_->createFile(session_, path.c_str()) != 0;
}

// -2 marks "unconnected or no entry point"; any other value is the library's own answer.
int StorageClient::WriteFile(const void* data, size_t count) {
    if (!api_ || !api_->writeFile) return -2;
    return api_->writeFile(session_, data, static_cast<int>(count));
}

bool StorageClient::CloseFile() {
    return api_ && api_->closeFile && api_->closeFile(session_) != 0;
}

bool StorageClient::DownloadFile(const std::string& path) {
    return api_ && api_->downloadFile && api_->downloadFile(session_, path.c_str()) != 0;
}

bool StorageClient::GetDownloadData(const uint8_t** data, size_t* count) {
    if (!api_ || !api_->getDownloadData) return false;
    int n = 0;
    // On the early return above *count is left as it was; here it is set to 0 whenever the library
    // fails or reports no bytes.
    if (api_->getDownloadData(session_, data, &n) == 0 || n <= 0) {
        *count = 0;
        return false;
    }
    *count = static_cast<size_t>(n);
    return true;
}

bool StorageClient::DeleteExpiredFiles(const std::string& directory, const std::string& pattern,
                                       int days) {
    return api_ && api_->deleteExpired &&
           api_->deleteExpired(session_, directory.c_str(), pattern.c_str(), days) != 0;
}

std::string StorageClient::LastError() const {
    const char* text = api_ && api_->getLastError ? api_->getLastError(session_) : nullptr;
    // An empty string stands for "no error text" and for "unconnected".
    return text ? text : "";
}

}  // namespace quendel::agent
