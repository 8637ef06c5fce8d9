/*
 * Runs the statement through the session up to kExecuteAttempts times, reporting each failure to
 * the status and pausing after it, until one succeeds or the status is cancelled.
 */
#include "dbpump/ExecuteWithRetry.h"

#include "core/Wait.h"

namespace quendel::dbpump {

bool ExecuteWithRetry(SqlSession& session, const std::string& statement, PumpStatus& status) {
    for (int attempt = 0; attempt < kExecuteAttempts; ++attempt) {
        std::string error;
        if (session.Execute(statement, &error)) return true;
        // An empty error still reports a fixed text, so a failed attempt never leaves the last
        // error blank.
        status.ReportFailure(error.empty() ? "execute sql error!" : error);
        // A cancelled operation gets no further attempt.
        if (WaitFor(kRetryPauseMs, [&] { return status.Cancelled(); })) break;
    }
    return false;
}

}  // namespace quendel::dbpump
