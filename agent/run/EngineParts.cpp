#include "agent/run/EngineParts.h"

#include "agent/run/RunContext.h"
#include "agent/sinks/DepotSink.h"
#include "agent/sinks/FileSink.h"
#include "agent/sinks/S3Sink.h"
#include "s3/S3Location.h"

namespace quendel::agent {

std::unique_ptr<DataChannel> MakeBackupChannel(RunContext& run, const std::string& dbconn,
                                               int edition) {
    return edition <= 2   ? MakePipeChannel(run, dbconn)
           : edition == 4 ? MakeStagedChannel(run, dbconn)
                          : MakeDeviceChannel(run, dbconn);
}

std::unique_ptr<RestoreRoute> MakeRestoreRoute(RunContext& run, const std::string& dbconn,
                                               int edition) {
    return edition <= 2   ? MakePipeRestoreRoute(run, dbconn)
           : edition == 4 ? MakeStagedRestoreRoute(run, dbconn)
                          : MakeDeviceRestoreRoute(run, dbconn);
}

Status OpenBackupSink(RunContext& run, bool localMachine, const std::string& path,
                      std::unique_ptr<SetSink>* sink) {
    if (s3::IsS3Url(path)) {
        Status status = S3Sink::Open(run, path, sink);
        if (!status.ok()) run.WriteLog("Failed to create backup set!");
        return status;
    }
    if (localMachine) {
        std::unique_ptr<FileSink> file;
        Status status = FileSink::Open(path, &file);
        if (!status.ok()) {
            run.WriteLog("Failed to create backup set!");
            return status;
        }
        *sink = std::move(file);
        return status;
    }
    std::unique_ptr<DepotSink> remote;
    Status status = DepotSink::Open(run, path, &remote);
    if (status.ok()) *sink = std::move(remote);
    return status;
}

}  // namespace quendel::agent
