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
#include "depot/wire/HashAnswer.h"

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
    // Has the server read one stored file where it lies (size, set digest, framing); an error
    // with the server's reason. *notKnown is set (with an error) when the server is older than
    // the command: the file cannot be checked there.
    Status HashFile(const std::string& path, HashFileAnswer* answer, bool* notKnown);
    // The bytes of one stored file, piece by piece, to fetch (pieces of up to 100 KiB);
    // BeginDownload fails with the server's reason, NextPiece answers 1 with a piece, 0 at the
    // end, -1 on a failure (LastError says why).
    Status BeginDownload(const std::string& path);
    int NextPiece(std::vector<uint8_t>* piece);
    std::string Error() { return LastError(); }

private:
    std::string LastError();
    agent::DynamicLibrary library_;
    DepotSession session_ = nullptr;
};

}  // namespace quendel::jobcli
