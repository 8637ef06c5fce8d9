#pragma once
#include <string>

#include "dbpump/PumpPlatform.h"
#include "dbpump/PumpStatus.h"

namespace quendel::dbpump {

constexpr int kPipeOpenAttempts = 20;
constexpr int kPipeOpenWaitMs = 3000;
constexpr size_t kPipePieceSize = 102400;

// Writes a backup-set file into a pipe that SQL Server reads, tracing its progress into
// "restore.log". The pipe is opened in up to 20 attempts of up to 3 s each ("failed to open
// database!" when none succeeds); the file goes in pieces of up to 102400 bytes ("failed to write
// to database" when the pipe refuses one). The pipe is closed before returning, which ends the
// data for SQL Server. True when the whole file went into the pipe.
bool FeedFileToPipe(PumpPlatform& platform, const std::string& file, const std::string& pipeName,
                    PumpStatus& status);

}  // namespace quendel::dbpump
