#pragma once
// The storage client binding: libdepotlink.so, loaded for each storage session, speaks the
// storage protocol with Depot. One object is one session; a cancel of the job cuts it.
#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "core/Status.h"
#include "agent/run/CancelWatch.h"
#include "agent/channels/DynamicLibrary.h"
#include "agent/run/Retention.h"
#include "depot/wire/HashAnswer.h"

namespace quendel::agent {

class RunContext;

class StorageClient {
public:
    explicit StorageClient(RunContext& run);
    ~StorageClient();

    // Loads the library, resolves its entry points and begins a session. A failure says why (and
    // sets the job's message text when the library is missing).
    Status Connect(const std::string& host, const std::string& user, const std::string& password,
                   int port);
    // The same, with the failure written to the run log.
    bool ConnectStorage(const std::string& host, const std::string& user,
                        const std::string& password, int port);
    void DisconnectStorage();
    bool Connected() const { return session_ != nullptr; }
    // Whether the last ConnectStorage failed because the library could not be loaded.
    bool LibraryMissing() const { return libraryMissing_; }

    bool CreateFile(const std::string& path);
    // The library's result: below -1 is a network error.
    int WriteFile(const void* data, size_t count);
    bool CloseFile();
    // A backup set: created like a file, written with WriteFile, closed with its head (the first
    // bytes again, complete), without which the server does not store it.
    bool CreateSet(const std::string& path);
    bool CloseSet(const std::vector<uint8_t>& head);
    bool DownloadFile(const std::string& path);
    // The next chunk of a started download: non-zero with *count > 0 for a chunk (valid until
    // the next call), non-zero with *count 0 at the end, 0 on failure.
    int GetDownloadData(const uint8_t** data, size_t* count);
    // The regular files of a directory on the server, each with its first bytes.
    bool ListFiles(const std::string& directory, std::vector<ListedFile>* files);
    // Deletes one stored file.
    bool DeleteFile(const std::string& path);
    // What became of a request to hash a stored file on the server.
    enum class HashResult { kAnswered, kFailed, kNotKnown };
    // Has the server read the stored file at path where it lies (size, set digest, framing).
    // kFailed: the server's reason is in LastError(); kNotKnown: the server is older than the
    // command, the file cannot be checked there.
    HashResult HashFile(const std::string& path, HashFileAnswer* answer);
    // The session's last error text.
    std::string LastError() const;

private:
    RunContext& thread_;
    DynamicLibrary library_;
    // While a session is open, a cancel of the job cuts its connection, so that a call stalled
    // on the server gives up at once instead of after its timeouts.
    std::unique_ptr<CancelWatch> watch_;
    void* session_ = nullptr;
    bool libraryMissing_ = false;
    struct Api;
    std::unique_ptr<Api> api_;
};

}  // namespace quendel::agent
