#include "dbpump/SqlExecuteThread.h"

#include "dbpump/ExecuteWithRetry.h"

namespace quendel::dbpump {

TSqlExecuteThread::TSqlExecuteThread(SqlSession& session, std::string statement,
                                     OperationEvent& event, PumpStatus& status)
    : session_(session), statement_(std::move(statement)), event_(event), status_(status) {
    thread_ = std::thread([this] { Execute(); });
}

TSqlExecuteThread::~TSqlExecuteThread() { Join(); }

bool TSqlExecuteThread::Join() {
    if (thread_.joinable()) thread_.join();
    return succeeded_.load();
}

void TSqlExecuteThread::Execute() {
    succeeded_.store(ExecuteWithRetry(session_, statement_, status_));
    finished_.store(true);
    event_.Set();
}

}  // namespace quendel::dbpump
