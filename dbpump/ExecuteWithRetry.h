#pragma once
#include <string>

#include "dbpump/PumpPlatform.h"
#include "dbpump/PumpStatus.h"

namespace quendel::dbpump {

// Attempts and the pause after each failed one.
constexpr int kExecuteAttempts = 5;
constexpr int kRetryPauseMs = 3000;

// Runs a statement without a time limit, up to five attempts. Every failed attempt sets the last
// error to the server's message ("execute sql error!" without one), goes to the callback and is
// followed by a 3 s pause (also after the fifth). True as soon as an attempt succeeds. Once the
// status is cancelled no pause and no attempt follows a failed one.
bool ExecuteWithRetry(SqlSession& session, const std::string& statement, PumpStatus& status);

}  // namespace quendel::dbpump
