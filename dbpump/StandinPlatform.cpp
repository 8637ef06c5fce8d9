#include "dbpump/StandinPlatform.h"

#include <sys/stat.h>

#include "sqlclient/Pipe.h"
#include "sqlclient/SqlClient.h"

namespace quendel::dbpump {
namespace {

// ADO's default: how long opening a connection may take.
constexpr int kConnectTimeoutMs = 15000;

class StandinSession : public SqlSession {
public:
    explicit StandinSession(std::unique_ptr<sql::SqlConnection> connection)
        : connection_(std::move(connection)) {}

    void Interrupt() override { connection_->Interrupt(); }
    bool Execute(const std::string& statement, std::string* error) override {
        sql::SqlResult result = connection_->Execute(statement);
        if (!result.ok) *error = result.errorText;
        return result.ok;
    }

private:
    std::unique_ptr<sql::SqlConnection> connection_;
};

class StandinPipeEnd : public PipeWriterEnd {
public:
    explicit StandinPipeEnd(int fd) : fd_(fd) {}
    ~StandinPipeEnd() override { pipes::ClosePipe(fd_); }
    bool Write(const void* data, size_t size) override {
        return pipes::WriteAll(fd_, data, size);
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<SqlSession> StandinPlatform::Connect(const std::string& connectionString,
                                                     std::string* error) {
    auto connection = std::make_unique<sql::SqlConnection>();
    Status opened = connection->Open(connectionString, kConnectTimeoutMs);
    if (!opened.ok()) {
        if (error) *error = opened.message();
        return nullptr;
    }
    // Statements run without a time limit.
    connection->SetCommandTimeout(0);
    return std::make_unique<StandinSession>(std::move(connection));
}

bool StandinPlatform::PipeExists(const std::string& pipeName) {
    std::string path;
    if (!pipes::MapPipeName(pipeName, &path).ok()) return false;
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

std::unique_ptr<PipeWriterEnd> StandinPlatform::OpenPipeForWriting(const std::string& pipeName,
                                                                   int64_t designedWaitMs,
                                                                   std::string* error) {
    int fd = -1;
    Status opened =
        pipes::OpenPipeWithRetry(pipeName, pipes::PipeAccess::Write, 1, designedWaitMs, {}, &fd);
    if (!opened.ok()) {
        if (error) *error = opened.message();
        return nullptr;
    }
    return std::make_unique<StandinPipeEnd>(fd);
}

}  // namespace quendel::dbpump
