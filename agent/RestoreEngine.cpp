#include "agent/RestoreEngine.h"

#include "agent/JobThread.h"

namespace quendel::agent {

bool RunRestoreEngine(TJobThread& thread, const std::string&, int, bool) {
    thread.WriteLog("Restore jobs are not supported by this agent yet.");
    return false;
}

}  // namespace quendel::agent
