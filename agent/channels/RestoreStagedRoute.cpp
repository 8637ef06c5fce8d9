// The staging route of a restore (edition 4): each set is unpacked into a per-run file in the
// staging directory, then SQL Server restores from that file; the file goes afterwards, also
// after a failure or a cancel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "agent/channels/RestoreRoute.h"
#include "agent/channels/StagedRoute.h"
#include "agent/engine/SetFeed.h"
#include "agent/run/RunContext.h"
#include "core/Wait.h"
#include "jobstore/JobParam.h"

namespace quendel::agent {
namespace {

class StagedRestoreRoute : public OwnConnectionRoute {
public:
    using OwnConnectionRoute::OwnConnectionRoute;

    bool Restore(const FILESET_STEP& step, SetFeed& set) override {
        std::string serverPath, agentPath;
        mode_t fileMode = 0600;
        RemoveStagingLeftovers(thread_, thread_.Job().databasename);
        Status staged = StagingFile(thread_.Job().databasename, &serverPath, &agentPath, &fileMode);
        if (!staged.ok()) {
            thread_.LogFailure(staged);
            return false;
        }
        struct Remove {
            std::string path;
            ~Remove() {
                if (!path.empty()) ::unlink(path.c_str());
            }
        } remove{agentPath};
        int fd = ::open(agentPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
        if (fd >= 0) (void)::fchmod(fd, fileMode);  // whatever the umask took away
        if (fd < 0) {
            remove.path.clear();
            thread_.WriteLog("Failed to create the staging file %s: %s", agentPath.c_str(),
                             std::strerror(errno));
            return false;
        }
        thread_.WriteLog("Staging file : %s", serverPath.c_str());
        thread_.ShowStatus("Sending data ......");
        const uint64_t before = thread_.restoreBytesIn;
        FeedResult result = set.Open();
        if (result == FeedResult::kFed) result = set.Feed(fd);
        struct stat st {};
        const bool written = ::fstat(fd, &st) == 0 &&
                             static_cast<uint64_t>(st.st_size) == thread_.restoreBytesIn - before;
        const bool closed = ::close(fd) == 0;
        if (result == FeedResult::kFed && (!written || !closed)) {
            thread_.WriteLog("Failed to write the staging file %s: %s", agentPath.c_str(),
                             std::strerror(errno ? errno : ENOSPC));
            result = FeedResult::kFailed;
        }
        if (result != FeedResult::kFed) return false;
        std::string statement = ReplaceNoCase(step.detail, RestorePipePath(step), serverPath);
        statement = ReplaceNoCase(statement, "from pipe", "from DISK");
        thread_.WriteLog("Excuting the restore command...");
        Status executing = sql_.ExecuteSql(statement);
        if (!executing.ok()) {
            thread_.LogFailure(executing);
            return false;
        }
        // A restore may take long: wait for it, but let a cancel end the wait.
        while (sql_.Running() && !thread_.Cancelled()) Wait(200);
        if (Status answered = sql_.StatementResult(kStatementResultMs); !answered.ok()) {
            if (thread_.Cancelled()) thread_.WriteLog("User terminate the restore!");
            if (!answered.message().empty()) thread_.WriteLog("%s", answered.message().c_str());
            return false;
        }
        thread_.WriteLog("ok");
        return true;
    }
};

}  // namespace

std::unique_ptr<RestoreRoute> MakeStagedRestoreRoute(RunContext& run, const std::string& dbconn) {
    return std::make_unique<StagedRestoreRoute>(run, dbconn);
}

}  // namespace quendel::agent
