#pragma once
// The pump's platform on this machine: the SQL Server stand-in's client library and pipe layer.
#include "dbpump/PumpPlatform.h"

namespace quendel::dbpump {

class StandinPlatform : public PumpPlatform {
public:
    std::unique_ptr<SqlSession> Connect(const std::string& connectionString,
                                        std::string* error) override;
    bool PipeExists(const std::string& pipeName) override;
    std::unique_ptr<PipeWriterEnd> OpenPipeForWriting(const std::string& pipeName,
                                                      int64_t designedWaitMs,
                                                      std::string* error) override;
};

}  // namespace quendel::dbpump
