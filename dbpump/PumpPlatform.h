#pragma once
// What the pump needs from the machine: connections to SQL Server and the pipe namespace. The
// library uses the SQL Server stand-in's client and pipe layer; tests put fakes in their place.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quendel::dbpump {

// One open connection. Used by one thread at a time (the worker thread of a threaded statement,
// otherwise the caller's thread).
class SqlSession {
public:
    virtual ~SqlSession() = default;
    // Runs a statement to its end without a time limit. False with the server's message text
    // (empty when the failure carries none).
    virtual bool Execute(const std::string& statement, std::string* error) = 0;
    // Cuts the connection under a statement that another thread runs, so that Execute returns
    // (a cancelled run whose server no longer answers). Any thread may call it.
    virtual void Interrupt() {}
};

// The writing end of a pipe that SQL Server reads; closed when destroyed, which tells SQL Server
// that the data has ended.
class PipeWriterEnd {
public:
    virtual ~PipeWriterEnd() = default;
    // Writes all bytes; false when the reader has gone or the write failed.
    virtual bool Write(const void* data, size_t size) = 0;
};

class PumpPlatform {
public:
    virtual ~PumpPlatform() = default;
    // Opens a connection with the caller's connection string; nullptr with a reason on failure.
    virtual std::unique_ptr<SqlSession> Connect(const std::string& connectionString,
                                                std::string* error) = 0;
    // True when the pipe ("\\.\pipe\NAME" or "//./pipe/NAME") has been made by SQL Server.
    virtual bool PipeExists(const std::string& pipeName) = 0;
    // One attempt to open an existing pipe for writing: waits up to the designed time (scaled)
    // for the pipe and its reader, ending as soon as it opens. nullptr with a reason on failure.
    virtual std::unique_ptr<PipeWriterEnd> OpenPipeForWriting(const std::string& pipeName,
                                                              int64_t designedWaitMs,
                                                              std::string* error) = 0;
};

}  // namespace quendel::dbpump
