#pragma once
// A storage-server session for agentjob (inventory and checks): libdepotlink.so from the program
// directory, one session per object.
#include <cstdint>
#include <string>

#include <vector>

#include "agent/channels/DynamicLibrary.h"
#include "core/Status.h"
#include "agent/run/Retention.h"
#include "depot/client/DepotLink.h"

namespace quendel::jobcli {

class DepotAccess {
public:
    DepotAccess() = default;
    ~DepotAccess();
    DepotAccess(const DepotAccess&) = delete;
    DepotAccess& operator=(const DepotAccess&) = delete;

    // Loads the library and logs in; an error with the reason (library missing, server
    // unreachable at HOST:PORT, log-in refused).
    Status Connect(const std::string& host, int port, const std::string& user,
                   const std::string& password);
    // Reads a stored file through: its first bytes (up to headerBytes) and its size. An error
    // with the server's reason.
    Status ReadFile(const std::string& path, size_t headerBytes, std::string* head,
                    uint64_t* size);

    // The regular files of a directory on the server, each with its first bytes; an error with
    // the server's reason.
    Status ListFiles(const std::string& directory, std::vector<agent::ListedFile>* files);
    // Deletes one stored file; an error with the server's reason.
    Status DeleteFile(const std::string& path);

private:
    std::string LastError();
    agent::DynamicLibrary library_;
    DepotSession session_ = nullptr;
};

}  // namespace quendel::jobcli
