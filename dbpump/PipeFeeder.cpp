#include "dbpump/PipeFeeder.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "dbpump/TraceFile.h"

namespace quendel::dbpump {

bool FeedFileToPipe(PumpPlatform& platform, const std::string& file, const std::string& pipeName,
                    PumpStatus& status) {
    TraceFile trace(kPipeTrace);

    std::unique_ptr<PipeWriterEnd> pipe;
    for (int attempt = 0; attempt < kPipeOpenAttempts && !pipe; ++attempt) {
        std::string error;
        pipe = platform.OpenPipeForWriting(pipeName, kPipeOpenWaitMs, &error);
        if (!pipe) trace.Write("failed to open pipe " + pipeName);
    }
    if (!pipe) {
        status.SetLastError("failed to open database!");
        trace.Write("failed to open pipe " + pipeName);
        return false;
    }

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> input(std::fopen(file.c_str(), "rb"),
                                                          &std::fclose);
    if (!input) {
        // Nothing was written: the pipe closes empty and SQL Server sees no backup data.
        status.SetLastError("failed to read backup set " + file);
        trace.Write("failed to read backup set " + file + "\n");
        return false;
    }
    trace.Write("begin to write to pipe\n");

    bool ok = true;
    std::vector<char> piece(kPipePieceSize);
    for (;;) {
        size_t got = std::fread(piece.data(), 1, piece.size(), input.get());
        if (got > 0 && !pipe->Write(piece.data(), got)) {
            status.SetLastError("failed to write to database");
            trace.Write("failed to write to database\n");
            ok = false;
            break;
        }
        if (got < piece.size()) {
            if (std::ferror(input.get())) {
                status.SetLastError("failed to read backup set " + file);
                trace.Write("failed to read backup set " + file + "\n");
                ok = false;
            }
            break;
        }
    }
    trace.Write("write to pipe end\n");
    trace.Close();
    pipe.reset();
    return ok;
}

}  // namespace quendel::dbpump
